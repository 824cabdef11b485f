// The statistics pending file, read back at start-up whatever a crash or a full disk left in it.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "LumorelPlugin/stats/pending_stats_file.h"
#include "fuzz_support.h"
#include "platform/file_system.h"
#include "platform/linux/local_file_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumorel;
  static LocalFileSystem files;
  const auto path = fuzz::scratchFolder() / PendingStatsFile::kFileName;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  PendingStatsFile file(files, path);
  const auto events = file.read();
  if (!events.ok()) return 0;
  // What was read is written back as the next persist does, and reads back the same.
  FUZZ_CHECK(file.write(*events).ok());
  const auto again = file.read();
  FUZZ_CHECK(again.ok() && again->size() == events->size());
  for (size_t i = 0; i < events->size(); ++i) {
    FUZZ_CHECK((*again)[i].event.toJson() == (*events)[i].event.toJson());
    FUZZ_CHECK((*again)[i].batchId == (*events)[i].batchId);
  }
  return 0;
}
