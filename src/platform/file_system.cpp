// What every FileSystem does the same way unless it knows better, on its own operations.
#include "platform/file_system.h"

#include <cerrno>
#include <system_error>
#include <vector>

namespace lumorel {
namespace {

constexpr std::size_t kCopyChunk = 262144;

StatusCode codeForErrno(int err) {
  switch (err) {
    case ENOENT: return StatusCode::kNotFound;
    case EEXIST:
    case ENOTEMPTY: return StatusCode::kAlreadyExists;
    case EACCES:
    case EPERM:
    case EROFS: return StatusCode::kPermissionDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EMFILE:
    case ENFILE: return StatusCode::kResourceExhausted;
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case EINVAL:
    case EXDEV:
    case EBADF: return StatusCode::kFailedPrecondition;
    case EWOULDBLOCK: return StatusCode::kAborted;
    case EIO: return StatusCode::kDataLoss;
    case ENOSYS:
    case EOPNOTSUPP: return StatusCode::kUnimplemented;
    default: return StatusCode::kInternal;
  }
}

// The old shapes' out-text: the failure's description, when the caller asked for it.
bool reported(const Status& status, std::string* error) {  // LEGACY-FILE-CALLS
  if (!status.ok() && error) *error = status.message();
  return status.ok();
}

template <typename T>
std::optional<T> reportedValue(StatusOr<T>&& result, std::string* error) {  // LEGACY-FILE-CALLS
  if (!result.ok()) {
    if (error) *error = result.status().message();
    return std::nullopt;
  }
  return std::move(result).value();
}

template <typename T>
std::unique_ptr<T> reportedHandle(StatusOr<std::unique_ptr<T>>&& result, std::string* error) {  // LEGACY-FILE-CALLS
  if (!result.ok()) {
    if (error) *error = result.status().message();
    return nullptr;
  }
  return std::move(result).value();
}

}  // namespace

Status fileError(const std::string& what, const fs::path& p, int err) {
  return Status(codeForErrno(err), what + " " + p.string() + ": " + std::error_code(err, std::generic_category()).message());
}

StatusOr<std::unique_ptr<FileReader>> FileSystem::openRegularFile(const fs::path& p) const {
  if (isSymbolicLink(p) || !isRegularFile(p)) return fileError("not a regular file:", p, EINVAL);
  return openForReading(p);
}

Status FileSystem::copyFile(const fs::path& from, const fs::path& to) {
  auto reader = openForReading(from);
  if (!reader.ok()) return reader.status();
  if (isSymbolicLink(to) || isRegularFile(to)) (void)removeAll(to);  // createForWriting then says why
  auto writer = createForWriting(to);
  if (!writer.ok()) return writer.status();
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    const StatusOr<std::size_t> n = (*reader)->readSome(buffer.data(), buffer.size());
    if (!n.ok()) return n.status();
    if (*n == 0) return (*writer)->close();
    if (Status written = (*writer)->write(buffer.data(), *n); !written.ok()) return written;
  }
}

// LEGACY-FILE-CALLS: the old shapes, removed once the manifest and archive downloads call the Status
// forms.
bool FileWriter::write(const char* data, std::size_t size, std::string* error) {  // LEGACY-FILE-CALLS
  return reported(write(data, size), error);
}
bool FileWriter::close(std::string* error) { return reported(close(), error); }  // LEGACY-FILE-CALLS
std::optional<std::size_t> FileReader::read(char* data, std::size_t size, std::string* error) {  // LEGACY-FILE-CALLS
  return reportedValue(readSome(data, size), error);
}
bool FileSystem::createDirectories(const fs::path& p, std::string* error) {  // LEGACY-FILE-CALLS
  return reported(createDirectories(p), error);
}
bool FileSystem::removeAll(const fs::path& p, std::string* error) { return reported(removeAll(p), error); }  // LEGACY-FILE-CALLS
bool FileSystem::rename(const fs::path& from, const fs::path& to, std::string* error) {  // LEGACY-FILE-CALLS
  return reported(rename(from, to), error);
}
bool FileSystem::writeAtomically(const fs::path& p, std::string_view contents, std::string* error) {  // LEGACY-FILE-CALLS
  return reported(writeAtomically(p, contents), error);
}
std::optional<std::string> FileSystem::readFile(const fs::path& p, std::string* error) const {  // LEGACY-FILE-CALLS
  return reportedValue(readWhole(p), error);
}
std::unique_ptr<FileWriter> FileSystem::createFile(const fs::path& p, std::string* error) {  // LEGACY-FILE-CALLS
  return reportedHandle(createForWriting(p), error);
}
std::unique_ptr<FileReader> FileSystem::openFile(const fs::path& p, std::string* error) const {  // LEGACY-FILE-CALLS
  return reportedHandle(openForReading(p), error);
}
bool FileSystem::copyFile(const fs::path& from, const fs::path& to, std::string* error) {  // LEGACY-FILE-CALLS
  return reported(copyFile(from, to), error);
}
std::unique_ptr<FileWriter> FileSystem::appendFile(const fs::path& p, int64_t offset, std::string* error) {  // LEGACY-FILE-CALLS
  return reportedHandle(appendFile(p, offset), error);
}
std::unique_ptr<FileLock> FileSystem::lockFile(const fs::path& p, bool create, std::string* error) {  // LEGACY-FILE-CALLS
  return reportedHandle(tryLock(p, create), error);
}

}  // namespace lumorel
