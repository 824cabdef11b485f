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
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n != n.root_path()) n = n.parent_path();
  return n;
}

// A real file whose writes go through the fault list first.
class FaultyFileWriter final : public FileWriter {
 public:
  FaultyFileWriter(const FaultyFileSystem& files, std::unique_ptr<FileWriter> real, fs::path path)
      : files_(files), real_(std::move(real)), path_(std::move(path)) {}
  bool write(const char* data, std::size_t size, std::string* error) override {
    if (files_.injected(FaultyFileSystem::Operation::FileWrite, path_, error)) return false;
    return real_->write(data, size, error);
  }
  bool close(std::string* error) override { return real_->close(error); }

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
  std::optional<std::size_t> read(char* data, std::size_t size, std::string* error) override {
    if (files_.injected(FaultyFileSystem::Operation::FileRead, path_, error)) return std::nullopt;
    return real_->read(data, size, error);
  }

 private:
  const FaultyFileSystem& files_;
  std::unique_ptr<FileReader> real_;
  fs::path path_;
};

}  // namespace

void FaultyFileSystem::fail(Operation op, PathMatch match, int times, int skipFirst) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Fault{op, std::move(match), times, std::max(0, skipFirst)});
}

void FaultyFileSystem::fail(Operation op, const fs::path& path, int times, int skipFirst) {
  const fs::path wanted = normalised(path);
  fail(op, [wanted](const fs::path& p) { return normalised(p) == wanted; }, times, skipFirst);
}

void FaultyFileSystem::setFreeSpace(std::optional<int64_t> bytes) {
  std::lock_guard lock(mutex_);
  freeSpaceOverride_ = bytes;
}

void FaultyFileSystem::clearFaults() {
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

bool FaultyFileSystem::injected(Operation op, const fs::path& p, std::string* error) const {
  std::lock_guard lock(mutex_);
  ++calls_[op];
  for (auto& fault : faults_) {
    if (fault.op != op || fault.remaining == 0 || !fault.match(p)) continue;
    if (fault.skip > 0) {
      --fault.skip;
      continue;
    }
    if (fault.remaining > 0) --fault.remaining;
    ++failures_[op];
    if (error) *error = std::string(operationName(op)) + " " + p.string() + ": " + kInjectedError;
    return true;
  }
  return false;
}

bool FaultyFileSystem::createDirectories(const fs::path& p, std::string* error) {
  return !injected(Operation::CreateDirectories, p, error) && LocalFileSystem::createDirectories(p, error);
}

bool FaultyFileSystem::removeAll(const fs::path& p, std::string* error) {
  return !injected(Operation::RemoveAll, p, error) && LocalFileSystem::removeAll(p, error);
}

bool FaultyFileSystem::rename(const fs::path& from, const fs::path& to, std::string* error) {
  return !injected(Operation::Rename, from, error) && LocalFileSystem::rename(from, to, error);
}

std::optional<std::vector<DirectoryEntry>> FaultyFileSystem::list(const fs::path& dir,
                                                                  std::string* error) const {
  if (injected(Operation::List, dir, error)) return std::nullopt;
  auto entries = LocalFileSystem::list(dir, error);
  if (!entries) return entries;
  std::vector<DirectoryEntry> unreadable;
  std::vector<DirectoryEntry> readable;
  for (DirectoryEntry& entry : *entries) {
    std::string attributesError;
    if (injected(Operation::EntryAttributes, dir / entry.name, &attributesError)) {
      unreadable.push_back(DirectoryEntry{entry.name, false, std::nullopt, attributesError});
    } else {
      readable.push_back(std::move(entry));
    }
  }
  unreadable.insert(unreadable.end(), readable.begin(), readable.end());
  return unreadable;
}

bool FaultyFileSystem::writeAtomically(const fs::path& p, std::string_view contents, std::string* error) {
  return !injected(Operation::WriteAtomically, p, error) &&
         LocalFileSystem::writeAtomically(p, contents, error);
}

std::optional<std::string> FaultyFileSystem::readFile(const fs::path& p, std::string* error) const {
  if (injected(Operation::ReadFile, p, error)) return std::nullopt;
  return LocalFileSystem::readFile(p, error);
}

std::optional<int64_t> FaultyFileSystem::fileSize(const fs::path& p) const {
  if (injected(Operation::FileSize, p, nullptr)) return std::nullopt;
  return LocalFileSystem::fileSize(p);
}

std::optional<int64_t> FaultyFileSystem::freeSpace(const fs::path& p, std::string* error) const {
  if (injected(Operation::FreeSpace, p, error)) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (freeSpaceOverride_) return freeSpaceOverride_;
  }
  return LocalFileSystem::freeSpace(p, error);
}

bool FaultyFileSystem::setModified(const fs::path& p, int64_t modifiedMs, std::string* error) {
  return !injected(Operation::SetModified, p, error) && LocalFileSystem::setModified(p, modifiedMs, error);
}

std::unique_ptr<FileWriter> FaultyFileSystem::createFile(const fs::path& p, std::string* error) {
  if (injected(Operation::CreateFile, p, error)) return nullptr;
  auto real = LocalFileSystem::createFile(p, error);
  if (!real) return nullptr;
  return std::make_unique<FaultyFileWriter>(*this, std::move(real), p);
}

std::unique_ptr<FileReader> FaultyFileSystem::openFile(const fs::path& p, std::string* error) const {
  if (injected(Operation::OpenFile, p, error)) return nullptr;
  auto real = LocalFileSystem::openFile(p, error);
  if (!real) return nullptr;
  return std::make_unique<FaultyFileReader>(*this, std::move(real), p);
}

std::unique_ptr<FileWriter> FaultyFileSystem::appendFile(const fs::path& p, int64_t offset, std::string* error) {
  if (injected(Operation::AppendFile, p, error)) return nullptr;
  auto real = LocalFileSystem::appendFile(p, offset, error);
  if (!real) return nullptr;
  return std::make_unique<FaultyFileWriter>(*this, std::move(real), p);
}

std::unique_ptr<FileLock> FaultyFileSystem::lockFile(const fs::path& p, bool create, std::string* error) {
  if (injected(Operation::LockFile, p, error)) return nullptr;
  return LocalFileSystem::lockFile(p, create, error);
}

bool FaultyFileSystem::createSymbolicLink(const fs::path& target, const fs::path& link, std::string* error) {
  return !injected(Operation::CreateSymbolicLink, link, error) &&
         LocalFileSystem::createSymbolicLink(target, link, error);
}

FileSystem::LinkOutcome FaultyFileSystem::linkFile(const fs::path& from, const fs::path& to, std::string* error) {
  if (injected(Operation::LinkFile, to, error)) return LinkOutcome::Failed;
  return LocalFileSystem::linkFile(from, to, error);
}

}  // namespace lumorel
