#include "LumorelPlugin/bundle/temp_unzip_folder.h"

#include <set>

#include "LumorelPlugin/bundle/bundle_layout.h"

namespace lumorel {

StatusOr<std::unique_ptr<TempUnzipFolder>> TempUnzipFolder::create(FileSystem& files, const fs::path& library,
                                                                   const std::string& name) {
  // The hold comes first: a clean-up that finds the folder then always finds it held.
  const fs::path lockPath = library / (name + std::string(kLockSuffix));
  auto lock = files.tryLock(lockPath, true);
  if (!lock) return lock.status();
  const fs::path folder = library / name;
  if (Status made = files.createDirectories(folder); !made.ok()) {
    (void)files.removeAll(lockPath);
    return made;
  }
  return std::unique_ptr<TempUnzipFolder>(new TempUnzipFolder(files, folder, lockPath, std::move(lock).value()));
}

TempUnzipFolder::~TempUnzipFolder() {
  // Removed while still held, so no clean-up can take the name's hold in between.
  (void)files_.removeAll(lockPath_);
}

bool removeStaleTempUnzipFolders(const EngineEnvironment& env, const fs::path& library,
                                 const std::vector<DirectoryEntry>& entries, std::stop_token stop) {
  FileSystem& files = env.files();
  std::set<std::string> folders;
  for (const DirectoryEntry& entry : entries) {
    if (entry.isDirectory && entry.name.starts_with(BundleLayout::kTempUnzipPrefix)) folders.insert(entry.name);
  }
  for (const DirectoryEntry& entry : entries) {
    if (stop.stop_requested()) return false;
    if (!entry.name.starts_with(BundleLayout::kTempUnzipPrefix)) continue;
    const bool folder = folders.contains(entry.name);
    const bool loneLock = !entry.isDirectory && entry.name.ends_with(TempUnzipFolder::kLockSuffix) &&
                          !folders.contains(entry.name.substr(0, entry.name.size() - TempUnzipFolder::kLockSuffix.size()));
    if (!folder && !loneLock) continue;
    const fs::path lockPath = library / (folder ? entry.name + std::string(TempUnzipFolder::kLockSuffix) : entry.name);
    // Taken by a download that still runs (in this process or another): its folder is in use.
    const auto hold = files.tryLock(lockPath, true);
    if (!hold) continue;
    if (folder) {
      if (Status removed = files.removeAll(library / entry.name); removed.ok()) {
        env.info("Deleted orphaned temp unzip folder");
        env.debug("Folder: " + entry.name);
      } else {
        env.error("Failed to delete orphaned temp folder");
        env.debug("Folder: " + entry.name + ", Error: " + removed.message());
      }
    }
    (void)files.removeAll(lockPath);
  }
  return true;
}

}  // namespace lumorel
