// Brotli copies of manifest files, fed through the stream decoder the way the manifest download
// does: small chunks in, a bounded buffer out, with the output capped.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "platform/brotli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumorel::brotli;
  auto decoder = StreamDecoder::create();
  FUZZ_CHECK(decoder != nullptr);
  constexpr size_t kOutputCap = size_t{16} << 20;  // a bomb must stop here, not fill memory
  std::vector<uint8_t> buffer(4096);
  size_t produced = 0;
  size_t offset = 0;
  while (true) {
    // Uneven chunks exercise the decoder's resumption between calls.
    const size_t chunk = std::min<size_t>(size - offset, 1 + (offset % 977));
    const uint8_t* nextIn = data + offset;
    size_t availableIn = chunk;
    uint8_t* nextOut = buffer.data();
    size_t availableOut = buffer.size();
    const DecodeStatus status = decoder->decompress(&nextIn, &availableIn, &nextOut, &availableOut);
    FUZZ_CHECK(availableIn <= chunk && availableOut <= buffer.size());
    offset += chunk - availableIn;
    produced += buffer.size() - availableOut;
    if (status == DecodeStatus::Error) {
      FUZZ_CHECK(!decoder->errorText().empty());
      return 0;
    }
    if (status == DecodeStatus::Finished || produced > kOutputCap) return 0;
    if (status == DecodeStatus::NeedsMoreInput && offset >= size) return 0;  // truncated stream
  }
}
