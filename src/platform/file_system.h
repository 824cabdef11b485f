#pragma once
// File-system operations the engine uses, behind one interface so that tests can inject failures
// (a removal that fails, a listing that cannot be read) at the exact step under test. Paths are
// absolute. Every operation that can fail reports it by a Status: its code from the system's reason
// (kNotFound, kPermissionDenied, kResourceExhausted for a full disk...) and a readable description
// naming the path; nothing throws. Thread-safe (it holds no state of its own).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace lumorel {

namespace fs = std::filesystem;

// "<what> <path>: <the system's text for err>", with the code err stands for.
Status fileError(const std::string& what, const fs::path& p, int err);

struct DirectoryEntry {
  std::string name;
  bool isDirectory = false;
  // Last content modification, milliseconds since 1970; absent when it could not be read.
  std::optional<int64_t> modifiedMs;
  // Set when the entry's own attributes could not be read (it vanished after the listing, or may not
  // be examined); isDirectory is then false without meaning "a file".
  std::optional<std::string> attributesError;
  // The entry itself is a symbolic link (whatever it points to); what it is or points to is a regular
  // file. Both false when its attributes could not be read. A walk over thousands of files needs no
  // further question to the disk for either.
  bool isSymbolicLink = false;
  bool isRegularFile = false;
  // How many names the entry itself has (its hard links); 0 when its attributes could not be read.
  uint64_t linkCount = 0;
};

// A file being written from start to end, in pieces (an archive entry streamed out of its archive).
// Closed by close() or, without a report, by destruction. Used by one thread at a time.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  virtual Status write(const char* data, std::size_t size) = 0;
  // Releases the file; a failure when the last data could not be written.
  virtual Status close() = 0;
};

// A file read from start to end in pieces (an archive being decrypted or digested). Used by one
// thread at a time; closed by destruction.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // Up to `size` bytes into `data`: the count read, 0 at the end of the file.
  virtual StatusOr<std::size_t> readSome(char* data, std::size_t size) = 0;
};

// An exclusive hold on one file among the processes and calls that ask for it (a partial download that
// only one call may continue). Released by destruction.
class FileLock {
 public:
  virtual ~FileLock() = default;
  // True while `p` still names the held file (another holder may have renamed it away meanwhile).
  virtual bool stillNamedBy(const fs::path& p) const = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual bool exists(const fs::path& p) const = 0;
  virtual bool isDirectory(const fs::path& p) const = 0;
  virtual bool isRegularFile(const fs::path& p) const = 0;
  virtual Status createDirectories(const fs::path& p) = 0;
  // Removes a file or a whole tree; removing something absent succeeds.
  virtual Status removeAll(const fs::path& p) = 0;
  virtual Status rename(const fs::path& from, const fs::path& to) = 0;
  // Flat listing; names beginning with "." are skipped.
  virtual StatusOr<std::vector<DirectoryEntry>> list(const fs::path& dir) const = 0;
  // Writes to a temporary sibling, fsyncs it, renames it over the target and fsyncs the folder.
  virtual Status writeAtomically(const fs::path& p, std::string_view contents) = 0;
  // Removes the temporary siblings that writes interrupted by a crash left in `dir`, for the targets
  // `wanted` names. Only safe while nothing writes those targets (at start-up). Returns the targets.
  virtual std::vector<std::string> removeInterruptedWrites(const fs::path& dir,
                                                           const std::function<bool(std::string_view target)>& wanted) = 0;
  // The whole content of p.
  virtual StatusOr<std::string> readWhole(const fs::path& p) const = 0;
  virtual std::optional<int64_t> fileSize(const fs::path& p) const = 0;
  // Bytes available to this user on the volume holding p (or its nearest existing parent).
  virtual StatusOr<int64_t> freeSpace(const fs::path& p) const = 0;
  virtual Status setModified(const fs::path& p, int64_t modifiedMs) = 0;
  // Creates an empty file (replacing the content of an existing one; the parent folder must exist)
  // and opens it for writing. This and the other writes below never write through a symbolic link
  // at p: they fail instead.
  virtual StatusOr<std::unique_ptr<FileWriter>> createForWriting(const fs::path& p) = 0;
  // Opens an existing file for reading from its start.
  virtual StatusOr<std::unique_ptr<FileReader>> openForReading(const fs::path& p) const = 0;
  // Opens p only when p itself is a regular file: a symbolic link there (even to a regular file), a
  // folder or a device is refused. For names in the container that something else may have replaced.
  virtual StatusOr<std::unique_ptr<FileReader>> openRegularFile(const fs::path& p) const;
  // Copies the content of the regular file `from` into a new file named `to` (its folder must exist).
  // A file or link already named `to` is replaced, never written through: it may be another name of a
  // file kept elsewhere. By default through openForReading and createForWriting; the real disk has
  // the kernel copy.
  virtual Status copyFile(const fs::path& from, const fs::path& to);
  // Gives the regular file `from` the second name `to`: a hard link, the same content without a copy.
  // A symbolic link at `from` is not followed: that is a failure, as is anything else not a regular
  // file. kAlreadyExists when `to` is taken already (it is left as it is); another failure otherwise
  // (another volume, a volume without links): callers then copy. Only for files nobody writes in
  // place afterwards, since a write through one name shows through both.
  virtual Status linkFile(const fs::path& from, const fs::path& to) = 0;
  // Opens an existing file to continue it at `offset`: whatever lay beyond is cut off, and writes go
  // on from there.
  virtual StatusOr<std::unique_ptr<FileWriter>> appendFile(const fs::path& p, int64_t offset) = 0;
  // Takes the exclusive hold on p without waiting (creating an empty file when asked and absent):
  // kAborted when another holder has it, another failure when the file cannot be opened.
  virtual StatusOr<std::unique_ptr<FileLock>> tryLock(const fs::path& p, bool create) = 0;
  // Creates a symbolic link at `link` whose target is `target`, stored exactly as given.
  virtual Status createSymbolicLink(const fs::path& target, const fs::path& link) = 0;
  // True when p itself is a symbolic link (not followed), dangling or not.
  virtual bool isSymbolicLink(const fs::path& p) const = 0;

};

}  // namespace lumorel
