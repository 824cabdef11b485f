#pragma once
// The real disk, with failures a test can inject at one operation on chosen paths: "removing this
// folder fails", "listing the bundle root fails", "the third write fails". Everything not told to fail
// behaves exactly as LocalFileSystem. Thread-safe.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/linux/local_file_system.h"

namespace lumorel {

class FaultyFileSystem final : public LocalFileSystem {
 public:
  enum class Operation {
    CreateDirectories,
    RemoveAll,
    Rename,  // matched against the source path
    List,
    WriteAtomically,
    ReadFile,
    FileSize,
    FreeSpace,
    SetModified,
    CreateFile,
    FileWrite,  // one write() on a file opened with createFile() or appendFile(), matched against its path
    OpenFile,
    FileRead,  // one read() on a file opened with openFile(), matched against that file's path
    AppendFile,
    LockFile,
    CreateSymbolicLink,  // matched against the link's path
    LinkFile,            // matched against the new name; fails as a link across volumes would
    // The attributes of one listed entry, matched against the entry's path: the entry is listed with
    // attributesError set, ahead of the others, so that a test sees what a pass does after it.
    EntryAttributes,
  };
  using PathMatch = std::function<bool(const fs::path&)>;

  // The description an injected failure reports, after "<operation> <path>: ". Its code is kInternal
  // (kFailedPrecondition for LinkFile, as across volumes).
  static constexpr const char* kInjectedError = "Injected fault";

  // Makes `op` fail for paths that match, `times` times (negative: every time from now on), after
  // letting the first `skipFirst` matching calls through ("the third write fails": skipFirst = 2).
  void fail(Operation op, PathMatch match, int times = -1, int skipFirst = 0);
  // Same for one exact path (compared after lexical normalisation).
  void fail(Operation op, const fs::path& path, int times = -1, int skipFirst = 0);
  void failRemoveAll(const fs::path& path, int times = -1) { fail(Operation::RemoveAll, path, times); }
  void failList(const fs::path& path, int times = -1) { fail(Operation::List, path, times); }
  void failWrite(const fs::path& path, int times = -1) { fail(Operation::WriteAtomically, path, times); }
  void failRename(const fs::path& from, int times = -1) { fail(Operation::Rename, from, times); }
  void failCreateDirectories(const fs::path& path, int times = -1) {
    fail(Operation::CreateDirectories, path, times);
  }
  void failRead(const fs::path& path, int times = -1) { fail(Operation::ReadFile, path, times); }
  // A disk that fills up while a file is written: writes to `path` fail after `okWrites` succeeded.
  void failFileWrites(const fs::path& path, int okWrites = 0) { fail(Operation::FileWrite, path, -1, okWrites); }
  // Free space reads as this many bytes (unset: the real value), unless a FreeSpace fault matches.
  void setFreeSpace(std::optional<int64_t> bytes);
  void clearFaults();

  // How many times `op` was called (failed calls included), and how many of those were injected failures.
  int calls(Operation op) const;
  int injectedFailures(Operation op) const;

  Status createDirectories(const fs::path& p) override;
  Status removeAll(const fs::path& p) override;
  Status rename(const fs::path& from, const fs::path& to) override;
  StatusOr<std::vector<DirectoryEntry>> list(const fs::path& dir) const override;
  Status writeAtomically(const fs::path& p, std::string_view contents) override;
  StatusOr<std::string> readWhole(const fs::path& p) const override;
  std::optional<int64_t> fileSize(const fs::path& p) const override;
  StatusOr<int64_t> freeSpace(const fs::path& p) const override;
  Status setModified(const fs::path& p, int64_t modifiedMs) override;
  StatusOr<std::unique_ptr<FileWriter>> createForWriting(const fs::path& p) override;
  StatusOr<std::unique_ptr<FileReader>> openForReading(const fs::path& p) const override;
  // Through openForReading and createForWriting, so that their faults (and FileRead, FileWrite)
  // reach copies.
  Status copyFile(const fs::path& from, const fs::path& to) override { return FileSystem::copyFile(from, to); }
  StatusOr<std::unique_ptr<FileWriter>> appendFile(const fs::path& p, int64_t offset) override;
  StatusOr<std::unique_ptr<FileLock>> tryLock(const fs::path& p, bool create) override;
  Status createSymbolicLink(const fs::path& target, const fs::path& link) override;
  Status linkFile(const fs::path& from, const fs::path& to) override;

  // Counts the call; the injected failure when one applies, else success.
  Status injected(Operation op, const fs::path& p) const;

 private:
  struct Fault {
    Operation op;
    PathMatch match;
    int remaining;  // negative: unlimited
    int skip;       // matching calls still let through before failing
  };

  mutable std::mutex mutex_;
  mutable std::vector<Fault> faults_;
  mutable std::map<Operation, int> calls_;
  mutable std::map<Operation, int> failures_;
  std::optional<int64_t> freeSpaceOverride_;
};

}  // namespace lumorel
