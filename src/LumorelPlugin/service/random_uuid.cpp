#include "LumorelPlugin/service/random_uuid.h"

#include <array>
#include <cstdio>
#include <stdexcept>

#include "platform/crypto.h"

namespace lumorel {

std::string randomUuidText() {
  std::array<uint8_t, 16> bytes{};
  if (!crypto::randomBytes(bytes.data(), bytes.size()))
    throw std::runtime_error("no random bytes available for a UUID");
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace lumorel
