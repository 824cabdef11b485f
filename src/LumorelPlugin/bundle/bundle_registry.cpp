#include "LumorelPlugin/bundle/bundle_registry.h"

#include "LumorelPlugin/bundle/bundle_id.h"
#include "LumorelPlugin/bundle/object_savable.h"

namespace lumorel {
namespace {

std::string infoKey(const std::string& id) { return id + std::string(BundleRegistry::INFO_SUFFIX); }

bool isBlank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\n\r\v\f");
  if (begin == std::string::npos) return "";
  const auto end = text.find_last_not_of(" \t\n\r\v\f");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

BundleRegistry::BundleRegistry(std::shared_ptr<EngineEnvironment> env, BundleLayout layout)
    : env_(std::move(env)), layout_(std::move(layout)) {}

std::optional<std::string> BundleRegistry::text(std::string_view key) const {
  return env_->defaults().string(std::string(key));
}

// Flushes even if the write was refused, and reports success only when both steps worked.
bool BundleRegistry::writeText(std::string_view key, const std::string& value) {
  const bool stored = env_->defaults().set(std::string(key), value);
  const bool flushed = env_->defaults().synchronize();
  return stored && flushed;
}

bool BundleRegistry::removeKey(std::string_view key) {
  const bool removed = env_->defaults().remove(std::string(key));
  const bool flushed = env_->defaults().synchronize();
  return removed && flushed;
}

void BundleRegistry::refuseInvalidId(const std::string& id) const {
  env_->error("Refused an invalid bundle id");
  env_->debug("Bundle ID: " + id);
}

BundleInfo BundleRegistry::getBundleInfo(const std::optional<std::string>& maybeId) const {
  const std::string id = maybeId.value_or(std::string(kUnknownBundleId));
  if (id == kBuiltinBundleId) {
    return BundleInfo(id, env_->versionBuild(), BundleStatus::SUCCESS, std::string(BundleInfo::DOWNLOADED_BUILTIN));
  }
  if (id == kUnknownBundleId) {
    return BundleInfo(id, "", BundleStatus::ERROR, std::string(BundleInfo::DOWNLOADED_BUILTIN));
  }
  std::string error;
  if (!isDownloadedBundleId(id)) {
    // Never read a key built from an id that cannot be a bundle.
    error = "Invalid bundle id";
  } else if (auto data = env_->defaults().data(infoKey(id))) {
    auto decoded = BundleInfo::decodeStored(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (decoded) return std::move(decoded).value();
    error = objectSavableErrorDescription(ObjectSavableError::unableToDecode) + " (" + decoded.status().message() + ")";
  } else {
    error = objectSavableErrorDescription(ObjectSavableError::noValue);
  }
  env_->error("Failed to parse bundle info");
  env_->debug("Bundle ID: " + id + ", Error: " + error);
  return BundleInfo(id, "", BundleStatus::PENDING, std::string(BundleInfo::DOWNLOADED_BUILTIN));
}

// Stores the record under the id, or removes the stored one when no bundle is given. Builtin and
// unknown records are refused, as getBundleInfo makes them up afresh. Nothing is flushed here, so
// a caller that needs the change on disk must call synchronize().
bool BundleRegistry::saveBundleInfo(const std::string& id, const std::optional<BundleInfo>& bundle) {
  if (bundle && (bundle->isBuiltin() || bundle->isUnknown() || !isDownloadedBundleId(id))) {
    env_->info("Not saving info for bundle [" + id + "] " + bundle->toString());
    return false;
  }
  if (bundle) {
    // The key's id replaces the record's own, so that the two cannot disagree.
    const BundleInfo copy = bundle->setId(id);
    env_->info("Storing info for bundle [" + id + "] " + copy.toString());
    const std::string encoded = copy.encodeStored();
    if (!env_->defaults().set(infoKey(id), Bytes(encoded.begin(), encoded.end()))) {
      env_->error("Failed to save bundle info");
      env_->debug("Bundle ID: " + id + ", Error: " + objectSavableErrorDescription(ObjectSavableError::unableToEncode));
      return false;
    }
    return true;
  }
  // A key that could never have been written is already absent.
  if (!isDownloadedBundleId(id)) return true;
  env_->info("Removing info for bundle [" + id + "]");
  return env_->defaults().remove(infoKey(id));
}

// Reads, changes and writes back the whole record. For a valid id without a record this starts
// from the placeholder and so creates one with an empty version.
bool BundleRegistry::setBundleStatus(const std::string& id, BundleStatus status) {
  env_->info("Setting status for bundle [" + id + "] to " + bundleStatusCaseName(status));
  const BundleInfo info = getBundleInfo(id);
  auto changed = info.setStatus(bundleStatusRawValue(status));
  if (!changed) return false;
  return saveBundleInfo(id, *changed);
}

// Searches the bundles that have a folder, not the stored keys, and returns the first match in
// listing order.
std::optional<BundleInfo> BundleRegistry::getBundleInfoByVersionName(const std::string& version) const {
  for (const BundleInfo& info : list(false)) {
    if (info.getVersionName() == version) return info;
  }
  return std::nullopt;
}

// The raw list comes from the stored keys and may name bundles without a folder. The other comes
// from the folder names and may contain placeholders for folders without a record.
std::vector<BundleInfo> BundleRegistry::list(bool raw) const {
  std::vector<BundleInfo> out;
  if (raw) {
    // Keys of the form <ten letters or digits>_info.
    for (const std::string& key : env_->defaults().keys()) {
      // The exact length leaves ten characters before the suffix, which the next lines cut off and
      // check as an id.
      if (key.size() != 10 + INFO_SUFFIX.size() || !key.ends_with(INFO_SUFFIX)) continue;
      const std::string id = key.substr(0, 10);
      if (!isDownloadedBundleId(id)) continue;
      out.push_back(getBundleInfo(id));
    }
    return out;
  }
  const fs::path& root = layout_.bundleRoot();
  env_->info("list File : " + root.string());
  auto entries = env_->files().list(root);
  if (!entries) {
    env_->info("No version available " + root.string());
    return out;
  }
  for (const DirectoryEntry& entry : *entries) {
    if (isDownloadedBundleId(entry.name)) out.push_back(getBundleInfo(entry.name));
  }
  return out;
}

// Tells only that a value is stored, not that it can be decoded.
bool BundleRegistry::hasBundleInfo(const std::string& id) const {
  if (!isDownloadedBundleId(id)) return false;
  return env_->defaults().contains(infoKey(id));
}

BundleInfo BundleRegistry::getCurrentBundle() const { return getBundleInfo(getCurrentBundleId()); }

// Takes the last non-empty part of the stored path, so a path ending in "/AbC123xyZ9/" still gives
// "AbC123xyZ9". No path means builtin; a last part that cannot be a downloaded id gives "unknown".
std::string BundleRegistry::getCurrentBundleId() const {
  const auto path = text(CAP_SERVER_PATH);
  if (!path || path->empty()) return std::string(kBuiltinBundleId);
  std::string last;
  size_t start = 0;
  while (start <= path->size()) {
    size_t end = path->find('/', start);
    if (end == std::string::npos) end = path->size();
    if (end > start) last = path->substr(start, end - start);
    start = end + 1;
  }
  if (!isDownloadedBundleId(last)) return std::string(kUnknownBundleId);
  return last;
}

bool BundleRegistry::isUsingBuiltin() const {
  const auto path = text(CAP_SERVER_PATH);
  return !path || *path == DEFAULT_FOLDER;
}

// Needs the folder, an index.html that is not itself a folder, and a status other than DELETED or
// DELETING. A folder without a record passes, because its placeholder is PENDING; autoReset checks
// for that case separately.
bool BundleRegistry::bundleExists(const std::string& id) const {
  if (!isDownloadedBundleId(id)) return false;
  const auto folder = layout_.bundleDirectory(id);
  FileSystem& files = env_->files();
  if (!files.isDirectory(*folder)) return false;
  const fs::path index = *folder / "index.html";
  if (!files.exists(index) || files.isDirectory(index)) return false;
  const BundleInfo info = getBundleInfo(id);
  return !info.isDeleted() && !info.isDeleting();
}

// Stores the path without checking it. Callers here pass the default folder or the folder of a
// bundle that exists, except restoreBundlePointers, which writes back a captured path.
bool BundleRegistry::setCurrentBundle(const std::string& path) {
  const std::string shown = path.empty() ? std::string(kBuiltinBundleId) : path;
  if (!writeText(CAP_SERVER_PATH, path)) {
    env_->error("Failed to store current bundle path");
    env_->debug("Path: " + shown);
    return false;
  }
  env_->info("Current bundle set to: " + shown);
  return true;
}

bool BundleRegistry::set(const std::string& id) {
  if (!isSafeBundleId(id)) {
    refuseInvalidId(id);
    return false;
  }
  const BundleInfo info = getBundleInfo(id);
  // Choosing builtin is a full reset, which also clears the fallback and next pointers.
  if (info.isBuiltin()) return reset(false);
  if (!bundleExists(id)) {
    setBundleStatus(id, BundleStatus::ERROR);
    env_->sendStats("set_fail", info.getVersionName());
    return false;
  }
  // Must be read before the pointer changes, or the new version would be reported as the old one.
  const std::string oldVersion = getCurrentBundle().getVersionName();
  // A pointer that did not reach the store leaves the served bundle as it was: nothing to report.
  if (!setCurrentBundle(layout_.bundleDirectory(id)->string())) return false;
  // The bundle stays PENDING until it is confirmed, when BundleConfirmation sets SUCCESS.
  setBundleStatus(id, BundleStatus::PENDING);
  env_->sendStats("set", info.getVersionName(), oldVersion);
  return true;
}

// Moves the pointer only: status, statistics and the other pointers stay as they are. Builtin is
// refused here, unlike in trySetCurrentBundle.
bool BundleRegistry::switchCurrentBundle(const BundleInfo& bundle) {
  if (bundle.isBuiltin()) return false;
  const std::string id = bundle.getId();
  if (!bundleExists(id)) return false;
  return setCurrentBundle(layout_.bundleDirectory(id)->string());
}

// Accepts builtin but refuses a bundle in ERROR, even if its files are complete. It sends no
// statistics; sendSetStats does that separately and needs the old version name, which must be read
// before the switch.
bool BundleRegistry::trySetCurrentBundle(const BundleInfo& bundle) {
  if (bundle.isErrorStatus()) return false;
  if (bundle.isBuiltin()) return setCurrentBundle(std::string(DEFAULT_FOLDER));
  const std::string id = bundle.getId();
  if (bundleExists(id)) return setCurrentBundle(layout_.bundleDirectory(id)->string());
  return false;
}

void BundleRegistry::sendSetStats(const BundleInfo& bundle, const std::string& oldVersionName) {
  if (bundle.isBuiltin()) return;
  env_->sendStats("set", bundle.getVersionName(), oldVersionName);
}

bool BundleRegistry::reset(bool isInternal) {
  env_->info(std::string("reset: ") + (isInternal ? "true" : "false"));
  // Read first, since clearing makes builtin the current bundle.
  const std::string oldVersion = getCurrentBundle().getVersionName();
  if (!clearToBuiltin()) return false;
  if (!isInternal) sendResetStats(oldVersion);
  return true;
}

bool BundleRegistry::clearToBuiltin() {
  // Stops at the first refused write: the fallback and next pointers still belong to the bundle
  // that is served.
  return setCurrentBundle(std::string(DEFAULT_FOLDER)) && writeText(FALLBACK_VERSION, std::string(kBuiltinBundleId)) &&
         removeKey(NEXT_VERSION);
}

// Call after the pointer has moved: the new version is taken from whatever is current now.
void BundleRegistry::sendResetStats(const std::string& oldVersionName) {
  env_->sendStats("reset", getCurrentBundle().getVersionName(), oldVersionName);
}

// Goes back to builtin when the current bundle cannot be served or is not known here. A path that
// gives the id "unknown" fails bundleExists and is reset by the first test.
void BundleRegistry::autoReset() {
  const BundleInfo current = getCurrentBundle();
  if (!current.isBuiltin() && !bundleExists(current.getId())) {
    env_->info("Folder at bundle path does not exist. Triggering reset.");
    reset(false);
    return;
  }
  const auto path = text(CAP_SERVER_PATH);
  const std::string currentId = getCurrentBundleId();
  // Reached with a usable folder, this catches one that has no stored record.
  if (path && !isBlank(*path) && currentId != kBuiltinBundleId && !hasBundleInfo(currentId)) {
    env_->info("Current bundle id is not one of the bundle ids stored by this plugin. Triggering reset.");
    reset(false);
  }
}

void BundleRegistry::setError(const BundleInfo& bundle) { setBundleStatus(bundle.getId(), BundleStatus::ERROR); }

std::string BundleRegistry::getFallbackId() const {
  return text(FALLBACK_VERSION).value_or(std::string(kBuiltinBundleId));
}

BundleInfo BundleRegistry::getFallbackBundle() const { return getBundleInfo(getFallbackId()); }

// No bundle means builtin. Only the form of the id is checked, not whether its folder exists, and
// a failed write is not reported to the caller.
void BundleRegistry::setFallbackBundle(const std::optional<BundleInfo>& fallback) {
  std::string id = fallback ? fallback->getId() : std::string(kBuiltinBundleId);
  if (!isSafeBundleId(id)) {
    refuseInvalidId(id);
    return;
  }
  writeText(FALLBACK_VERSION, id);
}

std::optional<std::string> BundleRegistry::getNextId() const { return text(NEXT_VERSION); }

// Without a next pointer this is the "unknown" record, whereas a missing fallback pointer gives
// builtin.
BundleInfo BundleRegistry::getNextBundle() const { return getBundleInfo(getNextId()); }

// True means that a bundle is now scheduled, so clearing the pointer returns false even when it
// works.
bool BundleRegistry::setNextBundle(const std::optional<std::string>& next) {
  if (!next) {
    removeKey(NEXT_VERSION);
    return false;
  }
  if (!isSafeBundleId(*next)) {
    refuseInvalidId(*next);
    return false;
  }
  const BundleInfo info = getBundleInfo(*next);
  if (!info.isBuiltin() && !bundleExists(*next)) return false;
  // A pointer that did not reach the store must not be reported as scheduled.
  if (!writeText(NEXT_VERSION, *next)) return false;
  // The bundle being served keeps its status: made pending again, a confirmed bundle would be
  // rolled back at the next probation check although it works.
  if (*next != getCurrentBundleId()) setBundleStatus(*next, BundleStatus::PENDING);
  env_->sendStats("set_next", info.getVersionName(), getCurrentBundle().getVersionName());
  Json payload = Json::object();
  payload["bundle"] = info.toJSON();
  env_->notifyListeners("setNext", payload);
  return true;
}

// Not const, because a pointer to a bundle that no longer exists is removed on the way. Builtin
// needs no folder and is returned as it is.
std::optional<BundleInfo> BundleRegistry::getPreviewFallbackBundle() {
  const auto id = text(PREVIEW_FALLBACK_VERSION);
  if (!id) return std::nullopt;
  const BundleInfo info = getBundleInfo(*id);
  if (info.isBuiltin() || bundleExists(*id)) return info;
  removeKey(PREVIEW_FALLBACK_VERSION);
  return std::nullopt;
}

// Unlike setNextBundle, clearing returns true. "unknown" passes the id check but is stopped by
// bundleExists.
bool BundleRegistry::setPreviewFallbackBundle(const std::optional<std::string>& fallback) {
  if (!fallback) {
    removeKey(PREVIEW_FALLBACK_VERSION);
    return true;
  }
  if (!isSafeBundleId(*fallback)) {
    refuseInvalidId(*fallback);
    return false;
  }
  if (*fallback != kBuiltinBundleId && !bundleExists(*fallback)) return false;
  return writeText(PREVIEW_FALLBACK_VERSION, *fallback);
}

// Missing path and fallback values are filled with their defaults, while an absent next id stays
// absent so that restoring removes the key. The preview fallback is not captured.
BundlePointers BundleRegistry::captureBundlePointers() const {
  BundlePointers p;
  p.serverBasePath = text(CAP_SERVER_PATH).value_or(std::string(DEFAULT_FOLDER));
  p.fallbackId = getFallbackId();
  p.nextId = text(NEXT_VERSION);
  return p;
}

// Writes back all three pointers without checking that their bundles still exist. Blank path and
// fallback texts become the defaults.
bool BundleRegistry::restoreBundlePointers(const BundlePointers& p) {
  const std::string path = trimmed(p.serverBasePath);
  bool ok = setCurrentBundle(path.empty() ? std::string(DEFAULT_FOLDER) : path);
  const std::string fallback = trimmed(p.fallbackId);
  // With ok on the right of &&, this write runs even after an earlier failure; the other way round
  // it would be skipped. clearToBuiltin does the opposite and stops at the first failure.
  ok = env_->defaults().set(std::string(FALLBACK_VERSION), fallback.empty() ? std::string(kBuiltinBundleId) : fallback) && ok;
  if (p.nextId && !p.nextId->empty()) {
    ok = env_->defaults().set(std::string(NEXT_VERSION), *p.nextId) && ok;
  } else {
    ok = env_->defaults().remove(std::string(NEXT_VERSION)) && ok;
  }
  // One flush covers both the fallback and next pointers, and it too runs whatever failed before.
  return env_->defaults().synchronize() && ok;
}

}  // namespace lumorel
