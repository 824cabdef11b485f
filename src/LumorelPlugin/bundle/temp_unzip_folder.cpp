#include "LumorelPlugin/bundle/temp_unzip_folder.h"

#include <set>

#include "LumorelPlugin/bundle/bundle_layout.h"

namespace lumorel {

std::unique_ptr<TempUnzipFolder> TempUnzipFolder::create(FileSystem& files, const fs::path& library,
                                                         const std::string& name, std::string* error) {
  // The hold comes first: a clean-up that finds the folder then always finds it held.
  const fs::path lockPath = library / (name + std::string(kLockSuffix));
  std::unique_ptr<FileLock> lock = files.lockFile(lockPath, true, error);
  if (!lock) return nullptr;
  const fs::path folder = library / name;
  if (!files.createDirectories(folder, error)) {
    files.removeAll(lockPath);
    return nullptr;
  }
  return std::unique_ptr<TempUnzipFolder>(new TempUnzipFolder(files, folder, lockPath, std::move(lock)));
}

TempUnzipFolder::~TempUnzipFolder() {
  // Removed while still held, so no clean-up can take the name's hold in between.
  files_.removeAll(lockPath_);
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
    const std::unique_ptr<FileLock> hold = files.lockFile(lockPath, true);
    if (!hold) continue;
    if (folder) {
      std::string removeError;
      if (files.removeAll(library / entry.name, &removeError)) {
        env.info("Deleted orphaned temp unzip folder");
        env.debug("Folder: " + entry.name);
      } else {
        env.error("Failed to delete orphaned temp folder");
        env.debug("Folder: " + entry.name + ", Error: " + removeError);
      }
    }
    files.removeAll(lockPath);
  }
  return true;
}

}  // namespace lumorel
