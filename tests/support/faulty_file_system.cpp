/*
 * Puts a list of planned failures in front of the real disk. Each override below first passes its
 * operation and path to injected(), which counts the call and searches the list; a hit is returned
 * at once, a miss goes on to LocalFileSystem. Opened files come back wrapped, so that single reads
 * and writes consult the same list. One mutex guards the faults, counters and free space override.
 * The wrappers hold a plain reference, so the file system must outlive the readers and writers it
 * hands out.
 */
#include "platform/linux/local_file_system.h"
#include "support/faulty_file_system.h"

#include <algorithm>

namespace lumorel {
namespace {

const char* operationName(FaultyFileSystem::Operation op) {
  using Op = FaultyFileSystem::Operation;
  switch (op) {
    case Op::CreateDirectories:
      return "cannot create folder";
    case Op::RemoveAll:
      return "cannot remove";
    case Op::Rename:
      return "cannot move";
    case Op::List:
      return "cannot list";
    case Op::WriteAtomically:
      return "cannot write";
    case Op::ReadFile:
      return "cannot read";
    case Op::FileSize:
      return "cannot read size of";
    case Op::FreeSpace:
      return "cannot read free space of";
    case Op::SetModified:
      return "cannot set modification time of";
    case Op::CreateFile:
      return "cannot create file";
    case Op::FileWrite:
      return "cannot write to";
    case Op::OpenFile:
      return "cannot open";
    case Op::FileRead:
      return "cannot read from";
    case Op::AppendFile:
      return "cannot continue";
    case Op::LockFile:
      return "cannot lock";
    case Op::CreateSymbolicLink:
      return "cannot create symbolic link";
    case Op::LinkFile:
      return "cannot link";
    case Op::EntryAttributes:
      return "cannot read attributes of";
  }
  return "cannot access";
}

// "a/b/", "a/./b" and "a/b" name the same folder.
fs::path normalised(const fs::path& p) {
  // Normalising alone turns "a/./b/" into "a/b/", whose file name is empty, so the next step takes
  // the parent to reach "a/b". A root such as "/" is kept. The disk is not consulted: symbolic
  // links are not resolved, and a relative path does not match its absolute form.
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n != n.root_path()) n = n.parent_path();
  return n;
}

// A real file whose writes go through the fault list first.
class FaultyFileWriter final : public FileWriter {
 public:
  FaultyFileWriter(const FaultyFileSystem& files, std::unique_ptr<FileWriter> real, fs::path path)
      : files_(files), real_(std::move(real)), path_(std::move(path)) {}
  // One call counts as one write whatever its size. On a fault the real writer is not called, so
  // nothing of this block is passed on.
  Status write(const char* data, std::size_t size) override {
    if (Status fault = files_.injected(FaultyFileSystem::Operation::FileWrite, path_); !fault.ok()) return fault;
    return real_->write(data, size);
  }
  Status close() override { return real_->close(); }

 private:
  const FaultyFileSystem& files_;
  std::unique_ptr<FileWriter> real_;
  fs::path path_;
};

// A real file whose reads go through the fault list first.
class FaultyFileReader final : public FileReader {
 public:
  FaultyFileReader(const FaultyFileSystem& files, std::unique_ptr<FileReader> real, fs::path path)
      : files_(files), real_(std::move(real)), path_(std::move(path)) {}
  StatusOr<std::size_t> readSome(char* data, std::size_t size) override {
    if (Status fault = files_.injected(FaultyFileSystem::Operation::FileRead, path_); !fault.ok()) return fault;
    return real_->readSome(data, size);
  }

 private:
  const FaultyFileSystem& files_;
  std::unique_ptr<FileReader> real_;
  fs::path path_;
};

}  // namespace

void FaultyFileSystem::fail(Operation op, PathMatch match, int times, int skipFirst) {
  std::lock_guard lock(mutex_);
  // Faults add up: a new one joins the end of the list and does not replace an older one for the
  // same path. A negative skipFirst counts as 0, and times = 0 makes a fault that never fires.
  faults_.push_back(Fault{op, std::move(match), times, std::max(0, skipFirst)});
}

void FaultyFileSystem::fail(Operation op, const fs::path& path, int times, int skipFirst) {
  // Captured by copy below, since the fault outlives this call. No lock is taken here: the other
  // overload locks the mutex, which is not recursive.
  const fs::path wanted = normalised(path);
  fail(op, [wanted](const fs::path& p) { return normalised(p) == wanted; }, times, skipFirst);
}

void FaultyFileSystem::setFreeSpace(std::optional<int64_t> bytes) {
  std::lock_guard lock(mutex_);
  freeSpaceOverride_ = bytes;
}

void FaultyFileSystem::clearFaults() {
  // The call and failure counters are kept, so counts taken after this still include earlier
  // calls.
  std::lock_guard lock(mutex_);
  faults_.clear();
  freeSpaceOverride_.reset();
}

int FaultyFileSystem::calls(Operation op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

int FaultyFileSystem::injectedFailures(Operation op) const {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(op);
  return it == failures_.end() ? 0 : it->second;
}

// Const because the reading operations call it too, hence the mutable list and counters. The
// matcher runs with the mutex held, so it must not call a method that locks it, such as calls().
Status FaultyFileSystem::injected(Operation op, const fs::path& p) const {
  std::lock_guard lock(mutex_);
  ++calls_[op];
  // The first fault that fires settles the call, and those after it use up nothing. One that is
  // still skipping lets the search go on, so a later fault can fail the same call. With times = 1
  // and skipFirst = 2, the first two matching calls take skip from 2 to 0, the third takes
  // remaining from 1 to 0 and fails, and the fourth passes.
  for (auto& fault : faults_) {
    if (fault.op != op || fault.remaining == 0 || !fault.match(p)) continue;
    if (fault.skip > 0) {
      --fault.skip;
      continue;
    }
    if (fault.remaining > 0) --fault.remaining;
    ++failures_[op];
    return Status(op == Operation::LinkFile ? StatusCode::kFailedPrecondition : StatusCode::kInternal,
                  std::string(operationName(op)) + " " + p.string() + ": " + kInjectedError);
  }
  return Status::success();
}

Status FaultyFileSystem::createDirectories(const fs::path& p) {
  if (Status fault = injected(Operation::CreateDirectories, p); !fault.ok()) return fault;
  return LocalFileSystem::createDirectories(p);
}

Status FaultyFileSystem::removeAll(const fs::path& p) {
  if (Status fault = injected(Operation::RemoveAll, p); !fault.ok()) return fault;
  return LocalFileSystem::removeAll(p);
}

Status FaultyFileSystem::rename(const fs::path& from, const fs::path& to) {
  if (Status fault = injected(Operation::Rename, from); !fault.ok()) return fault;
  return LocalFileSystem::rename(from, to);
}

StatusOr<std::vector<DirectoryEntry>> FaultyFileSystem::list(const fs::path& dir) const {
  if (Status fault = injected(Operation::List, dir); !fault.ok()) return fault;
  auto entries = LocalFileSystem::list(dir);
  if (!entries) return entries;
  std::vector<DirectoryEntry> unreadable;
  std::vector<DirectoryEntry> readable;
  // Each entry found counts as one EntryAttributes call. If "a", "b" and "c" are listed and "b"
  // has a fault, the result is "b", "a", "c": order is kept within both groups.
  for (DirectoryEntry& entry : *entries) {
    if (Status fault = injected(Operation::EntryAttributes, dir / entry.name); !fault.ok()) {
      unreadable.push_back(DirectoryEntry{entry.name, false, std::nullopt, fault.message()});
    } else {
      readable.push_back(std::move(entry));
    }
  }
  unreadable.insert(unreadable.end(), readable.begin(), readable.end());
  return unreadable;
}

Status FaultyFileSystem::writeAtomically(const fs::path& p, std::string_view contents) {
  if (Status fault = injected(Operation::WriteAtomically, p); !fault.ok()) return fault;
  return LocalFileSystem::writeAtomically(p, contents);
}

StatusOr<std::string> FaultyFileSystem::readWhole(const fs::path& p) const {
  if (Status fault = injected(Operation::ReadFile, p); !fault.ok()) return fault;
  return LocalFileSystem::readWhole(p);
}

std::optional<int64_t> FaultyFileSystem::fileSize(const fs::path& p) const {
  // The return type has no room for a status, so the injected message is lost, but
  // injectedFailures() still counts the failure.
  if (!injected(Operation::FileSize, p).ok()) return std::nullopt;
  return LocalFileSystem::fileSize(p);
}

StatusOr<int64_t> FaultyFileSystem::freeSpace(const fs::path& p) const {
  if (Status fault = injected(Operation::FreeSpace, p); !fault.ok()) return fault;
  {
    // injected() has released the mutex by now, so it can be locked again. The override applies
    // whatever the path.
    std::lock_guard lock(mutex_);
    if (freeSpaceOverride_) return *freeSpaceOverride_;
  }
  return LocalFileSystem::freeSpace(p);
}

Status FaultyFileSystem::setModified(const fs::path& p, int64_t modifiedMs) {
  if (Status fault = injected(Operation::SetModified, p); !fault.ok()) return fault;
  return LocalFileSystem::setModified(p, modifiedMs);
}

StatusOr<std::unique_ptr<FileWriter>> FaultyFileSystem::createForWriting(const fs::path& p) {
  if (Status fault = injected(Operation::CreateFile, p); !fault.ok()) return fault;
  auto real = LocalFileSystem::createForWriting(p);
  if (!real) return real;
  // Skip and remaining counts live in the fault, not in the writer, so writers on one path share
  // them: after failFileWrites(p, 2), one write here and one through appendFile() pass, and the
  // third fails whichever writer makes it.
  return std::unique_ptr<FileWriter>(std::make_unique<FaultyFileWriter>(*this, std::move(real).value(), p));
}

StatusOr<std::unique_ptr<FileReader>> FaultyFileSystem::openForReading(const fs::path& p) const {
  if (Status fault = injected(Operation::OpenFile, p); !fault.ok()) return fault;
  auto real = LocalFileSystem::openForReading(p);
  if (!real) return real;
  return std::unique_ptr<FileReader>(std::make_unique<FaultyFileReader>(*this, std::move(real).value(), p));
}

StatusOr<std::unique_ptr<FileWriter>> FaultyFileSystem::appendFile(const fs::path& p, int64_t offset) {
  if (Status fault = injected(Operation::AppendFile, p); !fault.ok()) return fault;
  auto real = LocalFileSystem::appendFile(p, offset);
  if (!real) return real;
  return std::unique_ptr<FileWriter>(std::make_unique<FaultyFileWriter>(*this, std::move(real).value(), p));
}

StatusOr<std::unique_ptr<FileLock>> FaultyFileSystem::tryLock(const fs::path& p, bool create) {
  if (Status fault = injected(Operation::LockFile, p); !fault.ok()) return fault;
  return LocalFileSystem::tryLock(p, create);
}

Status FaultyFileSystem::createSymbolicLink(const fs::path& target, const fs::path& link) {
  if (Status fault = injected(Operation::CreateSymbolicLink, link); !fault.ok()) return fault;
  return LocalFileSystem::createSymbolicLink(target, link);
}

Status FaultyFileSystem::linkFile(const fs::path& from, const fs::path& to) {
  // Matched on the new name, whereas rename() matches its source: a fault on one path does not
  // cover both ways of moving a file.
  if (Status fault = injected(Operation::LinkFile, to); !fault.ok()) return fault;
  return LocalFileSystem::linkFile(from, to);
}

}  // namespace lumorel
