#include "LumorelPlugin/bundle/bundle_storage.h"

#include <algorithm>
#include <set>

#include "LumorelPlugin/bundle/bundle_id.h"
#include "LumorelPlugin/bundle/container_links.h"
#include "LumorelPlugin/bundle/temp_unzip_folder.h"
#include "LumorelPlugin/manifest/cache_tidying.h"

namespace lumorel {
namespace {

// What a download leaves in Documents: the partial file and its progress record, the complete archive
// under the bundle id, and the decryption's output before it replaces that archive.
bool isDownloadWorkingFile(std::string_view name) {
  return (name.starts_with("package_") && name.ends_with(".tmp")) ||
         (name.starts_with("update_") && name.ends_with(".dat")) || isDownloadedBundleId(name) ||
         (name.starts_with("ovelo-aes-") && name.ends_with(".tmp"));
}

// Only a partial file with both its progress and source records can be resumed. What an attempt
// left when it ended before writing all three, after renaming the partial to the archive, or while
// decrypting, no later attempt takes over; start-up runs before any download of this process, so
// those go at once rather than in an hour.
bool isResumable(const std::string& name, const std::set<std::string>& names) {
  std::string id;
  // The prefix has 8 characters and the suffix 4, hence 12: "package_abc.tmp" has 15, so substr(8,
  // 3) gives "abc".
  if (name.starts_with("package_") && name.ends_with(".tmp")) id = name.substr(8, name.size() - 12);
  // Cuts at the first dot, so "update_abc.dat" and "update_abc.url.dat" both give "abc": the dot
  // is at index 10, and 10 - 7 = 3 characters.
  if (name.starts_with("update_") && name.ends_with(".dat")) id = name.substr(7, name.find('.') - 7);
  return !id.empty() && names.contains("package_" + id + ".tmp") && names.contains("update_" + id + ".dat") &&
         names.contains("update_" + id + ".url.dat");
}

// A body the HTTP client writes is named by a UUID and nothing else.
bool isDownloadBodyFile(std::string_view name) {
  constexpr std::string_view shape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  if (name.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = name[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (shape[i] == '-' ? c != '-' : !hex) return false;
  }
  return true;
}

// A record in ERROR, DELETED or DELETING does not shield its bundle, so a delete that broke off
// can be retried while a pointer still names it. The "unknown" record from getNextBundle() has
// status ERROR and so protects nothing.
bool protects(const BundleInfo& info, const std::string& id) {
  const bool live = info.status() != BundleStatus::ERROR && info.status() != BundleStatus::DELETED &&
                    info.status() != BundleStatus::DELETING;
  return live && info.getId() == id;
}

}  // namespace

BundleStorage::BundleStorage(std::shared_ptr<EngineEnvironment> env, std::shared_ptr<BundleRegistry> registry,
                             std::shared_ptr<PendingDeletes> pending)
    : env_(std::move(env)), registry_(std::move(registry)), pending_(std::move(pending)) {}

bool BundleStorage::deleteBundle(const std::string& id, bool removeInfo) {
  MutexLock lock(deleteLock_);
  return deleteLocked(id, removeInfo);
}

bool BundleStorage::deleteLocked(const std::string& id, bool removeInfo) {
  if (!isSafeBundleId(id)) {
    env_->error("Refused an invalid bundle id");
    env_->debug("Bundle ID: " + id);
    // Such an id can never be deleted; keeping it queued would retry it at every start.
    pending_->remove(id);
    return false;
  }
  const BundleInfo info = registry_->getBundleInfo(id);
  if (info.isBuiltin() || id == registry_->getCurrentBundleId()) {
    env_->info("Cannot delete current or builtin bundle");
    env_->debug("Bundle ID: " + id);
    return false;
  }
  if (auto previewFallback = registry_->getPreviewFallbackBundle(); previewFallback && protects(*previewFallback, id)) {
    env_->info("Cannot delete the preview fallback bundle");
    env_->debug("Bundle ID: " + id);
    return false;
  }
  if (protects(registry_->getNextBundle(), id)) {
    env_->info("Cannot delete the next bundle");
    env_->debug("Bundle ID: " + id);
    return false;
  }
  FileSystem& files = env_->files();
  const fs::path folder = *registry_->getBundleDirectory(id);
  if (!registry_->hasBundleInfo(id) && !files.exists(folder)) {
    env_->error("Cannot delete unknown bundle");
    env_->debug("Bundle ID: " + id);
    pending_->remove(id);
    return false;
  }

  // The marker must be durable before anything on disk is touched.
  if (!info.isDeleting()) {
    const bool stored = registry_->saveBundleInfo(id, info.setStatus(BundleStatus::DELETING));
    if (!stored || !env_->defaults().synchronize()) {
      env_->error("Failed to persist DELETING marker, aborting disk delete");
      env_->debug("Bundle ID: " + id);
      return false;
    }
  }
  env_->faultPoint("delete.marked");

  if (files.exists(folder)) {
    if (Status removed = files.removeAll(folder); !removed.ok()) {
      env_->error("Bundle folder not removed, will retry later");
      env_->debug("Path: " + folder.string() + ", Error: " + removed.message());
      return false;
    }
  }
  if (files.exists(folder)) {
    env_->error("Bundle folder still present after delete, will retry later");
    env_->debug("Bundle ID: " + id);
    return false;
  }
  env_->faultPoint("delete.folder_removed");

  const bool finalized = removeInfo ? registry_->saveBundleInfo(id, std::nullopt)
                                    : registry_->saveBundleInfo(id, info.setStatus(BundleStatus::DELETED));
  if (!finalized) {
    env_->error("Failed to finalize delete registry update, will retry later");
    env_->debug("Bundle ID: " + id);
    return false;
  }
  env_->faultPoint("delete.registry_finalized");
  if (!env_->defaults().synchronize()) {
    // The finalised record may not be durable yet; the DELETING marker still carries the retry.
    env_->error("Failed to finalize delete registry update, will retry later");
    env_->debug("Bundle ID: " + id);
    return false;
  }
  env_->faultPoint("delete.flushed");
  pending_->remove(id);
  env_->info("Bundle deleted and confirmed gone");
  env_->debug("Version: " + info.getVersionName());
  env_->sendStats("delete", info.getVersionName());
  return true;
}

// Takes ids from two sources, records marked DELETING and the pending queue; the set merges them,
// so an id found in both is tried once per run.
void BundleStorage::drainPendingDeletes(std::stop_token stop) {
  std::set<std::string> ids;
  for (const BundleInfo& info : registry_->list(true)) {
    const std::string id = info.getId();
    if (!id.empty() && info.isDeleting()) ids.insert(id);
  }
  for (const std::string& id : pending_->ids()) ids.insert(id);
  for (const std::string& id : ids) {
    if (stop.stop_requested()) {
      env_->warn("drainPendingDeletes was cancelled");
      return;
    }
    env_->info("Resuming pending delete for bundle: " + id);
    // Passes removeInfo as true, so the record is erased even if the interrupted call had asked to
    // keep it as DELETED.
    if (deleteBundle(id, true)) pending_->remove(id);
    paceDelete(stop);
  }
}

void BundleStorage::cleanupDeltaCache(std::stop_token stop) {
  if (stop.stop_requested()) {
    env_->warn("cleanupDeltaCache was cancelled before starting");
    return;
  }
  FileSystem& files = env_->files();
  const fs::path& cache = registry_->layout().cacheFolder();
  if (!files.exists(cache)) return;
  if (Status removed = files.removeAll(cache); removed.ok()) {
    env_->info("Cleaned up delta cache folder");
  } else {
    env_->error("Failed to cleanup delta cache");
    env_->debug("Error: " + removed.message());
  }
}

void BundleStorage::evictUnusedCacheEntries(std::stop_token stop) {
  const BundleLayout& layout = registry_->layout();
  if (!env_->files().exists(layout.cacheFolder()) && !env_->files().isSymbolicLink(layout.cacheFolder())) return;
  if (!repairCacheFolderLinks(*env_, layout)) return;
  const ManifestCache cache(env_->files(), layout.cacheFolder());
  if (!tidyCache(*env_, cache, stop) && stop.stop_requested()) env_->warn("evictUnusedCacheEntries was cancelled");
}

std::set<std::string> BundleStorage::allowedBundleIdsForCleanup() {
  std::set<std::string> allowed;
  for (const BundleInfo& info : registry_->list(true)) {
    const std::string id = info.getId();
    // A download still marked as running when the app starts was cut off: whatever it unpacked was
    // never verified whole nor recorded as usable, and no later attempt takes the folder over.
    if (info.status() == BundleStatus::DOWNLOADING) continue;
    if (!id.empty() && !info.isDeleted()) allowed.insert(id);
  }
  // Added whatever its record says, so the bundle in use survives even if marked DOWNLOADING. It
  // may also be "builtin" or "unknown", which merely spares a folder of that name.
  if (const std::string current = registry_->getCurrentBundleId(); !current.empty()) allowed.insert(current);
  // Brings back a pointed-to bundle that the loop above passed over, for example a next bundle
  // marked DOWNLOADING, but does not add one being deleted.
  const auto addPointer = [&](const std::string& id) {
    if (!id.empty() && !registry_->getBundleInfo(id).isDeleting()) allowed.insert(id);
  };
  addPointer(registry_->getFallbackId());
  if (auto next = registry_->getNextId()) addPointer(*next);
  if (auto previewFallback = registry_->getPreviewFallbackBundle()) addPointer(previewFallback->getId());
  return allowed;
}

void BundleStorage::cleanupDownloadDirectories(const std::set<std::string>& allowedIds, std::stop_token stop) {
  FileSystem& files = env_->files();
  const fs::path& root = registry_->layout().bundleRoot();
  if (!files.exists(root)) return;
  auto entries = files.list(root);
  if (!entries) {
    env_->error("Failed to enumerate bundle directory for cleanup");
    env_->debug("Error: " + entries.status().message());
    return;
  }
  for (const DirectoryEntry& entry : *entries) {
    if (stop.stop_requested()) {
      env_->warn("cleanupDownloadDirectories was cancelled");
      return;
    }
    if (entry.attributesError) {
      env_->error("Failed to enumerate bundle directory for cleanup");
      env_->debug("Error: " + *entry.attributesError);
      return;
    }
    if (!entry.isDirectory || allowedIds.contains(entry.name)) continue;
    // Listing yields plain names inside the root, never "." or "..".
    const fs::path folder = root / entry.name;
    if (Status removed = files.removeAll(folder); !removed.ok()) {
      env_->error("Failed to delete orphan bundle directory");
      env_->debug("Bundle ID: " + entry.name + ", Error: " + removed.message());
    } else if (files.exists(folder)) {
      env_->error("Orphan bundle directory still present after delete");
      env_->debug("Bundle ID: " + entry.name);
    } else {
      env_->faultPoint("orphan.folder_removed");
      registry_->saveBundleInfo(entry.name, std::nullopt);
      env_->info("Deleted orphan bundle directory");
      env_->debug("Bundle ID: " + entry.name);
    }
  }
}

void BundleStorage::cleanupOrphanedTempFolders(std::stop_token stop) {
  FileSystem& files = env_->files();
  const fs::path& library = registry_->layout().library();
  if (auto entries = files.list(library)) {
    if (!removeStaleTempUnzipFolders(*env_, library, *entries, stop)) {
      env_->warn("cleanupOrphanedTempFolders was cancelled");
      return;
    }
  } else {
    env_->error("Failed to enumerate library directory for temp folder cleanup");
    env_->debug("Error: " + entries.status().message());
  }
  if (stop.stop_requested()) {
    env_->warn("cleanupOrphanedTempFolders was cancelled");
    return;
  }
  cleanupOldDownloadTempFiles(stop);
}

void BundleStorage::cleanupOldDownloadTempFiles(std::stop_token stop) {
  const int64_t cutoff = env_->clock().wallMs() - kOldDownloadTempFileAgeMs;
  const BundleLayout& layout = registry_->layout();
  for (const std::string& target : env_->files().removeInterruptedWrites(layout.documents(), isDownloadWorkingFile))
    env_->debug("Deleted interrupted write of " + target);
  // False means a stop was requested, and then the temporary directory is skipped too. An
  // unreadable documents folder returns true and does not hold up the second sweep.
  if (!removeOldFiles(layout.documents(), "documents", isDownloadWorkingFile, cutoff, stop, true)) return;
  removeOldFiles(layout.temporaryDirectory(), "temporary", isDownloadBodyFile, cutoff, stop);
}

bool BundleStorage::removeOldFiles(const fs::path& folder, const std::string& folderLabel,
                                   bool (*wanted)(std::string_view), int64_t cutoff, std::stop_token stop,
                                   bool keepOnlyResumable) {
  FileSystem& files = env_->files();
  auto entries = files.list(folder);
  if (!entries) {
    env_->debug("Failed to enumerate " + folderLabel + " directory for temp file cleanup: " + entries.status().message());
    return true;
  }
  std::set<std::string> names;
  for (const DirectoryEntry& entry : *entries)
    if (!entry.isDirectory) names.insert(entry.name);
  for (const DirectoryEntry& entry : *entries) {
    if (stop.stop_requested()) {
      env_->warn("cleanupOldDownloadTempFiles was cancelled");
      return false;
    }
    const std::string& name = entry.name;
    // Folders are never ours, whatever their name.
    if (!wanted(name) || entry.isDirectory || entry.attributesError) continue;
    const bool unresumable = keepOnlyResumable && !isResumable(name, names);
    if (!unresumable && (!entry.modifiedMs || *entry.modifiedMs >= cutoff)) continue;
    const std::string reason = unresumable ? "unresumable download file" : "old download temp file";
    if (Status removed = files.removeAll(folder / name); removed.ok()) {
      env_->debug("Deleted " + reason + ": " + name);
    } else {
      env_->debug("Failed to delete " + reason + ": " + name + ", Error: " + removed.message());
    }
  }
  return true;
}

std::set<std::string> BundleStorage::pointedIds() const {
  std::set<std::string> pointed{registry_->getCurrentBundleId(), registry_->getFallbackId()};
  if (auto next = registry_->getNextId()) pointed.insert(*next);
  if (auto previewFallback = registry_->getPreviewFallbackBundle()) pointed.insert(previewFallback->getId());
  return pointed;
}

bool BundleStorage::dropRecordLocked(const BundleInfo& listed) {
  const std::string id = listed.getId();
  // Read again under the delete lock: the record may have moved on since the listing.
  const BundleInfo current = registry_->getBundleInfo(id);
  if (current.status() != listed.status() || current.getDownloaded() != listed.getDownloaded()) return false;
  if (registry_->saveBundleInfo(id, std::nullopt) && env_->defaults().synchronize()) {
    env_->info("Deleted abandoned download record");
    env_->debug("Bundle ID: " + id);
    return true;
  }
  env_->error("Failed to delete abandoned download record");
  env_->debug("Bundle ID: " + id);
  return false;
}

void BundleStorage::keepNewestFailureOf(const std::string& version) {
  MutexLock lock(deleteLock_);
  const std::set<std::string> pointed = pointedIds();
  const BundleLayout& layout = registry_->layout();
  std::vector<std::pair<std::pair<int64_t, std::string>, BundleInfo>> failures;
  for (const BundleInfo& info : registry_->list(true)) {
    const std::string id = info.getId();
    if (!info.isErrorStatus() || info.rawVersion() != version || pointed.contains(id)) continue;
    // A failed bundle that still has its folder is a bundle: it is deleted as one, not dropped here.
    // One whose partial archive is kept stays with it until the hour-old clean-up takes both.
    bool left = false;
    for (const auto& path : {layout.bundleDirectory(id), layout.partialDownloadFile(id), layout.downloadedArchive(id)})
      left = left || !path || env_->files().exists(*path);
    if (left) continue;
    failures.push_back({{parseIso8601Millis(info.getDownloaded()).value_or(0), id}, info});
  }
  if (failures.size() < 2) return;
  std::sort(failures.begin(), failures.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 1; i < failures.size(); ++i) dropRecordLocked(failures[i].second);
}

void BundleStorage::cleanupAbandonedDownloadRecords(std::stop_token stop) {
  const int64_t cutoff = env_->clock().wallMs() - kOldDownloadTempFileAgeMs;
  const std::vector<BundleInfo> records = registry_->list(true);

  // The newest failure keeps its record whatever its age: later checks refuse that version by it.
  // Of the failures of one version only the newest is kept at all.
  std::optional<std::pair<int64_t, std::string>> newestFailure;
  std::set<std::string> failedVersions;
  for (const BundleInfo& info : records) {
    if (!info.isErrorStatus()) continue;
    failedVersions.insert(info.rawVersion());
    if (auto when = parseIso8601Millis(info.getDownloaded())) {
      std::pair<int64_t, std::string> candidate{*when, info.getId()};
      if (!newestFailure || candidate > *newestFailure) newestFailure = std::move(candidate);
    }
  }
  for (const std::string& version : failedVersions) {
    if (stop.stop_requested()) break;
    keepNewestFailureOf(version);
  }
  const std::set<std::string> pointed = pointedIds();

  const BundleLayout& layout = registry_->layout();
  FileSystem& files = env_->files();
  const auto leftOnDisk = [&](const std::string& id) {
    for (const auto& path : {layout.bundleDirectory(id), layout.partialDownloadFile(id),
                             layout.downloadProgressFile(id), layout.downloadedArchive(id)}) {
      if (!path || files.exists(*path)) return true;
    }
    return false;
  };
  // A download still marked as running at start-up runs no more, unless another process on this
  // container is doing it: that one holds its partial file. Its working files are kept for a later
  // attempt to resume (by them alone, not by the record) until the hour-old clean-up takes them.
  const auto stillRunning = [&](const std::string& id) {
    const auto partial = layout.partialDownloadFile(id);
    return partial && files.exists(*partial) && !files.tryLock(*partial, false).ok();
  };
  const auto abandoned = [&](const BundleInfo& info) {
    const std::string id = info.getId();
    if (pointed.contains(id)) return false;
    if (info.status() == BundleStatus::DOWNLOADING) {
      const auto folder = layout.bundleDirectory(id);
      return folder && !files.exists(*folder) && !stillRunning(id);
    }
    // A failed download: no folder, no working file left, an hour past its failure.
    if (!info.isErrorStatus() || (newestFailure && newestFailure->second == id)) return false;
    const auto when = parseIso8601Millis(info.getDownloaded());
    return when && *when < cutoff && !leftOnDisk(id);
  };

  for (const BundleInfo& info : registry_->list(true)) {
    if (stop.stop_requested()) {
      env_->warn("cleanupAbandonedDownloadRecords was cancelled");
      return;
    }
    if (!abandoned(info)) continue;
    MutexLock lock(deleteLock_);
    dropRecordLocked(info);
  }
}

}  // namespace lumorel
