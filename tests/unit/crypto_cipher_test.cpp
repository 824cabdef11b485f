// Unwrapping the announced checksum, decrypting bundles in place, loading the owner's key and the
// start-up check of the configured key, against keys and ciphertexts made with OpenSSL directly.
#include <gtest/gtest.h>

#include <filesystem>

#include "LumorelPlugin/crypto/aes_128_key.h"
#include "LumorelPlugin/crypto/crypto_cipher.h"
#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/crypto/crypto_public_key.h"
#include "LumorelPlugin/crypto/rsa_public_key.h"
#include "crypto_test_fixtures.h"
#include "support/faulty_file_system.h"

namespace lumorel {
namespace {

namespace fs = std::filesystem;
using crypto::Bytes;
using crypto_encoding::base64Encode;
using crypto_encoding::hexEncode;
using test::sharedKey;

// Gives the 32 raw bytes, not the hex text, because that is what the publisher's key operation
// wraps.
Bytes digestOf(const std::string& s) {
  auto d = crypto::sha256(s.data(), s.size());
  return Bytes(d.begin(), d.end());
}

// Re-wraps a PEM body at another line width.
std::string rewrap(const std::string& pem, size_t width) {
  // Works on PKCS#1 PEM only, since the body is cut out by the length of this header and the
  // position of this footer.
  const std::string header = "-----BEGIN RSA PUBLIC KEY-----", footer = "-----END RSA PUBLIC KEY-----";
  std::string body;
  for (char c : pem.substr(header.size(), pem.find(footer) - header.size()))
    if (c != '\n') body += c;
  std::string out = header + "\n";
  // The last substr may ask for more than is left and then returns just the rest, so a short final
  // line needs no special case.
  for (size_t i = 0; i < body.size(); i += width) out += body.substr(i, width) + "\n";
  return out + footer + "\n";
}

// Both PEM forms of one key must give the same modulus and exponent. The table then covers texts
// that hold no proper key structure but may still be read as raw key bytes.
TEST(RSAPublicKeyLoad, ReadsPkcs1AndX509FormsAndFallsBackForOtherBytes) {
  for (const std::string& pem : {sharedKey().publicPkcs1Pem(), sharedKey().publicSpkiPem()}) {
    SCOPED_TRACE(pem.substr(0, 30));
    auto key = RSAPublicKey::load(pem);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->key().modulus, sharedKey().modulus());
    EXPECT_EQ(key->key().exponent, sharedKey().exponent());
  }

  struct Case {
    const char* name;
    std::string text;
    std::optional<Bytes> modulus;  // absent: no key
    Bytes exponent;
  };
  // "MAAA" decodes to 30 00 00: it begins like a SEQUENCE but holds no key, so all three bytes
  // become the modulus and the exponent is 01 00 01, or 65537. The six bytes C5 11 22 01 00 01
  // have no SEQUENCE tag and split into a modulus of three bytes and an exponent of three. Two
  // bytes cannot be split that way, so they are taken whole.
  const std::vector<Case> cases = {
      {"not base64", "-----BEGIN RSA PUBLIC KEY-----\nnot*base64!\n-----END RSA PUBLIC KEY-----", std::nullopt, {}},
      {"a SEQUENCE that is not a key: whole bytes, exponent 65537", "MAAA", Bytes{0x30, 0x00, 0x00},
       Bytes{0x01, 0x00, 0x01}},
      {"no SEQUENCE: modulus then a three-byte exponent", base64Encode(Bytes{0xC5, 0x11, 0x22, 0x01, 0x00, 0x01}),
       Bytes{0xC5, 0x11, 0x22}, Bytes{0x01, 0x00, 0x01}},
      {"too short for a split: whole bytes", base64Encode(Bytes{0x05, 0x06}), Bytes{0x05, 0x06},
       Bytes{0x01, 0x00, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = RSAPublicKey::load(c.text);
    // A fatal check, because a mismatch would leave one of the two optionals empty when they are
    // read below.
    ASSERT_EQ(loaded.has_value(), c.modulus.has_value());
    if (loaded) {
      EXPECT_EQ(loaded->key().modulus, *c.modulus);
      EXPECT_EQ(loaded->key().exponent, c.exponent);
    }
  }
}

TEST(RSAPublicKeyDecrypt, AcceptsOnlyWellFormedTypeOnePadding) {
  auto key = RSAPublicKey::load(sharedKey().publicPkcs1Pem());
  ASSERT_TRUE(key);
  const Bytes digest = digestOf("bundle");
  // The plain round trip: sign adds type 1 padding, and decrypt must strip exactly that and return
  // the 32 digest bytes.
  EXPECT_EQ(key->decrypt(sharedKey().sign(digest)), digest);

  // Forged blocks: what the public operation yields is each block itself.
  auto block = [](std::initializer_list<uint8_t> head, size_t ffCount, bool terminator) {
    // Builds head, FF bytes, an optional zero, then AB as the payload up to the full 256 bytes of
    // the key. Each head starts with 00, which keeps the block below the modulus as the raw RSA
    // operation requires.
    Bytes b(head);
    b.insert(b.end(), ffCount, 0xFF);
    if (terminator) b.push_back(0x00);
    while (b.size() < 256) b.push_back(0xAB);
    return b;
  };
  struct Case {
    const char* name;
    Bytes block;
    bool accepted;
  };
  // The first two rows sit on either side of the limit of eight FF bytes. In the fourth row 12
  // interrupts the FF run before any zero. In the last, 2 + 254 bytes fill the block, so there is
  // neither a terminator nor a payload.
  const std::vector<Case> cases = {
      {"eight FF bytes is the least accepted", block({0x00, 0x01}, 8, true), true},
      {"seven FF bytes", block({0x00, 0x01}, 7, true), false},
      {"type 2 (encryption) block", block({0x00, 0x02}, 20, true), false},
      {"padding that is not all FF", block({0x00, 0x01, 0xFF, 0xFF, 0x12}, 10, true), false},
      {"no zero after the padding", block({0x00, 0x01}, 254, false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = key->decrypt(sharedKey().rawBlock(c.block));
    EXPECT_EQ(out.has_value(), c.accepted);
    if (c.accepted) {
      // The payload is what remains after two head bytes, eight FF bytes and one zero: 256 - 11 =
      // 245 bytes of AB.
      EXPECT_EQ(out->size(), 256u - 2 - 8 - 1);
    }
  }
}

TEST(CryptoCipherKeyId, IgnoresLineWrappingAndOnlyStripsPkcs1Markers) {
  const std::string pem = sharedKey().publicPkcs1Pem();
  // The id is the start of the key text once markers and whitespace are gone, so it must not
  // depend on how the PEM was wrapped.
  const auto id64 = CryptoCipher::calcKeyId(rewrap(pem, 64));
  ASSERT_TRUE(id64);
  EXPECT_EQ(id64->size(), 20u);
  EXPECT_EQ(CryptoCipher::calcKeyId(rewrap(pem, 76)), id64);
  EXPECT_EQ(CryptoCipher::calcKeyId(rewrap(pem, 64) + "\r\n  "), id64);
  // The header has 30 characters and its line break makes 31, so this takes the first 20
  // characters of the body. They lie within the first line of 64, so no line break gets in.
  EXPECT_EQ(*id64, pem.substr(31, 20));

  EXPECT_EQ(CryptoCipher::calcKeyId(""), std::nullopt);
  // Here the markers are not those of PKCS#1 and stay in the text. Only the whitespace goes, so
  // the id consists of marker characters and never reaches the key body.
  EXPECT_EQ(CryptoCipher::calcKeyId("-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8A\n-----END PUBLIC KEY-----"),
            "-----BEGINPUBLICKEY-");
}

class DecryptChecksumTest : public ::testing::Test {
 protected:
  // Declared before cipher_, which takes its logger from this object when it is initialised.
  test::CapturedLog log_;
  CryptoCipher cipher_{log_.logger()};
  std::string pem_ = sharedKey().publicPkcs1Pem();
};

TEST_F(DecryptChecksumTest, UnwrapsHexAndBase64Signatures) {
  const Bytes digest = digestOf("archive");
  const Bytes signature = sharedKey().sign(digest);
  // An RSA-2048 signature has 256 bytes, so its hex form has 512 characters. The result is the
  // digest in hex, whichever form the signature came in.
  EXPECT_EQ(cipher_.decryptChecksum(hexEncode(signature), pem_), hexEncode(digest));
  EXPECT_TRUE(log_.has(LogLevel::debug, "Received checksum format: hex (length: 512 chars, 256 bytes)"));
  EXPECT_TRUE(log_.has(LogLevel::debug, "Decrypted checksum: SHA-256 hex format (length: 64 chars, 32 bytes)"));

  std::string upper = hexEncode(signature);
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(cipher_.decryptChecksum(upper, pem_), hexEncode(digest));

  // Cleared so that the format line checked next can only come from the base64 call. 256 bytes
  // make 86 groups of three, the last one padded, hence 86 * 4 = 344 characters.
  log_.clear();
  EXPECT_EQ(cipher_.decryptChecksum(base64Encode(signature), pem_), hexEncode(digest));
  EXPECT_TRUE(log_.has(LogLevel::debug, "Received checksum format: base64 (length: 344 chars, 256 bytes)"));
}

TEST_F(DecryptChecksumTest, WithoutAKeyTheTextIsReturnedUnchanged) {
  // The text is neither hex nor base64, so returning it shows that nothing is decoded when the key
  // is empty.
  EXPECT_EQ(cipher_.decryptChecksum("not hex at all!", ""), "not hex at all!");
  EXPECT_TRUE(log_.has(LogLevel::info, "No encryption set (public key) ignored"));
}

TEST_F(DecryptChecksumTest, ShortDigestsAreNamedAndReported) {
  // Four bytes are taken for a CRC32 by their length alone. The value is still returned, and the
  // complaint goes to the log only.
  const Bytes crc{0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(cipher_.decryptChecksum(hexEncode(sharedKey().sign(crc)), pem_), "deadbeef");
  EXPECT_TRUE(log_.has(LogLevel::error, "CRC32 checksum detected - deprecated algorithm"));
  EXPECT_TRUE(log_.has(LogLevel::debug, "Decrypted checksum: CRC32 (deprecated) hex format (length: 8 chars, 4 bytes)"));

  log_.clear();
  // Twenty bytes of 0x11 print as forty times the digit 1. A length that matches no known digest
  // is logged as an error, but it does not fail the call either.
  EXPECT_EQ(cipher_.decryptChecksum(hexEncode(sharedKey().sign(Bytes(20, 0x11))), pem_), std::string(40, '1'));
  EXPECT_TRUE(log_.has(LogLevel::error, "Unknown checksum algorithm detected"));
  EXPECT_TRUE(log_.has(LogLevel::debug, "Byte count: 20, Expected: 32 (SHA-256)"));
}

TEST_F(DecryptChecksumTest, EveryFailureIsCannotDecodeWithItsCauseInTheLog) {
  const std::string plainDigest = hexEncode(digestOf("archive"));
  struct Case {
    const char* name;
    std::string checksum;
    std::string key;
    std::string cause;
  };
  // The rows follow the stages of the call: decoding the text, checking its length, loading the
  // key and removing the padding. The plain digest is valid hex but decodes to 32 bytes instead of
  // 256. The signature by the other key has the right length, so it gets past that check and fails
  // only when unwrapped.
  const std::vector<Case> cases = {
      {"plain digest while a key is configured", plainDigest, pem_,
       "Checksum is not RSA encrypted (size: 32 bytes, expected 256 for RSA-2048). Bundle must be uploaded with "
       "encryption when public key is configured."},
      {"neither hex nor base64", "@@@@", pem_, "Cannot decode checksum as base64"},
      {"empty", "", pem_, "Decoded checksum is empty"},
      {"key that does not load", hexEncode(sharedKey().sign(digestOf("x"))), "-----BEGIN RSA PUBLIC KEY-----\n%%%",
       "The public key is not a valid RSA Public key"},
      {"signed with another key", hexEncode(test::otherKey().sign(digestOf("x"))), pem_, "decryptChecksum fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    try {
      cipher_.decryptChecksum(c.checksum, c.key);
      // Reached only if the call returns normally, which would otherwise let the case pass without
      // its checks on the exception.
      ADD_FAILURE() << "no error thrown";
    } catch (const CustomError& e) {
      EXPECT_EQ(e.kind(), CustomError::Kind::cannotDecode);
      EXPECT_STREQ(e.what(), "Decoding the zip failed with this key");
    }
    // The exception text is the same for every row, so the log is the only place that tells the
    // causes apart. The cause appears twice, as an error of its own and in a debug line after the
    // general message.
    EXPECT_TRUE(log_.has(LogLevel::error, c.cause)) << log_.all();
    EXPECT_TRUE(log_.has(LogLevel::error, "Checksum decryption failed")) << log_.all();
    EXPECT_TRUE(log_.has(LogLevel::debug, "Error: " + c.cause)) << log_.all();
  }
}

// An encrypted bundle as the publisher makes it: AES-128-CBC of the content, and the session key
// "base64(IV):base64(RSA private-key operation over the AES key)".
struct EncryptedFixture {
  // AES-128 takes a key of 16 bytes, and CBC an IV of one block, also 16 bytes.
  Bytes aesKey = Bytes(16, 0x2A);
  Bytes iv = Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string plain;
  std::string cipherText;
  std::string sessionKey;

  explicit EncryptedFixture(std::string content) : plain(std::move(content)) {
    // Encryption adds PKCS#7 padding, so the cipher text is always longer than the content: 11
    // bytes become 16, and a full block gains another block.
    auto enc = crypto::aes128CbcEncrypt(aesKey, iv, reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    cipherText.assign(enc->begin(), enc->end());
    // Base64 has no colon in its alphabet, so the first colon always separates the IV from the
    // wrapped key.
    sessionKey = base64Encode(iv) + ":" + base64Encode(sharedKey().sign(aesKey));
  }
};

class DecryptFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("decrypt-file-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    file_ = dir_ / "package.zip";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Counts what lies directly in the folder. A result of 1 means that package.zip is alone and no
  // temporary output was left beside it.
  size_t entriesInFolder() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  test::CapturedLog log_;
  CryptoCipher cipher_{log_.logger()};
  std::string pem_ = sharedKey().publicPkcs1Pem();
  fs::path dir_, file_;
};

TEST_F(DecryptFileTest, DecryptsInPlaceAndHashesThePlainBytesInTheSamePass) {
  // Larger than one chunk and not a multiple of it, so chunk borders and the final block both count.
  std::string content(CryptoCipher::kChunkSize * 2 + 12345, '\0');
  // 31 is odd, so the pattern goes through all 256 byte values, zero included, before it repeats.
  // Code that treated the content as text would show up here.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  EncryptedFixture f(content);
  test::writeFile(file_, f.cipherText);

  auto checksum = cipher_.decryptFile(file_.string(), pem_, f.sessionKey, "1.0.0");
  EXPECT_EQ(test::readFile(file_), content);
  ASSERT_TRUE(checksum);
  // The returned checksum is that of the decrypted content, not of the cipher text that was in the
  // file before.
  EXPECT_EQ(*checksum, hexEncode(digestOf(content)));
  // The same key in its X.509 form decrypts the same way.
  test::writeFile(file_, f.cipherText);
  // The cipher text had to be written again first, because the earlier call replaced it with the
  // plain content.
  EXPECT_EQ(cipher_.decryptFile(file_.string(), sharedKey().publicSpkiPem(), f.sessionKey, "1.0.0"), checksum);
  EXPECT_EQ(test::readFile(file_), content);
  // A separate read of the finished file must give the same checksum, which ties the hash taken
  // while streaming to what is on disk.
  EXPECT_EQ(*checksum, cipher_.calcChecksum(file_.string()));
  EXPECT_EQ(entriesInFolder(), 1u);  // the temporary sibling is gone
  // Both halves of the session key are searched for separately, since a log line could expose one
  // without the other.
  const std::string ivText = f.sessionKey.substr(0, f.sessionKey.find(':'));
  const std::string keyText = f.sessionKey.substr(f.sessionKey.find(':') + 1);
  EXPECT_EQ(log_.all().find(ivText), std::string::npos);
  EXPECT_EQ(log_.all().find(keyText), std::string::npos);
}

TEST_F(DecryptFileTest, QuietCasesLeaveTheFileAlone) {
  EncryptedFixture f("content");
  const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8A\n-----END CERTIFICATE-----";
  struct Case {
    const char* name;
    std::string key;
    std::string sessionKey;
    LogLevel level;
    std::string line;
  };
  // These inputs return nothing and throw nothing. A session key counts only if it has exactly two
  // parts around one colon. The last row logs an error yet stays quiet, whereas decryptChecksum
  // throws when its key does not load.
  const std::vector<Case> cases = {
      {"no key", "", f.sessionKey, LogLevel::info, "Encryption not set, no public key or session, ignored"},
      {"no session key", pem_, "", LogLevel::info, "Encryption not set, no public key or session, ignored"},
      {"session key without a colon", pem_, "abcd", LogLevel::info, "Encryption not set, no public key or session, ignored"},
      {"session key with three parts", pem_, f.sessionKey + ":x", LogLevel::info,
       "Encryption not set, no public key or session, ignored"},
      {"a text that is no public key", certificate, f.sessionKey, LogLevel::error,
       "The public key is not a valid RSA Public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // Written anew for each row, so a row that altered the file could not affect the next one.
    test::writeFile(file_, f.cipherText);
    EXPECT_EQ(cipher_.decryptFile(file_.string(), c.key, c.sessionKey, "1.0.0"), std::nullopt);
    EXPECT_EQ(test::readFile(file_), f.cipherText);
    EXPECT_TRUE(log_.has(c.level, c.line)) << log_.all();
  }
}

TEST_F(DecryptFileTest, EveryFailureIsCannotDecodeAndLeavesNoTemporaryFile) {
  EncryptedFixture f("the archive");
  // The two valid halves are kept apart so that a row can replace one and leave the other intact.
  // Its failure then comes from the replaced half.
  const std::string ivPart = base64Encode(f.iv);
  const std::string keyPart = base64Encode(sharedKey().sign(f.aesKey));
  // One block that decrypts to zeros: its last byte can never be PKCS#7 padding.
  const Bytes zeros(32, 0);
  // 32 zero bytes encrypt to 48 with padding. The first 16 are a complete cipher block that
  // decrypts to zeros under this IV, and cutting there drops the real padding. The smallest valid
  // padding byte is 1, so a final 0 must be refused.
  const auto zeroCipher = crypto::aes128CbcEncrypt(f.aesKey, f.iv, zeros.data(), zeros.size());
  const std::string badPadding(zeroCipher->begin(), zeroCipher->begin() + 16);
  struct Case {
    const char* name;
    std::string sessionKey;
    std::string fileContent;
    std::vector<std::pair<LogLevel, std::string>> lines;
  };
  // The first five rows fail before any content is decrypted. The last two fail only when the
  // stream is finished: "the archive" gives 16 bytes of cipher text, and four more make 20, which
  // is not a multiple of 16. Values that cannot be decoded are logged by length only.
  const std::vector<Case> cases = {
      {"IV of 12 bytes", base64Encode(Bytes(12, 1)) + ":" + keyPart, f.cipherText,
       {{LogLevel::error, "IV data has invalid length"}, {LogLevel::debug, "Length: 12, Expected: 16"}}},
      {"IV not base64", "###:" + keyPart, f.cipherText,
       {{LogLevel::error, "Cannot decode sessionKey IV"}, {LogLevel::debug, "IV value: [3 characters, not logged]"}}},
      {"key not base64", ivPart + ":***", f.cipherText,
       {{LogLevel::error, "Cannot decode sessionKey data"}, {LogLevel::debug, "Key value: [3 characters, not logged]"}}},
      {"key signed by someone else", ivPart + ":" + base64Encode(test::otherKey().sign(f.aesKey)), f.cipherText,
       {{LogLevel::error, "Failed to decrypt session key data"}}},
      {"key of 15 bytes", ivPart + ":" + base64Encode(sharedKey().sign(Bytes(15, 3))), f.cipherText,
       {{LogLevel::error, "Decrypted session key has invalid length"}, {LogLevel::debug, "Length: 15, Expected: 16"}}},
      {"empty file", f.sessionKey, "", {{LogLevel::error, "Encrypted file data is empty"}}},
      {"bad padding in the last block", f.sessionKey, badPadding, {{LogLevel::error, "AES stream finalize failed"}}},
      {"not a whole number of blocks", f.sessionKey, f.cipherText + "XXXX",
       {{LogLevel::error, "AES stream finalize failed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    test::writeFile(file_, c.fileContent);
    try {
      cipher_.decryptFile(file_.string(), pem_, c.sessionKey, "1.0.0");
      ADD_FAILURE() << "no error thrown";
    } catch (const CustomError& e) {
      EXPECT_EQ(e.kind(), CustomError::Kind::cannotDecode);
      EXPECT_STREQ(e.what(), "Decoding the zip failed with this key");
    }
    for (const auto& [level, line] : c.lines) EXPECT_TRUE(log_.has(level, line)) << line << "\n" << log_.all();
    EXPECT_TRUE(log_.has(LogLevel::error, "File decryption failed")) << log_.all();
    // Wherever the failure occurs, the original file must remain, because output replaces it only
    // after a complete decryption.
    EXPECT_EQ(test::readFile(file_), c.fileContent);
    EXPECT_EQ(entriesInFolder(), 1u);
  }
}

// A disk that fails under the stream: the source survives untouched and the half-written output goes.
TEST_F(DecryptFileTest, DiskFailuresWhileStreamingAreCannotDecodeAndKeepTheSource) {
  // Two chunks of cipher text, so the failing write or read is not the first one.
  EncryptedFixture f(std::string(CryptoCipher::kChunkSize + 100, 'z'));
  // The temporary output is recognised by its name prefix, as its full name is not known to the
  // test beforehand.
  const auto isOutput = [](const fs::path& p) { return p.filename().string().starts_with("ovelo-aes-"); };
  struct Case {
    const char* name;
    FaultyFileSystem::Operation op;
    bool onOutput;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"second write of the output", FaultyFileSystem::Operation::FileWrite, true, "AES stream write failed"},
      {"output cannot be created", FaultyFileSystem::Operation::CreateFile, true, "AES stream write failed"},
      {"second read of the source", FaultyFileSystem::Operation::FileRead, false, "AES stream read failed"},
      {"source cannot be opened", FaultyFileSystem::Operation::OpenFile, false, "Failed to open AES source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyFileSystem files;
    // True becomes 1 and false 0: reads and writes let the first operation through, while opening
    // and creating fail at once.
    const int skip = c.op == FaultyFileSystem::Operation::FileWrite || c.op == FaultyFileSystem::Operation::FileRead;
    if (c.onOutput) {
      files.fail(c.op, isOutput, -1, skip);
    } else {
      files.fail(c.op, file_, -1, skip);
    }
    // Each row needs its own cipher, since the fixture's cipher_ was built without the faulty file
    // system.
    CryptoCipher cipher(log_.logger(), &files);
    log_.clear();
    test::writeFile(file_, f.cipherText);
    EXPECT_THROW(cipher.decryptFile(file_.string(), pem_, f.sessionKey, "1.0.0"), CustomError);
    // A count of one proves that the planned fault was really reached, and that the cipher did not
    // try the same operation again after it.
    EXPECT_EQ(files.injectedFailures(c.op), 1);
    EXPECT_TRUE(log_.has(LogLevel::error, c.line)) << log_.all();
    EXPECT_EQ(test::readFile(file_), f.cipherText);
    EXPECT_EQ(entriesInFolder(), 1u);
  }
}

TEST(AES128KeyDecrypt, OneShotDecryptsAndReportsTheStatusOfAFailure) {
  test::CapturedLog log;
  // The 22 bytes of text below are padded to two blocks, hence the 32 bytes of cipher text
  // expected.
  const Bytes key(16, 9), iv(16, 4);
  const std::string text = "sixteen+ bytes of text";
  auto enc = crypto::aes128CbcEncrypt(key, iv, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->size(), 32u);
  AES128Key aes(iv, log.logger(), key);
  EXPECT_EQ(aes.decrypt(*enc), test::bytesOf(text));

  // The IV is the same and only the key differs. All inputs are fixed, so the wrong key spoils the
  // padding in the same way on every run.
  AES128Key wrong(iv, log.logger(), Bytes(16, 8));
  EXPECT_EQ(wrong.decrypt(*enc), std::nullopt);
  EXPECT_TRUE(log.has(LogLevel::error, "AES decryption failed with status: -4304")) << log.all();
}

TEST(ConfigurePublicKey, UnparseableKeyIsAStartUpConfigurationError) {
  test::CapturedLog log;
  auto bad = configurePublicKey("-----BEGIN RSA PUBLIC KEY-----\nthis is not base64\n-----END RSA PUBLIC KEY-----", log.logger());
  ASSERT_FALSE(bad.ok());
  // Callers must ask ok() first: reading the value of a failed result throws instead of handing
  // out an empty key.
  EXPECT_THROW(bad.value(), std::logic_error) << "a failure has no key to read";
  EXPECT_EQ(bad.status().message(),
            "The RSA public key in app.config.json (plugins.Lumorel.publicKey) failed to parse. Remove it or replace "
            "it with a valid PEM-formatted RSA public key.");
  EXPECT_TRUE(log.has(LogLevel::error, bad.status().message()));

  // An empty key is a valid configuration, not a failure. It turns encryption off, so there is no
  // key id either.
  auto cleared = configurePublicKey("", log.logger());
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared->publicKey, "");
  EXPECT_EQ(cleared->keyId, std::nullopt);

  const std::string pem = sharedKey().publicPkcs1Pem();
  auto good = configurePublicKey(pem, log.logger());
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.status().message(), "");
  EXPECT_EQ(good->publicKey, pem);
  // The key text is kept exactly as configured, and its id must match what calcKeyId gives for the
  // same text.
  EXPECT_EQ(good->keyId, CryptoCipher::calcKeyId(pem));
}

}  // namespace
}  // namespace lumorel
