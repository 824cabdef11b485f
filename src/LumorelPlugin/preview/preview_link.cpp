#include "LumorelPlugin/preview/preview_link.h"

#include <cctype>
#include <vector>

#include "LumorelPlugin/service/url_text.h"

namespace lumorel::plugin {

namespace {

bool isBlank(unsigned char c) { return std::isspace(c) != 0; }

std::string trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isBlank(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && isBlank(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// Empty pieces are dropped, so "/a//b/" gives "a" and "b". The start index ends one past the size,
// which stops the loop.
std::vector<std::string> nonEmptyPieces(const std::string& path) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(kPreviewPathSeparator, start);
    if (end == std::string::npos) end = path.size();
    if (end > start) pieces.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XY" a byte; a malformed escape makes the value unusable.
std::optional<std::string> decodedQueryValue(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

std::optional<std::string> queryValue(const std::string& query, const std::string& key) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(start, end - start);
    const size_t equals = item.find('=');
    if (equals != std::string::npos && item.substr(0, equals) == key) return decodedQueryValue(item.substr(equals + 1));
    start = end + 1;
  }
  return std::nullopt;
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::optional<UrlParts> parseUrlParts(const std::string& text) {
  if (text.empty()) return std::nullopt;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  UrlParts parts;
  std::string rest = text;
  // The fragment is cut off before the query, because a "?" behind the "#" belongs to the
  // fragment.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    parts.query = rest.substr(q + 1);
    rest.resize(q);
  }
  // A scheme is a letter followed by letters, digits, "+", "-" or "."; a colon after anything else
  // belongs to the path.
  if (auto colon = rest.find(':'); colon != std::string::npos && colon > 0) {
    const std::string candidate = rest.substr(0, colon);
    bool scheme = std::isalpha(static_cast<unsigned char>(candidate[0])) != 0;
    for (unsigned char c : candidate) {
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') scheme = false;
    }
    if (scheme) {
      parts.scheme = candidate;
      // With no scheme and no "/" before the colon the whole text is refused: "1a:b" fails, while
      // "a/b:c" stays a path.
      rest = rest.substr(colon + 1);
    } else if (candidate.find('/') == std::string::npos) {
      return std::nullopt;
    }
  }
  if (rest.rfind("//", 0) == 0) {
    const size_t end = rest.find('/', 2);
    parts.host = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest = end == std::string::npos ? "" : rest.substr(end);
  }
  parts.path = rest;
  return parts;
}

std::optional<std::string> validatedPayloadUrl(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string url = trimmed(*text);
  if (!isWebUrl(url)) return std::nullopt;
  return url;
}

// The host of a custom-scheme link is really its first path piece: host "preview" with path
// "/channel/" becomes "/preview/channel".
std::string normalizedPreviewPath(const UrlParts& url) {
  if (!url.scheme || *url.scheme != kPreviewDeepLinkScheme) return url.path;
  std::vector<std::string> components;
  if (url.host && !url.host->empty()) components.push_back(*url.host);
  for (std::string& piece : nonEmptyPieces(url.path)) components.push_back(std::move(piece));
  std::string joined;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) joined += kPreviewPathSeparator;
    joined += components[i];
  }
  return kPreviewPathSeparator + joined;
}

bool isPreviewDeepLink(const std::string& url) {
  auto parts = parseUrlParts(url);
  if (!parts) return false;
  const std::string sep = kPreviewPathSeparator;
  const std::string root = sep + kPreviewDeepLinkRootComponent + sep;
  const std::string path = normalizedPreviewPath(*parts);
  // The match is exact, so a deeper path is no deep link. Only the path is compared: a web URL
  // whose path is "/preview/channel" matches too.
  return path == root + kPreviewDeepLinkChannelComponent || path == root + kPreviewDeepLinkBundleComponent;
}

}  // namespace lumorel::plugin

namespace lumorel::plugin {

std::optional<PreviewLinkTarget> previewLinkTarget(const std::string& url) {
  if (!isPreviewDeepLink(url)) return std::nullopt;
  const auto parts = parseUrlParts(url);
  if (!parts || !parts->query) return std::nullopt;
  auto payloadUrl = validatedPayloadUrl(queryValue(*parts->query, "payloadUrl"));
  if (!payloadUrl) return std::nullopt;
  PreviewLinkTarget target{*payloadUrl, std::nullopt};
  if (auto name = queryValue(*parts->query, "name"); name && !name->empty()) target.name = *name;
  return target;
}

bool sameOrigin(const std::string& a, const std::string& b) {
  const auto left = parseUrlParts(a);
  const auto right = parseUrlParts(b);
  if (!left || !right || !left->scheme || !right->scheme || !left->host || !right->host) return false;
  return lowered(*left->scheme) == lowered(*right->scheme) && lowered(*left->host) == lowered(*right->host) &&
         !left->host->empty();
}

}  // namespace lumorel::plugin
