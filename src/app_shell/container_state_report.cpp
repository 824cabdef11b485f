/*
 * Builds a JSON snapshot of an app container by setting the records of its defaults database
 * against the folders on disk. inspectState opens the database when its file exists and passes the
 * store to helpers that each fill one part; those that take a pointer treat a null store like
 * missing keys. The bundle records must be read before the unrecorded folders, because the first
 * step collects the ids that the second leaves out. A database that exists but does not open ends
 * the report early, after the container and package fields.
 */
#include "app_shell/container_state_report.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <system_error>

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/bundle/bundle_id.h"
#include "LumorelPlugin/bundle/bundle_info.h"
#include "LumorelPlugin/bundle/stored_id_set.h"
#include "LumorelPlugin/manifest/cache_population.h"
#include "LumorelPlugin/readiness/app_readiness.h"
#include "LumorelPlugin/startup/startup_cleanup.h"
#include "platform/linux/sqlite_defaults_store.h"

namespace lumorel::plugin {
namespace {

namespace fs = std::filesystem;

// Bytes of the regular files below a folder; symbolic links are counted as themselves, never followed.
int64_t folderSize(const fs::path& folder) {
  std::error_code ec;
  // Anything that is not a folder, or does not exist, counts as 0. An error while walking ends the
  // loop, and the sum so far is returned.
  if (!fs::is_directory(folder, ec)) return 0;
  int64_t total = 0;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Kept apart from `ec`, so a file that vanishes during the walk is only left out of the sum
    // and does not end the loop.
    std::error_code fileEc;
    // is_regular_file() follows a link to its target, so the is_symlink() test is what keeps
    // linked files out of the sum.
    if (it->is_regular_file(fileEc) && !it->is_symlink(fileEc)) {
      auto size = it->file_size(fileEc);
      if (!fileEc) total += static_cast<int64_t>(size);
    }
  }
  return total;
}

Json folderEntry(const fs::path& folder) {
  std::error_code ec;
  return Json{{"path", folder.string()}, {"exists", fs::is_directory(folder, ec)}, {"sizeBytes", folderSize(folder)}};
}

// Gives nothing both for a missing key and for bytes that do not decode. bundleRecords asks only
// for keys it has just listed, so it reports an empty answer as a decoding error.
std::optional<BundleInfo> decodeRecord(const DefaultsStore& store, const std::string& key) {
  auto data = store.data(key);
  if (!data) return std::nullopt;
  auto decoded = BundleInfo::decodeStored(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!decoded) return std::nullopt;
  return std::move(decoded).value();
}

Json textOrNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A text of the defaults database; absent when there is none.
std::optional<std::string> textOf(const SqliteDefaultsStore* store, const std::string& key) {
  return store ? store->string(key) : std::nullopt;
}

// The bundle pointers as the engine reads them.
Json pointersOf(const SqliteDefaultsStore* store) {
  const std::string serverBasePath = textOf(store, std::string(OveloUpdater::CAP_SERVER_PATH)).value_or("");
  std::string currentId = "builtin";
  // The stored path ends in the bundle's folder name, which is its id: "/x/versions/aB3dE6gH9k"
  // gives "aB3dE6gH9k". Without a stored path the id stays "builtin".
  if (!serverBasePath.empty()) currentId = fs::path(serverBasePath).filename().string();
  Json pointers = Json::object();
  pointers["serverBasePath"] = serverBasePath;
  pointers["current"] = currentId;
  pointers["currentIsValidId"] = currentId == "builtin" || isDownloadedBundleId(currentId);
  pointers["fallback"] = textOf(store, std::string(OveloUpdater::FALLBACK_VERSION)).value_or("builtin");
  pointers["next"] = textOrNull(textOf(store, std::string(OveloUpdater::NEXT_VERSION)));
  pointers["previewFallback"] = textOrNull(textOf(store, std::string(OveloUpdater::PREVIEW_FALLBACK_VERSION)));
  return pointers;
}

// Every bundle record with what its folder holds; the ids go to `recorded`.
Json bundleRecords(const SqliteDefaultsStore& store, const fs::path& bundleRoot, std::set<std::string>& recorded) {
  Json bundles = Json::array();
  static const std::regex recordKey("^[0-9A-Za-z]{10}_info$");
  std::vector<std::string> keys = store.keys();
  std::sort(keys.begin(), keys.end());
  std::error_code ec;
  for (const std::string& key : keys) {
    // The pattern demands exactly ten letters or digits before "_info", which is what makes the
    // substr(0, 10) below the whole id.
    if (!std::regex_match(key, recordKey)) continue;
    const std::string id = key.substr(0, 10);
    // Recorded before decoding, so the folder of a bundle whose record is broken does not also
    // show up as unrecorded.
    recorded.insert(id);
    const fs::path folder = bundleRoot / id;
    const bool folderExists = fs::is_directory(folder, ec);
    const bool hasIndex = fs::is_regular_file(folder / "index.html", ec);
    Json entry;
    if (auto record = decodeRecord(store, key)) {
      entry = record->toJSON();
      entry["usable"] = folderExists && hasIndex && !record->isDeleted() && !record->isDeleting();
    } else {
      entry = Json{{"id", id}, {"error", "Unable to decode object into given type"}, {"usable", false}};
    }
    // Set for both kinds of entry, so a record that does not decode still shows what is on disk.
    entry["folder"] = folder.string();
    entry["folderExists"] = folderExists;
    entry["hasIndexHtml"] = hasIndex;
    entry["sizeBytes"] = folderSize(folder);
    bundles.push_back(entry);
  }
  return bundles;
}

// Folders in the bundle root that no record names.
Json unrecordedFolders(const fs::path& bundleRoot, const std::set<std::string>& recorded) {
  Json orphans = Json::array();
  std::error_code ec;
  if (fs::is_directory(bundleRoot, ec)) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bundleRoot, ec))
      if (!recorded.count(e.path().filename().string())) names.push_back(e.path().filename().string());
    // Directory iteration has no specified order; sorting keeps reports of the same state
    // identical.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) orphans.push_back(n);
  }
  return orphans;
}

// An id set the engine keeps under one key, as the engine reads it.
Json idList(const SqliteDefaultsStore* store, std::string_view key) {
  Json ids = Json::array();
  if (auto list = textOf(store, std::string(key)))
    for (const std::string& id : StoredIdSet::parse(*list)) ids.push_back(id);
  return ids;
}

}  // namespace

Json inspectState(const AppPackage& package, const AppContainer& container) {
  const fs::path dbFile = container.defaultsDatabase();
  const fs::path bundleRoot = container.library() / std::string(OveloUpdater::bundleDirectory);
  Json out = Json::object();
  out["container"] = container.root().string();
  out["defaultsDatabase"] = dbFile.string();
  out["package"] = Json{{"versionName", textOrNull(package.versionName())},
                        {"buildNumber", textOrNull(package.buildNumber())}};

  std::unique_ptr<SqliteDefaultsStore> store;
  std::error_code ec;
  // A missing file leaves `store` null and the report goes on, which separates a container that
  // never ran from a database that fails to open.
  if (fs::exists(dbFile, ec)) {
    auto opened = SqliteDefaultsStore::open(dbFile, SqliteDefaultsStore::Mode::ReadOnly);
    if (!opened) {
      out["error"] = "Cannot open the defaults database read-only: " + opened.status().message();
      return out;
    }
    store = std::move(opened).value();
  }
  out["pointers"] = pointersOf(store.get());
  std::set<std::string> recorded;
  out["bundles"] = store ? bundleRecords(*store, bundleRoot, recorded) : Json::array();
  out["unrecordedFolders"] = unrecordedFolders(bundleRoot, recorded);
  out["pendingDeleteIds"] = idList(store.get(), OveloUpdater::PENDING_DELETE_IDS);
  // Bundles whose files have yet to be added to the download cache (by the app's next start).
  out["deltaCachePopulationIds"] = idList(store.get(), CachePopulation::DELTA_CACHE_POPULATION_IDS);

  std::optional<BundleInfo> failed = store ? decodeRecord(*store, kLastFailedBundleKey) : std::nullopt;
  // Null covers three cases: no database, no stored record, and a record that does not decode.
  out["lastFailedBundle"] = failed ? failed->toJSON() : Json(nullptr);
  out["nativeBuild"] = Json{{"accepted", textOrNull(textOf(store.get(), kLatestNativeBuildKey))},
                            {"legacy", textOrNull(textOf(store.get(), kLegacyLatestNativeBuildKey))}};

  // The bundle root lies inside the library folder, so the size of "library" already includes that
  // of "bundles"; the two must not be added up.
  out["folders"] = Json{{"bundles", folderEntry(bundleRoot)},
                        {"downloadCache", folderEntry(container.caches() / std::string(BundleLayout::kCacheFolderName))},
                        {"library", folderEntry(container.library())}};
  return out;
}

}  // namespace lumorel::plugin
