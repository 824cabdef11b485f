#pragma once
// ZipReader on libzip. Stored and deflated entries (what every common archiver writes) are read as
// raw data, deflated ones inflated here (in one call with libdeflate when the entry fits in one
// chunk, streamed through zlib otherwise); any other compression method goes through
// libzip's own decoder. No read goes past the entry's announced size, so libzip's CRC-32 check at
// the end of the data never runs. Encrypted entries are refused.
#include "platform/zip_reader.h"

namespace lumorel {

class LibzipZipReader final : public ZipReader {
 public:
  using ZipReader::open;
  std::unique_ptr<ZipArchive> open(const fs::path& archive, ZipEntryCheck check) const override;
};

}  // namespace lumorel
