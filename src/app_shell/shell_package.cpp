/*
 * Loads the app package the shell runs and settles two things about it before launch: which
 * address serves the web app, and under which id and container the app runs. loadShellPackage()
 * reports problems on a stream, while the other two functions return a status with the message.
 * withDevServer() leaves the given package alone and returns a changed copy.
 */
#include "app_shell/shell_package.h"

#include <cctype>
#include <exception>

#include "LumorelPlugin/startup/app_identity.h"
#include "LumorelPlugin/startup/plugin_config.h"

namespace lumorel::shell {

std::optional<AppPackage> loadShellPackage(const std::string& folder, std::ostream& err) {
  std::optional<AppPackage> package;
  // Loading reports failure by exception; it is turned into a message here so that callers only
  // have to test for an empty result.
  try {
    package = AppPackage::load(folder);
  } catch (const std::exception& e) {
    err << "lumorel-shell: cannot read the app package " << folder << ": " << e.what() << "\n";
    return std::nullopt;
  }
  // With an error code the check does not throw: a path that cannot be examined counts as a
  // missing folder.
  std::error_code ec;
  if (!std::filesystem::is_directory(package->builtinBundleFolder(), ec)) {
    err << "lumorel-shell: " << folder << " has no public/ folder with the web app\n";
    return std::nullopt;
  }
  return package;
}

namespace {

struct UrlHost {
  std::string scheme;
  std::string host;  // without brackets for IPv6
};

std::optional<UrlHost> schemeAndHost(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  UrlHost out;
  for (char c : url.substr(0, sep)) out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string rest = url.substr(sep + 3);
  // Cut off path, query and fragment first, so that an "@" or ":" in them is not taken for part of
  // the address.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string::npos) return std::nullopt;  // no credentials in a dev server's address
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    out.host = rest.substr(1, close - 1);
  } else {
    out.host = rest.substr(0, rest.find(':'));
  }
  for (char& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.host.empty()) return std::nullopt;
  return out;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as four decimal parts.
  int parts = 0;
  size_t i = 0;
  // The bound includes host.size() so that a trailing dot yields an empty last part and is
  // refused.
  while (i <= host.size()) {
    size_t end = host.find('.', i);
    if (end == std::string::npos) end = host.size();
    std::string part = host.substr(i, end - i);
    // The limit to three digits also keeps std::stoi below from throwing.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    if (std::stoi(part) > 255 || (parts == 0 && part != "127")) return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

}  // namespace

// allowRemote lifts only the loopback rule; the scheme must still be http or https.
StatusOr<AppPackage> withDevServer(const AppPackage& package, const std::string& url, bool allowRemote) {
  auto parsed = schemeAndHost(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
    return invalidArgumentError("--dev-server needs an http or https URL, such as http://localhost:5173 (got \"" + url + "\")");
  if (!allowRemote && !isLoopbackHost(parsed->host))
    return invalidArgumentError("--dev-server " + url + " is not on a loopback address; the page would get the plug-in objects, "
                           "secrets included: use localhost, 127.0.0.1 or [::1], or add --allow-remote-dev-server");
  Json config = package.config().is_object() ? package.config() : Json::object();
  // Replaces the whole "server" value, so other settings under that key do not carry over.
  config["server"] = Json{{"url", url}};
  return AppPackage(package.root(), package.info(), std::move(config));
}

StatusOr<ShellIdentity> resolveShellIdentity(const AppPackage& package, const std::string& containerOption) {
  // The plug-in reads the host configuration's value through the host, which answers from
  // app.config.json: the same text as here.
  std::vector<std::string> ignoredConfigErrors;  // the plug-in reports them when it loads
  const plugin::PluginSettings settings = plugin::readPluginSettings(package.pluginConfig("Lumorel"), ignoredConfigErrors);
  ShellIdentity identity;
  identity.appId = plugin::resolveAppId(package.identifier(), package.configText("appId"), settings.appId);
  // Checked before the id is used, since it names the default container folder.
  if (auto unsafe = plugin::unsafeAppIdMessage(identity.appId)) return invalidArgumentError(*unsafe);
  // Packages without an id share this name, and with it one running instance and one default
  // container.
  identity.instanceName = identity.appId.empty() ? "app.lumorel.shell.default" : identity.appId;
  // --container moves the data only; the instance name still comes from the app id.
  identity.container = containerOption.empty() ? AppContainer::defaultRootFor(identity.instanceName)
                                               : std::filesystem::path(containerOption);
  return identity;
}

}  // namespace lumorel::shell
