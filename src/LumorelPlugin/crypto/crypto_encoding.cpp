/*
 * Converts bytes to and from base64 and hexadecimal text, keeping no state between calls. Both
 * decoders look each character up as a number, with -1 for one outside the alphabet, and a single
 * such character makes the whole decoding fail instead of being skipped.
 */
#include "LumorelPlugin/crypto/crypto_encoding.h"

namespace lumorel::crypto_encoding {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<crypto::Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Counts a trailing = or ==. If only the second-last character is =, as in AB=C, the = stays
  // among the data characters and the loop refuses it.
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  crypto::Bytes out;
  out.reserve(text.size() / 4 * 3);
  const size_t dataChars = text.size() - padding;
  // acc takes six bits per character and bits counts those not yet written out; the mask cuts off
  // older ones. For TWE= the values 19 and 22 make 1238, and 1238 >> 4 is 0x4D; the 4 for E then
  // completes 0x61.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < dataChars; ++i) {
    const int v = base64Value(text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string base64Encode(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over fills two characters, its missing low bits being zero: 0x4D becomes TQ==.
  if (size - i == 1) {
    const uint32_t v = uint32_t(data[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool isHex(std::string_view text) {
  for (char c : text)
    if (hexValue(c) < 0) return false;
  return true;
}

std::optional<crypto::Bytes> hexDecode(std::string_view text) {
  // Checks the whole text first, so even an unpaired last digit must be hex, and hexValue cannot
  // return -1 in the loop.
  if (!isHex(text)) return std::nullopt;
  crypto::Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(hexValue(text[i]) << 4 | hexValue(text[i + 1])));
  }
  return out;
}

std::string hexEncode(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

}  // namespace lumorel::crypto_encoding
