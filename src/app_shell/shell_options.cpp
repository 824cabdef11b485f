/*
 * Turns the argument list into ShellOptions, or into an error message meant for the user. The
 * parser walks the words once from left to right: an option takes its value from after "=" or from
 * the next word, and a word without a dash must be a URL. Rules that concern several options are
 * checked after the loop, so the order of the arguments does not matter to them. Nothing outside
 * the arguments is read or changed, which lets the running instance use the parser on forwarded
 * lines.
 */
#include "app_shell/shell_options.h"

namespace lumorel::shell {
namespace {

// Matches whole words, case included: "Shake" is not a command. The result is empty for an unknown
// word, which the parser turns into an error listing the valid ones.
std::optional<ControlCommand::Kind> commandKind(const std::string& word) {
  if (word == "background") return ControlCommand::Kind::Background;
  if (word == "foreground") return ControlCommand::Kind::Foreground;
  if (word == "terminate") return ControlCommand::Kind::Terminate;
  if (word == "memory-warning") return ControlCommand::Kind::MemoryWarning;
  if (word == "shake") return ControlCommand::Kind::Shake;
  if (word == "url") return ControlCommand::Kind::Url;
  return std::nullopt;
}

bool looksLikeUrl(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// A repeated option overwrites the earlier value, so the last one wins, but a second positional
// URL is an error. The first problem found ends the parse, and no partly filled options are
// returned.
StatusOr<ShellOptions> parseShellOptions(const std::vector<std::string>& args) {
  ShellOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    if (arg.rfind("--", 0) == 0) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    // Fetches the value of the current option. It captures i by reference and moves it on when it
    // takes the next word, so the loop does not read that word again; call it at most once per
    // option. An empty result means the arguments ran out.
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--verbose" || arg == "-v") {
      options.verbose = true;
    } else if (arg == "--inspect") {
      options.inspect = true;
    } else if (arg == "--register-scheme") {
      // Only the presence of a value is checked here; whether it is a scheme that may be
      // registered is a matter for validatedScheme() in scheme_registration.h.
      auto v = value();
      if (!v) return invalidArgumentError("--register-scheme needs the URL scheme of the app, such as myapp");
      options.registerScheme = *v;
    } else if (arg == "--app" || arg == "--container" || arg == "--test-probe") {
      auto v = value();
      // An empty value counts as missing, because an empty string in these fields already means
      // that the option was not given.
      if (!v || v->empty()) return invalidArgumentError(arg + " needs a folder");
      (arg == "--app" ? options.app : arg == "--container" ? options.container : options.testProbe) = *v;
    } else if (arg == "--dev-server") {
      auto v = value();
      if (!v || v->empty()) return invalidArgumentError("--dev-server needs the dev server's URL, such as http://localhost:5173");
      options.devServer = *v;
    } else if (arg == "--allow-remote-dev-server") {
      options.allowRemoteDevServer = true;
    } else if (arg == "--send") {
      auto v = value();
      if (!v) return invalidArgumentError("--send needs one of background, foreground, terminate, memory-warning, shake, url <url>");
      auto kind = commandKind(*v);
      if (!kind) return invalidArgumentError("unknown --send command \"" + *v + "\" (background, foreground, terminate, memory-warning, shake, url <url>)");
      ControlCommand command{*kind, {}};
      if (*kind == ControlCommand::Kind::Url) {
        if (i + 1 >= args.size() || !looksLikeUrl(args[i + 1])) return invalidArgumentError("--send url needs a URL");
        command.url = args[++i];
      }
      options.send = command;
    } else if (arg.rfind('-', 0) == 0) {
      // This test has to come after all known options, and before the URL test so that a mistyped
      // option is reported as an option and not as a bad URL.
      return invalidArgumentError("unknown option " + arg);
    } else if (looksLikeUrl(arg)) {
      // Here a URL is only stored. Whether it launches the app or goes to a running instance is
      // decided later by ShellApplication.
      if (options.url) return invalidArgumentError("only one URL may be given");
      options.url = arg;
    } else {
      return invalidArgumentError("unexpected argument \"" + arg + "\" (a URL needs a scheme, such as ovelo://)");
    }
  }
  // Help must work on its own, so it is exempt. Every other use needs the package, --send
  // included.
  if (!options.help && options.app.empty()) return invalidArgumentError("--app <package folder> is required");
  if (options.send && options.url) return invalidArgumentError("give a URL either with --send url or on its own, not both");
  // The permission changes nothing by itself, so giving it alone is reported instead of being
  // ignored.
  if (options.allowRemoteDevServer && !options.devServer) return invalidArgumentError("--allow-remote-dev-server goes with --dev-server");
  return options;
}

// The literals join into one string that ends with a newline. --install and the options listed
// with it are described here although parseShellOptions() knows none of them and would report them
// as unknown; headless_install has to take them first. A change to an option's name or value has
// to be made in this text by hand.
std::string shellUsage() {
  return "Usage: lumorel-shell --app <package folder> [--container <folder>] [--verbose] [URL]\n"
         "       lumorel-shell --app <package folder> --dev-server <url> [--allow-remote-dev-server]\n"
         "       lumorel-shell --app <package folder> --send background|foreground|terminate|memory-warning|shake\n"
         "       lumorel-shell --app <package folder> --send url <URL>\n"
         "       lumorel-shell --app <package folder> [--container <folder>] --inspect\n"
         "       lumorel-shell --app <package folder> [--container <folder>] --register-scheme <scheme>\n"
         "       lumorel-shell --app <package folder> [--container <folder>] --install <url> --version <version name>\n"
         "                     [--session-key <key>] [--checksum <checksum>] [--verbose]\n"
         "       lumorel-shell --app <package folder> [--container <folder>] --install --manifest <file or URL>\n"
         "                     --version <version name> [--session-key <key>] [--verbose]\n"
         "\n"
         "Runs the web app of an app package in a window, with the live-update plug-in. One instance runs\n"
         "per app id: a second invocation with a URL hands the URL to the running one.\n"
         "\n"
         "  --app <folder>        the app package (app.json, app.config.json, public/)\n"
         "  --container <folder>  the app's writable home (default: $XDG_DATA_HOME/<app id>)\n"
         "  --verbose             debug lines in the log\n"
         "  --dev-server <url>    load the web app from this dev server (http or https on a loopback\n"
         "                        address) with the plug-in objects, instead of the package's bundle\n"
         "  --allow-remote-dev-server\n"
         "                        with --dev-server: also take an address that is not loopback\n"
         "  --send <command>      deliver a life-cycle event or a URL to the running instance\n"
         "  --inspect             print the update state kept in the container as JSON, without a window\n"
         "  --register-scheme <scheme>\n"
         "                        open <scheme>: URLs with this app: writes a desktop entry to\n"
         "                        $XDG_DATA_HOME/applications (default ~/.local/share/applications)\n"
         "                        and runs update-desktop-database and xdg-mime when installed; the\n"
         "                        page gets the URLs from LumorelApp.getLaunchUrl() and \"urlOpen\"\n"
         "  --install <url>       download, verify and unpack a bundle into the container without a window,\n"
         "                        recorded as pending; prints the bundle as JSON (exit 0) or the rejection (exit 1)\n"
         "  --manifest <file or URL>\n"
         "                        with --install: build the bundle file by file from this manifest (a JSON\n"
         "                        array of entries, or an object with one under \"manifest\"), taking files\n"
         "                        the app already has from its bundles and fetching only the others\n"
         "  --version <name>      with --install: the version name the bundle is recorded under\n"
         "  --session-key <key>   with --install: the session key of an encrypted bundle\n"
         "  --checksum <sum>      with --install: the announced checksum the bundle must match\n"
         "  --help                this text\n";
}

}  // namespace lumorel::shell
