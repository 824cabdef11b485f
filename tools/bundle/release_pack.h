#pragma once
// `pack`: a dist folder → a release folder (archive, checksum, optional encryption and manifest,
// release.json) as described in RELEASE_FORMAT.md.
#include <filesystem>
#include <optional>
#include <string>

namespace lumorel::bundle_tool {

struct PackOptions {
  std::filesystem::path dist;
  std::string version;
  std::optional<std::filesystem::path> privateKey;
  bool encrypt = false;
  bool manifest = false;
  std::optional<std::string> baseUrl;
  std::filesystem::path output;
};

// Returns the release.json written; throws ToolError / UsageError.
std::string pack(const PackOptions& options);

}  // namespace lumorel::bundle_tool
