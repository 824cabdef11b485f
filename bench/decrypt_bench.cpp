// Decrypts an encrypted archive in place and hashes it, the way a device installs an encrypted
// bundle: one pass over the data (decryption and SHA-256 fused), through the engine's own code, with
// the dispatcher a device gives it (the hashing then runs on one of its threads beside the decryption).
// Prints "<seconds> <sha256> <peak resident KiB>" for bench/decrypt.sh to compare with openssl and
// sha256sum.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "LumorelPlugin/crypto/crypto_cipher.h"
#include "platform/linux/thread_dispatcher.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: decrypt_bench <encrypted file> <public key PEM file> <session key>\n";
    return 2;
  }
  std::ifstream keyFile(argv[2]);
  std::stringstream key;
  key << keyFile.rdbuf();
  lumorel::LoggerOptions options;
  options.level = lumorel::LogLevel::error;
  lumorel::Logger logger("decrypt_bench", nullptr, options);
  lumorel::ThreadDispatcher dispatcher;
  lumorel::CryptoCipher cipher(&logger, nullptr, &dispatcher);

  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> checksum;
  try {
    checksum = cipher.decryptFile(argv[1], key.str(), argv[3], "bench");
  } catch (const std::exception& e) {
    std::cerr << "decryption failed: " << e.what() << "\n";
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!checksum) {
    std::cerr << "nothing was decrypted (no session key or not a PKCS#1 key)\n";
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.4f %s %ld\n", seconds, checksum->c_str(), usage.ru_maxrss);
  return 0;
}
