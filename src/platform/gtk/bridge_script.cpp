/*
 * Builds the script text a page runs: the embedded page function, followed by a call whose
 * argument is a JSON object with the setup values and each plug-in's method table.
 */
#include "platform/gtk/bridge_script.h"

#include <glib.h>
#include <sys/random.h>

#include <cstdio>

namespace lumorel::gtk {
namespace {

constexpr const char* kPageScript =
#include "bridge_page_script.inc"
    ;

}  // namespace

std::string bridgeUserScript(const BridgeScriptSetup& setup, const std::vector<Plugin*>& plugins) {
  Json config{{"handler", setup.handlerName},
              {"token", setup.token},
              {"origin", setup.origin},
              {"console", setup.forwardConsole},
              {"plugins", Json::array()}};
  for (Plugin* plugin : plugins) {
    Json methods = Json::array();
    for (const auto& method : plugin->pluginMethods()) {
      methods.push_back({{"name", method.name}, {"returnType", method.returnType}});
    }
    config["plugins"].push_back({{"jsName", plugin->jsName()}, {"methods", methods}});
  }
  // Escaping keeps the script pure ASCII, and the replace handler substitutes invalid UTF-8, where
  // the default handler would throw.
  return std::string(kPageScript) + "(" + config.dump(-1, ' ', true, Json::error_handler_t::replace) + ");\n";
}

std::string newBridgeToken() {
  unsigned char bytes[16];
  // A failed or short read leaves bytes unset, so GLib then fills all 16.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    for (auto& b : bytes) b = static_cast<unsigned char>(g_random_int_range(0, 256));
  }
  std::string token;
  for (unsigned char b : bytes) {
    // Two digits and the terminating NUL: byte 10 becomes "0a".
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    token += hex;
  }
  return token;
}

}  // namespace lumorel::gtk
