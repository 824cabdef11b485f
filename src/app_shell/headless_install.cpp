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
#include "LumorelPlugin/bundle/download_url.h"
#include "LumorelPlugin/manifest/manifest_download.h"
#include "LumorelPlugin/service/identity_limits.h"
#include "LumorelPlugin/service/manifest_limits.h"
#include "LumorelPlugin/service/remote_block.h"
#include "LumorelPlugin/startup/plugin_config.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/libzip_zip_reader.h"
#include "platform/linux/local_file_system.h"
#include "platform/linux/sqlite_defaults_store.h"
#include "platform/linux/system_clock.h"
#include "platform/linux/thread_dispatcher.h"

namespace lumorel::shell {
namespace {

// An empty string means the option was not given. Whether `manifest` holds a value decides which
// route the install takes.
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
    // "--install --manifest <m>": the bundle comes from the manifest alone.
    if (!value && arg == "--install" && (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0)) continue;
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
  if (o.url.empty() && !o.manifest) return std::string("--install needs the bundle URL or --manifest");
  if (o.version.empty()) return std::string("--install needs --version <version name>");
  // The version is stored in the bundle's record and printed as JSON: refuse it before anything is written.
  if (!isValidUtf8(o.version)) return std::string("--version must be UTF-8 text");
  if (o.version.size() > kMaxVersionNameBytes) {
    return "--version must be at most " + std::to_string(kMaxVersionNameBytes) + " bytes";
  }
  return std::nullopt;
}

// The specific error types carry their own description(), so they are tried before falling back to
// what().
std::string describe(const std::exception& e) {
  if (auto* custom = dynamic_cast<const CustomError*>(&e)) return custom->description();
  if (auto* download = dynamic_cast<const DownloadError*>(&e)) return download->description();
  return e.what();
}

// What an encrypted archive taken as plain looks like: its digest matches nothing, or it is no ZIP.
bool refusedAsUnreadable(const std::exception& e) {
  if (dynamic_cast<const ChecksumRefusal*>(&e)) return true;
  auto* custom = dynamic_cast<const CustomError*>(&e);
  // Other kinds of CustomError give false, since a session key would not explain them.
  return custom && custom->kind() == CustomError::Kind::cannotUnzip;
}

// The folder URL of a file URL ("https://h/r/1.0/release.json" -> "https://h/r/1.0").
std::string folderOf(const std::string& url) {
  const size_t query = url.find_first_of("?#");
  const std::string path = url.substr(0, query);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

// A manifest file or URL: an array of entries, or an object holding one under "manifest" (a release
// folder's release.json, or an update answer). Entries without a download_url but with the release's
// "path" are fetched from beside the manifest (or below --install's URL, when one is given).
struct ReadManifest {
  std::vector<ManifestEntry> entries;
  std::optional<std::string> signature;  // the release's "manifest_signature", when an object carried it
  // The same release's archive, for a signed release whose manifest is not bound: a release.json's
  // archive (its "url", else its "path" beside the manifest) or an update answer's "url"; and "checksum".
  std::string archiveUrl;
  std::string checksum;
};

// The manifest's text, fetched or read; a fetched one's folder becomes `base` when none was given.
std::optional<std::string> manifestText(const std::string& source, HttpClient& http, FileSystem& files,
                                        std::string& base, std::string& problem) {
  if (isHttpUrl(source)) {
    HttpRequest request;
    request.url = source;
    request.timeout = Millis(30000);
    // Bounded like every answer that carries a whole manifest: an endless body stops here.
    request.maxBodyBytes = kMaxManifestAnswerBytes;
    HttpResponse answer = http.perform(request);
    if (answer.error || answer.status < 200 || answer.status > 299) {
      problem = "cannot fetch the manifest " + source + ": " +
                (answer.error ? answer.error->description : "status " + std::to_string(answer.status));
      return std::nullopt;
    }
    if (base.empty()) base = folderOf(source);
    return std::move(answer.body);
  }
  const std::filesystem::path path = std::filesystem::absolute(source);
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > static_cast<uintmax_t>(kMaxManifestAnswerBytes)) {
    problem = "cannot read the manifest " + source + ": it is larger than " +
              std::to_string(kMaxManifestAnswerBytes) + " bytes";
    return std::nullopt;
  }
  StatusOr<std::string> read = files.readWhole(path);
  if (!read) {
    problem = "cannot read the manifest " + source + ": " + read.status().message();
    return std::nullopt;
  }
  return std::move(read).value();
}

std::string textIn(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>()
                                                                                : std::string();
}

// The release's archive and signature beside the manifest in `json`, with `base` as its folder.
void readRelease(const Json& json, const std::string& base, ReadManifest& read) {
  if (const std::string signature = textIn(json, "manifest_signature"); !signature.empty()) read.signature = signature;
  read.checksum = textIn(json, "checksum");
  read.archiveUrl = textIn(json, "url");
  if (json.contains("archive")) {
    const Json& archive = json["archive"];
    if (!textIn(archive, "url").empty()) {
      read.archiveUrl = textIn(archive, "url");
    } else if (!textIn(archive, "path").empty() && !base.empty()) {
      read.archiveUrl = base + "/" + textIn(archive, "path");
    }
  }
}

std::optional<ReadManifest> readManifest(const std::string& source, const std::string& installUrl, HttpClient& http,
                                         FileSystem& files, std::string& problem) {
  std::string base = installUrl;
  std::optional<std::string> text = manifestText(source, http, files, base, problem);
  if (!text) return std::nullopt;
  // A bare list is read as the manifest of an object; entries are taken apart as they are parsed.
  const size_t first = text->find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (*text)[first] == '[') *text = "{\"manifest\":" + *text + "}";
  std::vector<std::optional<std::string>> paths;
  ManifestParseFailure failure{};
  std::optional<ObjectWithManifest> parsed =
      parseObjectWithManifest(*text, &failure, [&paths](const Json& json, ManifestEntry&) {
        auto path = json.find("path");
        paths.push_back(path != json.end() && path->is_string() ? std::optional(path->get<std::string>())
                                                                 : std::nullopt);
      });
  text.reset();
  if (!parsed && failure == ManifestParseFailure::notEntries) {
    problem = "the manifest " + source + " holds an entry that is not one";
    return std::nullopt;
  }
  if (!parsed || !parsed->manifest) {
    problem = "the manifest " + source + " is not a list of entries";
    return std::nullopt;
  }
  const Json& json = parsed->object;
  if (base.empty()) base = textIn(json, "base_url");
  while (base.ends_with("/")) base.pop_back();
  ReadManifest read;
  readRelease(json, base, read);
  read.entries = std::move(*parsed->manifest);
  // The hook saw every list of a document that names "manifest" twice; the entries are the last one's.
  const size_t offset = paths.size() - read.entries.size();
  for (size_t i = 0; i < read.entries.size(); ++i) {
    ManifestEntry& entry = read.entries[i];
    const std::optional<std::string>& path = paths[offset + i];
    if (!entry.download_url && !base.empty() && path) entry.download_url = base + "/" + *path;
  }
  return read;
}

// The container's folders made and its defaults database open (repaired when damaged, and said so).
std::unique_ptr<SqliteDefaultsStore> openContainer(const AppContainer& container, std::ostream& err) {
  if (Status made = container.createFolders(); !made.ok()) {
    err << "lumorel-shell: cannot prepare the container: " << made.message() << "\n";
    return nullptr;
  }
  std::optional<SqliteDefaultsStore::Repair> repair;
  auto opened = SqliteDefaultsStore::openRepairing(container.defaultsDatabase(), SystemClock().wallMs(), &repair);
  if (!opened) {
    err << "lumorel-shell: cannot open the defaults database: " << opened.status().message() << "\n";
    return nullptr;
  }
  if (repair) err << "lumorel-shell: " << damagedDefaultsMessage(*repair) << "\n";
  return std::move(opened).value();
}

// False (said on `err`) when the configuration cannot be taken.
bool configureEngine(OveloUpdater& engine, const plugin::PluginSettings& settings, const AppPackage& package,
                     const std::string& appId, const std::shared_ptr<Logger>& logger, std::ostream& err) {
  engine.setLogger(logger);
  engine.setPluginVersion(LumorelPlugin::kPluginVersion);
  engine.setAppId(appId);
  engine.setTimeout(settings.responseTimeout);
  if (package.versionName()) engine.setVersionBuild(*package.versionName());
  if (auto configurationError = engine.setPublicKey(settings.publicKey)) {
    err << *configurationError << "\n";
    return false;
  }
  return true;
}

int installFromManifest(OveloUpdater& engine, const InstallOptions& options, HttpClient& http, FileSystem& files,
                        std::ostream& out, std::ostream& err) {
  std::string problem;
  const std::optional<ReadManifest> manifest = readManifest(*options.manifest, options.url, http, files, problem);
  if (!manifest) {
    err << "lumorel-shell: " << problem << "\n";
    return 1;
  }
  try {
    ManifestFileCounts counts;
    // With a public key the manifest counts only when the release's signature binds it; a signed
    // release without that signature is installed from its archive, checked by its signed checksum.
    BundleInfo bundle = engine.downloadRelease({manifest->archiveUrl, options.version, options.sessionKey,
                                                options.checksum.value_or(manifest->checksum), manifest->entries,
                                                manifest->signature},
                                               &counts);
    if (options.verbose) {
      err << "files: " << counts.builtin << " builtin, " << counts.cached << " cached, " << counts.downloaded
          << " downloaded\n";
    }
    out << bundle.toJSON().dump() << "\n";
    return 0;
  } catch (const std::exception& e) {
    err << describe(e) << "\n";
    return 1;
  }
}

int installArchive(OveloUpdater& engine, const InstallOptions& options, std::ostream& out, std::ostream& err) {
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

}  // namespace

// Looks at the raw arguments before any parsing. The "=" in the prefix keeps a longer option such
// as "--installer" from matching.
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
  if (!identity) {
    err << "lumorel-shell: " << identity.status().message() << "\n";
    return 1;
  }
  const std::string appId = identity->appId;
  AppContainer container(identity->container);
  const std::unique_ptr<SqliteDefaultsStore> defaults = openContainer(container, err);
  if (!defaults) return 1;

  SystemClock clock;
  LocalFileSystem files;
  CurlHttpClient http;
  LibzipZipReader zipReader;
  ThreadDispatcher dispatcher;  // progress goes to its main queue, which nobody needs to run here
  const auto remoteBlock = std::make_shared<RemoteBlock>();  // the process's one, as the shell keeps it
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

  OveloUpdater engine(platform, remoteBlock);
  if (!configureEngine(engine, settings, *package, appId, logger, err)) return 1;
  // The app fills the file cache from a new bundle in the background. This program ends at once,
  // so it leaves that to the app's next start, which takes up every population still written down.
  engine.deferCachePopulation();
  if (options.manifest) return installFromManifest(engine, options, http, files, out, err);
  return installArchive(engine, options, out, err);
}

}  // namespace lumorel::shell
