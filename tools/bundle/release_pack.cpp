/*
 * Builds a release folder step by step and records each result in one Json object that ends up as
 * release.json. pack() checks the options, loads the key and counts the files before it touches
 * the output folder, then zips the files, hashes the plain zip and, when asked, encrypts it. The
 * manifest comes after that because it needs the session key, and the size check comes last
 * because it measures the nearly finished Json. release.json is the last file written, so a folder
 * that has one went through all the steps.
 */
#include "release_pack.h"

#include <ctime>
#include <fstream>
#include <iostream>

#include "LumorelPlugin/crypto/crypto_cipher.h"
#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/crypto/manifest_binding.h"
#include "LumorelPlugin/service/manifest_limits.h"
#include "bundle_archive.h"
#include "command_line.h"
#include "file_encryption.h"
#include "platform/json.h"
#include "publisher_key.h"
#include "release_manifest.h"

namespace lumorel::bundle_tool {

namespace fs = std::filesystem;

namespace {

// Used for the file itself, for the path in release.json and for the download URL, so the three
// agree.
constexpr const char* kArchiveName = "bundle.zip";

// UTC, as the trailing Z says: 86400 seconds after the epoch gives "1970-01-02T00:00:00Z". A
// four-digit year makes 20 characters, which the buffer holds with room to spare.
std::string nowIso8601() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

void writeAtomically(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Buffered bytes may reach the disk only at the close, so a full disk can show in the stream's
    // state no earlier than here. Testing before the close would let a cut-off file be renamed
    // into place.
    out.close();
    if (!out) throw ToolError("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

// The release folder must be new or empty: a release is never mixed with leftovers of another.
void prepareOutput(const fs::path& output) {
  std::error_code ec;
  if (fs::exists(output, ec)) {
    if (!fs::is_directory(output, ec)) throw ToolError(output.string() + " exists and is not a folder");
    if (!fs::is_empty(output, ec)) throw ToolError(output.string() + " is not empty; give a new release folder");
  }
  // An existing empty folder is no error for this call, and missing parents are created with it.
  fs::create_directories(output, ec);
  if (ec) throw ToolError("cannot create " + output.string() + ": " + ec.message());
}

// The update answer a server makes of this release: what a device must read whole.
size_t updateAnswerSize(const Json& release) {
  // Needs "archive" and "manifest" to be in `release` already, since both are read without a
  // check. pack() therefore calls it after the manifest is written and signed.
  Json answer = Json::object();
  // The session key and the manifest signature exist only in some releases, so an absent field
  // adds nothing to the size.
  for (const char* key : {"version", "checksum", "session_key", "manifest_signature"}) {
    if (release.contains(key)) answer[key] = release[key];
  }
  if (release["archive"].contains("url")) answer["url"] = release["archive"]["url"];
  Json manifest = Json::array();
  for (const Json& entry : release["manifest"]) {
    Json device = Json::object();
    // Other fields of a manifest entry stay in release.json and do not count towards the limit.
    for (const char* key : {"file_name", "file_hash", "download_url"}) {
      if (entry.contains(key)) device[key] = entry[key];
    }
    manifest.push_back(std::move(device));
  }
  answer["manifest"] = std::move(manifest);
  // dump() without an indent gives the compact form, smaller than the indented text of
  // release.json.
  return answer.dump().size();
}

// Rounds up, so a size just past a limit does not read as equal to it: 1048576 bytes give "1 MiB",
// 1048577 give "2 MiB".
std::string megabytes(size_t bytes) {
  return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
}

}  // namespace

// Usage errors and a too large file count are thrown before the output folder is created. A
// failure after prepareOutput() leaves what was written so far, and prepareOutput() then refuses
// that folder until it is emptied.
std::string pack(const PackOptions& options) {
  if (options.version.empty()) throw UsageError("missing --version");
  if (options.encrypt && !options.privateKey) throw UsageError("--encrypt needs --key (the session key is wrapped with it)");
  std::optional<std::string> baseUrl = options.baseUrl;
  if (baseUrl) {
    while (!baseUrl->empty() && baseUrl->back() == '/') baseUrl->pop_back();
    if (baseUrl->rfind("http://", 0) != 0 && baseUrl->rfind("https://", 0) != 0) {
      throw UsageError("--base-url must be an http:// or https:// URL");
    }
  }
  if (options.manifest && !baseUrl) {
    throw UsageError("--manifest needs --base-url (the URL under which the release folder is published)");
  }

  // Whether this is set decides later if the checksum is signed, if key_id is listed and if the
  // manifest gets a signature.
  std::optional<PublisherKey> key;
  if (options.privateKey) key = PublisherKey::load(options.privateKey->string());
  const auto files = listDistFiles(options.dist);
  // Devices refuse an archive, and a manifest, of more files than this: such a release would never install.
  if (files.size() > kMaxManifestEntries) {
    throw ToolError("the dist folder holds " + std::to_string(files.size()) + " files; devices take at most " +
                    std::to_string(kMaxManifestEntries) + " in a bundle");
  }
  prepareOutput(options.output);

  const fs::path archive = options.output / kArchiveName;
  // Encryption reads one file and writes another, so the plain zip needs a name of its own until
  // it is removed below.
  const fs::path plainArchive = options.encrypt ? options.output / "bundle.plain.zip" : archive;
  writeArchive(files, plainArchive);

  const CryptoCipher cipher;
  // Taken from the plain zip even for an encrypted release, so it must come before that file is
  // removed.
  const std::string sha256 = cipher.calcChecksum(plainArchive.string());
  if (sha256.empty()) throw ToolError("cannot read back " + plainArchive.string());
  // Signs the bytes the hex digits stand for, not the text, and returns the signature as hex. It
  // uses `key` without a check, so it may run only when a key is loaded; --encrypt without one was
  // refused above.
  auto wrapHash = [&](const std::string& hexDigest) {
    return crypto_encoding::hexEncode(key->sign(*crypto_encoding::hexDecode(hexDigest)));
  };

  Json release;
  release["format"] = 1;
  release["version"] = options.version;
  release["created_at"] = nowIso8601();
  release["checksum"] = key ? wrapHash(sha256) : sha256;

  std::optional<SessionKeyMaterial> session;
  if (options.encrypt) {
    session = SessionKeyMaterial::random();
    encryptFile(plainArchive, archive, *session, true);
    fs::remove(plainArchive);
    // The IV, then the wrapped AES key, both in Base64. A colon is not a Base64 character, so the
    // two parts split without doubt.
    release["session_key"] =
        crypto_encoding::base64Encode(session->iv) + ":" + crypto_encoding::base64Encode(key->sign(session->aesKey));
  }
  if (key) release["key_id"] = *CryptoCipher::calcKeyId(key->publicPkcs1Pem());

  Json archiveInfo;
  archiveInfo["path"] = kArchiveName;
  // The size is that of the file as shipped, encrypted or not, while sha256 beside it is the
  // digest of the plain zip.
  archiveInfo["size"] = fs::file_size(archive);
  archiveInfo["sha256"] = sha256;
  if (baseUrl) archiveInfo["url"] = *baseUrl + "/" + kArchiveName;
  release["archive"] = archiveInfo;

  if (options.manifest) {
    ManifestOptions m;
    m.releaseFolder = options.output;
    m.baseUrl = baseUrl;
    // Points into `session`, which outlives the writeManifest() call.
    m.encryption = session ? &*session : nullptr;
    m.wrapHash = wrapHash;
    release["manifest"] = writeManifest(files, m);
    // A device with the public key takes the manifest's file hashes only when this signature binds them.
    if (key) {
      const auto digest = manifestBindingDigest(manifestEntriesOf(release["manifest"]));
      if (!digest) throw ToolError("a file name holds a line feed, which a signed manifest cannot list");
      release["manifest_signature"] = wrapHash(*digest);
    }
  }
  if (baseUrl) release["base_url"] = *baseUrl;
  if (options.manifest) {
    const size_t answer = updateAnswerSize(release);
    if (answer > static_cast<size_t>(kMaxManifestAnswerBytes)) {
      throw ToolError("the update answer of this release would be " + megabytes(answer) + ", more than the " +
                      megabytes(kMaxManifestAnswerBytes) + " devices read; release.json was not written " +
                      "(shorten the file paths or the --base-url, or pack without --manifest)");
    }
    // Past half the limit the release is still written, with a warning only. The memory estimate
    // is two and a half times the answer: 4 MiB is announced as about 10 MiB.
    if (answer > static_cast<size_t>(kMaxManifestAnswerBytes) / 2) {
      std::cerr << "warning: the update answer of this release is " << megabytes(answer) << " (devices read up to "
                << megabytes(kMaxManifestAnswerBytes) << "); reading it takes a device about "
                << megabytes(answer * 5 / 2) << " of memory\n";
    }
  }

  const std::string text = release.dump(2) + "\n";
  writeAtomically(options.output / "release.json", text);
  return text;
}

}  // namespace lumorel::bundle_tool
