#pragma once
// Which bundle ids may reach a folder path or a registry key. A downloaded bundle's id is exactly ten
// ASCII letters and digits; "builtin" and "unknown" name the synthesised records. Anything else
// ("../../Documents", "a/b", "") is refused before a path or key is built from it, so no caller can
// read or delete outside the bundle root.
#include <string_view>

namespace lumorel {

inline constexpr std::string_view kBuiltinBundleId = "builtin";
inline constexpr std::string_view kUnknownBundleId = "unknown";

// Exactly ten characters of [A-Za-z0-9].
bool isDownloadedBundleId(std::string_view id);
// A downloaded bundle id, "builtin" or "unknown".
bool isSafeBundleId(std::string_view id);

}  // namespace lumorel
