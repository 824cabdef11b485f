#include "platform/linux/libzip_zip_reader.h"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <array>
#include <vector>

namespace lumorel {

namespace {

// Raw input is read in bigger pieces than the output chunks: deflated data is smaller than its
// output, and fewer reads through libzip's source layers pay off on archives of thousands of files.
constexpr std::size_t kRawInputSize = 65536;
// MS-DOS directory attribute, set by most archivers beside the Unix mode.
constexpr uint32_t kDosDirectoryAttribute = 0x10;

std::string libzipMessage(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string message = zip_error_strerror(&error);
  zip_error_fini(&error);
  return message;
}

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveCloser>;
using EntryHandle = std::unique_ptr<zip_file_t, EntryCloser>;

class InflateStream {
 public:
  InflateStream() {
    // Negative window bits: raw deflate data, as ZIP stores it, without a zlib header or checksum.
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) throw ZipError("Cannot start inflating: out of memory");
  }
  ~InflateStream() { inflateEnd(&stream_); }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
  z_stream* get() { return &stream_; }

 private:
  z_stream stream_{};
};

class LibzipArchive final : public ZipArchive {
 public:
  LibzipArchive(ArchiveHandle archive, fs::path path) : archive_(std::move(archive)), path_(std::move(path)) {
    zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
    count_ = count < 0 ? 0 : static_cast<std::size_t>(count);
  }

  std::size_t entryCount() const override { return count_; }

  ZipEntry entry(std::size_t index) const override {
    zip_stat_t st = stat(index);
    ZipEntry result;
    result.path = st.name;
    result.uncompressedSize = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    result.kind = kindOf(index, result.path);
    return result;
  }

  void read(std::size_t index, const ZipChunkConsumer& consume) override {
    zip_stat_t st = stat(index);
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      throw ZipError(describe(st.name, "encrypted entries are not supported"));
    }
    if ((st.valid & ZIP_STAT_SIZE) && st.size == 0) return;

    const bool raw = (st.valid & ZIP_STAT_COMP_METHOD) &&
                     (st.comp_method == ZIP_CM_STORE || st.comp_method == ZIP_CM_DEFLATE);
    EntryHandle file(zip_fopen_index(archive_.get(), index, raw ? ZIP_FL_COMPRESSED : 0));
    if (!file) throw ZipError(describe(st.name, zip_error_strerror(zip_get_error(archive_.get()))));

    uint64_t produced = 0;
    if (raw && st.comp_method == ZIP_CM_DEFLATE) {
      produced = inflateEntry(file.get(), st.name, consume);
    } else {
      produced = copyEntry(file.get(), st, consume);
    }
    if (produced != kStopped && (st.valid & ZIP_STAT_SIZE) && produced != st.size) {
      throw ZipError(describe(st.name, "content is " + std::to_string(produced) + " bytes, the archive says " +
                                           std::to_string(st.size)));
    }
  }

 private:
  static constexpr uint64_t kStopped = UINT64_MAX;

  zip_stat_t stat(std::size_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (index >= count_ || zip_stat_index(archive_.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      throw ZipError("Cannot read entry " + std::to_string(index) + " of " + path_.string() + ": " +
                     zip_error_strerror(zip_get_error(archive_.get())));
    }
    return st;
  }

  ZipEntryKind kindOf(std::size_t index, const std::string& name) const {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive_.get(), index, 0, &system, &attributes) == 0) {
      if (system == ZIP_OPSYS_UNIX) {
        // Unix archivers keep st_mode in the high 16 bits.
        const mode_t mode = static_cast<mode_t>(attributes >> 16);
        if (S_ISLNK(mode)) return ZipEntryKind::SymbolicLink;
        if (S_ISDIR(mode)) return ZipEntryKind::Directory;
      }
      if (attributes & kDosDirectoryAttribute) return ZipEntryKind::Directory;
    }
    if (!name.empty() && name.back() == '/') return ZipEntryKind::Directory;
    return ZipEntryKind::File;
  }

  std::string describe(const std::string& name, const std::string& problem) const {
    return "Cannot read entry \"" + name + "\" of " + path_.string() + ": " + problem;
  }

  zip_int64_t readRaw(zip_file_t* file, const std::string& name, char* buffer, std::size_t size) const {
    zip_int64_t n = zip_fread(file, buffer, size);
    if (n < 0) throw ZipError(describe(name, zip_error_strerror(zip_file_get_error(file))));
    return n;
  }

  // libzip verifies the CRC-32 when a read reaches the end of the data, even for raw reads of stored
  // entries; asking for exactly the announced size never reaches that end-of-data read.
  uint64_t copyEntry(zip_file_t* file, const zip_stat_t& st, const ZipChunkConsumer& consume) const {
    std::array<char, kChunkSize> buffer;
    const bool sized = st.valid & ZIP_STAT_SIZE;
    uint64_t total = 0;
    while (!sized || total < st.size) {
      std::size_t wanted = buffer.size();
      if (sized && st.size - total < wanted) wanted = static_cast<std::size_t>(st.size - total);
      zip_int64_t n = readRaw(file, st.name, buffer.data(), wanted);
      if (n == 0) {
        if (sized) throw ZipError(describe(st.name, "data ends early"));
        break;
      }
      total += static_cast<uint64_t>(n);
      if (!consume(buffer.data(), static_cast<std::size_t>(n))) return kStopped;
    }
    return total;
  }

  uint64_t inflateEntry(zip_file_t* file, const std::string& name, const ZipChunkConsumer& consume) const {
    std::vector<char> input(kRawInputSize);
    std::array<char, kChunkSize> output;
    InflateStream inflater;
    z_stream* zs = inflater.get();
    for (;;) {
      if (zs->avail_in == 0) {
        zip_int64_t n = readRaw(file, name, input.data(), input.size());
        if (n == 0) throw ZipError(describe(name, "compressed data ends early"));
        zs->next_in = reinterpret_cast<Bytef*>(input.data());
        zs->avail_in = static_cast<uInt>(n);
      }
      // Drain everything the current input yields before reading more.
      do {
        zs->next_out = reinterpret_cast<Bytef*>(output.data());
        zs->avail_out = static_cast<uInt>(output.size());
        int status = inflate(zs, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
          throw ZipError(describe(name, std::string("compressed data is damaged (") +
                                            (zs->msg ? zs->msg : "inflate error") + ")"));
        }
        std::size_t produced = output.size() - zs->avail_out;
        if (produced > 0 && !consume(output.data(), produced)) return kStopped;
        if (status == Z_STREAM_END) return zs->total_out;
        if (status == Z_BUF_ERROR) break;  // no progress possible without more input
      } while (zs->avail_out == 0);
    }
  }

  ArchiveHandle archive_;
  fs::path path_;
  std::size_t count_ = 0;
};

}  // namespace

std::unique_ptr<ZipArchive> LibzipZipReader::open(const fs::path& archive) const {
  int code = 0;
  ArchiveHandle handle(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!handle) throw ZipError("Cannot open archive " + archive.string() + ": " + libzipMessage(code));
  return std::make_unique<LibzipArchive>(std::move(handle), archive);
}

}  // namespace lumorel
