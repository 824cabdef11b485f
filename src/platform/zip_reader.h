#pragma once
// Reading ZIP archives: the entries of an archive in archive order with their kinds, and each
// entry's uncompressed content streamed to a consumer in bounded chunks, so an entry never sits in
// memory whole. Each entry's CRC-32 is verified as its content goes by (the archive's own checksum
// is not always announced), unless the archive is opened with ZipEntryCheck::None.
//
// Errors are thrown as ZipError with a readable description naming the archive or the entry.
// One ZipArchive is used by one thread at a time; a ZipReader is stateless and may be shared.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace lumorel {

namespace fs = std::filesystem;

enum class ZipEntryKind { File, Directory, SymbolicLink };

struct ZipEntry {
  // The entry name as stored (entry-name encoding guessed the usual way: UTF-8 when flagged or
  // valid, CP437 otherwise), not validated: callers that turn it into a path must check it.
  std::string path;
  ZipEntryKind kind = ZipEntryKind::File;
  uint64_t uncompressedSize = 0;
};

class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Receives one chunk of an entry's content; return false to stop reading early.
using ZipChunkConsumer = std::function<bool(const char* data, std::size_t size)>;

class ZipArchive {
 public:
  // Content is handed over in chunks of at most this many bytes.
  // Most files of a web bundle fit in one, and are written with a single system call.
  static constexpr std::size_t kChunkSize = 262144;

  virtual ~ZipArchive() = default;
  virtual std::size_t entryCount() const = 0;
  // index in [0, entryCount()), archive order. Throws ZipError for an unreadable entry.
  virtual ZipEntry entry(std::size_t index) const = 0;
  // Streams the uncompressed content of entry `index` to `consume`. Throws ZipError when the entry
  // cannot be read or its data is damaged (a truncated or corrupt compressed stream, a CRC-32 that
  // does not match); the consumer has then seen some of the content already.
  virtual void read(std::size_t index, const ZipChunkConsumer& consume) = 0;
};

// What reading an entry checks besides the compressed stream itself. An archive whose SHA-256 was
// just compared with the one its publisher announced is the publisher's archive byte for byte; the
// per-entry CRC-32 can only repeat that answer, at a cost close to a tenth of unpacking.
enum class ZipEntryCheck { Crc32, None };

class ZipReader {
 public:
  virtual ~ZipReader() = default;
  // Opens an archive file for reading. Throws ZipError when the file is missing or is not a
  // readable archive.
  virtual std::unique_ptr<ZipArchive> open(const fs::path& archive, ZipEntryCheck check) const = 0;
  std::unique_ptr<ZipArchive> open(const fs::path& archive) const { return open(archive, ZipEntryCheck::Crc32); }
};

}  // namespace lumorel
