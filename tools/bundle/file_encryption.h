#pragma once
// AES-128-CBC/PKCS#7 encryption of a file into another, streamed in chunks (the publisher's half of
// what devices decrypt in place).
#include <filesystem>

#include "platform/crypto.h"

namespace lumorel::bundle_tool {

struct SessionKeyMaterial {
  crypto::Bytes aesKey;  // 16 random bytes
  crypto::Bytes iv;      // 16 random bytes
  static SessionKeyMaterial random();
};

// Throws ToolError. `showProgress` draws a bar for this file on a terminal.
void encryptFile(const std::filesystem::path& from, const std::filesystem::path& to, const SessionKeyMaterial& key,
                 bool showProgress);

}  // namespace lumorel::bundle_tool
