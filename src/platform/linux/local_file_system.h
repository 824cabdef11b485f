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
  bool createDirectories(const fs::path& p, std::string* error = nullptr) override;
  bool removeAll(const fs::path& p, std::string* error = nullptr) override;
  bool rename(const fs::path& from, const fs::path& to, std::string* error = nullptr) override;
  std::optional<std::vector<DirectoryEntry>> list(const fs::path& dir, std::string* error = nullptr) const override;
  std::vector<std::string> removeInterruptedWrites(const fs::path& dir,
                                                   const std::function<bool(std::string_view target)>& wanted) override;
  bool writeAtomically(const fs::path& p, std::string_view contents, std::string* error = nullptr) override;
  std::optional<std::string> readFile(const fs::path& p, std::string* error = nullptr) const override;
  std::optional<int64_t> fileSize(const fs::path& p) const override;
  std::optional<int64_t> freeSpace(const fs::path& p, std::string* error = nullptr) const override;
  bool setModified(const fs::path& p, int64_t modifiedMs, std::string* error = nullptr) override;
  std::unique_ptr<FileWriter> createFile(const fs::path& p, std::string* error = nullptr) override;
  std::unique_ptr<FileReader> openFile(const fs::path& p, std::string* error = nullptr) const override;
  std::unique_ptr<FileReader> openRegularFile(const fs::path& p, std::string* error = nullptr) const override;
  bool copyFile(const fs::path& from, const fs::path& to, std::string* error = nullptr) override;
  LinkOutcome linkFile(const fs::path& from, const fs::path& to, std::string* error = nullptr) override;
  std::unique_ptr<FileWriter> appendFile(const fs::path& p, int64_t offset, std::string* error = nullptr) override;
  std::unique_ptr<FileLock> lockFile(const fs::path& p, bool create, std::string* error = nullptr) override;
  bool createSymbolicLink(const fs::path& target, const fs::path& link, std::string* error = nullptr) override;
  bool isSymbolicLink(const fs::path& p) const override;
};

// fsync of a file or folder; false when it could not be made durable.
bool syncPath(const fs::path& p);

}  // namespace lumorel
