#pragma once
// Which file of the served folder answers a request path of the app scheme. Pure: touches the disk
// only to look at what exists, so it can be tested on a temporary folder.
#include <filesystem>
#include <optional>
#include <string>

namespace lumorel::gtk {

struct ServedPath {
  enum class Kind {
    File,      // serve `file`
    Refused,   // the path leaves the served folder or is malformed: answer 403, serve nothing
    NotFound,  // no file answers: a missing asset, or a navigation when index.html is missing too
  };
  Kind kind = Kind::NotFound;
  std::filesystem::path file;
  bool indexFallback = false;  // `file` is index.html standing in for a path with no file behind it
};

// Whether the request loads a document (a navigation of a frame) or something a page uses.
enum class RequestKind { Document, Subresource };

// Decodes the percent-encoded request path and resolves it inside `root`. A navigation that names
// no regular file is answered with root/index.html (client-side routing); so is a path whose last
// segment has no file extension, as routers fetch those too. A missing asset (a script, a style
// sheet, JSON...) is NotFound: index.html in its place would hide a wrong base path behind a blank
// page. A path that would leave the root (dot segments, encoded slashes or dots, symbolic links
// pointing outside, NUL bytes) is refused rather than falling back, so a probe cannot tell what
// exists outside.
ServedPath resolveServedPath(const std::filesystem::path& root, const std::string& rawRequestPath,
                             RequestKind kind = RequestKind::Subresource);

// What the request headers say about the request: a frame's navigation asks for HTML first.
RequestKind requestKindFromAccept(const std::optional<std::string>& acceptHeader);

// Percent-decoding of a URL path; absent on a malformed escape.
std::optional<std::string> percentDecode(const std::string& in);

}  // namespace lumorel::gtk
