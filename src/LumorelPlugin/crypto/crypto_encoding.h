#pragma once
// Text encodings of binary data as the update service sends them: strict base64 (standard alphabet,
// padded, no white space) and hexadecimal.
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto.h"

namespace lumorel::crypto_encoding {

// Absent unless the text is canonical padded base64 (the empty text decodes to no bytes).
std::optional<crypto::Bytes> base64Decode(std::string_view text);
std::string base64Encode(const uint8_t* data, size_t size);
inline std::string base64Encode(const crypto::Bytes& b) { return base64Encode(b.data(), b.size()); }

bool isHex(std::string_view text);
// Pairs of hex digits, either case; a trailing unpaired digit is ignored. Absent on a non-hex digit.
std::optional<crypto::Bytes> hexDecode(std::string_view text);
std::string hexEncode(const uint8_t* data, size_t size);  // lower case
inline std::string hexEncode(const crypto::Bytes& b) { return hexEncode(b.data(), b.size()); }

}  // namespace lumorel::crypto_encoding
