// The User-Agent: each part cleaned of characters a header cannot carry, "unknown" when nothing is left.
#include <gtest/gtest.h>

#include "LumorelPlugin/service/user_agent.h"
#include "service_fixture.h"

namespace lumorel {
namespace {

TEST(UserAgent, JoinsThePartsInTheFixedShape) {
  EXPECT_EQ(userAgent("8.51.14", "com.example.app", "linux", "6.1.0"), "Lumorel/8.51.14 (com.example.app) linux/6.1.0");
  EXPECT_EQ(userAgent("8.51.14", "com.example.app", "ios", "17.4"), "Lumorel/8.51.14 (com.example.app) ios/17.4");
}

TEST(UserAgent, CleansEachPart) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"com.example.app\xF0\x9F\x98\x80", "com.example.app"},  // emoji removed
      {"com.\xF0\x9F\x9A\x80rocket", "com.rocket"},
      {" \t\n  ", "unknown"},                                  // white space only
      {"", "unknown"},
      {"\xF0\x9F\x98\x80", "unknown"},                         // nothing left after cleaning
      {"  caf\xC3\xA9 app  ", "caf\xC3\xA9 app"},              // é (U+00E9) kept, ends trimmed
      {"\xC2\xA0" "app\xC2\xA0", "app"},                       // no-break spaces trimmed
      {"a\x01" "b\x7F" "c", "abc"},                            // control characters removed
      {"line\r\nbreak", "linebreak"},
      {"bad\xFFutf8", "badutf8"},                              // an invalid byte dropped
      {"over\xC1\x81long", "overlong"},                        // an overlong encoding dropped
      {"\xE2\x82\xAC" "5", "5"},                               // € (U+20AC) is above 255
  };
  for (const auto& c : cases) EXPECT_EQ(cleanUserAgentPart(c.input), c.expected) << c.input;
}

TEST(UserAgent, EveryRequestCarriesIt) {
  test::ServiceFixture f;
  f.fields.appId = " \n ";
  auto request = f.session.makeRequest("http://service.test/updates", "GET", std::nullopt, false);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->headers["User-Agent"], "Lumorel/8.51.14 (unknown) linux/6.1.0");
}

}  // namespace
}  // namespace lumorel
