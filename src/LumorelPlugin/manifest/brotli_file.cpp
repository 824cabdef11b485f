#include "LumorelPlugin/manifest/brotli_file.h"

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

}  // namespace

std::string BrotliFileDecoder::decode(const std::filesystem::path& input,
                                      const std::filesystem::path& destination, const std::string& fileName,
                                      std::atomic<int64_t>& outputBudget) const {
  FileSystem& files = env_.files();
  const std::optional<int64_t> inputSize = files.fileSize(input);
  if (!inputSize) fail(kProcessFailed, "Brotli process failed");
  const fs::path temporary = destination.parent_path() / ("ovelo-br-" + randomUuidText() + ".tmp");

  std::string error;
  auto reader = files.openFile(input, &error);
  auto writer = files.createFile(temporary, &error);
  auto abandon = [&](int code, const std::string& description) {
    writer.reset();
    files.removeAll(temporary);
    fail(code, description);
  };
  if (!reader || !writer) {
    env_.debug("File: " + fileName + ", Error: " + error);
    abandon(kProcessFailed, "Brotli process failed");
  }

  RunningChecksum checksum;
  int64_t written = 0;
  auto emit = [&](const char* data, size_t size) {
    if (size == 0) return;
    if (outputBudget.fetch_sub(static_cast<int64_t>(size)) < static_cast<int64_t>(size)) {
      env_.error("Brotli output exceeds the room left for this bundle");
      env_.debug("File: " + fileName);
      abandon(kCorrupt, "Failed to decompress Brotli data for file " + fileName);
    }
    written += static_cast<int64_t>(size);
    std::string writeError;
    if (!writer->write(data, size, &writeError)) {
      env_.debug("File: " + fileName + ", Error: " + writeError);
      abandon(kProcessFailed, "Brotli process failed");
    }
    checksum.update(data, size);
  };
  auto finish = [&] {
    std::string closeError;
    if (!writer->close(&closeError) || !files.rename(temporary, destination, &closeError)) {
      env_.debug("File: " + fileName + ", Error: " + closeError);
      abandon(kProcessFailed, "Brotli process failed");
    }
    return checksum.finalizeHex();
  };
  auto readSome = [&](char* data, size_t size) {
    const auto n = reader->read(data, size, &error);
    if (!n) {
      env_.debug("File: " + fileName + ", Error: " + error);
      abandon(kProcessFailed, "Brotli process failed");
    }
    return *n;
  };

  std::vector<char> in(kBufferSize);
  // The empty stream and the stored forms need no decoder.
  std::vector<uint8_t> head;
  while (head.size() < 3) {
    char byte = 0;
    if (readSome(&byte, 1) == 0) break;
    head.push_back(static_cast<uint8_t>(byte));
  }
  if (head.empty() || (*inputSize == 3 && head == std::vector<uint8_t>{0x1B, 0x00, 0x06})) return finish();
  if (*inputSize > 3 && isStoredForm(head)) {
    // Everything after the header but the last byte, which must be 03 for this form.
    char held = 0;
    bool holding = false;
    for (size_t n; (n = readSome(in.data(), in.size())) > 0;) {
      if (holding) emit(&held, 1);
      emit(in.data(), n - 1);
      held = in[n - 1];
      holding = true;
    }
    if (holding && static_cast<uint8_t>(held) == 0x03) return finish();
    // Not that form after all: the decoder decides.
    outputBudget.fetch_add(written);
    written = 0;
    checksum = RunningChecksum();
    writer = files.createFile(temporary, &error);
    if (!writer) abandon(kProcessFailed, "Brotli process failed");
  }
  reader = files.openFile(input, &error);
  if (!reader) abandon(kProcessFailed, "Brotli process failed");

  std::unique_ptr<brotli::StreamDecoder> decoder = brotli::StreamDecoder::create();
  if (!decoder) {
    env_.error("Failed to initialize Brotli stream");
    env_.debug("File: " + fileName + ", Status: allocation failed");
    abandon(kInitFailed, "Failed to initialize Brotli stream for " + fileName);
  }
  std::vector<uint8_t> out(kBufferSize);
  const uint8_t* nextIn = nullptr;
  size_t availableIn = 0;
  bool inputEnded = false;
  for (;;) {
    if (availableIn == 0 && !inputEnded) {
      const size_t n = readSome(in.data(), in.size());
      inputEnded = n == 0;
      nextIn = reinterpret_cast<const uint8_t*>(in.data());
      availableIn = n;
    }
    uint8_t* nextOut = out.data();
    size_t availableOut = out.size();
    const brotli::DecodeStatus status = decoder->decompress(&nextIn, &availableIn, &nextOut, &availableOut);
    emit(reinterpret_cast<const char*>(out.data()), out.size() - availableOut);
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
