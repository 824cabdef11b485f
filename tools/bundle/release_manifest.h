#pragma once
// The per-file download list of a release: each bundle file placed under files/ in the release
// folder, as a Brotli copy when that is smaller for a compressible type, encrypted with the release's
// session key when the release is encrypted, and listed with the hash devices check it against.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bundle_archive.h"
#include "LumorelPlugin/service/manifest_entry.h"
#include "file_encryption.h"
#include "platform/json.h"

namespace lumorel::bundle_tool {

struct ManifestOptions {
  std::filesystem::path releaseFolder;
  std::optional<std::string> baseUrl;                       // without a trailing "/"
  const SessionKeyMaterial* encryption = nullptr;           // set for encrypted releases
  std::function<std::string(const std::string&)> wrapHash;  // signs a hex digest (encrypted releases)
};

// Whether a file is worth a Brotli copy, by its extension.
bool isCompressible(const std::string& relativePath);

// Brotli-compresses a file into another, streamed; throws ToolError.
void brotliCompressFile(const std::filesystem::path& from, const std::filesystem::path& to, int quality);

// The entries as a device reads them from the update answer (the names and hashes the signature covers).
std::vector<ManifestEntry> manifestEntriesOf(const Json& releaseManifest);

// Writes files/ and returns the manifest entries of release.json.
Json writeManifest(const std::vector<DistFile>& files, const ManifestOptions& options);

}  // namespace lumorel::bundle_tool
