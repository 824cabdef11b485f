#pragma once
// Brotli stream decoding (Brotli copies of manifest files). The caller owns the buffers and loops:
// feed input, drain output, until the stream reports it has finished. One decoder per stream, used by
// one thread at a time. Implemented on libbrotlidec (platform/linux).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lumorel::brotli {

enum class DecodeStatus {
  NeedsMoreInput,   // all input consumed; give more (or the stream is truncated when there is none)
  NeedsMoreOutput,  // the output buffer is full; drain it and call again
  Finished,         // the stream ended; trailing input, if any, is not part of it
  Error,            // corrupt data; errorText() says what
};

class StreamDecoder {
 public:
  // Absent when the decoder cannot be allocated.
  static std::unique_ptr<StreamDecoder> create();
  virtual ~StreamDecoder() = default;

  // Consumes from *nextIn/*availableIn and produces into *nextOut/*availableOut, advancing them.
  virtual DecodeStatus decompress(const uint8_t** nextIn, size_t* availableIn, uint8_t** nextOut,
                                  size_t* availableOut) = 0;
  virtual std::string errorText() const = 0;
};

}  // namespace lumorel::brotli
