/*
 * Checks ids by length and plain ASCII ranges, independent of locale, so "AbC123xyZ9" passes while
 * "AbC123xy-9" and a nine-character id fail.
 */
#include "LumorelPlugin/bundle/bundle_id.h"

namespace lumorel {

bool isDownloadedBundleId(std::string_view id) {
  if (id.size() != 10) return false;
  for (char c : id) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

bool isSafeBundleId(std::string_view id) {
  return isDownloadedBundleId(id) || id == kBuiltinBundleId || id == kUnknownBundleId;
}

}  // namespace lumorel
