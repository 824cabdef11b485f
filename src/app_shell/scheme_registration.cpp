#include "app_shell/scheme_registration.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace lumorel::shell {
namespace fs = std::filesystem;

namespace {

// Registering one of these would take the links of every other program.
constexpr const char* kReservedSchemes[] = {"http",  "https",      "file", "ftp", "ftps", "mailto", "data",
                                            "about", "javascript", "blob", "app", "ws",   "wss"};

// Runs a program found on PATH with the given arguments (no shell: outside text stays one argument).
// -1 when it could not be started.
int runTool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A missing or failing tool is only reported; the desktop entry is already written, so
// registration goes on.
void runIfInstalled(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  if (!onPath(argv[0])) {
    out << argv[0] << " is not installed: skipped (the desktop may need a new login to see the scheme)\n";
    return;
  }
  int status = runTool(argv);
  if (status != 0) err << "lumorel-shell: " << argv[0] << " ended with status " << status << "\n";
}

}  // namespace

StatusOr<std::string> validatedScheme(const std::string& text) {
  std::string scheme;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) {
      return invalidArgumentError(
          "\"" + text + "\" is not a URL scheme (a letter, then letters, digits, \"+\", \"-\" or \".\")");
    }
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (scheme.empty()) return invalidArgumentError("the URL scheme is empty");
  for (const char* reserved : kReservedSchemes) {
    if (scheme == reserved)
      return invalidArgumentError("the scheme \"" + scheme + "\" belongs to other programs; choose the app's own");
  }
  return scheme;
}

// Escapes one argument for the Exec line in two layers, or returns nullopt for a control
// character. For a$b, quoting gives "a\$b" and the string layer then doubles the backslash:
// "a\\$b". A percent sign is doubled, since a single one starts a field code: 50% becomes 50%%.
std::optional<std::string> desktopExecArgument(const std::string& argument) {
  // An empty argument must be written as a pair of quotes, or it would vanish from the command
  // line.
  bool quote = argument.empty();
  std::string inner;
  for (char c : argument) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (std::strchr(" \t\"'\\><~|&;$*?#()`", c)) quote = true;
    if (quote && std::strchr("\"`$\\", c)) inner += '\\';
    if (c == '%') inner += '%';
    inner += c;
  }
  // Characters escaped before quoting was known to be needed: redo with quoting from the start.
  if (quote) {
    inner.clear();
    for (char c : argument) {
      if (std::strchr("\"`$\\", c)) inner += '\\';
      if (c == '%') inner += '%';
      inner += c;
    }
    inner = "\"" + inner + "\"";
  }
  // The Exec value is itself a string value, in which a backslash is written twice.
  std::string value;
  for (char c : inner) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::optional<std::string> desktopEntryText(const DesktopEntry& entry) {
  std::string exec;
  for (const auto& argument : entry.command) {
    auto quoted = desktopExecArgument(argument);
    if (!quoted) return std::nullopt;
    exec += *quoted + " ";
  }
  // The launcher puts the URL here. It is added after the escaping, so its percent sign stays
  // single.
  exec += "%u";
  std::string name;
  // A line break in the name would start a new line in the entry, so control characters become
  // spaces.
  for (char c : entry.name) name += (static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  std::string mime;
  for (const auto& scheme : entry.schemes) mime += "x-scheme-handler/" + scheme + ";";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         name +
         "\n"
         "Exec=" +
         exec +
         "\n"
         "MimeType=" +
         mime +
         "\n"
         "NoDisplay=true\n"
         "Terminal=false\n";
}

// Reads back what desktopEntryText() wrote. Other MIME types, and schemes that validatedScheme()
// refuses, are dropped.
std::vector<std::string> registeredSchemes(const std::string& text) {
  std::vector<std::string> schemes;
  std::stringstream lines(text);
  std::string line;
  const std::string key = "MimeType=";
  const std::string prefix = "x-scheme-handler/";
  while (std::getline(lines, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::stringstream types(line.substr(key.size()));
    std::string type;
    while (std::getline(types, type, ';')) {
      if (type.rfind(prefix, 0) != 0) continue;
      auto scheme = validatedScheme(type.substr(prefix.size()));
      if (scheme.ok()) schemes.push_back(*scheme);
    }
  }
  return schemes;
}

fs::path userApplicationsFolder() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  // Only an absolute path counts; a relative or empty XDG_DATA_HOME falls through to HOME.
  if (dataHome && *dataHome == '/') return fs::path(dataHome) / "applications";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / ".local" / "share" / "applications";
}

int registerScheme(const SchemeRegistration& registration, std::ostream& out, std::ostream& err) {
  const fs::path file = registration.applications / registration.desktopId;
  DesktopEntry entry = registration.entry;
  {
    // A missing file reads as empty text and so adds no schemes. Earlier ones come first and
    // duplicates are skipped: "a" and "b" on file plus a new "b" stay "a" and "b".
    std::ifstream existing(file);
    std::stringstream text;
    text << existing.rdbuf();
    std::vector<std::string> schemes = registeredSchemes(text.str());
    for (const auto& scheme : entry.schemes) {
      if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) schemes.push_back(scheme);
    }
    entry.schemes = schemes;
  }
  auto text = desktopEntryText(entry);
  if (!text) {
    err << "lumorel-shell: the package or container path holds a control character; a desktop entry cannot "
           "start it\n";
    return 1;
  }
  std::error_code ec;
  fs::create_directories(registration.applications, ec);
  // Written beside the target so that the rename stays on one file system and replaces the old
  // entry in one step.
  const fs::path temporary = file.string() + ".tmp";
  {
    std::ofstream written(temporary, std::ios::trunc);
    written << *text;
    // Flushing brings out a write error before the rename; a folder that could not be created also
    // shows up here.
    if (!written.flush()) {
      err << "lumorel-shell: cannot write " << temporary.string() << "\n";
      return 1;
    }
  }
  fs::rename(temporary, file, ec);
  if (ec) {
    err << "lumorel-shell: cannot write " << file.string() << ": " << ec.message() << "\n";
    // Reuses `ec`, so the rename's message has to be printed first.
    fs::remove(temporary, ec);
    return 1;
  }
  out << "Wrote " << file.string() << "\n";
  runIfInstalled({"update-desktop-database", registration.applications.string()}, out, err);
  // Goes through the requested schemes, not the merged list, so the default handler of earlier
  // ones is left as it is.
  for (const auto& scheme : registration.entry.schemes) {
    runIfInstalled({"xdg-mime", "default", registration.desktopId, "x-scheme-handler/" + scheme}, out, err);
    out << "Registered " << scheme << ": URLs for " << registration.desktopId << "\n";
  }
  return 0;
}

}  // namespace lumorel::shell
