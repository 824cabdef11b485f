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
    // A non-blocking call that would have to wait; tryLock promises the same code for a file
    // another holder has.
    case EWOULDBLOCK: return StatusCode::kAborted;
    case EIO: return StatusCode::kDataLoss;
    case ENOSYS:
    case EOPNOTSUPP: return StatusCode::kUnimplemented;
    default: return StatusCode::kInternal;
  }
}

}  // namespace

Status fileError(const std::string& what, const fs::path& p, int err) {
  return Status(codeForErrno(err), what + " " + p.string() + ": " + std::error_code(err, std::generic_category()).message());
}

StatusOr<std::unique_ptr<FileReader>> FileSystem::openRegularFile(const fs::path& p) const {
  // isSymbolicLink is asked as well because a link to a regular file can pass as regular. EINVAL
  // makes the refusal a kFailedPrecondition.
  if (isSymbolicLink(p) || !isRegularFile(p)) return fileError("not a regular file:", p, EINVAL);
  return openForReading(p);
}

Status FileSystem::copyFile(const fs::path& from, const fs::path& to) {
  // The source is opened first, so one that cannot be opened leaves an existing `to` untouched.
  auto reader = openForReading(from);
  if (!reader.ok()) return reader.status();
  if (isSymbolicLink(to) || isRegularFile(to)) (void)removeAll(to);  // createForWriting then says why
  auto writer = createForWriting(to);
  if (!writer.ok()) return writer.status();
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    // A read may be shorter than the buffer, so only *n bytes are written: a file of 600000 bytes
    // can take reads of 262144, 262144 and 75712, then 0 ends the loop.
    const StatusOr<std::size_t> n = (*reader)->readSome(buffer.data(), buffer.size());
    if (!n.ok()) return n.status();
    // The copy succeeds only if close() does, since a failure to write the last data may show only
    // there.
    if (*n == 0) return (*writer)->close();
    if (Status written = (*writer)->write(buffer.data(), *n); !written.ok()) return written;
  }
}

}  // namespace lumorel
