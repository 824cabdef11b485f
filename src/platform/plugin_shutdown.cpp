/*
 * Stops plug-ins last loaded first, then alternates main-queue turns with polls of isStopped() and
 * returns the stragglers in loading order.
 */
#include "platform/plugin_shutdown.h"

#include <algorithm>
#include <chrono>

namespace lumorel {

std::vector<Plugin*> stopPlugins(const std::vector<Plugin*>& plugins, Millis timeout,
                                 const std::function<void()>& runMainOnce) {
  for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) (*it)->stop();
  // The time-out starts after the stop() calls and is tested between turns, so one long
  // runMainOnce() can overrun it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto stillRunning = [&] {
    std::vector<Plugin*> running;
    std::copy_if(plugins.begin(), plugins.end(), std::back_inserter(running),
                 [](Plugin* plugin) { return !plugin->isStopped(); });
    return running;
  };
  std::vector<Plugin*> running = stillRunning();
  while (!running.empty() && std::chrono::steady_clock::now() < deadline) {
    runMainOnce();
    running = stillRunning();
  }
  return running;
}

}  // namespace lumorel
