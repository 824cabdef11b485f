#pragma once
// The releases folder as the server sees it: channels, their settings and the release each one
// offers. Read afresh for every request so a publisher (or a test) can change files while the
// server runs.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace lumorel::server {

namespace fs = std::filesystem;

struct Channel {
  int id = 0;
  std::string name;
  bool isPublic = true;
  bool allowSelfSet = true;
  std::vector<std::string> devices;  // device ids the publisher assigned to this channel
  fs::path folder;
  std::optional<Json> release;  // release.json, when present and valid
};

struct Catalog {
  std::vector<Channel> channels;
  std::string defaultChannel;  // may name no channel when the folder is empty
  std::vector<std::string> problems;  // unreadable files, reported by the server's log

  const Channel* find(const std::string& name) const;
  // The channel the publisher assigned this device to, if any.
  const Channel* assignedTo(const std::string& deviceId) const;
};

// Channel names become folder names: letters, digits, '.', '_' and '-', not starting with '.'.
bool isValidChannelName(const std::string& name);

Catalog loadCatalog(const fs::path& root, const std::string& defaultChannelOption);

}  // namespace lumorel::server
