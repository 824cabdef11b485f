#pragma once
// The page scripts that tell the web application whether a reload keeps its URL path, and the URL a
// path-keeping reload opens.
#include <optional>
#include <string>

namespace lumorel::plugin {

inline constexpr const char* kKeepUrlPathFlagKey = "__ovelo_keep_url_path_after_reload";

std::string keepUrlPathScript(bool enabled);

// The server URL's scheme and authority with the page URL's path, query and fragment; absent when
// either URL has no scheme and authority to take them from.
std::optional<std::string> urlKeepingPath(const std::string& serverUrl, const std::string& pageUrl);

}  // namespace lumorel::plugin
