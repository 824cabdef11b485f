#pragma once
// Which events the page listens to, and the retained events waiting for a first listener. The page
// tells the host about every addListener / remove, so a retained event is kept only while nobody
// listens and goes to the first listener that registers. Main only; reset at every page load.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/json.h"

namespace lumorel::gtk {

class ListenerRegistry {
 public:
  // Returns the retained event the new listener must receive at once, if one was waiting.
  std::optional<Json> add(const std::string& plugin, const std::string& event);
  void remove(const std::string& plugin, const std::string& event);
  // True when the event must be sent to the page now. A retained event with no listener is kept
  // (the latest one per plug-in and event name) instead.
  bool shouldDeliver(const std::string& plugin, const std::string& event, const Json& data, bool retain);
  // A new document has no listeners; retained events stay for the new page's listeners.
  void pageChanged() { counts_.clear(); }
  int listenerCount(const std::string& plugin, const std::string& event) const;

 private:
  using Key = std::pair<std::string, std::string>;
  std::map<Key, int> counts_;
  std::map<Key, Json> retained_;
};

}  // namespace lumorel::gtk
