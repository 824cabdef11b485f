/*
 * Compares only the start of the URL with the two web schemes, ignoring case; the rest is not
 * examined.
 */
#include "LumorelPlugin/bundle/download_url.h"

#include <cctype>
#include <string_view>

namespace lumorel {

bool isHttpUrl(const std::string& url) {
  auto startsWithNoCase = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      // Only the URL is lowered, so prefixes must be lowercase. The cast avoids passing tolower a
      // negative char, which is undefined.
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  return startsWithNoCase("http://") || startsWithNoCase("https://");
}

}  // namespace lumorel
