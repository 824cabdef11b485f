// Nesting depth of JSON from outside: refused before parsing, wherever the product reads such a text.
#include <gtest/gtest.h>

#include "LumorelPlugin/bundle/bundle_info.h"
#include "LumorelPlugin/stats/pending_stats_file.h"
#include "platform/linux/local_file_system.h"
#include "platform/app_package.h"
#include "platform/file_system.h"
#include "platform/json.h"
#include "support/temp_dir.h"
#include "support/tree_files.h"

namespace lumorel {
namespace {

std::string nested(size_t depth, const std::string& inside = "") {
  return std::string(depth, '[') + inside + std::string(depth, ']');
}

TEST(JsonDepth, CountsOnlyBracketsOutsideTexts) {
  struct Case {
    std::string text;
    bool tooDeep;
  };
  const Case cases[] = {
      {nested(128), false},
      {nested(129), true},
      {"{\"a\":" + nested(127) + "}", false},
      {"{\"a\":" + nested(128) + "}", true},
      {"[\"" + std::string(1000, '[') + "\"]", false},               // inside a text
      {"[\"\\\"" + std::string(1000, '{') + "\"]", false},           // after an escaped quote, still a text
      {"[\"\\\\\"" + nested(200) + "]", true},                      // an escaped backslash ends the text
      {std::string(100, ']') + nested(128), false},                  // stray closers do not lend depth
      {std::string(200000, '['), true},                              // unclosed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonNestsDeeperThan(c.text), c.tooDeep) << c.text.substr(0, 80);
    EXPECT_EQ(parseExternalJson(c.text).is_discarded(), c.tooDeep || !Json::accept(c.text)) << c.text.substr(0, 80);
  }
}

// Stored records, the pending statistics, the app's package files: each refuses a deep text as it
// refuses one that is not JSON, through its own failure path.
TEST(JsonDepth, EveryReaderOfOutsideTextRefusesDeepNesting) {
  const std::string deep = nested(200000);
  const auto record = BundleInfo::decodeStored("{\"id\":\"x\",\"extra\":" + deep + "}");
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.status().message(), "The given data was not valid JSON.");

  TempDir dir("lumorel-json-depth");
  LocalFileSystem files;
  test::writeBytes(dir / "pending.json", "[" + deep + "]");
  const auto events = PendingStatsFile(files, dir / "pending.json").read();
  ASSERT_FALSE(events.ok());
  EXPECT_EQ(events.status().message(), "not JSON");

  test::writeBytes(dir / "app" / "app.json", "{\"identifier\":\"com.example.deep\",\"x\":" + deep + "}");
  try {
    AppPackage::load(dir / "app");
    ADD_FAILURE() << "a deep app.json was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("app.json is not valid JSON"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace lumorel
