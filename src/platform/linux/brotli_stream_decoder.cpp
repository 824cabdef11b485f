// Brotli stream decoding on libbrotlidec.
#include <brotli/decode.h>

#include "platform/brotli.h"

namespace lumorel::brotli {
namespace {

// Owns one decoder state and frees it on destruction. The state carries the stream's position
// between calls, so the chunks of one stream must go to the same instance in order.
class LibBrotliDecoder final : public StreamDecoder {
 public:
  explicit LibBrotliDecoder(BrotliDecoderState* state) : state_(state) {}
  ~LibBrotliDecoder() override { BrotliDecoderDestroyInstance(state_); }

  DecodeStatus decompress(const uint8_t** nextIn, size_t* availableIn, uint8_t** nextOut,
                          size_t* availableOut) override {
    // The library advances the pointers and lowers the counts in place, so the caller sees what
    // was consumed and produced. It takes each count before its pointer, the reverse of this
    // method's parameters.
    switch (BrotliDecoderDecompressStream(state_, availableIn, nextIn, availableOut, nextOut, nullptr)) {
      case BROTLI_DECODER_RESULT_SUCCESS: return DecodeStatus::Finished;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: return DecodeStatus::NeedsMoreInput;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: return DecodeStatus::NeedsMoreOutput;
      case BROTLI_DECODER_RESULT_ERROR: break;
    }
    return DecodeStatus::Error;
  }

  std::string errorText() const override {
    const BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(state_);
    return std::string(BrotliDecoderErrorString(code)) + " (" + std::to_string(static_cast<int>(code)) + ")";
  }

 private:
  BrotliDecoderState* state_;
};

}  // namespace

std::unique_ptr<StreamDecoder> StreamDecoder::create() {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  // A null state means creation failed; the caller gets nullptr and must test for it.
  if (!state) return nullptr;
  return std::make_unique<LibBrotliDecoder>(state);
}

}  // namespace lumorel::brotli
