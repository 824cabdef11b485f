#pragma once
#include <optional>
#include <string>

namespace lumorel::plugin {

// Trimmed of white space and line breaks; empty, "undefined" and "null" (any letter case) are absent.
// Web pages hand over String(undefined) as readily as a real value, so every optional text of a
// preview (options, stored records, the live context) passes through here.
std::optional<std::string> normalizedPreviewText(const std::optional<std::string>& text);

}  // namespace lumorel::plugin
