/*
 * Unwraps what the update service announces and turns a downloaded archive into its plain form.
 * decryptFile splits the session key into IV and wrapped AES key, unwraps the latter with the RSA
 * public key and hands both to streamDecryptInPlace, which writes and hashes the plain bytes in
 * one pass and then moves them to the source path. decryptChecksum unwraps the announced checksum,
 * and calcChecksum hashes a file as it stands, so a caller can compare the two. Failures of the
 * stream step travel as StreamFailure and leave decryptFile as CustomError.
 */
#include "LumorelPlugin/crypto/crypto_cipher.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "LumorelPlugin/crypto/aes_128_key.h"
#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/crypto/rsa_public_key.h"
#include "LumorelPlugin/crypto/pipelined_checksum.h"
#include "LumorelPlugin/crypto/running_checksum.h"
#include "LumorelPlugin/service/random_uuid.h"
#include "platform/linux/local_file_system.h"

namespace lumorel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPkcs1Header = "-----BEGIN RSA PUBLIC KEY-----";
constexpr const char* kSpkiHeader = "-----BEGIN PUBLIC KEY-----";
constexpr const char* kPkcs1Footer = "-----END RSA PUBLIC KEY-----";
// One RSA-2048 block, 2048 / 8 = 256 bytes. An announced checksum that carries one is 512
// characters long as hex or 344 as base64.
constexpr size_t kRsaBlockBytes = 256;

// A failure of the in-place stream decryption: its message and the cipher status where there is one.
struct StreamFailure {
  std::string message;
  int status = 0;
};

// Callers without a platform at hand (tools, tests of the cipher alone) work on the real disk.
FileSystem& localDisk() {
  // Built on first use and kept until the program ends, because a CryptoCipher holds only a
  // reference to it.
  static LocalFileSystem disk;
  return disk;
}

// The file system's description names the operation and the path; the checksum log names the path
// itself and keeps only the system's reason.
std::string reasonOnly(const std::string& description, const std::string& path) {
  // For the path /a/b.zip, "open /a/b.zip: No such file" becomes "No such file"; a description
  // without the path and colon comes back whole.
  const std::string marker = path + ": ";
  const size_t at = description.find(marker);
  return at == std::string::npos ? description : description.substr(at + marker.size());
}

// Empty parts vanish, so "iv:key", ":iv:key" and "iv::key" all give two parts, while "iv:" gives
// one and fails the count check in decryptFile.
std::vector<std::string> splitDroppingEmpty(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (c == separator) {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

// Decrypts `path` into a temporary sibling and puts that in its place, hashing the plain bytes on the
// way. Throws StreamFailure; the temporary file never survives a failure.
std::string streamDecryptInPlace(FileSystem& files, Dispatcher* dispatcher, const std::string& path,
                                 const AES128Key& key) {
  int status = 0;
  // Created before any file is opened, so a refused key or IV leaves the disk untouched.
  auto cryptor = crypto::Aes128Cbc::create(crypto::CipherDirection::Decrypt, key.aes128Key, key.initVector, &status);
  if (!cryptor) throw StreamFailure{"Failed to create AES cryptor", status};

  auto opened = files.openForReading(path);
  if (!opened) throw StreamFailure{"Failed to open AES source", 0};
  std::unique_ptr<FileReader> in = std::move(opened).value();
  // The temporary file sits in the same folder because a rename cannot cross file systems, and its
  // random name keeps two decryptions there from sharing one file.
  const fs::path output = fs::path(path).parent_path() / ("ovelo-aes-" + randomUuidText() + ".tmp");
  auto created = files.createForWriting(output);
  std::unique_ptr<FileWriter> out = created ? std::move(created).value() : nullptr;
  // Closes the writer before deleting its file, then hands the failure back so that each site can
  // write throw cleanup(...). It also copes with a writer that was never created.
  auto cleanup = [&](const StreamFailure& failure) -> StreamFailure {
    out.reset();
    (void)files.removeAll(output);
    return failure;
  };
  if (!out) throw cleanup({"AES stream write failed", 0});

  std::vector<uint8_t> inBuffer(CryptoCipher::kChunkSize);
  // CBC with padding can hold back a block and release it with the next chunk: 262144 bytes in can
  // give up to 262144 + 16 out.
  std::vector<uint8_t> outBuffer(CryptoCipher::kChunkSize + crypto::kAesBlockSize);
  auto emit = [&](size_t produced) {
    if (!out->write(reinterpret_cast<const char*>(outBuffer.data()), produced).ok()) {
      throw cleanup({"AES stream write failed", 0});
    }
  };
  // Fed the same plain bytes in the same order as the writer, so its digest describes the finished
  // file without a second read.
  PipelinedChecksum checksum(dispatcher);
  uint64_t total = 0;
  for (;;) {
    const StatusOr<size_t> n = in->readSome(reinterpret_cast<char*>(inBuffer.data()), inBuffer.size());
    if (!n) throw cleanup({"AES stream read failed", 0});
    if (*n == 0) break;
    size_t produced = 0;
    status = cryptor->update(inBuffer.data(), *n, outBuffer.data(), outBuffer.size(), &produced);
    if (status != crypto::aes_status::kSuccess) throw cleanup({"AES stream update failed", status});
    emit(produced);
    checksum.update(outBuffer.data(), produced);
    total += produced;
  }
  size_t produced = 0;
  // Releases the last block with its padding removed; bad padding or a length that is not a
  // multiple of 16 shows up here.
  status = cryptor->finish(outBuffer.data(), outBuffer.size(), &produced);
  if (status != crypto::aes_status::kSuccess) throw cleanup({"AES stream finalize failed", status});
  emit(produced);
  checksum.update(outBuffer.data(), produced);
  total += produced;
  in.reset();
  if (!out->close()) throw cleanup({"AES stream write failed", 0});
  // A file holding nothing but one 16-byte padding block decrypts without error to 0 bytes and is
  // refused here, while the source still exists.
  if (total == 0) throw cleanup({"Empty decrypted data", 0});
  // The source goes before the rename instead of being replaced by it: on ext4 a rename over an
  // existing file writes the new one out at once (the whole archive), and removing the archive after
  // unpacking then waits for that writing. Nobody reads the file meanwhile; a crash in between leaves
  // no archive, and the download starts again.
  if (!files.removeAll(path) || !files.rename(output, path)) throw cleanup({"AES stream write failed", 0});
  return checksum.finalizeHex();
}

}  // namespace

// files_ is bound once as a reference, so a file system passed in must outlive the cipher; the
// logger may be replaced later through setLogger.
CryptoCipher::CryptoCipher(Logger* logger, FileSystem* files, Dispatcher* dispatcher)
    : logger_(logger), files_(files ? *files : localDisk()), dispatcher_(dispatcher) {}

// Loads the atomic pointer once, so that a setLogger(nullptr) on another thread cannot turn it
// null between the test and the call. info and debug do the same.
void CryptoCipher::error(const std::string& m) const {
  if (auto* l = logger()) l->error(m);
}
void CryptoCipher::info(const std::string& m) const {
  if (auto* l = logger()) l->info(m);
}
void CryptoCipher::debug(const std::string& m) const {
  if (auto* l = logger()) l->debug(m);
}

// Callers that have already logged the detailed cause pass an empty message. Since this does not
// return, they may dereference the tested optional right after the call without an else branch.
void CryptoCipher::failDecryptFile(const std::string& message) const {
  if (!message.empty()) error(message);
  error("File decryption failed");
  throw CustomError(CustomError::Kind::cannotDecode);
}

void CryptoCipher::failChecksum(const std::string& message) const {
  error("Checksum decryption failed");
  debug("Error: " + message);
  throw CustomError(CustomError::Kind::cannotDecode);
}

std::optional<std::string> CryptoCipher::calcKeyId(const std::string& publicKey) {
  if (publicKey.empty()) return std::nullopt;
  std::string body = publicKey;
  for (const std::string marker : {kPkcs1Header, kPkcs1Footer}) {
    for (size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at)) body.erase(at, marker.size());
  }
  std::string compact;
  for (char c : body)
    if (c != '\n' && c != '\r' && c != ' ') compact += c;
  return compact.substr(0, 20);
}

// Judges by length alone: 32 digest bytes give 64 hex digits and 4 give 8. The characters
// themselves are not looked at.
std::string CryptoCipher::detectChecksumAlgorithm(const std::string& hexChecksum) {
  if (hexChecksum.size() == 64) return "SHA-256";
  if (hexChecksum.size() == 8) return "CRC32 (deprecated)";
  if (hexChecksum.empty()) return "empty";
  return "unknown (" + std::to_string(hexChecksum.size()) + " hex chars)";
}

void CryptoCipher::logChecksumInfo(const std::string& label, const std::string& hexChecksum) const {
  const std::string name = detectChecksumAlgorithm(hexChecksum);
  debug(label + ": " + name + " hex format (length: " + std::to_string(hexChecksum.size()) + " chars)");
  // Matches on the wording of detectChecksumAlgorithm, so the two must change together; "empty"
  // hits neither branch and gets only the debug line.
  if (name.find("CRC32") != std::string::npos) {
    error("CRC32 checksum detected - deprecated algorithm");
  } else if (name.find("unknown") != std::string::npos) {
    error("Unknown checksum algorithm detected");
    debug("Char count: " + std::to_string(hexChecksum.size()) + ", Expected: 64 (SHA-256)");
  }
}

std::string CryptoCipher::calcChecksum(const std::string& filePath) const {
  auto in = files_.openForReading(filePath);
  if (!in) {
    error("Cannot open file for checksum calculation");
    debug("Path: " + filePath + ", Error: " + reasonOnly(in.status().message(), filePath));
    return "";
  }
  RunningChecksum checksum;
  std::vector<char> buffer(kChunkSize);
  for (;;) {
    const StatusOr<size_t> n = (*in)->readSome(buffer.data(), buffer.size());
    if (!n) {
      error("Error reading file during checksum");
      debug("Error: " + reasonOnly(n.status().message(), filePath));
      break;
    }
    if (*n == 0) break;
    checksum.update(buffer.data(), *n);
  }
  return checksum.finalizeHex();
}

std::string CryptoCipher::decryptChecksum(const std::string& checksum, const std::string& publicKey) const {
  if (publicKey.empty()) {
    info("No encryption set (public key) ignored");
    return checksum;
  }
  // Hex is tested first because 512 hex digits are also well-formed base64, which would decode to
  // 384 bytes instead of 256 and fail the size check below.
  const bool hex = crypto_encoding::isHex(checksum);
  auto decoded = hex ? crypto_encoding::hexDecode(checksum) : crypto_encoding::base64Decode(checksum);
  if (!decoded) {
    const std::string message = hex ? "Cannot decode checksum as hex" : "Cannot decode checksum as base64";
    error(message);
    debug("Checksum value: " + checksum);
    failChecksum(message);
  }
  debug(std::string("Received checksum format: ") + (hex ? "hex" : "base64") + " (length: " +
        std::to_string(checksum.size()) + " chars, " + std::to_string(decoded->size()) + " bytes)");
  if (decoded->empty()) {
    error("Decoded checksum is empty");
    failChecksum("Decoded checksum is empty");
  }
  // A plain SHA-256 in hex arrives here as 32 bytes and is turned away: once a key is configured,
  // a checksum that was not wrapped is not accepted.
  if (decoded->size() != kRsaBlockBytes) {
    const std::string message = "Checksum is not RSA encrypted (size: " + std::to_string(decoded->size()) +
                                " bytes, expected 256 for RSA-2048). Bundle must be uploaded with encryption when "
                                "public key is configured.";
    error(message);
    failChecksum(message);
  }
  auto key = RSAPublicKey::load(publicKey);
  if (!key) {
    error("The public key is not a valid RSA Public key");
    failChecksum("The public key is not a valid RSA Public key");
  }
  auto digest = key->decrypt(*decoded);
  if (!digest) {
    error("decryptChecksum fail");
    failChecksum("decryptChecksum fail");
  }
  const std::string result = crypto_encoding::hexEncode(*digest);
  std::string name;
  if (digest->size() == 32) {
    name = "SHA-256";
  } else if (digest->size() == 4) {
    name = "CRC32 (deprecated)";
    error("CRC32 checksum detected - deprecated algorithm");
  } else {
    name = "unknown (" + std::to_string(digest->size()) + " bytes)";
    error("Unknown checksum algorithm detected");
    debug("Byte count: " + std::to_string(digest->size()) + ", Expected: 32 (SHA-256)");
  }
  debug("Decrypted checksum: " + name + " hex format (length: " + std::to_string(result.size()) + " chars, " +
        std::to_string(digest->size()) + " bytes)");
  return result;
}

std::optional<std::string> CryptoCipher::decryptFile(const std::string& filePath, const std::string& publicKey,
                                                     const std::string& sessionKey, const std::string& /*version*/) const {
  const auto parts = splitDroppingEmpty(sessionKey, ':');
  if (publicKey.empty() || sessionKey.empty() || parts.size() != 2) {
    info("Encryption not set, no public key or session, ignored");
    return std::nullopt;
  }
  // Both PEM forms of an RSA key load into the same modulus and exponent.
  if (publicKey.rfind(kPkcs1Header, 0) != 0 && publicKey.rfind(kSpkiHeader, 0) != 0) {
    error("The public key is not a valid RSA Public key");
    return std::nullopt;
  }
  auto key = RSAPublicKey::load(publicKey);
  if (!key) failDecryptFile("The public key is not a valid RSA Public key");

  // The IV and the wrapped key are secrets: their lengths are logged, never their text.
  auto iv = crypto_encoding::base64Decode(parts[0]);
  if (!iv) {
    error("Cannot decode sessionKey IV");
    debug("IV value: [" + std::to_string(parts[0].size()) + " characters, not logged]");
    failDecryptFile("");
  }
  if (iv->size() != crypto::kAesBlockSize) {
    error("IV data has invalid length");
    debug("Length: " + std::to_string(iv->size()) + ", Expected: 16");
    failDecryptFile("");
  }
  auto wrapped = crypto_encoding::base64Decode(parts[1]);
  if (!wrapped) {
    error("Cannot decode sessionKey data");
    debug("Key value: [" + std::to_string(parts[1].size()) + " characters, not logged]");
    failDecryptFile("");
  }
  auto aesKey = key->decrypt(*wrapped);
  if (!aesKey) failDecryptFile("Failed to decrypt session key data");
  if (aesKey->size() != crypto::kAes128KeySize) {
    error("Decrypted session key has invalid length");
    debug("Length: " + std::to_string(aesKey->size()) + ", Expected: 16");
    failDecryptFile("");
  }

  // A size that cannot be read counts as 0, so a missing file ends here too.
  if (files_.fileSize(filePath).value_or(0) == 0) failDecryptFile("Encrypted file data is empty");

  std::string checksum;
  try {
    checksum = streamDecryptInPlace(files_, dispatcher_, filePath, AES128Key(*iv, logger(), *aesKey));
  } catch (const StreamFailure& failure) {
    failDecryptFile(failure.message);
  }
  // Asks the disk again through the original path, which confirms that the rename put a non-empty
  // file there.
  if (files_.fileSize(filePath).value_or(0) == 0) failDecryptFile("Decrypted data is empty");
  return checksum;
}

}  // namespace lumorel
