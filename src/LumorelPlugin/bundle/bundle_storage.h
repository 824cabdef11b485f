#pragma once
// Bundle deletion that survives a kill at any moment, and the start-up clean-up passes.
//
// A delete is a small protocol: the record is first marked DELETING durably, then the folder is
// removed and its absence confirmed, then the record is finalised. A failure or a kill between any
// two steps leaves either the DELETING record or a pending-delete entry, and drainPendingDeletes()
// completes it at the next start. A DELETING record makes bundleExists() false at once, so a bundle
// can never be selected while its folder is half gone.
//
// Passes that run on the clean-up thread take a stop token and stop at their next check when a stop
// was requested.
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "LumorelPlugin/bundle/bundle_registry.h"
#include "LumorelPlugin/bundle/engine_environment.h"
#include "LumorelPlugin/bundle/pending_deletes.h"
#include "platform/thread_annotations.h"

namespace lumorel {

class BundleStorage {
 public:
  static constexpr double kDeletePaceSeconds = 0.075;
  static constexpr int64_t kOldDownloadTempFileAgeMs = 3600 * 1000;

  BundleStorage(std::shared_ptr<EngineEnvironment> env, std::shared_ptr<BundleRegistry> registry,
                std::shared_ptr<PendingDeletes> pending);

  bool deleteBundle(const std::string& id, bool removeInfo = true) LUMOREL_EXCLUDES(deleteLock_);
  // The pause between two deletes of a sequence; cut short when `stop` is requested.
  void paceDelete(std::stop_token stop = {}) const { env_->pause(kDeletePaceSeconds, std::move(stop)); }

  void drainPendingDeletes(std::stop_token stop = {});
  void cleanupDeltaCache(std::stop_token stop = {});
  // Removes the file cache's entries that no stored bundle shares any more (and anything in it that
  // is not a plain file), so that the cache does not grow with every release. Safe beside a running
  // download or population: what it removes they no longer count on, or fetch again.
  void evictUnusedCacheEntries(std::stop_token stop = {});
  std::set<std::string> allowedBundleIdsForCleanup();
  void cleanupDownloadDirectories(const std::set<std::string>& allowedIds, std::stop_token stop = {});
  void cleanupOrphanedTempFolders(std::stop_token stop = {});
  // Download working files in Documents and download bodies in the temporary folder, once they are
  // an hour old (a download may still be writing younger ones, or resume from them).
  void cleanupOldDownloadTempFiles(std::stop_token stop = {});
  // Drops the records that failed or interrupted downloads leave behind, unless a pointer names them:
  // every DOWNLOADING record without a folder whose download is not running (at start-up none of this
  // process is); the failures of a version but its newest; and ERROR records without a folder or
  // working file an hour after their failure. The newest ERROR record stays whatever its age.
  void cleanupAbandonedDownloadRecords(std::stop_token stop = {}) LUMOREL_EXCLUDES(deleteLock_);
  // Of the failed attempts at `version` that left no folder, keeps only the newest record: a download
  // that fails at every check would otherwise add one each time.
  void keepNewestFailureOf(const std::string& version) LUMOREL_EXCLUDES(deleteLock_);

 private:
  bool deleteLocked(const std::string& id, bool removeInfo) LUMOREL_REQUIRES(deleteLock_);
  // The ids that the current, fallback, next and preview fallback pointers name.
  std::set<std::string> pointedIds() const;
  // Removes the record `listed` (as a listing saw it) unless it changed meanwhile.
  bool dropRecordLocked(const BundleInfo& listed) LUMOREL_REQUIRES(deleteLock_);
  // Removes the files of `folder` that `wanted` names and that were last modified before `cutoff`,
  // and with keepOnlyResumable, at once those that no later download can resume. False when it
  // stopped on a cancel.
  bool removeOldFiles(const fs::path& folder, const std::string& folderLabel, bool (*wanted)(std::string_view),
                      int64_t cutoff, std::stop_token stop, bool keepOnlyResumable = false);

  std::shared_ptr<EngineEnvironment> env_;
  std::shared_ptr<BundleRegistry> registry_;
  std::shared_ptr<PendingDeletes> pending_;
  // Serialises deletes and the record clean-up against each other: the records and folders of a
  // bundle change only under it. The registry's own lock covers single reads and writes.
  Mutex deleteLock_;
};

}  // namespace lumorel
