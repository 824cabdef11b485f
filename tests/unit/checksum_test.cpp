// File checksums, their names in the logs, and the running checksum fed piece by piece.
#include <gtest/gtest.h>

#include <filesystem>

#include "LumorelPlugin/crypto/crypto_cipher.h"
#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/crypto/pipelined_checksum.h"
#include "LumorelPlugin/crypto/running_checksum.h"
#include "platform/crypto.h"
#include "platform/linux/thread_dispatcher.h"
#include "support/manual_dispatcher.h"
#include "crypto_test_fixtures.h"

namespace lumorel {
namespace {

namespace fs = std::filesystem;

// Checks that SHA-256 digests come out the same whether the data is read from a file, fed in
// pieces or hashed in batches on a dispatcher, and that checksum texts are named and decoded by
// fixed rules. The file and log tests share this fixture: a temporary directory that lives for one
// test, and a cipher that writes to a captured log. The one-shot crypto::sha256 serves as the
// reference for large inputs, published digests for small ones. The running and pipelined
// checksums take their updates in data order and are finalized once at the end.
class ChecksumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side out of each other's files. Tests
    // within one process reuse the name, which works because TearDown removes the directory.
    dir_ = fs::temp_directory_path() / ("checksum-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Must stay above cipher_, which is built from this log's logger.
  test::CapturedLog log_;
  CryptoCipher cipher_{log_.logger()};
  fs::path dir_;
};

TEST_F(ChecksumTest, FilesAreHashedWhateverTheirSize) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(dir_ / "f", c.content);
    EXPECT_EQ(cipher_.calcChecksum((dir_ / "f").string()), c.expected);
  }
  // Across chunk borders: the same digest as the one-shot hash of the whole.
  std::string big(CryptoCipher::kChunkSize * 3 + 1, 'q');
  // Three full chunks and one byte more, so the last read returns a single byte and a stale or
  // dropped tail would change the digest.
  test::writeFile(dir_ / "big", big);
  const auto digest = crypto::sha256(big.data(), big.size());
  EXPECT_EQ(cipher_.calcChecksum((dir_ / "big").string()), crypto_encoding::hexEncode(digest.data(), digest.size()));
}

// A file that cannot be opened is reported by an empty result, so callers have to test for "". The
// error line leaves out the path; the path and the system's reason go to the debug line.
TEST_F(ChecksumTest, UnopenableFileGivesTheEmptyTextAndLogsWhy) {
  const std::string path = (dir_ / "missing.zip").string();
  EXPECT_EQ(cipher_.calcChecksum(path), "");
  EXPECT_TRUE(log_.has(LogLevel::error, "Cannot open file for checksum calculation"));
  EXPECT_TRUE(log_.has(LogLevel::debug, "Path: " + path + ", Error: No such file or directory")) << log_.all();
}

TEST_F(ChecksumTest, AlgorithmNamesAndTheirLogLines) {
  struct Case {
    std::string hex;
    std::string name;
    std::vector<std::pair<LogLevel, std::string>> lines;
  };
  // The length alone picks the name: 64 characters that are all 'a' pass as SHA-256, 8 as CRC32, 0
  // as empty, and other lengths are unknown with their count.
  const std::vector<Case> cases = {
      {std::string(64, 'a'), "SHA-256", {{LogLevel::debug, "Calculated checksum: SHA-256 hex format (length: 64 chars)"}}},
      {"deadbeef", "CRC32 (deprecated)",
       {{LogLevel::debug, "Calculated checksum: CRC32 (deprecated) hex format (length: 8 chars)"},
        {LogLevel::error, "CRC32 checksum detected - deprecated algorithm"}}},
      {"", "empty", {{LogLevel::debug, "Calculated checksum: empty hex format (length: 0 chars)"}}},
      {"abc123", "unknown (6 hex chars)",
       {{LogLevel::debug, "Calculated checksum: unknown (6 hex chars) hex format (length: 6 chars)"},
        {LogLevel::error, "Unknown checksum algorithm detected"},
        {LogLevel::debug, "Char count: 6, Expected: 64 (SHA-256)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CryptoCipher::detectChecksumAlgorithm(c.hex), c.name);
    // Drops the lines of the previous row, since the check below counts the whole log.
    log_.clear();
    cipher_.logChecksumInfo("Calculated checksum", c.hex);
    ASSERT_EQ(log_.lines().size(), c.lines.size()) << log_.all();
    for (size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(log_.lines()[i].level, c.lines[i].first);
      EXPECT_EQ(log_.lines()[i].message, c.lines[i].second);
    }
  }
}

TEST(RunningChecksum, PiecesGiveTheDigestOfTheWhole) {
  RunningChecksum running;
  running.update("ab", 2);
  // An empty piece must leave the state as it was; the result is still the digest of "abc".
  running.update("", 0);
  running.update("c", 1);
  EXPECT_EQ(running.finalizeHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Pieces of many sizes, past the batch and the pending bound, digested off the calling thread, or on
// it: without a dispatcher, and when no queue thread ever comes (a manual dispatcher nobody runs, as a
// pool whose every thread is busy) the caller digests the waiting batches itself instead of waiting.
TEST(PipelinedChecksum, GivesTheDigestOfTheWholeOnAnyDispatcher) {
  std::string data(3 * PipelinedChecksum::kMaximumPending + 12345, '\0');
  uint32_t state = 7;
  // Repeatable, varied bytes: the state wraps at 32 bits and its top byte is used, so 7 becomes
  // 1025555898 and the first byte is 61. With uniform data, batches digested in the wrong order
  // could go unnoticed.
  for (char& c : data) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
  const auto digest = crypto::sha256(data.data(), data.size());
  const std::string expected = crypto_encoding::hexEncode(digest.data(), digest.size());

  // Both dispatchers are declared before the checksums that point to them, so they are destroyed
  // after them.
  ThreadDispatcher threads;
  ManualDispatcher manual;
  const std::vector<std::pair<const char*, Dispatcher*>> dispatchers = {
      {"threads", &threads}, {"manual", &manual}, {"none", nullptr}};
  for (const auto& [name, dispatcher] : dispatchers) {
    SCOPED_TRACE(name);
    PipelinedChecksum checksum(dispatcher);
    std::size_t at = 0;
    // Piece sizes run 1, 8, 57, 400, 2801 and so on. The remainder keeps them at or below 3000017,
    // and the added 1 keeps them above zero, so the loop always advances.
    for (std::size_t piece = 1; at < data.size(); piece = piece * 7 % 3000017 + 1) {
      const std::size_t take = std::min(piece, data.size() - at);
      checksum.update(data.data() + at, take);
      at += take;
    }
    EXPECT_EQ(checksum.finalizeHex(), expected);
  }
  // Finalizing without a single update must give the digest of empty input.
  PipelinedChecksum nothing(&threads);
  EXPECT_EQ(nothing.finalizeHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CryptoEncoding, Base64IsStrictAndHexIgnoresATrailingDigit) {
  EXPECT_EQ(crypto_encoding::base64Decode("AAEC"), (crypto::Bytes{0, 1, 2}));
  EXPECT_EQ(crypto_encoding::base64Decode("AA=="), (crypto::Bytes{0}));
  // Empty text is valid and decodes to no bytes, unlike the malformed texts below, which give
  // nullopt.
  EXPECT_EQ(crypto_encoding::base64Decode(""), crypto::Bytes{});
  // In turn: missing padding, a character after the padding, a space, too much padding, and a
  // character outside the alphabet.
  for (const char* bad : {"AAE", "AA=A", "AA E", "A===", "AA!C"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(crypto_encoding::base64Decode(bad), std::nullopt);
  }
  // Letter case does not matter, and the fifth digit has no partner and is dropped. A character
  // that is not a hex digit fails the whole text.
  EXPECT_EQ(crypto_encoding::hexDecode("0aFf1"), (crypto::Bytes{0x0a, 0xff}));
  EXPECT_EQ(crypto_encoding::hexDecode("0g"), std::nullopt);
}

}  // namespace
}  // namespace lumorel
