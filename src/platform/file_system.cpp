// What every FileSystem does the same way unless it knows better, on its own operations.
#include "platform/file_system.h"

#include <cerrno>
#include <system_error>
#include <vector>

namespace lumorel {
namespace {

constexpr std::size_t kCopyChunk = 262144;

void describeErrno(std::string* error, const std::string& what, const fs::path& p, int err) {
  if (error) *error = what + " " + p.string() + ": " + std::error_code(err, std::generic_category()).message();
}

}  // namespace

std::unique_ptr<FileReader> FileSystem::openRegularFile(const fs::path& p, std::string* error) const {
  if (isSymbolicLink(p) || !isRegularFile(p)) {
    describeErrno(error, "not a regular file:", p, EINVAL);
    return nullptr;
  }
  return openFile(p, error);
}

bool FileSystem::copyFile(const fs::path& from, const fs::path& to, std::string* error) {
  auto reader = openFile(from, error);
  if (!reader) return false;
  if (isSymbolicLink(to) || isRegularFile(to)) removeAll(to);
  auto writer = createFile(to, error);
  if (!writer) return false;
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    const std::optional<std::size_t> n = reader->read(buffer.data(), buffer.size(), error);
    if (!n) return false;
    if (*n == 0) return writer->close(error);
    if (!writer->write(buffer.data(), *n, error)) return false;
  }
}

}  // namespace lumorel
