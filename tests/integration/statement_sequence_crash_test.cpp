// The newest release-statement sequence a device accepted is what stops a mirror from sending it back
// to an older release, so a kill while it is written must never lower it. A child accepts statements
// of rising sequence through the gate on the real SQLite defaults store and tells the parent after
// each one returns; the parent kills it at seeded random moments. A fresh store must then hold at
// least the last sequence the child reported, and never one it did not accept.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/crypto/release_statement_gate.h"
#include "platform/linux/sqlite_defaults_store.h"
#include "support/killable_child.h"
#include "support/temp_dir.h"
#include "unit/crypto_test_fixtures.h"

namespace lumorel {
namespace {

constexpr int kStatements = 40;
constexpr int kRounds = 25;

std::string signSha256(EVP_PKEY* key, const std::string& text) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::vector<unsigned char> out(len);
  EVP_DigestSign(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EVP_MD_CTX_free(ctx);
  return crypto_encoding::base64Encode(out.data(), len);
}

TEST(StatementSequenceCrash, AKillWhileTheSequenceIsStoredNeverLowersIt) {
  test::TestRsaKey key;
  const std::string pem = key.publicPkcs1Pem();
  std::vector<std::pair<std::string, std::string>> signed_;
  for (int n = 1; n <= kStatements; ++n) {
    ReleaseStatement s;
    s.appId = "com.example.crash";
    s.channel = "production";
    s.version = "1.0." + std::to_string(n);
    s.checksum = std::string(64, 'a');
    s.size = 1;
    s.created = 1;
    s.expires = 4'000'000'000;
    s.sequence = static_cast<uint64_t>(n);
    s.keyId = *releaseStatementKeyId(pem);
    signed_.emplace_back(s.canonicalText(), signSha256(key.pkey(), s.canonicalText()));
  }
  std::mt19937 random(20270104);
  TempDir dir("lumorel-sequence-crash");
  const auto file = dir.path() / "defaults.sqlite";
  int killed = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int reported[2];
    ASSERT_EQ(::pipe(reported), 0);
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60'000)(random));
    killed += testing::runKillableChild(
        [&](const std::function<void()>& ready) {
          ::close(reported[0]);
          auto store = SqliteDefaultsStore::open(file).value();
          ReleaseStatementGate gate(*store);
          gate.configure(StatementMode::Required, {pem});
          ready();
          for (int n = 1; n <= kStatements; ++n) {
            StatementExpectation expected;
            expected.appId = "com.example.crash";
            expected.channel = "production";
            expected.version = "1.0." + std::to_string(n);
            expected.nowSeconds = 2;
            // A statement below the stored sequence is refused: only the rising ones are taken.
            if (gate.admit(signed_[n - 1].first, signed_[n - 1].second, expected).ok()) {
              const char byte = static_cast<char>(n);
              if (::write(reported[1], &byte, 1) != 1) ::_exit(4);
            }
          }
        },
        {delay, true}, "the sequence writer");
    ::close(reported[1]);
    int lastReported = 0;
    char byte;
    while (::read(reported[0], &byte, 1) == 1) lastReported = byte;
    ::close(reported[0]);

    auto opened = SqliteDefaultsStore::open(file);
    ASSERT_TRUE(opened.ok()) << "the store does not open after the kill: " << opened.status().message();
    std::unique_ptr<SqliteDefaultsStore> store = std::move(opened).value();
    ReleaseStatementGate gate(*store);
    const uint64_t stored = gate.highestSequence("production");
    EXPECT_GE(stored, static_cast<uint64_t>(lastReported));
    EXPECT_LE(stored, static_cast<uint64_t>(kStatements));
    // Start every round from nothing again, so each kill lands among the writes.
    store.reset();
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
  }
  EXPECT_GT(killed, 0) << "no round was killed: the delays are too long for the work";
}

}  // namespace
}  // namespace lumorel
