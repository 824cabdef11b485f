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
  FileSystem& files = env_.files();
  const fs::path temporary = destination.parent_path() / ("ovelo-br-" + randomUuidText() + ".tmp");

  const Status readable = reader.rewind();
  auto created = files.createForWriting(temporary);
  std::unique_ptr<FileWriter> writer = created ? std::move(created).value() : nullptr;
  auto abandon = [&](int code, const std::string& description) {
    writer.reset();
    (void)files.removeAll(temporary);
    fail(code, description);
  };
  if (!readable.ok() || !writer) {
    env_.debug("File: " + fileName + ", Error: " + (writer ? readable : created.status()).message());
    abandon(kProcessFailed, "Brotli process failed");
  }

  RunningChecksum checksum;
  int64_t written = 0;
  auto emit = [&](const char* data, size_t size) {
    if (size == 0) return;
    if (fileSize && written + static_cast<int64_t>(size) > *fileSize) {
      env_.error("Brotli output exceeds the file's size in the manifest");
      env_.debug("File: " + fileName + ", Size: " + std::to_string(*fileSize));
      abandon(kCorrupt, "Failed to decompress Brotli data for file " + fileName);
    }
    if (outputBudget.fetch_sub(static_cast<int64_t>(size)) < static_cast<int64_t>(size)) {
      env_.error("Brotli output exceeds the room left for this bundle");
      env_.debug("File: " + fileName);
      abandon(kCorrupt, "Failed to decompress Brotli data for file " + fileName);
    }
    written += static_cast<int64_t>(size);
    if (Status stored = writer->write(data, size); !stored.ok()) {
      env_.debug("File: " + fileName + ", Error: " + stored.message());
      abandon(kProcessFailed, "Brotli process failed");
    }
    checksum.update(data, size);
  };
  auto finish = [&] {
    Status placed = writer->close();
    if (placed.ok()) placed = files.rename(temporary, destination);
    if (!placed.ok()) {
      env_.debug("File: " + fileName + ", Error: " + placed.message());
      abandon(kProcessFailed, "Brotli process failed");
    }
    return checksum.finalizeHex();
  };
  // Fills `data` as far as the file goes: fewer than `size` bytes only at its end.
  auto readSome = [&](char* data, size_t size) {
    size_t filled = 0;
    while (filled < size) {
      const StatusOr<size_t> n = reader.read(data + filled, size - filled);
      if (!n) {
        env_.debug("File: " + fileName + ", Error: " + n.status().message());
        abandon(kProcessFailed, "Brotli process failed");
      }
      if (*n == 0) break;
      filled += *n;
    }
    return filled;
  };

  // One pair of buffers per thread, not zeroed: a bundle brings thousands of small files, and two
  // fresh 256 KiB buffers for each cost more than decoding it.
  thread_local const std::unique_ptr<char[]> in(new char[kBufferSize]);
  thread_local const std::unique_ptr<uint8_t[]> out(new uint8_t[kBufferSize]);
  size_t firstRead = readSome(in.get(), kBufferSize);
  // A first piece shorter than the buffer is the whole input.
  const bool longerThan3 = firstRead > 3;
  const std::vector<uint8_t> head(in.get(), in.get() + std::min<size_t>(3, firstRead));
  // The empty stream and the stored forms need no decoder.
  if (head.empty() || (firstRead == 3 && head == std::vector<uint8_t>{0x1B, 0x00, 0x06})) return finish();
  if (longerThan3 && isStoredForm(head)) {
    // Everything after the header but the last byte, which must be 03 for this form.
    char held = 0;
    bool holding = false;
    for (size_t skip = 3, n = firstRead; n > skip; skip = 0, n = readSome(in.get(), kBufferSize)) {
      if (holding) emit(&held, 1);
      emit(in.get() + skip, n - skip - 1);
      held = in[n - 1];
      holding = true;
    }
    if (holding && static_cast<uint8_t>(held) == 0x03) return finish();
    // Not that form after all: the decoder decides, from the start.
    outputBudget.fetch_add(written);
    written = 0;
    checksum = RunningChecksum();
    auto again = files.createForWriting(temporary);
    writer = again ? std::move(again).value() : nullptr;
    if (!writer || !reader.rewind().ok()) abandon(kProcessFailed, "Brotli process failed");
    firstRead = readSome(in.get(), kBufferSize);
  }

  std::unique_ptr<brotli::StreamDecoder> decoder = brotli::StreamDecoder::create();
  if (!decoder) {
    env_.error("Failed to initialize Brotli stream");
    env_.debug("File: " + fileName + ", Status: allocation failed");
    abandon(kInitFailed, "Failed to initialize Brotli stream for " + fileName);
  }
  const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(in.get());
  size_t availableIn = firstRead;
  bool inputEnded = firstRead < kBufferSize;
  for (;;) {
    if (availableIn == 0 && !inputEnded) {
      const size_t n = readSome(in.get(), kBufferSize);
      inputEnded = n < kBufferSize;
      nextIn = reinterpret_cast<const uint8_t*>(in.get());
      availableIn = n;
    }
    uint8_t* nextOut = out.get();
    size_t availableOut = kBufferSize;
    const brotli::DecodeStatus status = decoder->decompress(&nextIn, &availableIn, &nextOut, &availableOut);
    emit(reinterpret_cast<const char*>(out.get()), kBufferSize - availableOut);
    switch (status) {
      case brotli::DecodeStatus::Finished:
        return finish();
      case brotli::DecodeStatus::NeedsMoreOutput:
        break;
      case brotli::DecodeStatus::NeedsMoreInput:
        if (inputEnded) {
          env_.error("Brotli decompression stalled");
          env_.debug("File: " + fileName + ", Error: the stream ends before its last block");
          abandon(kStalled, "Brotli decompression stalled");
        }
        break;
      case brotli::DecodeStatus::Error:
        env_.error("Failed to decompress Brotli data");
        env_.debug("File: " + fileName + ", Error: " + decoder->errorText());
        abandon(kCorrupt, "Failed to decompress Brotli data for file " + fileName);
    }
  }
}

}  // namespace lumorel
