#include "app_shell/headless_install.h"

#include "app_shell/shell_package.h"

#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>

#include "LumorelPlugin/LumorelPlugin.h"
#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/bundle/archive_download_error.h"
#include "LumorelPlugin/bundle/archive_extraction_paths.h"
#include "LumorelPlugin/bundle/checksum_refusal.h"
#include "LumorelPlugin/bundle/custom_error.h"
#include "LumorelPlugin/startup/plugin_config.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/libzip_zip_reader.h"
#include "platform/linux/sqlite_defaults_store.h"
#include "platform/linux/thread_dispatcher.h"

namespace lumorel::shell {
namespace {

struct InstallOptions {
  std::string app;
  std::string container;
  std::string url;
  std::string version;
  std::string sessionKey;
  std::optional<std::string> checksum;
  std::optional<std::string> manifest;
  bool verbose = false;
};

std::optional<std::string> parse(const std::vector<std::string>& args, InstallOptions& o) {
  const std::map<std::string, std::string*> texts = {
      {"--app", &o.app}, {"--container", &o.container}, {"--install", &o.url},
      {"--version", &o.version}, {"--session-key", &o.sessionKey}};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> value;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    if (arg == "--verbose" || arg == "-v") {
      o.verbose = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return arg + " needs a value";
      value = args[++i];
    }
    if (auto it = texts.find(arg); it != texts.end()) {
      *it->second = *value;
    } else if (arg == "--checksum") {
      o.checksum = *value;
    } else if (arg == "--manifest") {
      o.manifest = *value;
    } else {
      return "unknown option " + arg + " for --install";
    }
  }
  if (o.app.empty()) return std::string("--app <package folder> is required");
  if (o.url.empty()) return std::string("--install needs the bundle URL");
  if (o.version.empty()) return std::string("--install needs --version <version name>");
  // The version is stored in the bundle's record and printed as JSON: refuse it before anything is written.
  if (!isValidUtf8(o.version)) return std::string("--version must be UTF-8 text");
  return std::nullopt;
}

std::string describe(const std::exception& e) {
  if (auto* custom = dynamic_cast<const CustomError*>(&e)) return custom->description();
  if (auto* download = dynamic_cast<const DownloadError*>(&e)) return download->description();
  return e.what();
}

// What an encrypted archive taken as plain looks like: its digest matches nothing, or it is no ZIP.
bool refusedAsUnreadable(const std::exception& e) {
  if (dynamic_cast<const ChecksumRefusal*>(&e)) return true;
  auto* custom = dynamic_cast<const CustomError*>(&e);
  return custom && custom->kind() == CustomError::Kind::cannotUnzip;
}

}  // namespace

bool wantsHeadlessInstall(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--install" || arg.rfind("--install=", 0) == 0) return true;
  }
  return false;
}

int runHeadlessInstall(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  InstallOptions options;
  if (auto problem = parse(args, options)) {
    err << "lumorel-shell: " << *problem << "\n";
    return 2;
  }
  if (options.manifest) {
    err << "lumorel-shell: --manifest is not supported yet: bundles are installed from one archive only\n";
    return 1;
  }

  std::optional<AppPackage> package;
  try {
    package = AppPackage::load(options.app);
  } catch (const std::exception& e) {
    err << "lumorel-shell: cannot read the app package " << options.app << ": " << e.what() << "\n";
    return 1;
  }
  std::vector<std::string> configErrors;
  const plugin::PluginSettings settings = plugin::readPluginSettings(package->pluginConfig("Lumorel"), configErrors);
  auto identity = resolveShellIdentity(*package, options.container);
  if (auto* problem = std::get_if<std::string>(&identity)) {
    err << "lumorel-shell: " << *problem << "\n";
    return 1;
  }
  const std::string appId = std::get<ShellIdentity>(identity).appId;
  AppContainer container(std::get<ShellIdentity>(identity).container);
  std::string error;
  if (!container.createFolders(&error)) {
    err << "lumorel-shell: cannot prepare the container: " << error << "\n";
    return 1;
  }
  auto defaults = SqliteDefaultsStore::open(container.defaultsDatabase(), SqliteDefaultsStore::Mode::ReadWrite, &error);
  if (!defaults) {
    err << "lumorel-shell: cannot open the defaults database: " << error << "\n";
    return 1;
  }

  SystemClock clock;
  LocalFileSystem files;
  CurlHttpClient http;
  LibzipZipReader zipReader;
  ThreadDispatcher dispatcher;  // progress goes to its main queue, which nobody needs to run here
  Platform platform;
  platform.clock = &clock;
  platform.dispatcher = &dispatcher;
  platform.defaults = defaults.get();
  platform.files = &files;
  platform.package = &*package;
  platform.container = &container;
  platform.http = &http;
  platform.zipReader = &zipReader;

  LoggerOptions logOptions;
  logOptions.level = options.verbose ? LogLevel::debug : LogLevel::warn;
  auto logger = std::make_shared<Logger>("install", nullptr, logOptions);
  logger->setOutputSink([&err](LogLevel, const std::string& line) { err << line << "\n"; });

  OveloUpdater engine(platform);
  engine.setLogger(logger);
  engine.setPluginVersion(LumorelPlugin::kPluginVersion);
  engine.setAppId(appId);
  engine.setTimeout(settings.responseTimeout);
  if (package->versionName()) engine.setVersionBuild(*package->versionName());
  if (auto configurationError = engine.setPublicKey(settings.publicKey)) {
    err << *configurationError << "\n";
    return 1;
  }

  try {
    // The same acceptance as the automatic cycle and JavaScript's download: with a public key a
    // checksum is required, and it is compared before anything is unpacked.
    BundleInfo bundle =
        engine.downloadVerified(options.url, options.version, options.sessionKey, options.checksum.value_or(""));
    out << bundle.toJSON().dump() << "\n";
    return 0;
  } catch (const std::exception& e) {
    err << describe(e) << "\n";
    if (options.sessionKey.empty() && !engine.settings().publicKey.empty() && refusedAsUnreadable(e)) {
      err << "An encrypted bundle needs a session key: give the release's --session-key\n";
    }
    return 1;
  }
}

}  // namespace lumorel::shell
