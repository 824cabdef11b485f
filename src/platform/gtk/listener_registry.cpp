/*
 * Counts listeners per plug-in and event, and holds back a retained event until add hands it to
 * the first one.
 */
#include "platform/gtk/listener_registry.h"

namespace lumorel::gtk {

std::optional<Json> ListenerRegistry::add(const std::string& plugin, const std::string& event) {
  Key key{plugin, event};
  ++counts_[key];
  auto it = retained_.find(key);
  if (it == retained_.end()) return std::nullopt;
  Json data = std::move(it->second);
  // Erasing makes the delivery happen once: a second listener gets nothing.
  retained_.erase(it);
  return data;
}

void ListenerRegistry::remove(const std::string& plugin, const std::string& event) {
  auto it = counts_.find({plugin, event});
  if (it == counts_.end()) return;
  // After two adds, the first remove leaves 1 and the second erases the entry.
  if (--it->second <= 0) counts_.erase(it);
}

bool ListenerRegistry::shouldDeliver(const std::string& plugin, const std::string& event, const Json& data,
                                     bool retain) {
  Key key{plugin, event};
  if (listenerCount(plugin, event) > 0) return true;
  // A newer event overwrites the one waiting.
  if (retain) retained_[key] = data;
  return false;
}

int ListenerRegistry::listenerCount(const std::string& plugin, const std::string& event) const {
  auto it = counts_.find({plugin, event});
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace lumorel::gtk
