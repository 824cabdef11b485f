/*
 * Declares the disk-backed FileSystem. Path-level operations are defined in local_file_system.cpp;
 * piecewise reading and writing, copying, links and locks in local_file_writing.cpp. The class has
 * no data members, so its calls share nothing but the disk itself.
 */
#pragma once
// The FileSystem of the real disk, on POSIX calls.
#include "platform/file_system.h"

namespace lumorel {

// The real disk.
class LocalFileSystem : public FileSystem {
 public:
  bool exists(const fs::path& p) const override;
  bool isDirectory(const fs::path& p) const override;
  bool isRegularFile(const fs::path& p) const override;
  Status createDirectories(const fs::path& p) override;
  Status removeAll(const fs::path& p) override;
  Status rename(const fs::path& from, const fs::path& to) override;
  StatusOr<std::vector<DirectoryEntry>> list(const fs::path& dir) const override;
  std::vector<std::string> removeInterruptedWrites(const fs::path& dir,
                                                   const std::function<bool(std::string_view target)>& wanted) override;
  // Once the rename is done, a failed folder sync still returns an error, although the new
  // contents are already in place.
  Status writeAtomically(const fs::path& p, std::string_view contents) override;
  StatusOr<std::string> readWhole(const fs::path& p) const override;
  std::optional<int64_t> fileSize(const fs::path& p) const override;
  StatusOr<int64_t> freeSpace(const fs::path& p) const override;
  Status setModified(const fs::path& p, int64_t modifiedMs) override;
  StatusOr<std::unique_ptr<FileWriter>> createForWriting(const fs::path& p) override;
  StatusOr<std::unique_ptr<FileReader>> openForReading(const fs::path& p) const override;
  // Refuses a symbolic link as the last path component, and anything that is not a regular file.
  StatusOr<std::unique_ptr<FileReader>> openRegularFile(const fs::path& p) const override;
  Status copyFile(const fs::path& from, const fs::path& to) override;
  Status linkFile(const fs::path& from, const fs::path& to) override;
  // The file must exist; it is cut or extended to `offset` before writing continues there.
  StatusOr<std::unique_ptr<FileWriter>> appendFile(const fs::path& p, int64_t offset) override;
  // Fails at once when the lock is held elsewhere; destroying the FileLock releases it.
  StatusOr<std::unique_ptr<FileLock>> tryLock(const fs::path& p, bool create) override;
  Status createSymbolicLink(const fs::path& target, const fs::path& link) override;
  bool isSymbolicLink(const fs::path& p) const override;
};

// fsync of a file or folder; false when it could not be made durable.
bool syncPath(const fs::path& p);

}  // namespace lumorel
