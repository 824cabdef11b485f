/*
 * Takes a copy of an archive through a device's steps: set up the public key, decrypt, hash,
 * compare with the announced checksum, open the zip and check the manifest's signature. A refusal
 * is returned in the result's error, while trouble of the tool itself, such as an unreadable input
 * or no temporary folder, is thrown as a ToolError. `accepted` is set just before the last return,
 * so each earlier return is a refusal.
 */
#include "release_verify.h"

#include <stdlib.h>
#include <zip.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "LumorelPlugin/crypto/crypto_cipher.h"
#include "LumorelPlugin/crypto/manifest_binding.h"
#include "LumorelPlugin/crypto/crypto_public_key.h"
#include "command_line.h"

namespace lumorel::bundle_tool {

namespace fs = std::filesystem;

namespace {

// A private temporary folder removed when the check ends, whatever way it ends.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "lumorel-verify-XXXXXX").string();
    // mkdtemp() writes the chosen name over the X's in place, so it needs a writable buffer, and
    // the path is taken from it afterwards.
    if (!::mkdtemp(pattern.data())) throw ToolError("cannot create a temporary folder");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    // The error_code form is used because a destructor must not throw, least of all while another
    // error is on its way out.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

VerifyResult verify(const VerifyOptions& options) {
  LoggerOptions logOptions;
  logOptions.level = options.verbose ? LogLevel::debug : LogLevel::info;
  Logger logger("lumorel-bundle", nullptr, logOptions);
  logger.setOutputSink([](LogLevel, const std::string& line) { std::cerr << line << "\n"; });
  CryptoCipher cipher(&logger);
  VerifyResult result;

  // Stays empty without a configured key and is handed to the cipher that way; the manifest check
  // further down is then skipped.
  std::string publicKey;
  if (options.publicKey) {
    std::ifstream in(*options.publicKey, std::ios::binary);
    if (!in) throw ToolError("cannot read the public key " + options.publicKey->string());
    std::stringstream text;
    text << in.rdbuf();
    publicKey = text.str();
    auto configured = configurePublicKey(publicKey, &logger);
    if (!configured.ok()) {
      result.error = configured.status().message();
      return result;
    }
  }
  std::error_code ec;
  if (!fs::is_regular_file(options.archive, ec)) throw ToolError("cannot read the archive " + options.archive.string());

  // Decryption gets a single path, and the zip is later opened from that same path, so the work is
  // done on a copy in the scratch folder. `scratch` must live until the function returns.
  ScratchFolder scratch;
  const fs::path copy = scratch.path() / options.archive.filename();
  fs::copy_file(options.archive, copy, ec);
  if (ec) throw ToolError("cannot copy the archive: " + ec.message());

  try {
    std::optional<std::string> computed;
    if (options.sessionKey) computed = cipher.decryptFile(copy.string(), publicKey, *options.sessionKey, "");
    // Without a session key, or when decryption reports no digest, the copy is hashed as it
    // stands.
    result.sha256 = computed ? *computed : cipher.calcChecksum(copy.string());
    const std::string expected = cipher.decryptChecksum(options.checksum, publicKey);
    cipher.logChecksumInfo("Bundle checksum", result.sha256);
    cipher.logChecksumInfo("Expected checksum", expected);
    if (!expected.empty() && result.sha256 != expected) {
      result.error = "Error checksum " + result.sha256 + " " + expected;
      logger.error(result.error);
      return result;
    }
    if (expected.empty()) logger.warn("No checksum announced: a device installs this archive unverified");
  } catch (const CustomError& e) {
    // Errors the engine throws while decrypting or hashing count as a refusal of the archive, not
    // as a failure of the tool.
    result.error = e.what();
    return result;
  }

  // The device's next step is extraction: an archive it cannot open is refused there.
  int zipError = 0;
  // Comes after decryption, since an encrypted file is no zip. ZIP_CHECKCONS makes libzip apply
  // stricter consistency checks than a plain open.
  zip_t* za = zip_open(copy.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zipError);
  if (!za) {
    result.error = "The file cannot be unzip";
    return result;
  }
  // Nothing was changed, so the handle is released without writing.
  zip_discard(za);
  if (options.manifest && !options.manifest->empty() && !publicKey.empty()) {
    switch (verifyManifestBinding(cipher, *options.manifest, options.manifestSignature, publicKey)) {
      case ManifestBinding::verified:
        logger.info("Manifest signature verified");
        break;
      case ManifestBinding::absent:
        // No refusal: the archive itself has passed by now and is what such a device installs.
        logger.warn("Manifest is not signed: devices with the public key take the archive instead");
        break;
      case ManifestBinding::invalid:
        result.error = "Manifest signature does not match the manifest";
        return result;
    }
  }
  result.accepted = true;
  return result;
}

}  // namespace lumorel::bundle_tool
