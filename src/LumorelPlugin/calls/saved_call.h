#pragma once
// A JavaScript call that answers after background work. The host keeps it from the moment it is
// saved; the answer is given on the main queue, and the host lets the call go right after it.
#include <functional>
#include <optional>
#include <string>

#include "platform/dispatch.h"
#include "platform/host.h"
#include "platform/json.h"

namespace lumorel::plugin {

class SavedCall {
 public:
  // Saves the call in the host when there is one (a headless plug-in keeps the pointer alone).
  SavedCall(PluginCallPtr call, Host* host, Dispatcher& dispatcher);

  // From any thread, once: answer on the main queue, then release.
  void resolveOnMain(Json result) const;
  void rejectOnMain(std::string message, std::string code) const;
  void rejectOnMain(std::string message, std::string code, std::optional<Json> data) const;

 private:
  void answerOnMain(std::function<void(PluginCall&)> answer) const;

  PluginCallPtr call_;
  Host* host_;
  Dispatcher* dispatcher_;
};

}  // namespace lumorel::plugin
