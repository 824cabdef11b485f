#pragma once
// The working folder of a manifest download, Library / "ovelo_unzip_" + random, where its files
// gather until every one is verified. A download killed midway leaves it behind; so that a clean-up
// (at start-up, or at the start of the next download, which may be another process's) can tell such
// a folder from one whose download still runs, each download holds the lock of a file beside its
// folder, the folder's name + ".lock", for as long as it runs. The kernel lets go of the lock when
// the process ends, however it ends.
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "LumorelPlugin/bundle/engine_environment.h"
#include "platform/file_system.h"

namespace lumorel {

class TempUnzipFolder {
 public:
  static constexpr std::string_view kLockSuffix = ".lock";

  // Takes the hold, then makes the folder Library / name; the failure of either otherwise.
  static StatusOr<std::unique_ptr<TempUnzipFolder>> create(FileSystem& files, const fs::path& library,
                                                           const std::string& name);
  // Removes the lock file and lets go of the hold; the folder is the owner's to move or remove first.
  ~TempUnzipFolder();
  TempUnzipFolder(const TempUnzipFolder&) = delete;
  TempUnzipFolder& operator=(const TempUnzipFolder&) = delete;

  const fs::path& path() const { return folder_; }

 private:
  TempUnzipFolder(FileSystem& files, fs::path folder, fs::path lockPath, std::unique_ptr<FileLock> lock)
      : files_(files), folder_(std::move(folder)), lockPath_(std::move(lockPath)), lock_(std::move(lock)) {}

  FileSystem& files_;
  fs::path folder_;
  fs::path lockPath_;
  std::unique_ptr<FileLock> lock_;
};

// Removes, from the entries of the Library folder, the temp unzip folders whose download no longer
// runs (and lock files left without a folder), logging info "Deleted orphaned temp unzip folder"
// with debug "Folder: <name>", or error "Failed to delete orphaned temp folder" with debug
// "Folder: <name>, Error: <description>". A folder whose hold is taken is left alone. False when
// `stop` was requested before the end.
bool removeStaleTempUnzipFolders(const EngineEnvironment& env, const fs::path& library,
                                 const std::vector<DirectoryEntry>& entries, std::stop_token stop = {});

}  // namespace lumorel
