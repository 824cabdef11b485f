#include "platform/linux/libzip_zip_reader.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace lumorel {

namespace {

// Raw input is read in bigger pieces than the output chunks: deflated data is smaller than its
// output, and fewer reads through libzip's source layers pay off on archives of thousands of files.
constexpr std::size_t kRawInputSize = 65536;
// The archive is read through a window of this size: libzip seeks to every entry's local header
// and reads it in small pieces, and answering those from memory instead of with a system call each
// (a seek, a read) is most of what unpacking thousands of small files costs in system time.
constexpr std::size_t kWindowSize = 1 << 20;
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

// A read-only libzip source over a file descriptor, served from a window of the file.
class WindowedFile {
 public:
  static zip_source_t* create(const fs::path& path, int* code) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      *code = errno == ENOENT ? ZIP_ER_NOENT : ZIP_ER_OPEN;
      if (fd >= 0) ::close(fd);
      return nullptr;
    }
    auto* file = new WindowedFile(fd, st);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(&WindowedFile::callback, file, &error);
    if (!source) {
      *code = zip_error_code_zip(&error);
      zip_error_fini(&error);
      delete file;
      return nullptr;
    }
    zip_error_fini(&error);
    return source;
  }

 private:
  WindowedFile(int fd, const struct stat& st)
      : fd_(fd), size_(static_cast<uint64_t>(st.st_size)), modified_(st.st_mtime) {
    zip_error_init(&error_);
  }
  ~WindowedFile() {
    zip_error_fini(&error_);
    ::close(fd_);
  }

  static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* file = static_cast<WindowedFile*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        file->position_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return file->read(static_cast<char*>(data), length);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT:
        return file->stat(data, length);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&file->error_, data, length);
      case ZIP_SOURCE_FREE:
        delete file;
        return 0;
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t position =
            zip_source_seek_compute_offset(file->position_, file->size_, data, length, &file->error_);
        if (position < 0) return -1;
        file->position_ = static_cast<uint64_t>(position);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(file->position_);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&file->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  zip_int64_t stat(void* data, zip_uint64_t length) {
    if (length < sizeof(zip_stat_t)) {
      zip_error_set(&error_, ZIP_ER_INVAL, 0);
      return -1;
    }
    auto* st = static_cast<zip_stat_t*>(data);
    zip_stat_init(st);
    st->size = size_;
    st->comp_size = size_;
    st->comp_method = ZIP_CM_STORE;
    st->encryption_method = ZIP_EM_NONE;
    st->mtime = modified_;
    st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD |
                 ZIP_STAT_MTIME;
    return sizeof(zip_stat_t);
  }

  zip_int64_t read(char* out, uint64_t length) {
    uint64_t done = 0;
    while (done < length && position_ < size_) {
      if (position_ < windowStart_ || position_ >= windowStart_ + windowLength_) {
        // A read as big as the window gains nothing from it.
        if (length - done >= kWindowSize) {
          const zip_int64_t n = readAt(out + done, length - done, position_);
          if (n <= 0) return n < 0 ? -1 : static_cast<zip_int64_t>(done);
          done += static_cast<uint64_t>(n);
          position_ += static_cast<uint64_t>(n);
          continue;
        }
        if (!window_) window_ = std::make_unique_for_overwrite<char[]>(kWindowSize);
        windowLength_ = 0;
        const zip_int64_t n = readAt(window_.get(), kWindowSize, position_);
        if (n <= 0) return n < 0 ? -1 : static_cast<zip_int64_t>(done);
        windowStart_ = position_;
        windowLength_ = static_cast<uint64_t>(n);
      }
      const uint64_t offset = position_ - windowStart_;
      const uint64_t take = std::min<uint64_t>(length - done, windowLength_ - offset);
      std::memcpy(out + done, window_.get() + offset, take);
      done += take;
      position_ += take;
    }
    return static_cast<zip_int64_t>(done);
  }

  zip_int64_t readAt(char* out, uint64_t length, uint64_t offset) {
    for (;;) {
      const ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      zip_error_set(&error_, ZIP_ER_READ, errno);
      return -1;
    }
  }

  int fd_;
  uint64_t size_;
  time_t modified_;
  uint64_t position_ = 0;
  std::unique_ptr<char[]> window_;
  uint64_t windowStart_ = 0;
  uint64_t windowLength_ = 0;
  zip_error_t error_;
};

class InflateStream {
 public:
  InflateStream() {
    // Negative window bits: raw deflate data, as ZIP stores it, without a zlib header or checksum.
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) throw ZipError("Cannot start inflating: out of memory");
  }
  ~InflateStream() { inflateEnd(&stream_); }
  void reset() { inflateReset(&stream_); }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
  z_stream* get() { return &stream_; }

 private:
  z_stream stream_{};
};

class LibzipArchive final : public ZipArchive {
 public:
  LibzipArchive(ArchiveHandle archive, fs::path path, ZipEntryCheck check)
      : archive_(std::move(archive)), path_(std::move(path)), check_(check) {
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

    // The CRC-32 goes along with the content: an archive downloaded without a checksum to compare
    // (no public key, none announced) has nothing else that catches a damaged entry.
    uint32_t crc = 0;
    const ZipChunkConsumer checked = [&crc, &consume](const char* data, std::size_t size) {
      crc = libdeflate_crc32(crc, data, size);
      return consume(data, size);
    };
    const bool checkCrc = check_ == ZipEntryCheck::Crc32 && (st.valid & ZIP_STAT_CRC);
    const ZipChunkConsumer& deliver = checkCrc ? checked : consume;
    uint64_t produced = 0;
    if (raw && st.comp_method == ZIP_CM_DEFLATE) {
      produced = fitsInOneChunk(st) ? inflateWhole(file.get(), st, deliver) : kNotDone;
      if (produced == kNotDone) {
        // From the start again, streaming: zlib also names what is wrong with damaged data.
        file.reset(zip_fopen_index(archive_.get(), index, ZIP_FL_COMPRESSED));
        if (!file) throw ZipError(describe(st.name, zip_error_strerror(zip_get_error(archive_.get()))));
        produced =
            inflateEntry(file.get(), st.name, (st.valid & ZIP_STAT_SIZE) ? st.size : kUnknownSize, deliver);
      }
    } else {
      produced = copyEntry(file.get(), st, deliver);
    }
    if (produced != kStopped && (st.valid & ZIP_STAT_SIZE) && produced != st.size) {
      throw ZipError(describe(st.name, "content is " + std::to_string(produced) + " bytes, the archive says " +
                                           std::to_string(st.size)));
    }
    if (produced != kStopped && checkCrc && crc != st.crc) {
      throw ZipError(describe(st.name, "content does not match the archive's CRC-32"));
    }
  }

 private:
  static constexpr uint64_t kStopped = UINT64_MAX;
  static constexpr uint64_t kNotDone = UINT64_MAX - 1;
  static constexpr uint64_t kUnknownSize = UINT64_MAX;
  // Deflated data is at most a little larger than what it holds (a few bytes per stored block);
  // an entry with more than this streams instead.
  static constexpr uint64_t kWholeInputLimit = kChunkSize + kChunkSize / 64 + 1024;

  static bool fitsInOneChunk(const zip_stat_t& st) {
    return (st.valid & ZIP_STAT_SIZE) && (st.valid & ZIP_STAT_COMP_SIZE) && st.size <= kChunkSize &&
           st.comp_size <= kWholeInputLimit;
  }

  // Most entries of a web bundle fit in one chunk: they are inflated in one call, which is much
  // faster than streaming through zlib. kNotDone when the data does not inflate to exactly the
  // announced size; nothing has reached the consumer then.
  uint64_t inflateWhole(zip_file_t* file, const zip_stat_t& st, const ZipChunkConsumer& consume) {
    if (!whole_) {
      whole_ = std::make_unique_for_overwrite<char[]>(kWholeInputLimit);
      decompressor_.reset(libdeflate_alloc_decompressor());
      if (!decompressor_) throw ZipError("Cannot start inflating: out of memory");
    }
    uint64_t have = 0;
    while (have < st.comp_size) {
      const zip_int64_t n = readRaw(file, st.name, whole_.get() + have, st.comp_size - have);
      if (n == 0) return kNotDone;
      have += static_cast<uint64_t>(n);
    }
    if (libdeflate_deflate_decompress(decompressor_.get(), whole_.get(), have, output_.data(), st.size, nullptr) !=
        LIBDEFLATE_SUCCESS) {
      return kNotDone;
    }
    return consume(output_.data(), st.size) ? st.size : kStopped;
  }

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
  uint64_t copyEntry(zip_file_t* file, const zip_stat_t& st, const ZipChunkConsumer& consume) {
    std::vector<char>& buffer = output_;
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

  // Inflates at most one byte more than the entry declares: entries can share one compressed stream,
  // and a small archive could otherwise make each of them inflate to whatever that stream holds.
  uint64_t inflateEntry(zip_file_t* file, const std::string& name, uint64_t declared,
                        const ZipChunkConsumer& consume) {
    std::vector<char>& input = input_;
    std::vector<char>& output = output_;
    inflater_.reset();
    z_stream* zs = inflater_.get();
    for (;;) {
      if (zs->avail_in == 0) {
        zip_int64_t n = readRaw(file, name, input.data(), input.size());
        if (n == 0) throw ZipError(describe(name, "compressed data ends early"));
        zs->next_in = reinterpret_cast<Bytef*>(input.data());
        zs->avail_in = static_cast<uInt>(n);
      }
      // Drain everything the current input yields before reading more.
      do {
        std::size_t room = output.size();
        if (declared != kUnknownSize)
          room = static_cast<std::size_t>(std::min<uint64_t>(room, declared - zs->total_out + 1));
        zs->next_out = reinterpret_cast<Bytef*>(output.data());
        zs->avail_out = static_cast<uInt>(room);
        int status = inflate(zs, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
          throw ZipError(describe(name, std::string("compressed data is damaged (") +
                                            (zs->msg ? zs->msg : "inflate error") + ")"));
        }
        if (declared != kUnknownSize && zs->total_out > declared) {
          throw ZipError(describe(
              name, "content is longer than the " + std::to_string(declared) + " bytes the archive says"));
        }
        std::size_t produced = room - zs->avail_out;
        if (produced > 0 && !consume(output.data(), produced)) return kStopped;
        if (status == Z_STREAM_END) return zs->total_out;
        if (status == Z_BUF_ERROR) break;  // no progress possible without more input
      } while (zs->avail_out == 0);
    }
  }

  ArchiveHandle archive_;
  fs::path path_;
  ZipEntryCheck check_;
  std::size_t count_ = 0;
  // Kept across entries: thousands of small entries would otherwise pay for them each time.
  std::vector<char> input_ = std::vector<char>(kRawInputSize);
  std::vector<char> output_ = std::vector<char>(kChunkSize);
  InflateStream inflater_;
  struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  std::unique_ptr<char[]> whole_;
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor_;
};

}  // namespace

std::unique_ptr<ZipArchive> LibzipZipReader::open(const fs::path& archive, ZipEntryCheck check) const {
  int code = 0;
  zip_source_t* source = WindowedFile::create(archive, &code);
  if (!source) throw ZipError("Cannot open archive " + archive.string() + ": " + libzipMessage(code));
  zip_error_t error;
  zip_error_init(&error);
  ArchiveHandle handle(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!handle) {
    code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    zip_source_free(source);
    throw ZipError("Cannot open archive " + archive.string() + ": " + libzipMessage(code));
  }
  zip_error_fini(&error);

  return std::make_unique<LibzipArchive>(std::move(handle), archive, check);
}

}  // namespace lumorel
