#pragma once
// The single byte range of an HTTP Range header, as media elements send it ("bytes=0-",
// "bytes=100-199", "bytes=-500"). Multiple ranges are answered with the whole body, which a
// server may always do.
#include <cstdint>
#include <optional>
#include <string>

namespace lumorel::gtk {

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
  uint64_t length() const { return last - first + 1; }
};

struct RangeRequest {
  enum class Kind { Whole, Partial, Unsatisfiable };
  Kind kind = Kind::Whole;
  ByteRange range;
};

// `header` is the Range header's value (absent: no header). `size` is the file's size.
RangeRequest parseRangeHeader(const std::optional<std::string>& header, uint64_t size);

}  // namespace lumorel::gtk
