// The update check: every outcome of asking the service, with its exact texts.
#include <gtest/gtest.h>

#include "LumorelPlugin/service/update_check.h"
#include "service_fixture.h"

namespace lumorel {
namespace {

const std::string kUrl = "http://service.test/updates";

struct UpdateCheckFixture : test::ServiceFixture {
  UpdateCheck check{session};
  AppVersion latest(const std::optional<std::string>& channel = std::nullopt) {
    return check.getLatest(kUrl, channel, std::nullopt);
  }
};

TEST(GetLatest, AnAnswerWithVersionUrlAndChecksumIsTakenAsItIs) {
  UpdateCheckFixture f;
  f.http.respond(kUrl, 200, R"({"version":"1.4.0","url":"http://cdn.test/b.zip","checksum":"abc"})");
  AppVersion result = f.latest();
  EXPECT_EQ(result.version, "1.4.0");
  EXPECT_EQ(result.url, "http://cdn.test/b.zip");
  EXPECT_EQ(result.checksum, "abc");
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.kind, std::nullopt);
  EXPECT_EQ(result.message, std::nullopt);
  EXPECT_EQ(result.statusCode, 200);

  auto sent = f.http.requestsTo(kUrl);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  Json body = Json::parse(sent[0].body);
  EXPECT_EQ(body["defaultChannel"], "production");
  EXPECT_EQ(body["device_id"], f.fields.deviceID);
}

TEST(GetLatest, AGivenChannelIsSentAsDefaultChannelAndTheAppIdOverrideAsAppId) {
  UpdateCheckFixture f;
  f.http.respond(kUrl, 200, R"({"version":"2.0.0"})");
  f.check.getLatest(kUrl, std::string("beta"), std::string("com.preview.app"));
  Json body = Json::parse(f.http.requestsTo(kUrl).at(0).body);
  EXPECT_EQ(body["defaultChannel"], "beta");
  EXPECT_FALSE(body.contains("channel"));
  EXPECT_EQ(body["app_id"], "com.preview.app");
}

TEST(GetLatest, CopiesEveryPresentKey) {
  UpdateCheckFixture f;
  f.http.respond(kUrl, 200, R"({"version":"1.4.0","session_key":"iv:key","major":true,"breaking":false,
    "data":{"k":"v"},"manifest":[{"file_name":"index.html","file_hash":"h","download_url":"http://cdn.test/i"},
    {"file_name":"a.js.br"}],"link":"http://l","comment":"c","message":"m","error":"e","kind":"blocked",
    "unknown":42,"url":null,"manifest_signature":"sig"})");
  AppVersion result = f.latest();
  EXPECT_EQ(result.manifestSignature, "sig");
  EXPECT_EQ(result.sessionKey, "iv:key");
  EXPECT_EQ(result.major, true);
  EXPECT_EQ(result.breaking, false);
  EXPECT_EQ(result.data, (std::map<std::string, std::string>{{"k", "v"}}));
  ASSERT_TRUE(result.manifest);
  ASSERT_EQ(result.manifest->size(), 2u);
  EXPECT_EQ((*result.manifest)[0].download_url, "http://cdn.test/i");
  EXPECT_EQ((*result.manifest)[1].file_hash, std::nullopt);
  EXPECT_EQ(result.link, "http://l");
  EXPECT_EQ(result.comment, "c");
  EXPECT_EQ(result.message, "m");
  EXPECT_EQ(result.error, "e");
  EXPECT_EQ(result.kind, "blocked");
  EXPECT_EQ(result.url, "");
}

// A file's stored size bounds its decoding when the service gives it; a value that is no whole
// number of bytes is as if absent (the checksum still decides), and the entry itself stays.
TEST(GetLatest, AManifestEntryKeepsAWholeFileSizeOnly) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"1000", 1000}, {"0", 0}, {"-1", std::nullopt}, {"1.5", std::nullopt}, {"\"1000\"", std::nullopt},
      {"null", std::nullopt}, {"[1]", std::nullopt}};
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    const auto entry = ManifestEntry::fromJson(
        Json::parse(std::string(R"({"file_name":"a.js.br","file_hash":"h","file_size":)") + value + "}"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->file_size, expected);
    EXPECT_EQ(entry->toJson().contains("file_size"), expected.has_value());
    if (expected) {
      EXPECT_EQ(entry->toJson()["file_size"], *expected);
    }
  }
}

TEST(GetLatest, StatusAndBodyDecideTheOutcome) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::optional<std::string> message, error, kind;
  };
  using S = std::optional<std::string>;
  const Case cases[] = {
      {"2xx verdict left untouched", 200, R"({"error":"no_new_version_available","kind":"up_to_date"})", S(),
       S("no_new_version_available"), S("up_to_date")},
      {"500 with an empty object", 500, "{}", S("Server error: 500"), S("response_error"), S("failed")},
      {"400 keeps the service's texts", 400, R"({"message":"App not found","error":"invalid_app"})",
       S("App not found"), S("invalid_app"), S("failed")},
      {"503 keeps empty texts empty", 503, R"({"message":"","error":"","kind":""})", S(""), S(""), S("")},
      {"a 3xx is not a success", 304, R"({"kind":"up_to_date"})", S("Server error: 304"), S("response_error"),
       S("up_to_date")},
  };
  for (const auto& c : cases) {
    UpdateCheckFixture f;
    f.http.respond(kUrl, c.status, c.body);
    AppVersion result = f.latest();
    EXPECT_EQ(result.message, c.message) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    EXPECT_EQ(result.kind, c.kind) << c.name;
    EXPECT_EQ(result.statusCode, c.status) << c.name;
  }
}

TEST(GetLatest, AnUndecodableBodyIsADecodeError) {
  const std::string bodies[] = {
      R"({"version":"1.0.0","major":"yes"})",
      R"({"data":{"k":1}})",
      R"({"manifest":[{"file_name":7}]})",
      R"({"manifest":{}})",
      R"({"manifest":"index.html"})",
      R"({"version":")" + std::string(256, '1') + R"("})",
      R"({"manifest":[{"file_name":"a"},7]})",
      R"({"manifest":[[{"file_name":"a"}]]})",
      R"({"manifest":[{"file_name":"a","file_hash":["h"]}]})",
      R"({"manifest":[{}],"manifest":[null]})",
      R"(["not","an","object"])",
      "not json",
      "",
  };
  for (const std::string& body : bodies) {
    UpdateCheckFixture f;
    f.http.respond(kUrl, 200, body);
    AppVersion result = f.latest();
    EXPECT_EQ(result.error, "decode_error") << body;
    EXPECT_EQ(result.message, "Error getting Latest") << body;
    EXPECT_EQ(result.kind, "failed") << body;
    EXPECT_EQ(result.version, "") << body;  // nothing half-copied
    EXPECT_TRUE(f.logged(LogLevel::error, "Error decoding latest version")) << body;
  }
}

// A manifest is taken apart entry by entry as it is parsed; the result is the same as a whole parse.
TEST(GetLatest, AManifestOfTheLargestReleaseIsTakenAndOneEntryMoreIsRefused) {
  auto manifestOf = [](size_t count) {
    std::string list = "[";
    for (size_t i = 0; i < count; ++i) list += std::string(i ? "," : "") + R"({"file_name":"f)" + std::to_string(i) + "\"}";
    return list + "]";
  };
  struct Case {
    const char* name;
    std::string body;
    bool refused;
    std::optional<size_t> entries;
    std::optional<std::string> lastName;
  };
  const Case cases[] = {
      {"100,000 entries", R"({"version":"2.0.0","manifest":)" + manifestOf(100000) + R"(,"url":"http://u"})", false,
       100000, "f99999"},
      {"100,001 entries", R"({"version":"2.0.0","manifest":)" + manifestOf(100001) + "}", true, {}, {}},
      {"a null manifest", R"({"version":"2.0.0","manifest":null,"url":"http://u"})", false, {}, {}},
      {"the last of two", R"({"manifest":[{},{}],"version":"2.0.0","manifest":[{"file_name":"b"}]})", false, 1, "b"},
  };
  for (const Case& c : cases) {
    UpdateCheckFixture f;
    f.http.respond(kUrl, 200, c.body);
    const AppVersion result = f.latest();
    EXPECT_EQ(result.error, c.refused ? std::optional<std::string>("decode_error") : std::nullopt) << c.name;
    if (c.refused) continue;
    EXPECT_EQ(result.version, "2.0.0") << c.name;
    EXPECT_EQ(result.manifest ? std::optional<size_t>(result.manifest->size()) : std::nullopt, c.entries) << c.name;
    if (c.lastName) {
      EXPECT_EQ(result.manifest->back().file_name, c.lastName) << c.name;
    }
  }
}

// Nesting far past any format of the product is refused before it is parsed, without recursion.
TEST(GetLatest, ADeeplyNestedAnswerIsADecodeError) {
  for (size_t depth : {129u, 200000u}) {
    UpdateCheckFixture f;
    f.http.respond(kUrl, 200, R"({"version":"1.0.0","data":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
    EXPECT_EQ(f.latest().error, "decode_error") << depth;
  }
  UpdateCheckFixture f;
  f.http.respond(kUrl, 200, R"({"version":"1.0.0","comment":")" + std::string(1000, '[') + R"("})");
  EXPECT_EQ(f.latest().comment, std::string(1000, '['));  // brackets inside a text do not count
}

TEST(GetLatest, TransportFailureAndTimeOut) {
  UpdateCheckFixture f;
  f.http.fail(kUrl, http_error_code::kCannotConnect, "Could not connect to the server.");
  AppVersion failed = f.latest();
  EXPECT_EQ(failed.error, "response_error");
  EXPECT_EQ(failed.message, "Error getting Latest");
  EXPECT_EQ(failed.kind, "failed");
  EXPECT_EQ(failed.statusCode, 0);
  EXPECT_TRUE(f.logged(LogLevel::error, "Error getting latest version"));
  EXPECT_TRUE(f.logged(LogLevel::debug, "Error: Could not connect to the server."));

  UpdateCheckFixture g;
  g.http.fail(kUrl, http_error_code::kTimedOut, "The request timed out.");
  AppVersion timedOut = g.latest();
  EXPECT_EQ(timedOut.error, "timeout_error");
  EXPECT_EQ(timedOut.message, "Error getting Latest");
  EXPECT_EQ(timedOut.kind, "failed");
  EXPECT_TRUE(g.logged(LogLevel::error, "getLatest timed out after 25s"));
}

TEST(GetLatest, ARequestThatCannotBeBuiltIsARequestError) {
  UpdateCheckFixture f;
  f.fields.customId = "not utf-8 \xFF";
  AppVersion result = f.latest();
  EXPECT_EQ(result.error, "request_error");
  EXPECT_EQ(result.message, "Error getting Latest");
  EXPECT_EQ(result.kind, "failed");
  EXPECT_EQ(f.http.requestCount(), 0u);
}

TEST(GetLatest, ARateLimitAnswersWithItsTextsAndBlocksTheNextCheck) {
  UpdateCheckFixture f;
  f.http.respond(kUrl, 429, R"({"error":"too_many_requests","message":"Too many requests","version":"9.9.9"})",
                 {{"Retry-After", "120"}});
  f.http.respond("http://stats.test/stats", 200, "{}");
  AppVersion limited = f.latest();
  EXPECT_EQ(limited.error, "too_many_requests");
  EXPECT_EQ(limited.message, "Too many requests");
  EXPECT_EQ(limited.kind, "failed");
  EXPECT_EQ(limited.statusCode, 429);
  EXPECT_EQ(limited.version, "");  // the body of a 429 is never decoded as an answer

  f.clock.advance(Millis(60'000));
  AppVersion skipped = f.latest();
  EXPECT_EQ(skipped.error, "too_many_requests");
  EXPECT_EQ(skipped.message, "Too many requests");
  EXPECT_EQ(skipped.kind, "failed");
  EXPECT_EQ(skipped.statusCode, 0);
  EXPECT_EQ(f.http.requestsTo(kUrl).size(), 1u);
  EXPECT_TRUE(f.logged(LogLevel::debug, "Skipping getLatest due to remote block (too_many_requests)."));

  f.clock.advance(Millis(60'000));
  f.http.clear();
  f.http.respond(kUrl, 200, R"({"version":"1.0.0"})");
  EXPECT_EQ(f.latest().version, "1.0.0");
}

}  // namespace
}  // namespace lumorel
