#include "platform/gtk/served_path.h"

#include <system_error>
#include <vector>

namespace lumorel::gtk {
namespace fs = std::filesystem;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits on '/', refusing dot-dot segments instead of collapsing them: a request that tries to
// climb is hostile or broken, never a file of the bundle.
bool safeSegments(const std::string& decoded, std::vector<std::string>* segments) {
  // The loop also runs with start equal to the size, so "" and a trailing slash give one empty
  // last segment, which is dropped. "a//b/./c" yields a, b, c.
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string segment = decoded.substr(start, end - start);
    if (segment == "..") return false;
    if (!segment.empty() && segment != ".") segments->push_back(segment);
    start = end + 1;
  }
  return true;
}

// Compares whole components, not characters, so /srv/app does not contain /srv/app2. The root
// counts as inside itself. Both paths must already be canonical.
bool isInside(const fs::path& canonicalRoot, const fs::path& canonicalTarget) {
  auto rootIt = canonicalRoot.begin();
  auto targetIt = canonicalTarget.begin();
  for (; rootIt != canonicalRoot.end(); ++rootIt, ++targetIt) {
    if (targetIt == canonicalTarget.end() || *rootIt != *targetIt) return false;
  }
  return true;
}

// "main.js" and "a.b/c.css" have one; "route", "users/jane" and ".well-known" do not.
bool lastSegmentHasExtension(const std::vector<std::string>& segments) {
  if (segments.empty()) return false;
  const std::string& last = segments.back();
  size_t dot = last.rfind('.');
  return dot != std::string::npos && dot > 0 && dot + 1 < last.size();
}

bool isRegularFile(const fs::path& p) {
  std::error_code ec;
  // The error_code overload makes a failed lookup read as false instead of throwing.
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<std::string> percentDecode(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

RequestKind requestKindFromAccept(const std::optional<std::string>& acceptHeader) {
  if (!acceptHeader) return RequestKind::Subresource;
  return acceptHeader->rfind("text/html", 0) == 0 ? RequestKind::Document : RequestKind::Subresource;
}

ServedPath resolveServedPath(const fs::path& root, const std::string& rawRequestPath, RequestKind kind) {
  ServedPath refused{ServedPath::Kind::Refused, {}, false};
  std::string path = rawRequestPath;
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  const std::optional<std::string> decodedPath = percentDecode(path);
  if (!decodedPath) return refused;
  const std::string& decoded = *decodedPath;
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return refused;
  std::vector<std::string> segments;
  if (!safeSegments(decoded, &segments)) return refused;

  std::error_code ec;
  fs::path canonicalRoot = fs::canonical(root, ec);
  if (ec) return ServedPath{ServedPath::Kind::NotFound, {}, false};

  fs::path candidate = canonicalRoot;
  for (const auto& segment : segments) candidate /= segment;
  fs::path resolved = fs::weakly_canonical(candidate, ec);
  if (ec || !isInside(canonicalRoot, resolved)) return refused;
  if (isRegularFile(resolved)) return ServedPath{ServedPath::Kind::File, resolved, false};
  if (fs::is_directory(resolved, ec) && isRegularFile(resolved / "index.html")) {
    fs::path index = fs::canonical(resolved / "index.html", ec);
    if (!ec && isInside(canonicalRoot, index)) return ServedPath{ServedPath::Kind::File, index, false};
  }
  if (kind != RequestKind::Document && lastSegmentHasExtension(segments)) {
    return ServedPath{ServedPath::Kind::NotFound, {}, false};
  }
  fs::path index = fs::weakly_canonical(canonicalRoot / "index.html", ec);
  if (!ec && isInside(canonicalRoot, index) && isRegularFile(index)) {
    return ServedPath{ServedPath::Kind::File, index, true};
  }
  return ServedPath{ServedPath::Kind::NotFound, {}, false};
}

}  // namespace lumorel::gtk
