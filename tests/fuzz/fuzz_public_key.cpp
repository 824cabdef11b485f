// Public keys from the app configuration (PEM / PKCS#1 RSA) and what is done with them: the key id
// shown in logs and the unwrapping of signed blocks.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "LumorelPlugin/crypto/crypto_cipher.h"
#include "LumorelPlugin/crypto/crypto_public_key.h"
#include "LumorelPlugin/crypto/rsa_public_key.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumorel;
  FuzzedDataProvider input(data, size);
  const std::string key = input.ConsumeRandomLengthString(8192);
  const std::string block = input.ConsumeRemainingBytesAsString();

  (void)CryptoCipher::calcKeyId(key);
  (void)CryptoCipher::detectChecksumAlgorithm(block);
  (void)configurePublicKey(key, nullptr);
  if (const auto loaded = RSAPublicKey::load(key)) {
    const crypto::Bytes bytes(block.begin(), block.end());
    if (const auto plain = loaded->decrypt(bytes)) {
      // A block that unwraps yields less than the block itself (the padding is at least 11 bytes).
      FUZZ_CHECK(plain->size() + 11 <= bytes.size());
    }
  }
  return 0;
}
