#include "app_shell/application_id.h"

namespace lumorel::shell {
namespace {

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// The rules of a GApplication id, written out here so that the headless shell, which answers in a few
// milliseconds, does not load GLib and GIO only for this check: at most 255 characters, at least two
// elements separated by dots, none of them empty or starting with a digit, made of ASCII letters,
// digits, '_' and '-'.
bool isValidApplicationId(const std::string& id) {
  if (id.empty() || id.size() > 255) return false;
  bool dotSeen = false;
  bool elementStart = true;
  for (char c : id) {
    if (c == '.') {
      if (elementStart) return false;
      dotSeen = true;
      elementStart = true;
      continue;
    }
    if (!isAsciiAlnum(c) && c != '_' && c != '-') return false;
    if (elementStart && c >= '0' && c <= '9') return false;
    elementStart = false;
  }
  return dotSeen && !elementStart;
}

std::string applicationIdFor(const std::string& appId) {
  if (isValidApplicationId(appId)) return appId;
  std::string safe;
  for (char c : appId) safe += (isAsciiAlnum(c) ? c : '_');
  std::string id = "app.lumorel.shell.a" + safe;
  return isValidApplicationId(id) ? id : "app.lumorel.shell.default";
}

}  // namespace lumorel::shell
