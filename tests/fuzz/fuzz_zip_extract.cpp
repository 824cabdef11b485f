// A downloaded archive through the real extraction (libzip reader, real disk) into a container of
// its own; afterwards nothing may exist outside that container's bundle folder and work folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include "LumorelPlugin/bundle/archive_extraction.h"
#include "LumorelPlugin/bundle/engine_environment.h"
#include "fuzz_support.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/linux/libzip_zip_reader.h"
#include "platform/linux/local_file_system.h"
#include "platform/linux/system_clock.h"

namespace fs = std::filesystem;
using namespace lumorel;

namespace {

struct Sandbox {
  fs::path top = fuzz::scratchFolder() / "sandbox";
  fs::path library = top / "Library";
  fs::path documents = top / "Documents";
  fs::path root = documents / "versions";
  SystemClock clock;
  LocalFileSystem files;
  fuzz::MapDefaultsStore defaults;
  LibzipZipReader reader;
  EngineEnvironment env{Platform{.clock = &clock, .defaults = &defaults, .files = &files}};
  // Small bounds keep each run fast; the bounds themselves are what is being exercised.
  ArchiveExtraction extraction{env, reader, library, [](const std::string&, int) {}, nullptr,
                               ExtractionLimits{.maximumEntries = 2000, .maximumUnpackedBytes = uint64_t{64} << 20}};
};

std::set<std::string> everythingBelow(const fs::path& folder) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    out.insert(it->path().lexically_relative(folder).string());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sandbox box;
  fs::remove_all(box.top);
  for (const auto& folder : {box.library, box.root}) fs::create_directories(folder);
  std::ofstream(box.top / "outside.txt") << "must stay";
  const fs::path archive = box.documents / "Ab3dE5gH7j";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  bool unpacked = false;
  try {
    box.extraction.extract(archive, "Ab3dE5gH7j", box.root, true);
    unpacked = true;
  } catch (const std::exception&) {
  }

  // Only the bundle folder (on success) and the archive (on failure) may be new; no work folder
  // survives either way, and nothing is written beside the container's folders.
  for (const std::string& path : everythingBelow(box.top)) {
    const bool allowed = path == "outside.txt" || path == "Library" || path == "Documents" ||
                         path == "Documents/versions" || (unpacked && path.starts_with("Documents/versions/Ab3dE5gH7j")) ||
                         (!unpacked && path == "Documents/Ab3dE5gH7j");
    if (!allowed) std::fprintf(stderr, "unexpected path after extraction: %s\n", path.c_str());
    FUZZ_CHECK(allowed);
  }
  // A link the extraction made must stay inside the bundle it belongs to.
  const fs::path bundle = box.root / "Ab3dE5gH7j";
  if (unpacked) {
    const std::string inside = fs::weakly_canonical(bundle).string() + "/";
    for (auto it = fs::recursive_directory_iterator(bundle); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_symlink()) continue;
      const std::string target = fs::weakly_canonical(it->path()).string();
      FUZZ_CHECK(target.compare(0, inside.size(), inside) == 0);
    }
  }
  std::ifstream kept(box.top / "outside.txt");
  std::string text;
  std::getline(kept, text);
  FUZZ_CHECK(text == "must stay");
  return 0;
}
