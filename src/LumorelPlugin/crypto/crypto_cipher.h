#pragma once
// Checksums and bundle decryption: turns the service's session key back into the AES key, decrypts a
// downloaded file in place, computes SHA-256 checksums of files and unwraps the announced checksum
// with the owner's RSA public key. Stateless apart from its logger and file system (set at plug-in start); every
// operation may run on any thread. Detailed causes go to the log, never key material: failures that
// callers see are all CustomError::Kind::cannotDecode.
#include <atomic>
#include <optional>
#include <string>

#include "LumorelPlugin/bundle/custom_error.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "platform/dispatch.h"
#include "platform/file_system.h"

namespace lumorel {

class CryptoCipher {
 public:
  // Files are read, decrypted and hashed in chunks of this size.
  static constexpr size_t kChunkSize = 262144;

  // Files go through `files` (the real disk when none is given). With a dispatcher, decryption
  // hashes the plain bytes on one of its queues while it decrypts the next ones.
  explicit CryptoCipher(Logger* logger = nullptr, FileSystem* files = nullptr, Dispatcher* dispatcher = nullptr);
  void setLogger(Logger* logger) { logger_.store(logger); }

  // First 20 characters of the key's base64 body (PKCS#1 marker lines, line feeds, carriage returns
  // and spaces removed); absent for an empty key.
  static std::optional<std::string> calcKeyId(const std::string& publicKey);
  // "SHA-256", "CRC32 (deprecated)", "empty" or "unknown (<n> hex chars)".
  static std::string detectChecksumAlgorithm(const std::string& hexChecksum);

  // Lower-case hex SHA-256 of the file; the empty text when it cannot be opened.
  std::string calcChecksum(const std::string& filePath) const;
  void logChecksumInfo(const std::string& label, const std::string& hexChecksum) const;

  // The announced checksum unwrapped with the public key (unchanged when no key is configured).
  // Throws CustomError(cannotDecode).
  std::string decryptChecksum(const std::string& checksum, const std::string& publicKey) const;

  // Decrypts the file in place when a key and a session key are given. Returns the SHA-256 (hex) of
  // the decrypted content, computed in the same pass, or absent when nothing was decrypted (no key or
  // session key, or a key without the PKCS#1 header: the file is left as it is). `version` takes no
  // part. Throws CustomError(cannotDecode).
  std::optional<std::string> decryptFile(const std::string& filePath, const std::string& publicKey,
                                         const std::string& sessionKey, const std::string& version) const;

 private:
  Logger* logger() const { return logger_.load(); }
  void error(const std::string& m) const;
  void info(const std::string& m) const;
  void debug(const std::string& m) const;
  [[noreturn]] void failDecryptFile(const std::string& message) const;
  [[noreturn]] void failChecksum(const std::string& message) const;

  std::atomic<Logger*> logger_;
  FileSystem& files_;
  Dispatcher* dispatcher_;
};

}  // namespace lumorel
