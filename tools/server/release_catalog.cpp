/*
 * Turns a folder tree of releases into a Catalog and keeps it in memory until the files change.
 * loadCatalog finds the channels, picks a current release for each and notes in `sources` the
 * paths it looked at, even those that do not exist. CatalogCache compares stamps of these paths at
 * each call and loads again when one differs, so a newly read path must be added to `sources` or
 * its changes go unnoticed. Broken JSON and unusable channel entries are noted in `problems` while
 * loading goes on. releasesInFiles walks the channel folders again, since a Catalog holds just the
 * current releases.
 */
#include "release_catalog.h"

#include "LumorelPlugin/crypto/crypto_encoding.h"
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "bounded_json.h"

namespace lumorel::server {

namespace {

// A file that cannot be opened gives nullopt without a message, because most callers probe for
// optional files; one that opens but holds no JSON object is also reported in `problems`.
std::optional<Json> readJson(const fs::path& file, std::vector<std::string>& problems) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  Json parsed = parseBoundedJson(text.str());
  if (parsed.is_discarded() || !parsed.is_object()) {
    problems.push_back(file.string() + " is not a JSON object");
    return std::nullopt;
  }
  return parsed;
}

// The backward search ends at the last character that is not a space, and base() points just
// behind it: "  1.4\n" becomes "1.4". A blank text becomes empty, which callers take as no name
// given.
std::string trimmed(std::string text) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
  text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
  return text;
}

// Tries three places in order: release.json in the channel folder itself, the subfolder named by
// the settings or by CURRENT, then the newest subfolder. The first that applies decides, even if
// its file turns out unreadable; the channel then has no release. An empty releasePrefix means the
// release lies directly in the channel folder.
void loadCurrentRelease(Channel& channel, std::vector<std::string>& problems, std::vector<fs::path>& sources) {
  std::error_code ec;
  // Noted before any of them is tested, so that a file created later is noticed as well.
  sources.insert(sources.end(), {channel.folder, channel.folder / "release.json", channel.folder / "CURRENT"});
  if (fs::exists(channel.folder / "release.json", ec)) {
    channel.release = readJson(channel.folder / "release.json", problems);
    return;
  }
  // A name from channels.json wins; CURRENT is read only without one.
  if (channel.current.empty()) {
    std::ifstream in(channel.folder / "CURRENT");
    std::stringstream text;
    if (in) text << in.rdbuf();
    channel.current = trimmed(text.str());
  }
  if (!channel.current.empty()) {
    // The name becomes part of a path, so one such as "../other" must not pass.
    if (!isValidChannelName(channel.current)) {
      problems.push_back("channel " + channel.name + ": current release " + channel.current + " is not a folder name");
      return;
    }
    sources.insert(sources.end(), {channel.folder / channel.current, channel.folder / channel.current / "release.json"});
    channel.release = readJson(channel.folder / channel.current / "release.json", problems);
    if (channel.release) channel.releasePrefix = channel.current + "/";
    return;
  }
  std::string bestCreated, bestName;
  for (const auto& item : fs::directory_iterator(channel.folder, ec)) {
    auto name = item.path().filename().string();
    if (!item.is_directory(ec) || !isValidChannelName(name)) continue;
    sources.insert(sources.end(), {item.path(), item.path() / "release.json"});
    auto release = readJson(item.path() / "release.json", problems);
    if (!release) continue;
    std::string created = release->value("created_at", std::string());
    // Both values are compared as text, so created_at has to be written in a form that sorts by
    // time. A release without it loses to any that has one, and equal times are decided by folder
    // name, where "1.9" beats "1.10".
    if (!channel.release || std::tie(created, name) > std::tie(bestCreated, bestName)) {
      channel.release = std::move(release);
      bestCreated = created;
      bestName = name;
    }
  }
  if (channel.release) channel.releasePrefix = bestName + "/";
}

void loadCurrentReleaseWithStatement(Channel& channel, std::vector<std::string>& problems,
                                     std::vector<fs::path>& sources) {
  loadCurrentRelease(channel, problems, sources);
  // An empty prefix leaves the channel folder, so the statement is looked for beside the
  // release.json that was chosen.
  const fs::path folder = channel.folder / channel.releasePrefix;
  // A refreshed or re-signed statement must reach devices without a restart of the server.
  sources.insert(sources.end(), {folder / "statement.json", folder / "statement.sig"});
  if (channel.release) attachStatement(*channel.release, folder);
}

}  // namespace

// Gives both files or nothing: a statement without its signature, or the reverse, counts as
// absent.
std::optional<StatementFiles> statementFilesIn(const fs::path& folder, const std::string& name) {
  std::ifstream text(folder / (name + ".json"), std::ios::binary), signature(folder / (name + ".sig"), std::ios::binary);
  if (!text || !signature) return std::nullopt;
  std::stringstream t, sig;
  t << text.rdbuf();
  sig << signature.rdbuf();
  const std::string raw = sig.str();
  // A text of 4096 bytes and a raw signature of 1024 still pass. Empty or larger files are treated
  // as if there were no statement, and the release goes out without the two fields.
  if (t.str().empty() || t.str().size() > 4096 || raw.empty() || raw.size() > 1024) return std::nullopt;
  return StatementFiles{t.str(), crypto_encoding::base64Encode(reinterpret_cast<const uint8_t*>(raw.data()), raw.size())};
}

// A signed release statement beside release.json (statement.json and its raw signature statement.sig,
// written by lumorel-bundle) is handed to devices as two optional fields of the answer: the exact
// statement text, since its bytes are what the signature covers, and the signature in base64.
void attachStatement(Json& release, const fs::path& folder) {
  auto files = statementFilesIn(folder, "statement");
  if (!files) return;
  release["statement"] = files->text;
  release["statement_signature"] = files->signature;
}

// Also applied to release folder names and versions, since all of them serve as one path
// component. Refusing a leading dot rules out "." and ".." as well as hidden folders.
bool isValidChannelName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-';
  });
}

// The pointer leads into `channels`, so it holds only while this catalog lives and its list is
// unchanged.
const Channel* Catalog::find(const std::string& name) const {
  for (const auto& channel : channels)
    if (channel.name == name) return &channel;
  return nullptr;
}

// A device listed in several channels belongs to the first of them. An empty id matches nothing,
// even if a list contains an empty string.
const Channel* Catalog::assignedTo(const std::string& deviceId) const {
  if (deviceId.empty()) return nullptr;
  for (const auto& channel : channels)
    if (std::find(channel.devices.begin(), channel.devices.end(), deviceId) != channel.devices.end()) return &channel;
  return nullptr;
}

Catalog loadCatalog(const fs::path& root, const std::string& defaultChannelOption) {
  Catalog catalog;
  std::error_code ec;
  catalog.sources = {root, root / "channels.json"};
  auto settings = readJson(root / "channels.json", catalog.problems);
  // A "channels" array, even an empty one, is the whole list: other folders under the root are
  // then no channels. Without it each usable folder name becomes a channel.
  if (settings && settings->contains("channels") && (*settings)["channels"].is_array()) {
    int nextId = 1;
    for (const auto& entry : (*settings)["channels"]) {
      if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
        catalog.problems.push_back("channels.json: a channel without a name is ignored");
        continue;
      }
      Channel channel;
      channel.name = entry["name"].get<std::string>();
      if (!isValidChannelName(channel.name)) {
        catalog.problems.push_back("channels.json: channel name " + channel.name + " is not usable as a folder name");
        continue;
      }
      channel.id = entry.value("id", nextId);
      // Numbers given automatically continue above the highest id so far: entries with no id, id 5
      // and no id get 1, 5 and 6. Ignored entries use up no number.
      nextId = std::max(nextId, channel.id) + 1;
      channel.isPublic = entry.value("public", true);
      channel.allowSelfSet = entry.value("allow_self_set", true);
      if (entry.contains("devices") && entry["devices"].is_array())
        for (const auto& device : entry["devices"])
          if (device.is_string()) channel.devices.push_back(device.get<std::string>());
      channel.folder = root / channel.name;
      if (entry.contains("current") && entry["current"].is_string()) channel.current = entry["current"];
      catalog.channels.push_back(std::move(channel));
    }
  } else {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(root, ec)) {
      auto name = item.path().filename().string();
      if (item.is_directory(ec) && isValidChannelName(name)) names.push_back(name);
    }
    // Directory order is unspecified; sorting gives the same folders the same ids at each load.
    std::sort(names.begin(), names.end());
    int id = 1;
    for (const auto& name : names) {
      Channel channel;
      channel.id = id++;
      channel.name = name;
      channel.folder = root / name;
      catalog.channels.push_back(std::move(channel));
    }
  }
  for (auto& channel : catalog.channels) loadCurrentReleaseWithStatement(channel, catalog.problems, catalog.sources);

  // The option comes first, then channels.json, then a channel called "production", then a sole
  // channel. If none applies the default stays empty.
  if (!defaultChannelOption.empty()) {
    catalog.defaultChannel = defaultChannelOption;
  } else if (settings && settings->contains("default") && (*settings)["default"].is_string()) {
    catalog.defaultChannel = (*settings)["default"].get<std::string>();
  } else if (catalog.find("production")) {
    catalog.defaultChannel = "production";
  } else if (catalog.channels.size() == 1) {
    catalog.defaultChannel = catalog.channels.front().name;
  }
  return catalog;
}

// Lists each channel's releases with the current one last, the order in which an importer can make
// them current one after another.
std::vector<FileRelease> releasesInFiles(const Catalog& catalog) {
  std::vector<FileRelease> all;
  const auto usable = [](const std::optional<Json>& release) {
    return release && release->contains("version") && (*release)["version"].is_string() &&
           !release->contains("answer") && (*release)["version"] != "builtin" &&
           isValidChannelName((*release)["version"].get<std::string>());
  };
  for (const auto& channel : catalog.channels) {
    std::vector<FileRelease> found;
    std::vector<std::string> ignored;
    // A release directly in the channel folder is the channel's only one, and subfolders are not
    // searched. A channel without a readable current release still has its subfolders listed, none
    // marked current, because name + "/" never equals the empty prefix.
    if (channel.release && channel.releasePrefix.empty()) {
      if (usable(channel.release))
        found.push_back(FileRelease{channel.name, (*channel.release)["version"], "",
                                    channel.release->value("created_at", std::string()), true});
    } else {
      std::error_code ec;
      for (const auto& item : fs::directory_iterator(channel.folder, ec)) {
        const auto name = item.path().filename().string();
        if (!item.is_directory(ec) || !isValidChannelName(name)) continue;
        const auto release = readJson(item.path() / "release.json", ignored);
        if (!usable(release)) continue;
        found.push_back(FileRelease{channel.name, (*release)["version"], name + "/",
                                    release->value("created_at", std::string()), name + "/" == channel.releasePrefix});
      }
    }
    // false sorts before true, so the current release ends up last whatever its creation time.
    std::sort(found.begin(), found.end(), [](const FileRelease& a, const FileRelease& b) {
      return std::tie(a.current, a.createdAt, a.folder) < std::tie(b.current, b.createdAt, b.folder);
    });
    // Two folders of one version: the one made current last stands for it.
    std::set<std::string> seen;
    std::vector<FileRelease> kept;
    // Going backwards meets the latest folder of a version first. From 1.0 in a/, 1.1 in b/ and
    // 1.0 in c/ it keeps c/ and b/; the reversed insert below restores the order b/, c/.
    for (auto it = found.rbegin(); it != found.rend(); ++it)
      if (seen.insert(it->version).second) kept.push_back(*it);
    all.insert(all.end(), kept.rbegin(), kept.rend());
  }
  return all;
}

CatalogCache::CatalogCache(fs::path root, std::string defaultChannelOption)
    : root_(std::move(root)), defaultChannelOption_(std::move(defaultChannelOption)) {}

// Gives one stamp per source in the same order, since get() pairs the two lists by index. A path
// that stat cannot reach keeps the default stamp.
std::vector<CatalogCache::Stamp> CatalogCache::stampsOf(const std::vector<fs::path>& sources) {
  std::vector<Stamp> stamps;
  stamps.reserve(sources.size());
  for (const auto& source : sources) {
    struct stat info {};
    Stamp stamp;
    // Change time, size and inode are compared besides the modification time, because a replaced
    // file can carry an old modification time.
    if (::stat(source.c_str(), &info) == 0)
      stamp = Stamp{true, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
                    info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec, static_cast<uint64_t>(info.st_size),
                    static_cast<uint64_t>(info.st_ino)};
    stamps.push_back(stamp);
  }
  return stamps;
}

// Wall clock time, because it is compared with file times; a monotonic clock has another starting
// point.
int64_t CatalogCache::nowNs() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

bool CatalogCache::settled(const std::vector<Stamp>& stamps, int64_t readAtNs) {
  // Time stamps move in steps of a clock tick (a few milliseconds): a source changed this close to
  // the read could change again unseen, so what was read from it serves this request only.
  constexpr int64_t kTickNs = 50'000'000;
  // A file modified 30 ms before the read is not settled, one modified 100 ms before is. A time
  // later than the read gives a negative difference and is not settled either.
  return std::all_of(stamps.begin(), stamps.end(), [&](const Stamp& stamp) {
    return !stamp.exists || (readAtNs - stamp.modifiedNs > kTickNs && readAtNs - stamp.changedNs > kTickNs);
  });
}

// The lock covers only the copying and storing of pointers, so slow file access blocks no other
// caller. Several threads may therefore load at once, and the last to finish is kept; if that was
// an older state, its stamps differ at the next call and it is loaded again. `fresh` tells whether
// this call read the files. Callers may keep the returned catalog after it is replaced here.
std::shared_ptr<const Catalog> CatalogCache::get(bool* fresh) {
  std::shared_ptr<const Catalog> catalog;
  std::shared_ptr<const Checked> checked;
  {
    MutexLock lock(mutex_);
    catalog = catalog_;
    checked = checked_;
  }
  if (fresh) *fresh = false;
  if (catalog && stampsOf(checked->sources) == checked->stamps) return catalog;

  // Taken before the files are read: a change during loading then has a time too close to or after
  // it, and settled() refuses to keep the result.
  const int64_t readAtNs = nowNs();
  auto loaded = std::make_shared<const Catalog>(loadCatalog(root_, defaultChannelOption_));
  const std::vector<Stamp> loadedStamps = stampsOf(loaded->sources);
  if (fresh) *fresh = true;
  // A file that is missing appears only by a change of its folder (a new name in it moves the
  // folder's times): while the folder is checked, the file itself need not be. Half of the sources
  // of a usual folder are files looked for and not there.
  std::set<fs::path> folders;
  for (size_t i = 0; i < loaded->sources.size(); ++i)
    if (loadedStamps[i].exists) folders.insert(loaded->sources[i]);
  auto next = std::make_shared<Checked>();
  for (size_t i = 0; i < loaded->sources.size(); ++i) {
    // For a configured channel whose folder is missing, the folder itself is skipped because the
    // root is checked, while its release.json stays in the list because its parent does not exist.
    if (!loadedStamps[i].exists && folders.count(loaded->sources[i].parent_path())) continue;
    next->sources.push_back(loaded->sources[i]);
    next->stamps.push_back(loadedStamps[i]);
  }
  MutexLock lock(mutex_);
  // Judged on the full stamps, not the shortened list. Both pointers change together under the
  // lock, so a catalog is never paired with the stamps of another; when cleared, the next call
  // loads again.
  if (settled(loadedStamps, readAtNs)) {
    catalog_ = loaded;
    checked_ = next;
  } else {
    catalog_ = nullptr;
    checked_ = nullptr;
  }
  return loaded;
}

}  // namespace lumorel::server
