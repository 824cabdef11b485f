// Signed checksums and encrypted downloads: the announced checksum unwrapped with the app's public
// key, and a downloaded file decrypted in place with an announced session key.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "LumorelPlugin/bundle/custom_error.h"
#include "LumorelPlugin/crypto/crypto_cipher.h"
#include "fuzz_support.h"

namespace {

// The key whose private half signed the seeds (made by the corpus script with openssl).
const std::string& publicKey() {
  static const std::string key = [] {
    std::ifstream in(LUMOREL_FUZZ_SOURCE_DIR "/corpus/keys/public.pem");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumorel;
  FUZZ_CHECK(!publicKey().empty());
  FuzzedDataProvider input(data, size);
  static const CryptoCipher cipher;
  const bool fileMode = input.ConsumeBool();
  if (!fileMode) {
    const std::string checksum = input.ConsumeRemainingBytesAsString();
    try {
      (void)cipher.decryptChecksum(checksum, publicKey());
    } catch (const CustomError&) {
    }
    return 0;
  }
  const std::string sessionKey = input.ConsumeRandomLengthString(1024);
  const std::string content = input.ConsumeRemainingBytesAsString();
  const auto file = fuzz::scratchFolder() / "download.bin";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  try {
    const auto digest = cipher.decryptFile(file.string(), publicKey(), sessionKey, "1.0.0");
    // Whatever was decrypted replaced the download; AES-CBC output is never longer than its input.
    if (digest) FUZZ_CHECK(std::filesystem::file_size(file) <= content.size());
  } catch (const CustomError&) {
  }
  // Nothing but the download itself may remain in the folder (no stray work copies).
  for (const auto& entry : std::filesystem::directory_iterator(fuzz::scratchFolder()))
    FUZZ_CHECK(entry.path() == file);
  return 0;
}
