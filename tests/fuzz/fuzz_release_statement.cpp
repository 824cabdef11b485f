// Release statements as an update answer carries them: the statement text and its signature, checked
// against a fixed publisher key with a time and a highest sequence of the input's choosing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "LumorelPlugin/crypto/release_statement.h"
#include "fuzz_support.h"

namespace {

const std::string& publisherKey() {
  static const std::string pem = [] {
    std::ifstream in(LUMOREL_FUZZ_SOURCE_DIR "/corpus/keys/statement.public.pem");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  return pem;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumorel;
  FuzzedDataProvider input(data, size);
  const std::string text = input.ConsumeRandomLengthString(8192);
  const std::string signature = input.ConsumeRandomLengthString(2048);
  const int64_t now = input.ConsumeIntegral<int64_t>();
  const uint64_t highest = input.ConsumeIntegral<uint64_t>();

  static const std::vector<StatementKey> keys{{releaseStatementKeyId(publisherKey()).value_or(""), publisherKey()}};
  StatusOr<ReleaseStatement> parsed = parseReleaseStatement(text);
  StatementExpectation expected;
  expected.nowSeconds = now;
  expected.highestSequence = highest;
  if (parsed.ok()) {
    // Only canonical texts are read, and reading one gives back exactly its bytes.
    FUZZ_CHECK(parsed->canonicalText() == text);
    expected.appId = parsed->appId;
    expected.channel = parsed->channel;
    expected.version = parsed->version;
    expected.checksum = parsed->checksum;
  }
  StatusOr<ReleaseStatement> checked = checkReleaseStatement(text, signature, keys, expected);
  if (checked.ok()) {
    FUZZ_CHECK(parsed.ok());
    FUZZ_CHECK(verifyStatementSignature(text, signature, publisherKey()));
    FUZZ_CHECK(checked->sequence >= highest && now < checked->expires);
  }
  return 0;
}
