#include "LumorelPlugin/bundle/bundle_storage.h"

#include "LumorelPlugin/bundle/bundle_id.h"

namespace lumorel {
namespace {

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
  std::lock_guard lock(deleteLock_);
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
    std::string error;
    if (!files.removeAll(folder, &error)) {
      env_->error("Bundle folder not removed, will retry later");
      env_->debug("Path: " + folder.string() + ", Error: " + error);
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
    if (deleteBundle(id, true)) pending_->remove(id);
    paceDelete();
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
  std::string error;
  if (files.removeAll(cache, &error)) {
    env_->info("Cleaned up delta cache folder");
  } else {
    env_->error("Failed to cleanup delta cache");
    env_->debug("Error: " + error);
  }
}

std::set<std::string> BundleStorage::allowedBundleIdsForCleanup() {
  std::set<std::string> allowed;
  for (const BundleInfo& info : registry_->list(true)) {
    const std::string id = info.getId();
    if (!id.empty() && !info.isDeleted()) allowed.insert(id);
  }
  if (const std::string current = registry_->getCurrentBundleId(); !current.empty()) allowed.insert(current);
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
  std::string error;
  auto entries = files.list(root, &error);
  if (!entries) {
    env_->error("Failed to enumerate bundle directory for cleanup");
    env_->debug("Error: " + error);
    return;
  }
  for (const DirectoryEntry& entry : *entries) {
    if (stop.stop_requested()) {
      env_->warn("cleanupDownloadDirectories was cancelled");
      return;
    }
    if (!entry.isDirectory || allowedIds.contains(entry.name)) continue;
    // Listing yields plain names inside the root, never "." or "..".
    const fs::path folder = root / entry.name;
    std::string removeError;
    if (!files.removeAll(folder, &removeError)) {
      env_->error("Failed to delete orphan bundle directory");
      env_->debug("Bundle ID: " + entry.name + ", Error: " + removeError);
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
  std::string error;
  if (auto entries = files.list(library, &error)) {
    for (const DirectoryEntry& entry : *entries) {
      if (stop.stop_requested()) {
        env_->warn("cleanupOrphanedTempFolders was cancelled");
        return;
      }
      if (!entry.isDirectory || !entry.name.starts_with(BundleLayout::kTempUnzipPrefix)) continue;
      std::string removeError;
      if (files.removeAll(library / entry.name, &removeError)) {
        env_->info("Deleted orphaned temp unzip folder");
        env_->debug("Folder: " + entry.name);
      } else {
        env_->error("Failed to delete orphaned temp folder");
        env_->debug("Folder: " + entry.name + ", Error: " + removeError);
      }
    }
  } else {
    env_->error("Failed to enumerate library directory for temp folder cleanup");
    env_->debug("Error: " + error);
  }
  if (stop.stop_requested()) {
    env_->warn("cleanupOrphanedTempFolders was cancelled");
    return;
  }
  cleanupOldDownloadTempFiles(stop);
}

void BundleStorage::cleanupOldDownloadTempFiles(std::stop_token stop) {
  FileSystem& files = env_->files();
  const fs::path& documents = registry_->layout().documents();
  std::string error;
  auto entries = files.list(documents, &error);
  if (!entries) {
    env_->debug("Failed to enumerate documents directory for temp file cleanup: " + error);
    return;
  }
  const int64_t cutoff = env_->clock().wallMs() - kOldDownloadTempFileAgeMs;
  for (const DirectoryEntry& entry : *entries) {
    if (stop.stop_requested()) {
      env_->warn("cleanupOldDownloadTempFiles was cancelled");
      return;
    }
    const std::string& name = entry.name;
    const bool partial = name.starts_with("package_") && name.ends_with(".tmp");
    const bool progress = name.starts_with("update_") && name.ends_with(".dat");
    if (!partial && !progress) continue;
    if (!entry.modifiedMs || *entry.modifiedMs >= cutoff) continue;
    std::string removeError;
    if (files.removeAll(documents / name, &removeError)) {
      env_->debug("Deleted old download temp file: " + name);
    } else {
      env_->debug("Failed to delete old download temp file: " + name + ", Error: " + removeError);
    }
  }
}

}  // namespace lumorel
