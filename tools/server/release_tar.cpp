/*
 * Turns an uncompressed tar into a map from relative path to contents, all in memory, so that a
 * caller gets the whole set of files or none. The walk goes header by header: checksum, name, size
 * against the bytes left, path, contents, then on to the next header. The first problem ends it
 * and leaves its reason in the caller's string.
 */
#include "release_tar.h"

#include <algorithm>
#include <cctype>

namespace lumorel::server {

namespace {

constexpr size_t kBlock = 512;

// A value that fills its whole field has no closing NUL, so the field's length bounds it too.
std::string field(std::string_view header, size_t at, size_t length) {
  std::string_view text = header.substr(at, length);
  return std::string(text.substr(0, std::min(text.find('\0'), text.size())));
}

// Leading blanks are skipped and a blank after a digit ends the number; a field of blanks alone
// reads as 0. The bound on the value keeps the multiplication by 8 from overflowing.
std::optional<uint64_t> octal(std::string_view header, size_t at, size_t length) {
  uint64_t value = 0;
  bool digits = false;
  for (char c : header.substr(at, length)) {
    if (c == '\0' || c == ' ') {
      if (digits) break;
      continue;
    }
    if (c < '0' || c > '7' || value > (UINT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + static_cast<uint64_t>(c - '0');
    digits = true;
  }
  return value;
}

bool checksumHolds(std::string_view header) {
  auto stored = octal(header, 148, 8);
  uint64_t sum = 0;
  // The checksum's own eight bytes count as spaces, as the tar format defines the sum.
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  return stored && *stored == sum;
}

bool safePath(const std::string& path) {
  if (path.empty() || path.size() > 1024 || path.front() == '/') return false;
  size_t start = 0;
  // The loop runs once more after a closing '/', so "a/" yields an empty part and is refused, as
  // "a//b" is.
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part(path.data() + start, end - start);
    if (part.empty() || part.front() == '.') return false;
    for (unsigned char c : part)
      if (!std::isalnum(c) && c != '.' && c != '_' && c != '-' && c != '+' && c != '@') return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::optional<std::map<std::string, std::string>> readReleaseTar(std::string_view tar, std::string& problem) {
  std::map<std::string, std::string> files;
  size_t at = 0;
  auto fail = [&](std::string why) {
    problem = std::move(why);
    return std::nullopt;
  };
  while (true) {
    if (at + kBlock > tar.size()) return fail("The archive ends before its end marker");
    const std::string_view header = tar.substr(at, kBlock);
    if (std::all_of(header.begin(), header.end(), [](char c) { return c == '\0'; })) break;
    if (!checksumHolds(header)) return fail("A header of the archive is damaged");
    std::string name = field(header, 0, 100);
    if (header.substr(257, 5) == "ustar") {
      const std::string prefix = field(header, 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    const char type = header[156];
    const auto size = octal(header, 124, 12);
    if (!size) return fail("A header of the archive is damaged");
    at += kBlock;
    // Subtracting from the archive's size, rather than adding to the position, cannot overflow on
    // a huge size.
    if (*size > tar.size() - at) return fail("The archive ends inside " + name);
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (name.rfind("./", 0) == 0) name.erase(0, 2);
    if (type == '5') {
      if (!name.empty() && name != "." && !safePath(name)) return fail("The archive holds an unusable path");
    } else if (type == '0' || type == '\0') {
      if (!safePath(name)) return fail("The archive holds an unusable path");
      if (files.count(name)) return fail("The archive holds " + name + " twice");
      if (files.size() >= kMaxReleaseFiles) return fail("The archive holds too many files");
      files.emplace(name, std::string(tar.substr(at, *size)));
    } else {
      return fail("The archive holds an entry that is not a file or a folder");
    }
    // Contents are padded to whole blocks: 700 bytes take up 1024, and 0 take up none.
    at += (*size + kBlock - 1) / kBlock * kBlock;
  }
  return files;
}

}  // namespace lumorel::server
