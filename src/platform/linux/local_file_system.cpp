#include "platform/linux/local_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace lumorel {
namespace {

void describe(std::string* error, const std::string& what, const fs::path& p, const std::error_code& ec) {
  if (error) *error = what + " " + p.string() + ": " + ec.message();
}

void describeErrno(std::string* error, const std::string& what, const fs::path& p, int err) {
  describe(error, what, p, std::error_code(err, std::generic_category()));
}

// Closes the descriptor on every path out of a function.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool writeAll(int fd, std::string_view contents) {
  const char* data = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool syncPath(const fs::path& p) {
  int flags = O_RDONLY | O_CLOEXEC;
  std::error_code ec;
  if (fs::is_directory(p, ec)) flags |= O_DIRECTORY;
  FileDescriptor file{::open(p.c_str(), flags)};
  if (file.fd < 0) return false;
  return ::fsync(file.fd) == 0;
}

bool LocalFileSystem::exists(const fs::path& p) const {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool LocalFileSystem::isDirectory(const fs::path& p) const {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool LocalFileSystem::isRegularFile(const fs::path& p) const {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool LocalFileSystem::createDirectories(const fs::path& p, std::string* error) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) {
    describe(error, "cannot create folder", p, ec);
    return false;
  }
  if (!fs::is_directory(p, ec)) {
    describeErrno(error, "cannot create folder", p, ENOTDIR);
    return false;
  }
  return true;
}

bool LocalFileSystem::removeAll(const fs::path& p, std::string* error) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) {
    describe(error, "cannot remove", p, ec);
    return false;
  }
  return true;
}

bool LocalFileSystem::rename(const fs::path& from, const fs::path& to, std::string* error) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) {
    if (error) *error = "cannot move " + from.string() + " to " + to.string() + ": " + ec.message();
    return false;
  }
  return true;
}

std::optional<std::vector<DirectoryEntry>> LocalFileSystem::list(const fs::path& dir,
                                                                 std::string* error) const {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    describeErrno(error, "cannot list", dir, errno);
    return std::nullopt;
  }
  // Attributes are read relative to the open folder: a walk over thousands of files would otherwise
  // resolve every folder of every path again for each of them.
  const int folder = ::dirfd(handle);
  std::vector<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* found = ::readdir(handle);
    if (found == nullptr) {
      const int err = errno;
      ::closedir(handle);
      if (err != 0) {
        describeErrno(error, "cannot list", dir, err);
        return std::nullopt;
      }
      return entries;
    }
    const char* name = found->d_name;
    if (name[0] == '\0' || name[0] == '.') continue;
    DirectoryEntry entry;
    entry.name = name;
    // The entry itself must be readable. A symbolic link counts as what it points to; one whose
    // target is missing is a readable entry that is not a directory.
    struct stat own {};
    if (::fstatat(folder, name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
      std::string described;
      describeErrno(&described, "cannot read attributes of", dir / entry.name, errno);
      entry.attributesError = std::move(described);
      entries.push_back(std::move(entry));
      continue;
    }
    struct stat st = own;
    const bool followed = !S_ISLNK(own.st_mode) || ::fstatat(folder, name, &st, 0) == 0;
    entry.isDirectory = followed && S_ISDIR(st.st_mode);
    entry.isSymbolicLink = S_ISLNK(own.st_mode);
    entry.linkCount = static_cast<uint64_t>(own.st_nlink);
    entry.isRegularFile = followed && S_ISREG(st.st_mode);
    if (followed)
      entry.modifiedMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    entries.push_back(std::move(entry));
  }
}

std::vector<std::string> LocalFileSystem::removeInterruptedWrites(
    const fs::path& dir, const std::function<bool(std::string_view target)>& wanted) {
  // writeAtomically's temporary is ".<target>.tmp-XXXXXX" (mkostemp's six characters).
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t tmp = name.rfind(".tmp-");
    if (name.size() < 2 || name.front() != '.' || tmp == std::string::npos || name.size() != tmp + 11) continue;
    const std::string target = name.substr(1, tmp - 1);
    if (target.empty() || !wanted(target) || it->is_directory(ec)) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(target);
  }
  return removed;
}

bool LocalFileSystem::writeAtomically(const fs::path& p, std::string_view contents, std::string* error) {
  const fs::path folder = p.parent_path();
  std::string tempName = (folder / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  FileDescriptor temp{::mkostemp(tempName.data(), O_CLOEXEC)};
  if (temp.fd < 0) {
    describeErrno(error, "cannot write", p, errno);
    return false;
  }
  auto fail = [&](int err) {
    describeErrno(error, "cannot write", p, err);
    ::unlink(tempName.c_str());
    return false;
  };
  if (::fchmod(temp.fd, 0644) != 0) return fail(errno);
  if (!writeAll(temp.fd, contents)) return fail(errno);
  if (::fsync(temp.fd) != 0) return fail(errno);
  int fd = temp.fd;
  temp.fd = -1;
  if (::close(fd) != 0) return fail(errno);
  if (::rename(tempName.c_str(), p.c_str()) != 0) return fail(errno);
  // The rename is durable only once the folder's entry is on disk.
  if (!syncPath(folder.empty() ? fs::path(".") : folder)) {
    describeErrno(error, "cannot sync folder of", p, errno);
    return false;
  }
  return true;
}

std::optional<std::string> LocalFileSystem::readFile(const fs::path& p, std::string* error) const {
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    describeErrno(error, "cannot read", p, EISDIR);
    return std::nullopt;
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    describeErrno(error, "cannot read", p, errno ? errno : ENOENT);
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) {
    describeErrno(error, "cannot read", p, EIO);
    return std::nullopt;
  }
  return std::move(out).str();
}

std::optional<int64_t> LocalFileSystem::fileSize(const fs::path& p) const {
  // One stat, where is_regular_file and file_size would ask twice (every cached file of a manifest
  // install asks).
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

std::optional<int64_t> LocalFileSystem::freeSpace(const fs::path& p, std::string* error) const {
  fs::path probe = p;
  std::error_code ec;
  while (!probe.empty() && !fs::exists(probe, ec)) {
    if (probe == probe.parent_path()) break;
    probe = probe.parent_path();
  }
  if (probe.empty()) probe = "/";
  struct statvfs st {};
  if (::statvfs(probe.c_str(), &st) != 0) {
    if (error) *error = std::string(std::strerror(errno));
    return std::nullopt;
  }
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

bool LocalFileSystem::setModified(const fs::path& p, int64_t modifiedMs, std::string* error) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(modifiedMs / 1000);
  times[1].tv_nsec = static_cast<long>((modifiedMs % 1000) * 1000000);
  if (times[1].tv_nsec < 0) {
    times[1].tv_sec -= 1;
    times[1].tv_nsec += 1000000000;
  }
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) {
    describeErrno(error, "cannot set modification time of", p, errno);
    return false;
  }
  return true;
}

}  // namespace lumorel
