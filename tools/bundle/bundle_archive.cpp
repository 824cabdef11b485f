/*
 * Turns a folder into a ZIP in two steps: one function collects the regular files as a sorted
 * list, the other stores that list in a new archive. While entries are added, libzip just records
 * where the data comes from; it reads and compresses it in zip_close. The listed files therefore
 * have to stay in place until the close returns, and the progress callback is registered right
 * before it.
 */
#include "bundle_archive.h"

#include <zip.h>

#include <algorithm>

#include "command_line.h"
#include "progress_bar.h"

namespace lumorel::bundle_tool {

namespace fs = std::filesystem;

std::vector<DistFile> listDistFiles(const fs::path& dist) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) throw ToolError(dist.string() + " is not a folder");
  std::vector<DistFile> files;
  // A failed increment sets ec and ends the loop, and the check after the loop then rejects the
  // partial list.
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string relative = fs::relative(it->path(), dist, ec).generic_string();
    if (ec || relative.empty() || relative.rfind("..", 0) == 0) continue;
    files.push_back({relative, it->path(), static_cast<uint64_t>(it->file_size(ec))});
  }
  if (ec) throw ToolError("cannot list " + dist.string() + ": " + ec.message());
  if (files.empty()) throw ToolError(dist.string() + " holds no file to pack");
  // Directory iteration has no defined order. The comparison is by bytes, so "B.js" comes before
  // "a.js".
  std::sort(files.begin(), files.end(), [](const DistFile& a, const DistFile& b) { return a.relativePath < b.relativePath; });
  return files;
}

namespace {

struct ZipProgress {
  ProgressBar bar;
  uint64_t reported = 0;
};

void onZipProgress(zip_t*, double fraction, void* user) {
  auto* p = static_cast<ZipProgress*>(user);
  // The fraction runs from 0 to 1 and the bar counts 1000 steps: 0.256 gives 256, and with 250
  // already reported the bar advances by 6.
  const auto now = static_cast<uint64_t>(fraction * 1000.0);
  if (now > p->reported) {
    p->bar.advance(now - p->reported);
    p->reported = now;
  }
}

}  // namespace

void writeArchive(const std::vector<DistFile>& files, const fs::path& archive) {
  int error = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    const std::string reason = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw ToolError("cannot create " + archive.string() + ": " + reason);
  }
  for (const auto& f : files) {
    zip_source_t* src = zip_source_file(za, f.absolutePath.c_str(), 0, 0);
    if (!src || zip_file_add(za, f.relativePath.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      // libzip takes over the source when zip_file_add succeeds, so it is freed here just for a
      // failed add.
      if (src) zip_source_free(src);
      const std::string reason = zip_strerror(za);
      zip_discard(za);
      throw ToolError("cannot add " + f.relativePath + " to the archive: " + reason);
    }
  }
  ZipProgress progress{ProgressBar("zip", 1000)};
  zip_register_progress_callback_with_state(za, 0.001, &onZipProgress, nullptr, &progress);
  if (zip_close(za) < 0) {
    // A failed zip_close leaves the handle open. The message belongs to that handle, so it is
    // copied before the discard.
    const std::string reason = zip_strerror(za);
    zip_discard(za);
    throw ToolError("cannot write " + archive.string() + ": " + reason);
  }
  progress.bar.finish();
}

}  // namespace lumorel::bundle_tool
