#pragma once
// Which file of the served folder answers a request path of the app scheme. Pure: touches the disk
// only to look at what exists, so it can be tested on a temporary folder.
#include <filesystem>
#include <string>

namespace lumorel::gtk {

struct ServedPath {
  enum class Kind {
    File,       // serve `file`
    Refused,    // the path leaves the served folder or is malformed: answer 403, serve nothing
    NotFound,   // neither the file nor the folder's index.html exists
  };
  Kind kind = Kind::NotFound;
  std::filesystem::path file;
  bool indexFallback = false;  // `file` is index.html standing in for a path with no file behind it
};

// Decodes the percent-encoded request path and resolves it inside `root`. A path that names no
// regular file is answered with root/index.html (client-side routing), but a path that would leave
// the root (dot segments, encoded slashes or dots, symbolic links pointing outside, NUL bytes)
// is refused rather than falling back, so a probe cannot tell what exists outside.
ServedPath resolveServedPath(const std::filesystem::path& root, const std::string& rawRequestPath);

// Percent-decoding of a URL path; false on a malformed escape.
bool percentDecode(const std::string& in, std::string* out);

}  // namespace lumorel::gtk
