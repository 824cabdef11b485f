#pragma once
// A release folder as uploaded to the administration API: an uncompressed POSIX tar (ustar) of its
// files. Only regular files and folders are taken, every path checked before anything is written.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lumorel::server {

inline constexpr size_t kMaxReleaseFiles = 20000;

// The files by relative path, or absent with `problem` set: a truncated or damaged archive, a link
// or device entry, or a path that is absolute, holds "..", a part starting with '.', or a character
// outside letters, digits, '.', '_', '-', '+', '@' and '/'.
std::optional<std::map<std::string, std::string>> readReleaseTar(std::string_view tar, std::string& problem);

}  // namespace lumorel::server
