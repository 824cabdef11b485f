#include "app_shell/application_id.h"

#include <gio/gio.h>

namespace lumorel::shell {

std::string applicationIdFor(const std::string& appId) {
  if (g_application_id_is_valid(appId.c_str())) return appId;
  std::string safe;
  for (char c : appId) safe += (g_ascii_isalnum(c) ? c : '_');
  std::string id = "app.lumorel.shell.a" + safe;
  return g_application_id_is_valid(id.c_str()) ? id : "app.lumorel.shell.default";
}

}  // namespace lumorel::shell
