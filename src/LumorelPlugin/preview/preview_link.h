#pragma once
// Addresses a preview works with: the payload URL a tester was given, and the deep links that send
// the app back to its normal bundle so that the web application can route them.
#include <optional>
#include <string>

namespace lumorel::plugin {

inline constexpr const char* kPreviewDeepLinkScheme = "ovelo";
inline constexpr const char* kPreviewDeepLinkRootComponent = "preview";
inline constexpr const char* kPreviewDeepLinkChannelComponent = "channel";
inline constexpr const char* kPreviewDeepLinkBundleComponent = "bundle";
inline constexpr const char* kPreviewPathSeparator = "/";

// A URL taken apart as written: nothing is percent-decoded, so an encoded "/" is never a separator.
struct UrlParts {
  std::optional<std::string> scheme;  // absent when the text does not start with one
  std::optional<std::string> host;    // present (maybe empty) only after "//"
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Absent when the text holds white space or control characters, or a scheme that is malformed.
std::optional<UrlParts> parseUrlParts(const std::string& text);

// The trimmed text when it parses and its scheme, exactly as written, is "https" or "http".
std::optional<std::string> validatedPayloadUrl(const std::optional<std::string>& text);

// For the custom scheme: the host and the path's non-empty pieces joined under one leading
// separator; for every other URL its path unchanged.
std::string normalizedPreviewPath(const UrlParts& url);
bool isPreviewDeepLink(const std::string& url);

// A preview deep link that names what to preview: its query's "payloadUrl" (percent-decoded, http or
// https) and optional "name". Absent for every other URL, and for a link without a usable payload URL.
struct PreviewLinkTarget {
  std::string payloadUrl;
  std::optional<std::string> name;
};
std::optional<PreviewLinkTarget> previewLinkTarget(const std::string& url);

// Scheme (any case) and authority equal: a link may only name payloads the app's own update service
// serves, never make the app run code from anywhere else.
bool sameOrigin(const std::string& a, const std::string& b);

}  // namespace lumorel::plugin
