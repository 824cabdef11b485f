#pragma once
// `lumorel-shell --app <package> --register-scheme <scheme>`: makes the desktop open <scheme>:...
// URLs with this app. Writes (or extends) the app's desktop entry in the user's applications folder
// with MimeType=x-scheme-handler/<scheme>, then refreshes the desktop's database and names the app
// as the scheme's default handler with update-desktop-database and xdg-mime when they are installed.
// The desktop entry starts this program with the same package and container, and the URL: a second
// invocation, which hands the URL to the running app.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/status.h"

namespace lumorel::shell {

// The scheme in lower case, or why it cannot be registered: not a URL scheme (RFC 3986 letters,
// digits, "+", "-", "."), or one that belongs to the web or the desktop (http, https, file...).
StatusOr<std::string> validatedScheme(const std::string& text);

// One argument of a desktop entry's Exec key, quoted and escaped the way desktop launchers read it
// (reserved characters in double quotes, "%" doubled, backslashes of the string value doubled). Absent for text a desktop entry cannot carry (control characters).
std::optional<std::string> desktopExecArgument(const std::string& argument);

struct DesktopEntry {
  std::string name;                  // the app's display name
  std::vector<std::string> command;  // program and arguments, before the URL
  std::vector<std::string> schemes;  // lower case, validated
};

std::optional<std::string> desktopEntryText(const DesktopEntry& entry);

// The x-scheme-handler schemes a desktop entry already names (from its MimeType line).
std::vector<std::string> registeredSchemes(const std::string& desktopEntryText);

struct SchemeRegistration {
  std::string desktopId;               // "<application id>.desktop"
  std::filesystem::path applications;  // the folder the entry goes to
  DesktopEntry entry;                  // with the one scheme to add
};

// Writes the entry (keeping schemes registered before) and runs the desktop's tools. 0 on success,
// 1 when the entry could not be written; a missing or failing tool is reported, not fatal.
int registerScheme(const SchemeRegistration& registration, std::ostream& out, std::ostream& err);

// $XDG_DATA_HOME/applications, else ~/.local/share/applications.
std::filesystem::path userApplicationsFolder();

}  // namespace lumorel::shell
