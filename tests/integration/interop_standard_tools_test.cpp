// Releases made with the standard command-line tools (openssl, zip) must be accepted by the engine
// and by `lumorel-bundle verify`, and releases made by `lumorel-bundle pack` must open with the same
// standard tools: the device speaks the formats, not just our tool's dialect of them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "LumorelPlugin/crypto/crypto_cipher.h"
#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/crypto/running_checksum.h"
#include "platform/brotli.h"
#include "platform/json.h"

namespace lumorel {
namespace {

namespace fs = std::filesystem;
using crypto_encoding::base64Encode;
using crypto_encoding::hexEncode;

// Checks that releases cross between lumorel-bundle, the engine's cipher and Brotli classes, and
// the standard tools openssl, zip, unzip and brotli. The fixture makes one sample site, two RSA
// key pairs and one zip for the whole suite; the tests run shell commands on them and compare the
// files and digests that come out. In one direction openssl signs and encrypts while the engine
// and verify judge the result; in the other, pack makes a release that the standard tools undo
// step by step. The tests share one folder and reuse file names in it, so within a process they
// must run one after another.
struct Outcome {
  int exitCode;
  std::string out;
  std::string err;
};

// Single quotes keep spaces and shell characters literal. The path itself must not contain a
// single quote, which would end the quoting.
std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Binary mode keeps archive bytes unchanged. A file that cannot be opened gives an empty string
// and no error, so it is the comparison with the expected content that notices it.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces an existing file. The temporary stream closes at the end of the statement, so the bytes
// are written out before the next command reads them.
void writeFile(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

crypto::Bytes bytesOf(const std::string& s) { return crypto::Bytes(s.begin(), s.end()); }

// The site, the keys and bundle.zip are shared inputs: a test that changed one would alter the
// result of the tests after it. Tests write their own results under other names.
class InteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time apart, and the removal clears
    // what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("interop-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "dist" / "assets");
    writeFile(dir_ / "dist" / "index.html", "<!doctype html><script src=assets/app.js></script>");
    std::string js;
    // The script comes to 76,890 bytes, so decoding it through the 1,000-byte buffer of
    // decodeInPieces takes many rounds.
    for (int i = 0; i < 3000; ++i) js += "console.log('line " + std::to_string(i) + "');\n";
    writeFile(dir_ / "dist" / "assets" / "app.js", js);
    must("openssl genrsa -out " + quote(dir_ / "owner.pem") + " 2048");
    // Writes the public key in the PKCS#1 form, "BEGIN RSA PUBLIC KEY". The same file goes to the
    // engine, to verify and to openssl.
    must("openssl rsa -in " + quote(dir_ / "owner.pem") + " -RSAPublicKey_out -out " + quote(dir_ / "owner.pub.pem"));
    // A valid pair that signed nothing, for the device that holds another key.
    must("openssl genrsa -out " + quote(dir_ / "stranger.pem") + " 2048");
    must("openssl rsa -in " + quote(dir_ / "stranger.pem") + " -RSAPublicKey_out -out " + quote(dir_ / "stranger.pub.pem"));
    // Zipping from inside dist makes the entry names relative to the site: index.html, not
    // dist/index.html.
    must("cd " + quote(dir_ / "dist") + " && zip -q -r -X " + quote(dir_ / "bundle.zip") + " .");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // The parentheses make the redirection cover every part of a command joined with &&. Standard
  // error goes to a file because popen returns a single stream; the next run overwrites that file,
  // so its text is copied into the result. The output is read to its end before pclose waits for
  // the exit status, and -1 means the shell did not exit normally.
  static Outcome run(const std::string& command) {
    const fs::path err = dir_ / "stderr.txt";
    FILE* pipe = ::popen(("(" + command + ") 2>" + quote(err)).c_str(), "r");
    std::string out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, readFile(err)};
  }
  // ASSERT_EQ returns from this function only: a failed command marks the test as failed, but the
  // caller carries on with its next line.
  static void must(const std::string& command) {
    Outcome r = run(command);
    ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.err;
  }
  static std::string tool() { return std::string(LUMOREL_BINARY_DIR) + "/tools/lumorel-bundle"; }
  static std::string pem(const char* name) { return readFile(dir_ / name); }

  // `openssl pkeyutl -sign` over raw bytes: the PKCS#1 v1.5 type-1 private-key operation.
  static std::string opensslSign(const crypto::Bytes& data, const char* key = "owner.pem") {
    // No digest option is given, so openssl pads the bytes as they are. A 16-byte AES key or a
    // 32-byte digest becomes 256 bytes under a 2048-bit key, and the public key recovers exactly
    // the bytes that went in.
    writeFile(dir_ / "to-sign.bin", std::string(data.begin(), data.end()));
    must("openssl pkeyutl -sign -inkey " + quote(dir_ / key) + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
         quote(dir_ / "to-sign.bin") + " -out " + quote(dir_ / "signed.bin"));
    return readFile(dir_ / "signed.bin");
  }
  // sha256sum prints 64 hex digits and then the file name; only the digits are kept. Expected
  // digests thus come from a tool that is independent of the engine's own hashing.
  static std::string sha256Hex(const fs::path& p) {
    Outcome r = run("sha256sum " + quote(p));
    return r.out.substr(0, 64);
  }
  // The signature covers the 32 raw bytes of the digest, not its hex text.
  static crypto::Bytes digestBytes(const fs::path& p) { return *crypto_encoding::hexDecode(sha256Hex(p)); }

  // An archive encrypted with `openssl enc` and its session key; the AES key and IV are fixed here so
  // the test controls every byte.
  struct OpensslRelease {
    fs::path archive;
    // Two base64 parts joined by a colon: the IV as it is, then the AES key wrapped with the
    // owner's private key.
    std::string sessionKey;
    // The signed digest is that of the plain bundle.zip, not of the encrypted file; as hex the
    // signature has 512 digits.
    std::string checksumHex;
  };
  // Each constant has 32 hex digits, that is 16 bytes: an AES-128 key and one cipher block. Given
  // with -K and -iv they are used directly, with no password derivation, so repeated calls encrypt
  // the zip to the same bytes.
  static OpensslRelease opensslEncryptedRelease() {
    const std::string keyHex = "000102030405060708090a0b0c0d0e0f", ivHex = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
    const fs::path enc = dir_ / "bundle.enc";
    must("openssl enc -aes-128-cbc -K " + keyHex + " -iv " + ivHex + " -in " + quote(dir_ / "bundle.zip") + " -out " +
         quote(enc));
    const std::string wrappedKey = opensslSign(*crypto_encoding::hexDecode(keyHex));
    return {enc, base64Encode(*crypto_encoding::hexDecode(ivHex)) + ":" + base64Encode(bytesOf(wrappedKey)),
            hexEncode(bytesOf(opensslSign(digestBytes(dir_ / "bundle.zip"))))};
  }

  // Static because GoogleTest makes a new fixture object for each test, while the folder has to
  // last for the whole suite.
  static inline fs::path dir_;
};

TEST_F(InteropTest, EngineDecryptsAndVerifiesAnOpensslRelease) {
  const OpensslRelease r = opensslEncryptedRelease();
  const fs::path working = dir_ / "working.zip";
  // decryptFile replaces the content of the file it is given, so it works on a copy and the
  // encrypted archive stays as it was.
  fs::copy_file(r.archive, working, fs::copy_options::overwrite_existing);
  CryptoCipher cipher;
  const auto computed = cipher.decryptFile(working.string(), pem("owner.pub.pem"), r.sessionKey, "1.0.0");
  EXPECT_EQ(readFile(working), readFile(dir_ / "bundle.zip"));
  // The returned digest is that of the decrypted zip. It is dereferenced from here on, hence the
  // assertion.
  ASSERT_TRUE(computed);
  EXPECT_EQ(*computed, sha256Hex(dir_ / "bundle.zip"));
  EXPECT_EQ(cipher.decryptChecksum(r.checksumHex, pem("owner.pub.pem")), *computed);
  // The same signature as base64 is the same checksum.
  EXPECT_EQ(cipher.decryptChecksum(base64Encode(*crypto_encoding::hexDecode(r.checksumHex)), pem("owner.pub.pem")),
            *computed);
}

TEST_F(InteropTest, VerifyAcceptsOpensslReleasesAndNeverTouchesItsInput) {
  const OpensslRelease r = opensslEncryptedRelease();
  // Kept for the comparison below: verify has to decrypt this archive without changing the file.
  const std::string before = readFile(r.archive);
  Outcome encrypted = run(tool() + " verify --public-key " + quote(dir_ / "owner.pub.pem") + " --checksum " + r.checksumHex +
                      " --session-key '" + r.sessionKey + "' " + quote(r.archive));
  EXPECT_EQ(encrypted.exitCode, 0) << encrypted.err;
  // On success standard output holds the digest of the decrypted zip and nothing else.
  EXPECT_EQ(encrypted.out, sha256Hex(dir_ / "bundle.zip") + "\n");
  EXPECT_EQ(readFile(r.archive), before);

  // Signed but not encrypted: the zip as `zip` made it.
  Outcome signedOnly = run(tool() + " verify --public-key " + quote(dir_ / "owner.pub.pem") + " --checksum " + r.checksumHex +
                       " " + quote(dir_ / "bundle.zip"));
  EXPECT_EQ(signedOnly.exitCode, 0) << signedOnly.err;
  // A device without a key: the plain digest is the checksum.
  Outcome plain = run(tool() + " verify --checksum " + sha256Hex(dir_ / "bundle.zip") + " " + quote(dir_ / "bundle.zip"));
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
}

TEST_F(InteropTest, VerifyRejectsWhatADeviceRejectsWithTheEngineError) {
  const OpensslRelease r = opensslEncryptedRelease();
  // A genuine owner signature over an invented digest, 32 bytes of 0xaa. It unwraps correctly, so
  // the refusal has to come from comparing the digests.
  const std::string otherDigest =
      hexEncode(bytesOf(opensslSign(*crypto_encoding::hexDecode(std::string(64, 'a')))));
  struct Case {
    const char* name;
    std::string args;
    std::string error;
  };
  // Rows two and three share a message for different reasons: values wrapped by the owner do not
  // open with the stranger's key, and a plain digest is only 32 bytes, not a 256-byte RSA block.
  // In the last row the signature is right, but without a session key the encrypted bytes are
  // hashed as they are, so the message gives that digest first and the signed one second.
  const std::vector<Case> cases = {
      {"checksum of another archive",
       "--public-key " + quote(dir_ / "owner.pub.pem") + " --checksum " + otherDigest + " " + quote(dir_ / "bundle.zip"),
       "rejected: Error checksum " + sha256Hex(dir_ / "bundle.zip") + " " + std::string(64, 'a')},
      {"device holds another key",
       "--public-key " + quote(dir_ / "stranger.pub.pem") + " --checksum " + r.checksumHex + " --session-key '" +
           r.sessionKey + "' " + quote(r.archive),
       "rejected: Decoding the zip failed with this key"},
      {"plain digest while the device has a key",
       "--public-key " + quote(dir_ / "owner.pub.pem") + " --checksum " + sha256Hex(dir_ / "bundle.zip") + " " +
           quote(dir_ / "bundle.zip"),
       "rejected: Decoding the zip failed with this key"},
      {"encrypted archive announced without its session key",
       "--public-key " + quote(dir_ / "owner.pub.pem") + " --checksum " + r.checksumHex + " " + quote(r.archive),
       "rejected: Error checksum " + sha256Hex(r.archive) + " " + sha256Hex(dir_ / "bundle.zip")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome result = run(tool() + " verify " + c.args);
    EXPECT_EQ(result.exitCode, 1);
    // The added line break requires the message to end there, so extra text after it fails the
    // test.
    EXPECT_NE(result.err.find(c.error + "\n"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(InteropTest, StandardToolsOpenWhatPackMakes) {
  const fs::path release = dir_ / "release";
  // pack refuses a release folder that already holds files.
  fs::remove_all(release);
  must(tool() + " pack " + quote(dir_ / "dist") + " --version 2.0.0 --key " + quote(dir_ / "owner.pem") +
       " --encrypt --manifest --base-url http://127.0.0.1:9/r -o " + quote(release));
  const Json json = Json::parse(readFile(release / "release.json"));

  // The checksum: openssl recovers the archive's digest from it with the public key alone.
  writeFile(dir_ / "checksum.bin", [&] {
    auto b = *crypto_encoding::hexDecode(json["checksum"].get<std::string>());
    return std::string(b.begin(), b.end());
  }());
  // verifyrecover returns the bytes inside the signature, so the digest itself can be compared,
  // not just a yes or no.
  must("openssl pkeyutl -verifyrecover -pubin -inkey " + quote(dir_ / "owner.pub.pem") +
       " -pkeyopt rsa_padding_mode:pkcs1 -in " + quote(dir_ / "checksum.bin") + " -out " + quote(dir_ / "digest.bin"));
  const std::string digest = readFile(dir_ / "digest.bin");
  EXPECT_EQ(hexEncode(bytesOf(digest)), json["archive"]["sha256"].get<std::string>());

  // The session key: openssl unwraps the AES key, decrypts the archive, and unzip accepts the result.
  const std::string sessionKey = json["session_key"];
  // The base64 alphabet has no colon, so the first one is the border: IV before it, wrapped key
  // after it.
  const auto iv = *crypto_encoding::base64Decode(sessionKey.substr(0, sessionKey.find(':')));
  const auto wrapped = *crypto_encoding::base64Decode(sessionKey.substr(sessionKey.find(':') + 1));
  writeFile(dir_ / "wrapped.bin", std::string(wrapped.begin(), wrapped.end()));
  must("openssl pkeyutl -verifyrecover -pubin -inkey " + quote(dir_ / "owner.pub.pem") +
       " -pkeyopt rsa_padding_mode:pkcs1 -in " + quote(dir_ / "wrapped.bin") + " -out " + quote(dir_ / "aes.bin"));
  const std::string aesKey = readFile(dir_ / "aes.bin");
  // AES-128 needs exactly 16 bytes, so a wrong unwrapping stops here and not in a later openssl
  // command.
  ASSERT_EQ(aesKey.size(), 16u);
  must("openssl enc -d -aes-128-cbc -K " + hexEncode(bytesOf(aesKey)) + " -iv " + hexEncode(iv) + " -in " +
       quote(release / "bundle.zip") + " -out " + quote(dir_ / "opened.zip"));
  EXPECT_EQ(sha256Hex(dir_ / "opened.zip"), json["archive"]["sha256"].get<std::string>());
  must("cd " + quote(dir_) + " && rm -rf unpacked && mkdir unpacked && cd unpacked && unzip -q ../opened.zip");
  EXPECT_EQ(readFile(dir_ / "unpacked" / "assets" / "app.js"), readFile(dir_ / "dist" / "assets" / "app.js"));

  // A Brotli manifest copy: decrypted by openssl, decompressed by brotli, hashed to the unwrapped file_hash.
  const Json* js = nullptr;
  // The pointer refers into json, which must stay alive and unchanged while js is used. The listed
  // name is that of the compressed copy, so assets/app.js appears with .br added.
  for (const auto& e : json["manifest"])
    if (e["file_name"] == "assets/app.js.br") js = &e;
  ASSERT_NE(js, nullptr) << json.dump(2);
  // The copy was compressed first and encrypted second, with the archive's key and IV, so it has
  // to be decrypted before brotli can read it.
  must("openssl enc -d -aes-128-cbc -K " + hexEncode(bytesOf(aesKey)) + " -iv " + hexEncode(iv) + " -in " +
       quote(release / (*js)["path"].get<std::string>()) + " -out " + quote(dir_ / "app.js.br"));
  must("brotli -d -f -o " + quote(dir_ / "app.js") + " " + quote(dir_ / "app.js.br"));
  EXPECT_EQ(readFile(dir_ / "app.js"), readFile(dir_ / "dist" / "assets" / "app.js"));
  CryptoCipher cipher;
  // file_hash wraps the digest of the decompressed file, not of the .br copy.
  EXPECT_EQ(cipher.decryptChecksum((*js)["file_hash"], pem("owner.pub.pem")), sha256Hex(dir_ / "app.js"));
  EXPECT_EQ((*js)["download_url"], "http://127.0.0.1:9/r/files/assets/app.js.br");

  // And the device-side check of the whole release passes.
  Outcome verified = run(tool() + " verify --public-key " + quote(dir_ / "owner.pub.pem") + " --release " + quote(release));
  EXPECT_EQ(verified.exitCode, 0) << verified.err;
  EXPECT_EQ(verified.out, json["archive"]["sha256"].get<std::string>() + "\n");
}

}  // namespace
}  // namespace lumorel

namespace lumorel {
namespace {

// The tool's own guard rails: a mistake is explained, nothing half-made is left behind to be uploaded.
TEST_F(InteropTest, ToolExplainsMistakesAndRefusesToOverwrite) {
  const std::string dist = quote(dir_ / "dist");
  fs::create_directories(dir_ / "occupied");
  writeFile(dir_ / "occupied" / "old.txt", "x");
  // A well-formed RSA key, so that its size is the only ground for refusing it.
  must("openssl genrsa -out " + quote(dir_ / "small.pem") + " 1024");
  struct Case {
    const char* name;
    std::string args;
    // 2 marks a mistake in the command line itself; 1 marks a correct command refused because of
    // what it found, such as a folder in use or a key of the wrong size.
    int exitCode;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no version", "pack " + dist + " -o " + quote(dir_ / "out1"), 2, "lumorel-bundle pack: missing --version"},
      {"encrypt without a key", "pack " + dist + " --version 1 --encrypt -o " + quote(dir_ / "out2"), 2,
       "lumorel-bundle pack: --encrypt needs --key (the session key is wrapped with it)"},
      {"manifest without a base URL", "pack " + dist + " --version 1 --manifest -o " + quote(dir_ / "out3"), 2,
       "lumorel-bundle pack: --manifest needs --base-url (the URL under which the release folder is published)"},
      {"base URL of another scheme", "pack " + dist + " --version 1 --manifest --base-url file:///srv -o " + quote(dir_ / "out4"),
       2, "lumorel-bundle pack: --base-url must be an http:// or https:// URL"},
      {"release folder in use", "pack " + dist + " --version 1 -o " + quote(dir_ / "occupied"), 1,
       "lumorel-bundle pack: " + (dir_ / "occupied").string() + " is not empty; give a new release folder"},
      {"key devices cannot use", "pack " + dist + " --version 1 --key " + quote(dir_ / "small.pem") + " -o " + quote(dir_ / "out5"),
       1, "lumorel-bundle pack: " + (dir_ / "small.pem").string() +
              " is a 1024-bit key; devices expect RSA-2048 (make one with: lumorel-bundle keygen)"},
      {"unknown option", "verify --checksum x --frobnicate a.zip", 2, "lumorel-bundle verify: unknown option --frobnicate"},
      {"unknown command", "deploy", 2, "lumorel-bundle: unknown command deploy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run(tool() + " " + c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // Only the first line of standard error is compared, so the tool may print more below it.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message);
  }
  // The folder named in the row with the 1024-bit key: the refusal must come before it is created.
  EXPECT_FALSE(fs::exists(dir_ / "out5"));
  EXPECT_TRUE(fs::exists(dir_ / "occupied" / "old.txt"));
  // Counts the entries, so a file written beside old.txt would be noticed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "occupied"), fs::directory_iterator()), 1);

  // keygen over an existing key pair name: refused, the old key unchanged.
  writeFile(dir_ / "kept.private.pem", "keep me");
  // Only the private half of the pair exists, and that is enough for keygen to refuse.
  Outcome keygen = run(tool() + " keygen -o " + quote(dir_) + " --name kept");
  EXPECT_EQ(keygen.exitCode, 1);
  EXPECT_EQ(keygen.err, "lumorel-bundle keygen: " + (dir_ / "kept.private.pem").string() +
                            " exists; give --force to replace it\n");
  EXPECT_EQ(readFile(dir_ / "kept.private.pem"), "keep me");

  Outcome help = run(tool() + " pack --help");
  EXPECT_EQ(help.exitCode, 0);
  // Searching backwards from position 0 can match only at the start, so this tests that the help
  // begins with the usage line.
  EXPECT_EQ(help.out.rfind("lumorel-bundle pack <dist folder> --version V", 0), 0u) << help.out;
}

}  // namespace
}  // namespace lumorel

namespace lumorel {
namespace {

// Decodes a whole Brotli stream through small buffers (so every status path is taken), hashing the
// output as it is produced, the way a device stores a manifest file.
struct Decoded {
  // The status of the last decoder call. It tells a finished stream from a cut-off or damaged one,
  // for which output holds only what was decoded until then.
  brotli::DecodeStatus last;
  std::string output;
  std::string sha256;
};
// The outer loop feeds at most 777 bytes at a time; the inner one empties the 1,000-byte buffer
// for as long as the decoder asks for more room. The 76,890-byte script therefore needs at least
// 77 decoder calls. Each piece of output is hashed as it appears, so the digest needs no second
// pass.
Decoded decodeInPieces(const std::string& input) {
  auto decoder = brotli::StreamDecoder::create();
  RunningChecksum checksum;
  Decoded d{brotli::DecodeStatus::NeedsMoreInput, "", ""};
  uint8_t out[1000];
  size_t offset = 0;
  while (true) {
    const size_t piece = std::min<size_t>(777, input.size() - offset);
    const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(input.data()) + offset;
    size_t availableIn = piece;
    do {
      uint8_t* nextOut = out;
      size_t availableOut = sizeof out;
      d.last = decoder->decompress(&nextIn, &availableIn, &nextOut, &availableOut);
      d.output.append(reinterpret_cast<char*>(out), sizeof out - availableOut);
      checksum.update(out, sizeof out - availableOut);
    } while (d.last == brotli::DecodeStatus::NeedsMoreOutput);
    // Advances only by what the decoder consumed: if 27 of 777 bytes are left, the offset moves by
    // 750 and those 27 are offered again.
    offset += piece - availableIn;
    // Finished and Error end the loop at once. When the input runs out first, NeedsMoreInput
    // remains as the last status, which is how a truncated stream is recognised.
    if (d.last != brotli::DecodeStatus::NeedsMoreInput || offset >= input.size()) break;
  }
  d.sha256 = checksum.finalizeHex();
  return d;
}

TEST_F(InteropTest, BrotliFilesFromTheStandardToolDecodeAndHashToTheOriginal) {
  const fs::path original = dir_ / "dist" / "assets" / "app.js";
  // The -f option lets brotli replace an app.js.br that the test of pack may have left under the
  // same name.
  must("brotli -f -q 11 -o " + quote(dir_ / "app.js.br") + " " + quote(original));
  const std::string compressed = readFile(dir_ / "app.js.br");

  Decoded whole = decodeInPieces(compressed);
  EXPECT_EQ(whole.last, brotli::DecodeStatus::Finished);
  EXPECT_EQ(whole.output, readFile(original));
  EXPECT_EQ(whole.sha256, sha256Hex(original));

  // A cut-off download is not a finished stream.
  EXPECT_EQ(decodeInPieces(compressed.substr(0, compressed.size() / 2)).last, brotli::DecodeStatus::NeedsMoreInput);
  // Damaged data is an error with a reason, not a short file.
  std::string damaged = compressed;
  // Inverts bytes 10 to 39 and leaves the first ten alone, so the damage is met inside the stream
  // and not at its very start.
  for (size_t i = 10; i < 40 && i < damaged.size(); ++i) damaged[i] = static_cast<char>(~damaged[i]);
  Decoded bad = decodeInPieces(damaged);
  EXPECT_EQ(bad.last, brotli::DecodeStatus::Error);
}

}  // namespace
}  // namespace lumorel
