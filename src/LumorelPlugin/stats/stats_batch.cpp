#include "LumorelPlugin/stats/stats_batch.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

#include "platform/crypto.h"

namespace lumorel {

namespace {

// The length of a UTF-8 sequence starting at `i`, or 0 when the bytes there are not a valid one
// (the JSON writer then puts the three bytes of U+FFFD in place of each bad byte).
size_t sequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  return length;
}

// One character's bytes in the JSON text, and its length in the source.
struct Encoded {
  size_t source;
  size_t written;
};

Encoded encodedAt(std::string_view text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return {1, 2};
  if (c < 0x20) return {1, 6};
  const size_t length = sequenceLength(text, i);
  if (length == 0) return {1, 3};
  return {length, length};
}

size_t encodedTextSize(std::string_view text) {
  size_t written = 0;
  for (size_t i = 0; i < text.size();) {
    const Encoded e = encodedAt(text, i);
    written += e.written;
    i += e.source;
  }
  return written;
}

// Cuts `value` to whole characters so that it, with the marker, writes at most `maxEncoded` bytes.
// False when it was short enough already.
bool cutTo(std::string& value, size_t maxEncoded) {
  if (encodedTextSize(value) <= maxEncoded) return false;
  const std::string_view marker(kStatsTruncationMarker);
  const size_t room = maxEncoded > marker.size() ? maxEncoded - marker.size() : 0;
  size_t written = 0, end = 0;
  while (end < value.size()) {
    const Encoded e = encodedAt(value, end);
    if (written + e.written > room) break;
    written += e.written;
    end += e.source;
  }
  value.resize(end);
  value += marker;
  return true;
}

}  // namespace

size_t encodedSize(const StatsEvent& event) {
  return event.toJson().dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

void boundStatsEvent(StatsEvent& event) {
  if (!event.metadata) return;
  for (auto& [key, value] : *event.metadata) cutTo(value, kMaxStatsTextBytes);
  // Below this a value says too little to be worth cutting further.
  constexpr size_t kShortest = 256;
  for (size_t total = encodedSize(event); total > kMaxStatsEventBytes; total = encodedSize(event)) {
    auto longest = std::max_element(event.metadata->begin(), event.metadata->end(), [](const auto& a, const auto& b) {
      return encodedTextSize(a.second) < encodedTextSize(b.second);
    });
    if (longest == event.metadata->end()) return;
    const size_t size = encodedTextSize(longest->second);
    if (size <= kShortest) return;
    const size_t excess = total - kMaxStatsEventBytes;
    if (!cutTo(longest->second, std::max(kShortest, size > excess ? size - excess : 0))) return;
  }
}

std::string newStatsBatchId() {
  std::array<uint8_t, 16> bytes{};
  if (!crypto::randomBytes(bytes.data(), bytes.size())) {
    // The id only has to differ from the other batches of this device.
    std::random_device device;
    std::mt19937_64 generator((static_cast<uint64_t>(device()) << 32) ^ device());
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (uint8_t b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0xF];
  }
  return id;
}

bool isStatsBatchId(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace lumorel
