#pragma once
// What the channel endpoint's answers become for the plug-in. Text fields start empty; an empty
// `error` means success.
#include <string>
#include <vector>

#include "platform/json.h"

namespace lumorel {

struct SetChannel {
  std::string status;
  std::string error;
  std::string message;
  Json toJson() const { return Json{{"status", status}, {"error", error}, {"message", message}}; }
};

struct GetChannel {
  std::string channel;
  std::string status;
  std::string error;
  std::string message;
  bool allowSet = false;
  Json toJson() const {
    return Json{{"channel", channel}, {"status", status}, {"error", error}, {"message", message}, {"allowSet", allowSet}};
  }
};

struct ListChannels {
  std::vector<Json> channels;  // {"id", "name", "public", "allow_self_set"} each
  std::string error;
};

}  // namespace lumorel
