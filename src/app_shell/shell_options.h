#pragma once
// The command line of lumorel-shell. Pure, so the same parser reads the local command line and the
// one a second invocation forwards to the running instance.
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace lumorel::shell {

// What --send asks of the running instance.
struct ControlCommand {
  enum class Kind { Background, Foreground, Terminate, MemoryWarning, Shake, Url };
  Kind kind = Kind::Background;
  std::string url;  // Kind::Url
};

struct ShellOptions {
  std::string app;        // --app <package folder>
  std::string container;  // --container <folder>; empty: $XDG_DATA_HOME/<app id>
  bool verbose = false;
  bool help = false;
  bool inspect = false;
  std::optional<std::string>
      registerScheme;  // --register-scheme <scheme>: no window, see scheme_registration.h
  std::optional<ControlCommand> send;
  std::optional<std::string> url;  // a positional URL: the launch URL, or one to hand to the running instance
  std::string testProbe;           // --test-probe <file>: load the test probe plug-in (browser tests only)
  // --dev-server <url>: load the web app from a dev server instead of the package's bundle, as
  // "server": {"url": ...} of app.config.json does, without a second package that carries the address.
  std::optional<std::string> devServer;
  // The page of a dev server gets the plug-in objects, secrets included, so only a loopback address
  // is taken unless this is given as well.
  bool allowRemoteDevServer = false;  // --allow-remote-dev-server
  // --install and its options are read by headless_install, which runs before this parser.
};

// `args` excludes the program name. Returns the options, or kInvalidArgument with a message for the user.
StatusOr<ShellOptions> parseShellOptions(const std::vector<std::string>& args);

std::string shellUsage();

}  // namespace lumorel::shell
