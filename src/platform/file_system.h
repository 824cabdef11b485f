#pragma once
// File-system operations the engine uses, behind one interface so that tests can inject failures
// (a removal that fails, a listing that cannot be read) at the exact step under test. Paths are
// absolute. Every operation reports failure by its result, with a readable description in *error
// when the caller passes one; nothing throws. Thread-safe (it holds no state of its own).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumorel {

namespace fs = std::filesystem;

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
  virtual bool write(const char* data, std::size_t size, std::string* error = nullptr) = 0;
  // Releases the file; false when the last data could not be written.
  virtual bool close(std::string* error = nullptr) = 0;
};

// A file read from start to end in pieces (an archive being decrypted or digested). Used by one
// thread at a time; closed by destruction.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // Up to `size` bytes into `data`: the count read, 0 at the end of the file, absent on a read error.
  virtual std::optional<std::size_t> read(char* data, std::size_t size, std::string* error = nullptr) = 0;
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
  virtual bool createDirectories(const fs::path& p, std::string* error = nullptr) = 0;
  // Removes a file or a whole tree; removing something absent succeeds.
  virtual bool removeAll(const fs::path& p, std::string* error = nullptr) = 0;
  virtual bool rename(const fs::path& from, const fs::path& to, std::string* error = nullptr) = 0;
  // Flat listing; names beginning with "." are skipped. Absent when the folder cannot be listed.
  virtual std::optional<std::vector<DirectoryEntry>> list(const fs::path& dir, std::string* error = nullptr) const = 0;
  // Writes to a temporary sibling, fsyncs it, renames it over the target and fsyncs the folder.
  virtual bool writeAtomically(const fs::path& p, std::string_view contents, std::string* error = nullptr) = 0;
  // Removes the temporary siblings that writes interrupted by a crash left in `dir`, for the targets
  // `wanted` names. Only safe while nothing writes those targets (at start-up). Returns the targets.
  virtual std::vector<std::string> removeInterruptedWrites(const fs::path& dir,
                                                           const std::function<bool(std::string_view target)>& wanted) = 0;
  virtual std::optional<std::string> readFile(const fs::path& p, std::string* error = nullptr) const = 0;
  virtual std::optional<int64_t> fileSize(const fs::path& p) const = 0;
  // Bytes available to this user on the volume holding p (or its nearest existing parent).
  // Absent, with *error set, when the volume's figures cannot be read.
  virtual std::optional<int64_t> freeSpace(const fs::path& p, std::string* error = nullptr) const = 0;
  virtual bool setModified(const fs::path& p, int64_t modifiedMs, std::string* error = nullptr) = 0;
  // Creates an empty file (replacing the content of an existing one; the parent folder must exist)
  // and opens it for writing. Absent when it cannot be created. This and the other writes below never
  // write through a symbolic link at p: they fail instead.
  virtual std::unique_ptr<FileWriter> createFile(const fs::path& p, std::string* error = nullptr) = 0;
  // Opens an existing file for reading from its start. Absent when it cannot be opened.
  virtual std::unique_ptr<FileReader> openFile(const fs::path& p, std::string* error = nullptr) const = 0;
  // Opens p only when p itself is a regular file: a symbolic link there (even to a regular file), a
  // folder or a device is refused. For names in the container that something else may have replaced.
  virtual std::unique_ptr<FileReader> openRegularFile(const fs::path& p, std::string* error = nullptr) const;
  // Copies the content of the regular file `from` into a new file named `to` (its folder must exist).
  // A file or link already named `to` is replaced, never written through: it may be another name of a
  // file kept elsewhere. By default through openFile and createFile; the real disk has the kernel copy.
  virtual bool copyFile(const fs::path& from, const fs::path& to, std::string* error = nullptr);
  enum class LinkOutcome { Linked, Exists, Failed };
  // Gives the regular file `from` the second name `to`: a hard link, the same content without a copy.
  // A symbolic link at `from` is not followed: that is Failed, as is anything else not a regular file. Exists when `to` is taken already (it is left as it is);
  // Failed, with *error, otherwise (another volume, a volume without links): callers then copy. Only
  // for files nobody writes in place afterwards, since a write through one name shows through both.
  virtual LinkOutcome linkFile(const fs::path& from, const fs::path& to, std::string* error = nullptr) = 0;
  // Opens an existing file to continue it at `offset`: whatever lay beyond is cut off, and writes go
  // on from there. Absent when it cannot be opened or cut.
  virtual std::unique_ptr<FileWriter> appendFile(const fs::path& p, int64_t offset, std::string* error = nullptr) = 0;
  // Takes the exclusive hold on p without waiting (creating an empty file when asked and absent).
  // Absent when the file cannot be opened or another holder has it.
  virtual std::unique_ptr<FileLock> lockFile(const fs::path& p, bool create, std::string* error = nullptr) = 0;
  // Creates a symbolic link at `link` whose target is `target`, stored exactly as given.
  virtual bool createSymbolicLink(const fs::path& target, const fs::path& link, std::string* error = nullptr) = 0;
  // True when p itself is a symbolic link (not followed), dangling or not.
  virtual bool isSymbolicLink(const fs::path& p) const = 0;
};

}  // namespace lumorel
