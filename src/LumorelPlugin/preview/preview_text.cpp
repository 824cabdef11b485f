/*
 * Trims a copy of the text, compares a lowercased second copy with the words that count as absent,
 * and returns the trimmed text in its original letter case.
 */
#include "LumorelPlugin/preview/preview_text.h"

#include <algorithm>
#include <cctype>

namespace lumorel::plugin {

std::optional<std::string> normalizedPreviewText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto isBlank = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(text->begin(), text->end(), isBlank);
  // The backward search stops at begin, so an all-blank text yields an empty range instead of
  // crossed iterators.
  auto end = std::find_if_not(text->rbegin(), std::string::const_reverse_iterator(begin), isBlank).base();
  std::string trimmed(begin, end);
  std::string lower = trimmed;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (trimmed.empty() || lower == "undefined" || lower == "null") return std::nullopt;
  return trimmed;
}

}  // namespace lumorel::plugin
