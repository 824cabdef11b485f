#pragma once
// Where the engine keeps bundles and working files inside the app container. Every path that
// carries a bundle id is built here, and only from an id that passes isSafeBundleId (or, for the
// download files, isDownloadedBundleId): anything else yields no path at all.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_package.h"

namespace lumorel {

namespace fs = std::filesystem;

class BundleLayout {
 public:
  // Relative to the Library folder.
  static constexpr std::string_view kBundleDirectory = "ZoDevoz/bundles";
  static constexpr std::string_view kTempUnzipPrefix = "ovelo_unzip_";
  static constexpr std::string_view kCacheFolderName = "ovelo_downloads";

  explicit BundleLayout(const AppContainer& container);

  // The container's own folder: nothing below it is reached through a link of ours.
  const fs::path& root() const { return root_; }
  const fs::path& library() const { return library_; }
  const fs::path& bundleRoot() const { return bundleRoot_; }
  const fs::path& cacheFolder() const { return cacheFolder_; }
  const fs::path& documents() const { return documents_; }
  // Where the HTTP client lands download bodies, each under a fresh UUID.
  const fs::path& temporaryDirectory() const { return temporaryDirectory_; }

  // Library / bundleDirectory / id.
  std::optional<fs::path> bundleDirectory(std::string_view id) const;
  // Documents / "package_" + id + ".tmp": the archive being downloaded, kept for resuming.
  std::optional<fs::path> partialDownloadFile(std::string_view id) const;
  // Documents / "update_" + id + ".dat": the progress record of that download.
  std::optional<fs::path> downloadProgressFile(std::string_view id) const;
  // Documents / "update_" + id + ".url.dat": the URL the partial file was fetched from. Beside the
  // progress file (which keeps only the version name) so that a later attempt resumes only the same
  // version from the same place; the one-hour clean-up of download files covers it as well.
  std::optional<fs::path> downloadSourceFile(std::string_view id) const;
  // Documents / id: the complete archive while it is checksummed and extracted.
  std::optional<fs::path> downloadedArchive(std::string_view id) const;

 private:
  fs::path root_;
  fs::path library_;
  fs::path bundleRoot_;
  fs::path cacheFolder_;
  fs::path documents_;
  fs::path temporaryDirectory_;
};

}  // namespace lumorel
