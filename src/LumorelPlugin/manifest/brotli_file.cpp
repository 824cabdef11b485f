#include "LumorelPlugin/manifest/brotli_file.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "LumorelPlugin/bundle/archive_download_error.h"
#include "LumorelPlugin/crypto/running_checksum.h"
#include "LumorelPlugin/service/random_uuid.h"
#include "platform/brotli.h"

namespace lumorel {
namespace {

// These values become the code of the thrown DownloadError, so renumbering one changes what a
// catcher sees.
enum Code { kInitFailed = 1, kStalled = 3, kCorrupt = 4, kProcessFailed = 5 };

[[noreturn]] void fail(int code, const std::string& description) {
  throw DownloadError(BrotliFileDecoder::kDomain, code, description);
}

// Headers of the two stream forms that carry their content uncompressed: the content sits between the
// three header bytes and the closing byte 03.
bool isStoredForm(const std::vector<uint8_t>& head) {
  return head.size() >= 3 && ((head[0] == 0x1B && head[1] == 0x00 && head[2] == 0x06) ||
                              (head[0] == 0x0B && head[1] == 0x02 && head[2] == 0x80));
}

class FileInput : public BrotliFileDecoder::Input {
 public:
  FileInput(FileSystem& files, fs::path path) : files_(files), path_(std::move(path)) {}
  StatusOr<size_t> read(char* data, size_t size) override {
    if (!reader_) {
      if (Status opened = rewind(); !opened.ok()) return opened;
    }
    return reader_->readSome(data, size);
  }
  Status rewind() override {
    auto opened = files_.openForReading(path_);
    reader_ = opened ? std::move(opened).value() : nullptr;
    return opened ? Status::success() : opened.status();
  }

 private:
  FileSystem& files_;
  fs::path path_;
  std::unique_ptr<FileReader> reader_;
};

class MemoryInput : public BrotliFileDecoder::Input {
 public:
  explicit MemoryInput(std::string_view bytes) : bytes_(bytes) {}
  StatusOr<size_t> read(char* data, size_t size) override {
    const size_t n = std::min(size, bytes_.size() - offset_);
    std::memcpy(data, bytes_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  Status rewind() override {
    offset_ = 0;
    return Status::success();
  }

 private:
  std::string_view bytes_;
  size_t offset_ = 0;
};

// One file's decoding: the input read in full buffers, and the output written to a temporary file
// beside the destination, held to the manifest's size and the bundle's room, digested on the way and
// renamed into place at the end. Any failure removes the temporary file and throws.
class Decoding {
 public:
  Decoding(const EngineEnvironment& env, BrotliFileDecoder::Input& reader, const fs::path& destination,
           const std::string& fileName, std::atomic<int64_t>& outputBudget, std::optional<int64_t> fileSize)
      : env_(env), files_(env.files()), reader_(reader), destination_(destination),
        temporary_(destination.parent_path() / ("ovelo-br-" + randomUuidText() + ".tmp")), fileName_(fileName),
        outputBudget_(outputBudget), fileSize_(fileSize) {}

  void open() {
    const Status readable = reader_.rewind();
    auto created = files_.createForWriting(temporary_);
    writer_ = created ? std::move(created).value() : nullptr;
    if (!readable.ok() || !writer_) {
      env_.debug("File: " + fileName_ + ", Error: " + (writer_ ? readable : created.status()).message());
      abandon(kProcessFailed, "Brotli process failed");
    }
  }

  [[noreturn]] void abandon(int code, const std::string& description) {
    writer_.reset();
    (void)files_.removeAll(temporary_);
    fail(code, description);
  }

  void emit(const char* data, size_t size) {
    if (size == 0) return;
    if (fileSize_ && written_ + static_cast<int64_t>(size) > *fileSize_) {
      env_.error("Brotli output exceeds the file's size in the manifest");
      env_.debug("File: " + fileName_ + ", Size: " + std::to_string(*fileSize_));
      abandon(kCorrupt, "Failed to decompress Brotli data for file " + fileName_);
    }
    if (outputBudget_.fetch_sub(static_cast<int64_t>(size)) < static_cast<int64_t>(size)) {
      env_.error("Brotli output exceeds the room left for this bundle");
      env_.debug("File: " + fileName_);
      abandon(kCorrupt, "Failed to decompress Brotli data for file " + fileName_);
    }
    written_ += static_cast<int64_t>(size);
    if (Status stored = writer_->write(data, size); !stored.ok()) {
      env_.debug("File: " + fileName_ + ", Error: " + stored.message());
      abandon(kProcessFailed, "Brotli process failed");
    }
    checksum_.update(data, size);
  }

  std::string finish() {
    Status placed = writer_->close();
    if (placed.ok()) placed = files_.rename(temporary_, destination_);
    if (!placed.ok()) {
      env_.debug("File: " + fileName_ + ", Error: " + placed.message());
      abandon(kProcessFailed, "Brotli process failed");
    }
    return checksum_.finalizeHex();
  }

  // Fills `data` as far as the input goes: fewer than `size` bytes only at its end.
  size_t readSome(char* data, size_t size) {
    size_t filled = 0;
    while (filled < size) {
      const StatusOr<size_t> n = reader_.read(data + filled, size - filled);
      if (!n) {
        env_.debug("File: " + fileName_ + ", Error: " + n.status().message());
        abandon(kProcessFailed, "Brotli process failed");
      }
      if (*n == 0) break;
      filled += *n;
    }
    return filled;
  }

  // Takes back what was written and reads the input again from its start; returns the first read.
  size_t restart(char* data, size_t size) {
    outputBudget_.fetch_add(written_);
    written_ = 0;
    checksum_ = RunningChecksum();
    auto created = files_.createForWriting(temporary_);
    writer_ = created ? std::move(created).value() : nullptr;
    if (!writer_ || !reader_.rewind().ok()) abandon(kProcessFailed, "Brotli process failed");
    return readSome(data, size);
  }

  const std::string& fileName() const { return fileName_; }

 private:
  const EngineEnvironment& env_;
  FileSystem& files_;
  BrotliFileDecoder::Input& reader_;
  const fs::path& destination_;
  const fs::path temporary_;
  const std::string& fileName_;
  std::atomic<int64_t>& outputBudget_;
  const std::optional<int64_t> fileSize_;
  std::unique_ptr<FileWriter> writer_;
  RunningChecksum checksum_;
  int64_t written_ = 0;
};

constexpr size_t kBufferSize = BrotliFileDecoder::kBufferSize;

// Copies the content of a stored form: everything after the header but the last byte, which must be
// 03 for this form. False when it was not that form after all.
bool copyStoredForm(Decoding& run, char* in, size_t firstRead) {
  char held = 0;
  bool holding = false;
  for (size_t skip = 3, n = firstRead; n > skip; skip = 0, n = run.readSome(in, kBufferSize)) {
    if (holding) run.emit(&held, 1);
    run.emit(in + skip, n - skip - 1);
    held = in[n - 1];
    holding = true;
  }
  return holding && static_cast<uint8_t>(held) == 0x03;
}

std::string decodeStream(const EngineEnvironment& env, Decoding& run, char* in, uint8_t* out, size_t firstRead) {
  const std::string& fileName = run.fileName();
  std::unique_ptr<brotli::StreamDecoder> decoder = brotli::StreamDecoder::create();
  if (!decoder) {
    env.error("Failed to initialize Brotli stream");
    env.debug("File: " + fileName + ", Status: allocation failed");
    run.abandon(kInitFailed, "Failed to initialize Brotli stream for " + fileName);
  }
  const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(in);
  size_t availableIn = firstRead;
  bool inputEnded = firstRead < kBufferSize;
  for (;;) {
    if (availableIn == 0 && !inputEnded) {
      const size_t n = run.readSome(in, kBufferSize);
      inputEnded = n < kBufferSize;
      nextIn = reinterpret_cast<const uint8_t*>(in);
      availableIn = n;
    }
    uint8_t* nextOut = out;
    size_t availableOut = kBufferSize;
    const brotli::DecodeStatus status = decoder->decompress(&nextIn, &availableIn, &nextOut, &availableOut);
    run.emit(reinterpret_cast<const char*>(out), kBufferSize - availableOut);
    switch (status) {
      case brotli::DecodeStatus::Finished:
        return run.finish();
      case brotli::DecodeStatus::NeedsMoreOutput:
        break;
      case brotli::DecodeStatus::NeedsMoreInput:
        if (inputEnded) {
          env.error("Brotli decompression stalled");
          env.debug("File: " + fileName + ", Error: the stream ends before its last block");
          run.abandon(kStalled, "Brotli decompression stalled");
        }
        break;
      case brotli::DecodeStatus::Error:
        env.error("Failed to decompress Brotli data");
        env.debug("File: " + fileName + ", Error: " + decoder->errorText());
        run.abandon(kCorrupt, "Failed to decompress Brotli data for file " + fileName);
    }
  }
}

}  // namespace

std::string BrotliFileDecoder::decode(const std::filesystem::path& input,
                                      const std::filesystem::path& destination, const std::string& fileName,
                                      std::atomic<int64_t>& outputBudget, std::optional<int64_t> fileSize) const {
  FileInput file(env_.files(), input);
  return decodeFrom(file, destination, fileName, outputBudget, fileSize);
}

std::string BrotliFileDecoder::decode(std::string_view input, const std::filesystem::path& destination,
                                      const std::string& fileName, std::atomic<int64_t>& outputBudget,
                                      std::optional<int64_t> fileSize) const {
  MemoryInput memory(input);
  return decodeFrom(memory, destination, fileName, outputBudget, fileSize);
}

std::string BrotliFileDecoder::decodeFrom(Input& reader, const std::filesystem::path& destination,
                                          const std::string& fileName, std::atomic<int64_t>& outputBudget,
                                          std::optional<int64_t> fileSize) const {
  Decoding run(env_, reader, destination, fileName, outputBudget, fileSize);
  run.open();
  // One pair of buffers per thread, not zeroed: a bundle brings thousands of small files, and two
  // fresh 256 KiB buffers for each cost more than decoding it.
  thread_local const std::unique_ptr<char[]> in(new char[kBufferSize]);
  thread_local const std::unique_ptr<uint8_t[]> out(new uint8_t[kBufferSize]);
  size_t firstRead = run.readSome(in.get(), kBufferSize);
  // A first piece shorter than the buffer is the whole input.
  const bool longerThan3 = firstRead > 3;
  const std::vector<uint8_t> head(in.get(), in.get() + std::min<size_t>(3, firstRead));
  // The empty stream and the stored forms need no decoder.
  if (head.empty() || (firstRead == 3 && head == std::vector<uint8_t>{0x1B, 0x00, 0x06})) return run.finish();
  if (longerThan3 && isStoredForm(head)) {
    if (copyStoredForm(run, in.get(), firstRead)) return run.finish();
    // Not that form after all: the decoder decides, from the start.
    firstRead = run.restart(in.get(), kBufferSize);
  }
  return decodeStream(env_, run, in.get(), out.get(), firstRead);
}

}  // namespace lumorel
