#pragma once
// The ZIP archive of a built web app: every regular file under the dist folder, with paths relative
// to it ("/" separators), in sorted order so that the same folder packs to the same entries.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lumorel::bundle_tool {

struct DistFile {
  std::string relativePath;  // "/" separators
  std::filesystem::path absolutePath;
  uint64_t size = 0;
};

// The regular files of the folder, sorted by relative path; throws ToolError when it is not a
// folder or holds no file.
std::vector<DistFile> listDistFiles(const std::filesystem::path& dist);

// Writes the archive (which must not exist yet); throws ToolError.
void writeArchive(const std::vector<DistFile>& files, const std::filesystem::path& archive);

}  // namespace lumorel::bundle_tool
