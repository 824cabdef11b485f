// Requests of the app:// scheme: the path the page asks for, and its Range header. The served
// folder holds a small bundle and a secret beside it that no path may reach.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "platform/gtk/byte_range.h"
#include "platform/gtk/served_path.h"

namespace fs = std::filesystem;

namespace {

// The tree is built on the first call and shared by every later run in the process. The bundle is
// returned, not its parent, so secret.txt is a sibling that "../secret.txt" would name.
const fs::path& servedRoot() {
  static const fs::path root = [] {
    const fs::path base = lumorel::fuzz::scratchFolder();
    const fs::path bundle = base / "bundle";
    fs::create_directories(bundle / "assets" / "deep");
    for (const char* name : {"index.html", "assets/app.js", "assets/deep/data.json", "space name.css"})
      std::ofstream(bundle / name) << name;
    std::ofstream(base / "secret.txt") << "outside";
    // One link leads out of the bundle and one stays within it, so comparing path text alone
    // cannot tell them apart.
    fs::create_symlink(base / "secret.txt", bundle / "link-out.txt");
    fs::create_symlink("assets", bundle / "link-in");
    return bundle;
  }();
  return root;
}

// Both sides are resolved first, so links and ".." count by where they end. The added slash keeps
// a sibling such as "bundle2" from matching "bundle".
bool isInside(const fs::path& file, const fs::path& root) {
  const auto canonicalFile = fs::weakly_canonical(file).string();
  const auto canonicalRoot = fs::weakly_canonical(root).string() + "/";
  return canonicalFile.compare(0, canonicalRoot.size(), canonicalRoot) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumorel::gtk;
  FuzzedDataProvider input(data, size);
  const uint64_t fileSize = input.ConsumeIntegral<uint64_t>();
  const std::string range = input.ConsumeRandomLengthString(128);
  const std::string path = input.ConsumeRemainingBytesAsString();

  const ServedPath served = resolveServedPath(servedRoot(), path);
  if (served.kind == ServedPath::Kind::File) {
    FUZZ_CHECK(isInside(served.file, servedRoot()));
    FUZZ_CHECK(fs::is_regular_file(served.file));
  }

  const RangeRequest request = parseRangeHeader(range, fileSize);
  if (request.kind == RangeRequest::Kind::Partial) {
    FUZZ_CHECK(request.range.first <= request.range.last);
    // The last byte is inclusive: a size of 10 allows at most 9, and a size of 0 allows no partial
    // range at all.
    FUZZ_CHECK(request.range.last < fileSize);
  }
  return 0;
}
