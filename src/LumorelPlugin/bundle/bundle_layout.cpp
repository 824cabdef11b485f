#include "LumorelPlugin/bundle/bundle_layout.h"

#include "LumorelPlugin/bundle/bundle_id.h"

namespace lumorel {

BundleLayout::BundleLayout(const AppContainer& container)
    : root_(container.root()),
      library_(container.library()),
      bundleRoot_(container.library() / kBundleDirectory),
      cacheFolder_(container.caches() / kCacheFolderName),
      documents_(container.documents()),
      temporaryDirectory_(container.tmp()) {}

// Also gives a path for "builtin" and "unknown", so a result here does not mean that a downloaded
// bundle is named.
std::optional<fs::path> BundleLayout::bundleDirectory(std::string_view id) const {
  if (!isSafeBundleId(id)) return std::nullopt;
  return bundleRoot_ / std::string(id);
}

// The download files need the stricter test: "AbC123xyZ9" gives "package_AbC123xyZ9.tmp", while
// "builtin" gives nothing.
std::optional<fs::path> BundleLayout::partialDownloadFile(std::string_view id) const {
  if (!isDownloadedBundleId(id)) return std::nullopt;
  return documents_ / ("package_" + std::string(id) + ".tmp");
}

std::optional<fs::path> BundleLayout::downloadProgressFile(std::string_view id) const {
  if (!isDownloadedBundleId(id)) return std::nullopt;
  return documents_ / ("update_" + std::string(id) + ".dat");
}

std::optional<fs::path> BundleLayout::downloadSourceFile(std::string_view id) const {
  if (!isDownloadedBundleId(id)) return std::nullopt;
  return documents_ / ("update_" + std::string(id) + ".url.dat");
}

std::optional<fs::path> BundleLayout::downloadedArchive(std::string_view id) const {
  if (!isDownloadedBundleId(id)) return std::nullopt;
  return documents_ / std::string(id);
}

}  // namespace lumorel
