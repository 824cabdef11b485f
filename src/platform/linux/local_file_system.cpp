/*
 * Carries out path-level work on the real disk: queries, making, listing and removing folders,
 * renaming, and reading or replacing a whole file. Failures arrive through errno or an error_code
 * and are turned into a Status by fileError, while the yes-or-no queries read an error as false. A
 * replacement is written to a temporary beside the target, synced, closed and renamed, in that
 * order. removeInterruptedWrites recognises by name the temporaries left when a process died
 * before the rename.
 */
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

// std::filesystem reports errno values in the generic category.
Status failure(const std::string& what, const fs::path& p, const std::error_code& ec) {
  return fileError(what, p, ec.value());
}

// Closes the descriptor on every path out of a function.
struct FileDescriptor {
  // -1 means nothing is owned; writeAtomically sets it back to -1 when it closes the file itself.
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool writeAll(int fd, std::string_view contents) {
  const char* data = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    // write(2) may take fewer bytes than offered, so the loop advances by what was accepted; after
    // a failure, errno is still set for the caller.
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
  // Links are followed, so a link whose target is missing does not exist here.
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

Status LocalFileSystem::createDirectories(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return failure("cannot create folder", p, ec);
  // A regular file already at the path must not pass for a created folder.
  if (!fs::is_directory(p, ec)) return fileError("cannot create folder", p, ENOTDIR);
  return Status::success();
}

Status LocalFileSystem::removeAll(const fs::path& p) {
  std::error_code ec;
  // A path that does not exist counts as removed, since remove_all reports no error for it.
  fs::remove_all(p, ec);
  if (ec) return failure("cannot remove", p, ec);
  return Status::success();
}

Status LocalFileSystem::rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // An existing file at the destination is replaced; a move to another file system fails, as
  // nothing is copied.
  fs::rename(from, to, ec);
  if (ec) return fileError("cannot move " + from.string() + " to", to, ec.value());
  return Status::success();
}

StatusOr<std::vector<DirectoryEntry>> LocalFileSystem::list(const fs::path& dir) const {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return fileError("cannot list", dir, errno);
  // Attributes are read relative to the open folder: a walk over thousands of files would otherwise
  // resolve every folder of every path again for each of them.
  const int folder = ::dirfd(handle);
  std::vector<DirectoryEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* found = ::readdir(handle);
    if (found == nullptr) {
      const int err = errno;
      ::closedir(handle);
      if (err != 0) return fileError("cannot list", dir, err);
      return entries;
    }
    const char* name = found->d_name;
    // Besides "." and "..", this leaves out every hidden name, including writeAtomically's
    // temporaries.
    if (name[0] == '\0' || name[0] == '.') continue;
    DirectoryEntry entry;
    entry.name = name;
    // The entry itself must be readable. A symbolic link counts as what it points to; one whose
    // target is missing is a readable entry that is not a directory.
    struct stat own {};
    if (::fstatat(folder, name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
      // One unreadable entry does not fail the listing: it is returned with its name and the error
      // text.
      entry.attributesError = fileError("cannot read attributes of", dir / entry.name, errno).message();
      entries.push_back(std::move(entry));
      continue;
    }
    struct stat st = own;
    // Only a link needs the second stat. If that fails, both type flags stay false and the
    // modification time is left unset.
    const bool followed = !S_ISLNK(own.st_mode) || ::fstatat(folder, name, &st, 0) == 0;
    entry.isDirectory = followed && S_ISDIR(st.st_mode);
    entry.isSymbolicLink = S_ISLNK(own.st_mode);
    // Counted on the entry itself, so for a symbolic link it is not the target's count.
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
    // ".tmp-" plus six characters make 11, so the suffix must end the name. In ".a.txt.tmp-Ab12Cd"
    // the marker is at 6, the size is 17, and the target is the 5 characters "a.txt".
    if (name.size() < 2 || name.front() != '.' || tmp == std::string::npos || name.size() != tmp + 11) continue;
    const std::string target = name.substr(1, tmp - 1);
    if (target.empty() || !wanted(target) || it->is_directory(ec)) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(target);
  }
  return removed;
}

Status LocalFileSystem::writeAtomically(const fs::path& p, std::string_view contents) {
  const fs::path folder = p.parent_path();
  // In the target's own folder, so that the final rename stays within one file system and is
  // atomic.
  std::string tempName = (folder / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  FileDescriptor temp{::mkostemp(tempName.data(), O_CLOEXEC)};
  if (temp.fd < 0) return fileError("cannot write", p, errno);
  auto fail = [&](int err) {
    Status failed = fileError("cannot write", p, err);
    ::unlink(tempName.c_str());
    return failed;
  };
  // mkostemp creates the file with mode 0600; fchmod sets the final mode regardless of the umask.
  if (::fchmod(temp.fd, 0644) != 0) return fail(errno);
  if (!writeAll(temp.fd, contents)) return fail(errno);
  // Synced before the rename, or a crash could leave the target's name on incomplete contents.
  if (::fsync(temp.fd) != 0) return fail(errno);
  int fd = temp.fd;
  // Given up before closing, so the destructor cannot close the same number again.
  temp.fd = -1;
  if (::close(fd) != 0) return fail(errno);
  if (::rename(tempName.c_str(), p.c_str()) != 0) return fail(errno);
  // The rename is durable only once the folder's entry is on disk.
  if (!syncPath(folder.empty() ? fs::path(".") : folder)) return fileError("cannot sync folder of", p, errno);
  return Status::success();
}

StatusOr<std::string> LocalFileSystem::readWhole(const fs::path& p) const {
  std::error_code ec;
  // Opening a folder for reading can succeed on Linux, so it is refused beforehand with a clear
  // error.
  if (fs::is_directory(p, ec)) return fileError("cannot read", p, EISDIR);
  std::ifstream in(p, std::ios::binary);
  if (!in) return fileError("cannot read", p, errno ? errno : ENOENT);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return fileError("cannot read", p, EIO);
  return std::move(out).str();
}

std::optional<int64_t> LocalFileSystem::fileSize(const fs::path& p) const {
  // One stat, where is_regular_file and file_size would ask twice (every cached file of a manifest
  // install asks).
  struct stat st {};
  // stat follows links, so a link to a regular file yields the target's size; a folder yields
  // nullopt.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

StatusOr<int64_t> LocalFileSystem::freeSpace(const fs::path& p) const {
  fs::path probe = p;
  std::error_code ec;
  // The path may not exist yet, so its nearest existing ancestor is measured: /data/new/sub is
  // answered by /data when only that exists. The root is its own parent, which would otherwise
  // loop forever.
  while (!probe.empty() && !fs::exists(probe, ec)) {
    if (probe == probe.parent_path()) break;
    probe = probe.parent_path();
  }
  if (probe.empty()) probe = "/";
  struct statvfs st {};
  if (::statvfs(probe.c_str(), &st) != 0) {
    const int err = errno;
    return Status(fileError("", probe, err).code(), std::strerror(err));
  }
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, not f_bsize.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

Status LocalFileSystem::setModified(const fs::path& p, int64_t modifiedMs) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time untouched.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(modifiedMs / 1000);
  times[1].tv_nsec = static_cast<long>((modifiedMs % 1000) * 1000000);
  // Division truncates toward zero, but tv_nsec must not be negative. -1500 ms gives -1 s and
  // -500000000 ns, which becomes -2 s and 500000000 ns.
  if (times[1].tv_nsec < 0) {
    times[1].tv_sec -= 1;
    times[1].tv_nsec += 1000000000;
  }
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) return fileError("cannot set modification time of", p, errno);
  return Status::success();
}

}  // namespace lumorel
