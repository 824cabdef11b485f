// Reading and writing files piece by piece, holding them, and making symbolic links on the real disk
// (LocalFileSystem).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/linux/local_file_system.h"

namespace lumorel {
namespace {

constexpr std::size_t kCopyChunk = 262144;
constexpr std::size_t kKernelCopyStep = std::size_t{1} << 30;

// Unbuffered: callers hand over pieces of 16 KiB or more, so each becomes one write(2).
class DescriptorWriter final : public FileWriter {
 public:
  DescriptorWriter(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~DescriptorWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status write(const char* data, std::size_t size) override {
    if (fd_ < 0) return fileError("cannot write to closed file", path_, EBADF);
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fileError("cannot write to", path_, errno);
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return Status::success();
  }

  Status close() override {
    if (fd_ < 0) return Status::success();
    int result = ::close(fd_);
    fd_ = -1;
    if (result != 0 && errno != EINTR) return fileError("cannot close", path_, errno);
    return Status::success();
  }

 private:
  int fd_;
  fs::path path_;
};

// Read front to back once: the kernel is told so, which doubles its read-ahead.
class DescriptorReader final : public FileReader {
 public:
  DescriptorReader(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  ~DescriptorReader() override { ::close(fd_); }

  StatusOr<std::size_t> readSome(char* data, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, data, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return fileError("cannot read", path_, errno);
    }
  }

 private:
  int fd_;
  fs::path path_;
};

class DescriptorLock final : public FileLock {
 public:
  explicit DescriptorLock(int fd) : fd_(fd) {}
  ~DescriptorLock() override { ::close(fd_); }
  bool stillNamedBy(const fs::path& p) const override {
    struct stat mine {}, named {};
    return ::fstat(fd_, &mine) == 0 && ::stat(p.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
           mine.st_dev == named.st_dev;
  }

 private:
  int fd_;
};

}  // namespace

StatusOr<std::unique_ptr<FileReader>> LocalFileSystem::openForReading(const fs::path& p) const {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError("cannot open", p, errno);
  return std::unique_ptr<FileReader>(std::make_unique<DescriptorReader>(fd, p));
}

// copy_file_range keeps the bytes in the kernel (and shares extents where the volume can); a volume
// pair it does not serve falls back to reading and writing, from wherever the kernel stopped.
Status LocalFileSystem::copyFile(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fileError("cannot open", from, errno);
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closeIn{in};
  // The name is replaced, never written through: it may be a second link of a file kept elsewhere.
  // (A folder there refuses the unlink, and then the open says why.)
  ::unlink(to.c_str());
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) return fileError("cannot create file", to, errno);
  DescriptorWriter writer(out, to);
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kKernelCopyStep, 0);
    if (n > 0) continue;
    if (n == 0) return writer.close();
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
    return fileError("cannot copy to", to, errno);
  }
  DescriptorReader reader(std::exchange(in, -1), from);
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    const StatusOr<std::size_t> n = reader.readSome(buffer.data(), buffer.size());
    if (!n.ok()) return n.status();
    if (*n == 0) return writer.close();
    if (Status written = writer.write(buffer.data(), *n); !written.ok()) return written;
  }
}

Status LocalFileSystem::linkFile(const fs::path& from, const fs::path& to) {
  // Not followed: a link at `from` would give `to` the content of whatever it points to, anywhere.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0)
    return fileError("cannot link " + from.string() + " as", to, errno);
  // Judged on the new name, which only we hold: `from` may have been swapped for a link meanwhile.
  struct stat made {};
  if (::fstatat(AT_FDCWD, to.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(made.st_mode))
    return Status::success();
  ::unlink(to.c_str());
  return fileError("not a regular file, not linked as " + to.string() + ":", from, EINVAL);
}

StatusOr<std::unique_ptr<FileReader>> LocalFileSystem::openRegularFile(const fs::path& p) const {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fileError("cannot open", p, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fileError("not a regular file:", p, EINVAL);
  }
  // Opened without blocking so that a planted pipe cannot hang the open; reads of a regular file
  // never block anyway.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::unique_ptr<FileReader>(std::make_unique<DescriptorReader>(fd, p));
}

StatusOr<std::unique_ptr<FileWriter>> LocalFileSystem::appendFile(const fs::path& p, int64_t offset) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fileError("cannot open", p, errno);
  if (offset < 0 || ::ftruncate(fd, offset) != 0 || ::lseek(fd, offset, SEEK_SET) < 0) {
    Status failed = fileError("cannot continue at byte " + std::to_string(offset) + " of", p, offset < 0 ? EINVAL : errno);
    ::close(fd);
    return failed;
  }
  return std::unique_ptr<FileWriter>(std::make_unique<DescriptorWriter>(fd, p));
}

StatusOr<std::unique_ptr<FileLock>> LocalFileSystem::tryLock(const fs::path& p, bool create) {
  const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0644);
  if (fd < 0) return fileError("cannot open", p, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    Status failed = fileError("cannot lock", p, errno);
    ::close(fd);
    return failed;
  }
  return std::unique_ptr<FileLock>(std::make_unique<DescriptorLock>(fd));
}

StatusOr<std::unique_ptr<FileWriter>> LocalFileSystem::createForWriting(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fileError("cannot create file", p, errno);
  return std::unique_ptr<FileWriter>(std::make_unique<DescriptorWriter>(fd, p));
}

Status LocalFileSystem::createSymbolicLink(const fs::path& target, const fs::path& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return fileError("cannot create symbolic link", link, errno);
  return Status::success();
}

bool LocalFileSystem::isSymbolicLink(const fs::path& p) const {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

}  // namespace lumorel
