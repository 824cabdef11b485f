// The update delay conditions on the manual clock: which condition each moment meets, the exact
// log lines, the list written back, the date forms and the version order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "LumorelPlugin/delay/delay_date.h"
#include "LumorelPlugin/delay/delay_update_utils.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "support/manual_dispatcher.h"
#include "support/memory_defaults_store.h"

namespace lumorel::plugin {
namespace {

// The tests write and read the conditions under this key directly. Whether it still exists after a
// check tells whether any condition is left, because an empty list is not written back: the key is
// removed.
constexpr const char* kKey = "DELAY_CONDITION_PREFERENCES_OVELO";

class DelayTest : public ::testing::Test {
 protected:
  DelayTest() {
    logger.setOutputSink([this](LogLevel level, const std::string& line) {
      // The message follows the tag's closing "]: ".
      const auto at = line.find("]: ");
      // The 3 is the length of "]: ", so tests compare the bare message. A line without that mark
      // is kept whole instead of being dropped.
      lines.emplace_back(level, at == std::string::npos ? line : line.substr(at + 3));
    });
  }
  // Objects made here share the fixture's store, clock and logger, so conditions and timestamps
  // outlive the object. The version text has to parse, because the result is dereferenced
  // directly.
  DelayUpdateUtils utils(const std::string& nativeVersion = "1.9.9") {
    return DelayUpdateUtils(defaults, clock, logger, *SemanticVersion::parse(nativeVersion));
  }
  void store(const std::string& json) { defaults.setString(kKey, json); }
  // An absent key gives nullopt, which differs from a stored empty list. Comparing parsed values
  // keeps spacing in the text from mattering.
  std::optional<Json> stored() const {
    auto text = defaults.string(kKey);
    if (!text) return std::nullopt;
    return Json::parse(*text);
  }
  // Searches the lines since `lines` was last cleared. An earlier identical line would satisfy a
  // later check, which is why the table loops that check log lines clear the list for each row.
  bool logged(LogLevel level, const std::string& message) const {
    for (const auto& [l, m] : lines)
      if (l == level && m == message) return true;
    return false;
  }

  ManualClock clock;
  MemoryDefaultsStore defaults;
  Logger logger{"test"};
  std::vector<std::pair<LogLevel, std::string>> lines;
};

TEST_F(DelayTest, BackgroundConditionMeasuresTheStayAgainstItsLimit) {
  DelayUpdateUtils delay = utils();
  store(R"([{"kind": "background", "value": "60000"}])");

  // A 30-second stay: the background move itself never meets it, the return does not yet either.
  delay.setBackgroundTimestamp(clock.wallMs());
  EXPECT_TRUE(logged(LogLevel::info, "Background timestamp saved"));
  delay.checkCancelDelay(CancelDelaySource::background);
  EXPECT_TRUE(logged(LogLevel::info,
                     "Background delay (value: 60000) condition kept at index 0 (source: BACKGROUND)"));
  clock.advance(Millis(30000));
  // The check has to come before the timestamp is removed: a missing timestamp reads as 0, and the
  // stay would then be the whole time since the epoch and end the condition. Here it is 30000, not
  // above 60000.
  delay.checkCancelDelay(CancelDelaySource::foreground);
  delay.unsetBackgroundTimestamp();
  EXPECT_TRUE(logged(LogLevel::info,
                     "Background delay (value: 60000) condition kept at index 0 (source: FOREGROUND)"));
  EXPECT_TRUE(logged(LogLevel::info, "Background timestamp removed"));
  EXPECT_FALSE(defaults.contains("BACKGROUND_TIMESTAMP_KEY_OVELO"));
  EXPECT_EQ(stored(), Json::parse(R"([{"kind": "background", "value": "60000"}])"));

  // A 90-second stay meets it; the last condition gone, the key goes with it.
  delay.setBackgroundTimestamp(clock.wallMs());
  delay.checkCancelDelay(CancelDelaySource::background);
  clock.advance(Millis(90000));
  delay.checkCancelDelay(CancelDelaySource::foreground);
  EXPECT_TRUE(
      logged(LogLevel::info,
             "Background condition (value: 60000) deleted at index 0. Delta: 90000, longValue: 60000"));
  EXPECT_TRUE(logged(LogLevel::info, "All delays canceled from checkCancelDelay"));
  EXPECT_FALSE(defaults.contains(kKey));
}

TEST_F(DelayTest, BackgroundLimitTextAndMissingTimestamp) {
  struct Case {
    std::string value;
    int64_t stayMs;
    bool kept;
    std::string longValue;
  };
  const Case cases[] = {
      {"+5000", 5000, true, "5000"},  // a stay equal to the limit is not beyond it
      {"+5000", 5001, false, "5000"},
      {"-1", 0, false, "-1"},  // negative limits are met by any stay
      {"", 0, true, "0"},      // an empty value reads as 0: met by any stay longer than none
      {"", 1, false, "0"},
      {"12abc", 1, false, "0"},                 // not a number: 0
      {"99999999999999999999", 1, false, "0"},  // beyond 64 bits: 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value '" + c.value + "' stay " + std::to_string(c.stayMs));
    lines.clear();
    DelayUpdateUtils delay = utils();
    store(Json::array({{{"kind", "background"}, {"value", c.value}}}).dump());
    delay.setBackgroundTimestamp(clock.wallMs());
    clock.advance(Millis(c.stayMs));
    delay.checkCancelDelay(CancelDelaySource::foreground);
    EXPECT_EQ(defaults.contains(kKey), c.kept);
    if (!c.kept) {
      EXPECT_TRUE(logged(LogLevel::info, "Background condition (value: " + c.value +
                                             ") deleted at index 0. Delta: " + std::to_string(c.stayMs) +
                                             ", longValue: " + c.longValue));
    }
  }

  // No timestamp: the app has not been in the background since it was last in the foreground (it was
  // quit there), so there is no stay and the condition stays, however long ago the epoch is.
  lines.clear();
  DelayUpdateUtils delay = utils();
  defaults.remove("BACKGROUND_TIMESTAMP_KEY_OVELO");
  store(R"([{"kind": "background", "value": "1000"}])");
  clock.advance(Millis(3600000));
  delay.checkCancelDelay(CancelDelaySource::foreground);
  EXPECT_TRUE(logged(LogLevel::info,
                     "Background delay (value: 1000) condition kept at index 0 (source: FOREGROUND)"));
  EXPECT_EQ(stored(), Json::parse(R"([{"kind": "background", "value": "1000"}])"));
  // A clock set back before the timestamp gives a stay of 0.
  lines.clear();
  delay.setBackgroundTimestamp(clock.wallMs() + 500000);
  delay.checkCancelDelay(CancelDelaySource::foreground);
  EXPECT_TRUE(logged(LogLevel::info,
                     "Background delay (value: 1000) condition kept at index 0 (source: FOREGROUND)"));
}

// A page in plain JavaScript writes a length as a number: it counts as that many milliseconds.
TEST_F(DelayTest, ANumberValueIsReadAsItsDecimalText) {
  struct Case {
    Json value;
    int64_t stayMs;
    bool kept;
    std::string text;
  };
  const Case cases[] = {
      {60000, 30000, true, "60000"},
      {60000, 90000, false, "60000"},
      {60000.0, 30000, true, "60000"},
      {-1, 0, false, "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump() + " stay " + std::to_string(c.stayMs));
    lines.clear();
    DelayUpdateUtils delay = utils();
    store(Json::array({{{"kind", "background"}, {"value", c.value}}}).dump());
    ASSERT_EQ(delay.storedConditions().at(0).value, c.text);
    delay.setBackgroundTimestamp(clock.wallMs());
    clock.advance(Millis(c.stayMs));
    delay.checkCancelDelay(CancelDelaySource::foreground);
    EXPECT_EQ(defaults.contains(kKey), c.kept);
    if (c.kept) {
      EXPECT_EQ(stored(), Json::array({{{"kind", "background"}, {"value", c.text}}})) << "written back as text";
    } else {
      EXPECT_TRUE(logged(LogLevel::info, "Background condition (value: " + c.text + ") deleted at index 0. Delta: " +
                                             std::to_string(c.stayMs) + ", longValue: " + c.text));
    }
  }
}

TEST_F(DelayTest, KillConditionSurvivesMovesAndEndsAtTheNextStart) {
  DelayUpdateUtils delay = utils();
  store(R"([{"kind": "kill"}])");
  delay.checkCancelDelay(CancelDelaySource::background);
  delay.checkCancelDelay(CancelDelaySource::foreground);
  EXPECT_TRUE(logged(LogLevel::info, "Kill delay (value: ) condition kept at index 0 (source: BACKGROUND)"));
  EXPECT_TRUE(logged(LogLevel::info, "Kill delay (value: ) condition kept at index 0 (source: FOREGROUND)"));
  // Written back with the absent value as the empty text.
  EXPECT_EQ(stored(), Json::parse(R"([{"kind": "kill", "value": ""}])"));
  delay.checkCancelDelay(CancelDelaySource::killed);
  EXPECT_TRUE(logged(LogLevel::info, "Kill delay (value: ) removed at index 0 after app kill"));
  EXPECT_FALSE(defaults.contains(kKey));
}

TEST_F(DelayTest, DateConditions) {
  // The manual clock stands at 2024-01-01T00:00:00Z.
  struct Case {
    std::string value;
    LogLevel level;
    std::string line;  // after "Date delay (value: V) "
    bool kept;
  };
  // The clock is not advanced in this test, so the rows are held against one instant: a
  // millisecond earlier is expired, a second later is kept. Text that cannot be read removes the
  // condition, so a bad date does not hold updates back for good.
  const Case cases[] = {
      {"2020-01-01T00:00:00Z", LogLevel::info, "condition removed due to expired date at index 0", false},
      {"2023-12-31T23:59:59.999Z", LogLevel::info, "condition removed due to expired date at index 0", false},
      {"tomorrow", LogLevel::error, "condition removed due to parsing issue at index 0", false},
      {"", LogLevel::error, "condition removed due to empty value at index 0", false},
      {"2024-01-01T00:00:01Z", LogLevel::info, "kept at index 0", true},
      {"2030-06-15T12:00:00.000+02:00", LogLevel::info, "kept at index 0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    lines.clear();
    DelayUpdateUtils delay = utils();
    store(Json::array({{{"kind", "date"}, {"value", c.value}}}).dump());
    delay.checkCancelDelay(CancelDelaySource::background);
    EXPECT_TRUE(logged(c.level, "Date delay (value: " + c.value + ") " + c.line));
    EXPECT_EQ(defaults.contains(kKey), c.kept);
  }
}

TEST_F(DelayTest, NativeVersionConditionsFollowSemanticVersionOrder) {
  struct Case {
    std::string native;
    std::string value;
    bool kept;
  };
  // The condition is kept while the native version is lower than the value and goes once it is
  // equal or higher; the log says "above limit" in both cases. For 1.10.0 against 1.9.0 the minor
  // numbers compare as 10 > 9, while as text "1.10" would sort before "1.9".
  const Case cases[] = {
      {"1.9.9", "2.0.0", true},
      {"2.0.0", "2.0.0", false},
      {"2.0.1", "2.0.0", false},
      {"2.0.0-rc.1", "2.0.0", true},  // a pre-release comes before its release
      {"2.0.0", "2.0.0-rc.1", false},
      {"2.0.0-alpha", "2.0.0-beta", true},
      {"1.10.0", "1.9.0", false},  // numeric, not textual, order
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.native + " waiting for " + c.value);
    lines.clear();
    DelayUpdateUtils delay = utils(c.native);
    store(Json::array({{{"kind", "nativeVersion"}, {"value", c.value}}}).dump());
    delay.checkCancelDelay(CancelDelaySource::foreground);
    EXPECT_EQ(defaults.contains(kKey), c.kept);
    EXPECT_TRUE(logged(LogLevel::info, c.kept
                                           ? "Native version delay (value: " + c.value + ") kept at index 0"
                                           : "Native version delay (value: " + c.value +
                                                 ") condition removed due to above limit at index 0"));
  }

  lines.clear();
  DelayUpdateUtils delay = utils();
  // Both conditions are removed in one check, yet the second is logged at index 1: the index is
  // the position in the list as it was read and does not shift when an earlier entry goes.
  store(R"([{"kind": "nativeVersion", "value": "2.0"}, {"kind": "nativeVersion", "value": ""}])");
  delay.checkCancelDelay(CancelDelaySource::background);
  EXPECT_TRUE(logged(
      LogLevel::error,
      "Native version delay (value: 2.0) condition removed due to parsing issue at index 0: \"2.0\" is "
      "not a semantic version (MAJOR.MINOR.PATCH with optional -prerelease and +build)"));
  EXPECT_TRUE(logged(LogLevel::error,
                     "Native version delay (value: ) condition removed due to empty value at index 1"));
  EXPECT_FALSE(defaults.contains(kKey));
}

TEST_F(DelayTest, MalformedStorageReadsAsFewerConditionsAndNeverStopsTheCheck) {
  struct Case {
    std::string text;
    size_t conditions;
  };
  const Case cases[] = {
      {"not json", 0},
      {R"({"kind": "kill"})", 0},
      {"[]", 0},
      {R"([1, "kill", {"value": "3"}, {"kind": 4}])", 0},
      {R"([{"kind": "kill", "value": true}, {"kind": "date", "value": "2099-01-01T00:00:00Z"}])", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    store(c.text);
    DelayUpdateUtils delay = utils();
    const auto conditions = delay.storedConditions();
    ASSERT_EQ(conditions.size(), c.conditions);
    if (c.conditions == 2) {
      EXPECT_FALSE(conditions[0].value.has_value()) << "a value that is neither a text nor a number is absent";
    }
    delay.checkCancelDelay(CancelDelaySource::foreground);
    EXPECT_EQ(defaults.contains(kKey), c.conditions > 0);
  }
}

TEST_F(DelayTest, UnknownKindIsABackgroundConditionAndKeepsTheOrderOfWhatRemains) {
  DelayUpdateUtils delay = utils();
  store(R"([{"kind": "weekday", "value": "60000"}, {"kind": "date", "value": "2020-01-01T00:00:00Z"},
            {"kind": "kill", "value": "x"}, {"kind": "nativeVersion", "value": "3.0.0"}])");
  // No background timestamp is stored here, so a measured stay would be far above 60000. The
  // condition is kept because a move to the background does not end it.
  delay.checkCancelDelay(CancelDelaySource::background);
  EXPECT_TRUE(logged(LogLevel::info,
                     "Background delay (value: 60000) condition kept at index 0 (source: BACKGROUND)"));
  EXPECT_TRUE(
      logged(LogLevel::info,
             "Date delay (value: 2020-01-01T00:00:00Z) condition removed due to expired date at index 1"));
  EXPECT_TRUE(logged(LogLevel::info, "Kill delay (value: x) condition kept at index 2 (source: BACKGROUND)"));
  EXPECT_TRUE(logged(LogLevel::info, "Delay update saved"));
  EXPECT_EQ(stored(),
            Json::parse(R"([{"kind": "background", "value": "60000"}, {"kind": "kill", "value": "x"},
                                      {"kind": "nativeVersion", "value": "3.0.0"}])"));
  // The next evaluation numbers the remaining list afresh.
  delay.checkCancelDelay(CancelDelaySource::killed);
  // The date has gone from position 1, so the kill, logged at 2 before, is now at 1. The
  // background condition outlasts this source too, again without a timestamp.
  EXPECT_TRUE(logged(LogLevel::info, "Kill delay (value: x) removed at index 1 after app kill"));
  EXPECT_EQ(stored(), Json::parse(R"([{"kind": "background", "value": "60000"},
                                      {"kind": "nativeVersion", "value": "3.0.0"}])"));
}

TEST_F(DelayTest, StoreRefusalsAreReported) {
  DelayUpdateUtils delay = utils();
  EXPECT_TRUE(delay.setMultiDelay(R"([{"kind": "kill", "value": ""}])"));
  EXPECT_TRUE(delay.cancelDelay("JS"));
  EXPECT_TRUE(logged(LogLevel::info, "All delays canceled from JS"));
  // From here on writes fail. The false from cancelDelay shows that a removal counts as a write
  // too.
  defaults.refuseWrites();
  EXPECT_FALSE(delay.setMultiDelay("[]"));
  EXPECT_FALSE(delay.cancelDelay("JS"));
}

// Sets the process time zone for one test and puts the previous one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The text is copied because setenv below may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    // The 1 replaces an existing value. Without the tzset that follows, the C library may go on
    // using the zone it read before.
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      // An unset TZ means the system's own zone, whereas an empty one does not, so a TZ that was
      // absent has to be removed and not set to empty text.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

TEST(DelayDateTest, FourFormsInOrderWithLocalTimeForTheLastTwo) {
  // POSIX zone text: three hours east of UTC, no daylight saving.
  ScopedTimeZone zone("XYZ-3");
  const int64_t utc18 = 1738346400000;  // 2025-01-31T18:00:00Z
  struct Case {
    std::string text;
    std::optional<int64_t> ms;
  };
  // The whole text has to match, so a trailing "junk" or a space in place of the T gives no date.
  // A fraction counts as decimal places: .25 is 250 ms, not 25. Offsets are subtracted: 20:00 at
  // +02:00 and 16:30 at -0130 are both 18:00Z.
  const Case cases[] = {
      {"2025-01-31T18:00:00.000Z", utc18},
      {"2025-01-31T18:00:00.25Z", utc18 + 250},
      {"2025-01-31T18:00:00Z", utc18},
      {"2025-01-31T20:00:00+02:00", utc18},
      {"2025-01-31T16:30:00-0130", utc18},
      {"2025-01-31T21:00:00.500", utc18 + 500},  // local: UTC+3
      {"2025-01-31T21:00:00", utc18},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2025-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"2025-01-31T24:00:00Z", std::nullopt},
      {"2025-01-31 18:00:00Z", std::nullopt},
      {"2025-01-31T18:00:00.5", std::nullopt},  // local times take exactly three fraction digits
      {"2025-01-31T18:00", std::nullopt},
      {"2025-01-31", std::nullopt},
      {"2025-01-31T18:00:00Zjunk", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDelayDateMs(c.text), c.ms);
  }
}

TEST(DelayDateTest, LocalTimeInsideADaylightSavingGapIsNoDate) {
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // On this Sunday the clocks jump from 02:00 to 03:00, so 02:30 does not occur. mktime would
  // quietly normalise such a time to a neighbouring hour; the parser has to refuse it instead.
  EXPECT_FALSE(parseDelayDateMs("2025-03-30T02:30:00").has_value());
  EXPECT_EQ(parseDelayDateMs("2025-03-30T03:30:00"), 1743298200000);  // 01:30Z, summer time
}

}  // namespace
}  // namespace lumorel::plugin
