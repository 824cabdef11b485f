#pragma once
// SHA-256 of data that arrives piece by piece (a file being decompressed or decrypted), rendered as
// lower-case hex at the end, so the data never has to be read a second time.
#include <string>

#include "platform/crypto.h"

namespace lumorel {

class RunningChecksum {
 public:
  void update(const void* data, size_t size) { sha256.update(data, size); }
  // Ends the computation; call once.
  std::string finalizeHex();

  crypto::Sha256 sha256;
};

}  // namespace lumorel
