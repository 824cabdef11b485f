// How the autoUpdate / directUpdate keys, the numeric clamps and the gesture name are read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "LumorelPlugin/startup/plugin_config.h"
#include "LumorelPlugin/calls/plugin_methods.h"

namespace lumorel::plugin {
namespace {

// Feeds small JSON sections to the settings readers and compares the resulting modes, flags,
// numbers and error texts. Bad input does not stop the reading: a value falls back to its default
// or is moved to the nearest bound, and an unsupported update mode also adds a text to the errors
// list passed in by the caller. The update modes are checked by a parameterized table, the other
// readers by plain tests. A last test pins the size and order of the plugin's method table.
const std::string kAutoUpdateError =
    "Invalid autoUpdate value: \"ALWAYS\". Supported values are: true, false, \"off\", \"atBackground\", "
    "\"atInstall\", \"onLaunch\", \"always\", \"onlyDownload\". Defaulting to \"atBackground\".";
const std::string kDirectUpdateError =
    "Invalid directUpdate value: \"sometimes\". Supported values are: false, true, \"always\", \"atInstall\", "
    "\"onLaunch\". Defaulting to \"false\".";

// Holds bare pointers, so what they point to must outlive the test run. Literals do, and so do the
// two error strings above, which have static storage.
struct ModeRow {
  const char* config;
  const char* autoUpdateMode;
  bool autoUpdate;
  const char* directUpdateMode;
  const char* error;  // the one error text expected, or "" for none
};

// GoogleTest finds this through the row's namespace and prints the config in a failure, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const ModeRow& row, std::ostream* os) { *os << row.config; }

class AutoUpdateModeTable : public ::testing::TestWithParam<ModeRow> {};

TEST_P(AutoUpdateModeTable, ReachesTheModeWithItsFlags) {
  const ModeRow& row = GetParam();
  std::vector<std::string> errors;
  AutoUpdateSettings s = parseAutoUpdateConfig(Json::parse(row.config), errors);
  EXPECT_EQ(s.autoUpdateMode, row.autoUpdateMode);
  EXPECT_EQ(s.autoUpdate, row.autoUpdate);
  EXPECT_EQ(s.directUpdateMode, row.directUpdateMode);
  // The flag follows from the mode: it is set for any mode other than "false". The std::string
  // makes this a comparison of text, as two const char pointers would be compared by address.
  bool direct = std::string(row.directUpdateMode) != "false";
  EXPECT_EQ(s.directUpdate, direct);
  if (std::string(row.error).empty()) {
    // The streamed part is evaluated only when the check fails, which means the list has an entry
    // and front() is valid.
    EXPECT_TRUE(errors.empty()) << errors.front();
  } else {
    // Exactly one entry: a bad value must not be reported twice, and errors[0] needs the list to
    // be non-empty.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], row.error);
  }
}

// autoUpdate is looked at first. Off wins over any directUpdate, and a missing key counts as true.
// With true, directUpdate picks the mode, so true with "atInstall" ends as atInstall and true with
// true ends as always. The texts "true" and "false" work like the booleans, an empty text means
// off, and an unsupported text gives atBackground with an error.
INSTANTIATE_TEST_SUITE_P(
    EveryRow, AutoUpdateModeTable,
    ::testing::Values(
        // off
        ModeRow{R"({"autoUpdate": false})", "off", false, "false", ""},
        ModeRow{R"({"autoUpdate": "false"})", "off", false, "false", ""},
        ModeRow{R"({"autoUpdate": "off"})", "off", false, "false", ""},
        ModeRow{R"({"autoUpdate": ""})", "off", false, "false", ""},
        ModeRow{R"({"autoUpdate": false, "directUpdate": "always"})", "off", false, "false", ""},
        // atBackground
        ModeRow{R"({})", "atBackground", true, "false", ""},
        ModeRow{R"({"autoUpdate": true, "directUpdate": false})", "atBackground", true, "false", ""},
        ModeRow{R"({"autoUpdate": "atBackground"})", "atBackground", true, "false", ""},
        ModeRow{R"({"autoUpdate": "true"})", "atBackground", true, "false", ""},
        ModeRow{R"({"autoUpdate": "ALWAYS"})", "atBackground", true, "false", kAutoUpdateError.c_str()},
        ModeRow{R"({"autoUpdate": true, "directUpdate": "sometimes"})", "atBackground", true, "false",
                kDirectUpdateError.c_str()},
        ModeRow{R"({"autoUpdate": true, "directUpdate": "false"})", "atBackground", true, "false", ""},
        // atInstall / onLaunch
        ModeRow{R"({"autoUpdate": "atInstall"})", "atInstall", true, "atInstall", ""},
        ModeRow{R"({"autoUpdate": true, "directUpdate": "atInstall"})", "atInstall", true, "atInstall", ""},
        ModeRow{R"({"autoUpdate": "onLaunch"})", "onLaunch", true, "onLaunch", ""},
        ModeRow{R"({"directUpdate": "onLaunch"})", "onLaunch", true, "onLaunch", ""},
        // always
        ModeRow{R"({"autoUpdate": "always"})", "always", true, "always", ""},
        ModeRow{R"({"autoUpdate": true, "directUpdate": true})", "always", true, "always", ""},
        ModeRow{R"({"autoUpdate": "true", "directUpdate": "true"})", "always", true, "always", ""},
        ModeRow{R"({"directUpdate": "always"})", "always", true, "always", ""},
        // onlyDownload ignores directUpdate, even an invalid one
        ModeRow{R"({"autoUpdate": "onlyDownload", "directUpdate": true})", "onlyDownload", true, "false", ""},
        ModeRow{R"({"autoUpdate": "onlyDownload", "directUpdate": "bogus"})", "onlyDownload", true, "false", ""}));

// No trimming takes place, so " always" with its leading space is unknown and becomes
// atBackground. The gesture name further down is trimmed.
TEST(AutoUpdateModeText, ComparisonsAreExactAndCaseSensitive) {
  EXPECT_EQ(normalizeAutoUpdateMode("Off"), "atBackground");
  EXPECT_EQ(normalizeAutoUpdateMode("off"), "off");
  EXPECT_EQ(normalizeAutoUpdateMode(" always"), "atBackground");
  EXPECT_EQ(normalizeAutoUpdateMode("onlyDownload"), "onlyDownload");
}

// The app-ready timeout has a floor of 1000. The check delay keeps 0, lifts 1 to 599 up to 600 and
// turns negatives into 0, so 30 becomes 600 but -5 becomes 0. The splash screen timeout only loses
// its negative values.
TEST(NumericClamps, FollowTheirBounds) {
  struct Row {
    // One signature for the three clamps lets a single table cover them.
    int64_t (*clamp)(int64_t);
    int64_t in, out;
  };
  const Row rows[] = {
      {clampAppReadyTimeout, 500, 1000},   {clampAppReadyTimeout, 1000, 1000},
      {clampAppReadyTimeout, 1001, 1001},  {clampPeriodCheckDelay, 0, 0},
      {clampPeriodCheckDelay, 30, 600},    {clampPeriodCheckDelay, 1, 600},
      {clampPeriodCheckDelay, 600, 600},   {clampPeriodCheckDelay, 900, 900},
      {clampPeriodCheckDelay, -5, 0},      {clampAutoSplashscreenTimeout, -1, 0},
      {clampAutoSplashscreenTimeout, 0, 0}, {clampAutoSplashscreenTimeout, 2500, 2500},
  };
  for (const Row& r : rows) EXPECT_EQ(r.clamp(r.in), r.out) << "input " << r.in;
}

TEST(NumericClamps, HugeNegativeAndNonFiniteValuesStayWithinTheBounds) {
  struct Row {
    const char* label;
    Json value;
    int64_t appReadyTimeout;  // ms
    int64_t periodCheckDelay;  // s
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Each value aims at a conversion that could go wrong: 2^32 cut to 32 bits would be 0, and the
  // uint64 maximum read as signed would be -1 and land on the lower bound. Converting 1e300 or an
  // infinity to int64_t is undefined in C++, so the bound has to be applied while the value is
  // still a double. NaN has no nearest bound and takes the default, and 1500.9 loses its fraction.
  const Row rows[] = {
      {"2^32", Json(int64_t{4294967296}), kMaxAppReadyTimeoutMs, kMaxPeriodCheckDelaySeconds},
      {"int64 max", Json(std::numeric_limits<int64_t>::max()), kMaxAppReadyTimeoutMs, kMaxPeriodCheckDelaySeconds},
      {"uint64 max", Json(std::numeric_limits<uint64_t>::max()), kMaxAppReadyTimeoutMs, kMaxPeriodCheckDelaySeconds},
      {"1e300", Json(1e300), kMaxAppReadyTimeoutMs, kMaxPeriodCheckDelaySeconds},
      {"+inf", Json(inf), kMaxAppReadyTimeoutMs, kMaxPeriodCheckDelaySeconds},
      {"-1e300", Json(-1e300), 1000, 0},
      {"-inf", Json(-inf), 1000, 0},
      {"int64 min", Json(std::numeric_limits<int64_t>::min()), 1000, 0},
      {"nan (the default applies)", Json(std::nan("")), 10000, 0},
      {"1500.9", Json(1500.9), 1500, 1500},
      {"the bound itself", Json(kMaxAppReadyTimeoutMs), kMaxAppReadyTimeoutMs, kMaxPeriodCheckDelaySeconds},
  };
  for (const Row& r : rows) {
    std::vector<std::string> errors;
    // The same value goes to both keys, so one row checks two different lower bounds, 1000 and 0.
    PluginSettings s =
        readPluginSettings(Json{{"appReadyTimeout", r.value}, {"periodCheckDelay", r.value}}, errors);
    EXPECT_EQ(s.appReadyTimeout, r.appReadyTimeout) << r.label;
    EXPECT_EQ(s.periodCheckDelay, r.periodCheckDelay) << r.label;
  }
  // Both bounds fit a 32-bit millisecond timer.
  EXPECT_LE(kMaxAppReadyTimeoutMs, int64_t{UINT32_MAX});
  // This bound is in seconds and gets multiplied by 1000 for a millisecond timer, so it may not
  // exceed 4294967.
  EXPECT_LE(kMaxPeriodCheckDelaySeconds * 1000, int64_t{UINT32_MAX});
}

// Spaces and newlines around the word are removed, then case and spelling must match exactly.
// Everything else, including a missing value, gives "shake" without an error.
TEST(ShakeMenuGesture, OnlyTheExactTrimmedWordSelectsThePinch) {
  EXPECT_EQ(normalizeShakeMenuGesture(std::nullopt), "shake");
  EXPECT_EQ(normalizeShakeMenuGesture(" \n "), "shake");
  EXPECT_EQ(normalizeShakeMenuGesture("  threeFingerPinch \n"), "threeFingerPinch");
  EXPECT_EQ(normalizeShakeMenuGesture("ThreeFingerPinch"), "shake");
  EXPECT_EQ(normalizeShakeMenuGesture("pinch"), "shake");
}

TEST(PluginSettings, DefaultsWhenTheSectionIsEmpty) {
  std::vector<std::string> errors;
  PluginSettings s = readPluginSettings(Json::object(), errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(s.osLogging);
  EXPECT_TRUE(s.autoDeleteFailed);
  EXPECT_TRUE(s.autoDeletePrevious);
  EXPECT_TRUE(s.resetWhenUpdate);
  EXPECT_TRUE(s.allowSetDefaultChannel);
  EXPECT_FALSE(s.keepUrlPathAfterReload);
  EXPECT_EQ(s.appReadyTimeout, 10000);
  EXPECT_EQ(s.autoSplashscreenTimeout, 10000);
  EXPECT_EQ(s.responseTimeout, 20.0);
  EXPECT_EQ(s.periodCheckDelay, 0);
  EXPECT_EQ(s.autoUpdate.autoUpdateMode, "atBackground");
  EXPECT_FALSE(s.version.has_value());
  EXPECT_FALSE(s.appId.has_value());
  // Only the path's end is compared, so the host can change freely. The numbers are the lengths of
  // the endings, and a URL shorter than its ending would make substr throw.
  EXPECT_EQ(s.updateUrl.substr(s.updateUrl.size() - 8), "/updates");
  EXPECT_EQ(s.statsUrl.substr(s.statsUrl.size() - 6), "/stats");
  EXPECT_EQ(s.channelUrl.substr(s.channelUrl.size() - 13), "/channel_self");
}

TEST(PluginSettings, KeysOfTheWrongTypeReadAsTheirDefault) {
  std::vector<std::string> errors;
  // A value is not converted from text: "no" does not switch the flag off and "5000" does not set
  // the timeout. A whole number is accepted for the fractional responseTimeout, so 5 reads as 5.0.
  PluginSettings s = readPluginSettings(
      Json::parse(R"({"autoDeleteFailed": "no", "appReadyTimeout": "5000", "updateUrl": 7, "responseTimeout": 5})"),
      errors);
  EXPECT_TRUE(s.autoDeleteFailed);
  EXPECT_EQ(s.appReadyTimeout, 10000);
  EXPECT_EQ(s.updateUrl, kDefaultUpdateUrl);
  EXPECT_EQ(s.responseTimeout, 5.0);
}

TEST(PluginMethodTable, FiftyPromiseMethodsInHostOrder) {
  const auto& methods = lumorelPluginMethods();
  // Stops before the indexing below if the size is wrong. Adding or removing a method means
  // changing this count and the one at the end.
  ASSERT_EQ(methods.size(), 50u);
  EXPECT_EQ(methods.front().name, "download");
  // Two neighbours in the middle are pinned as well as both ends, so an entry inserted or lost in
  // the first part shifts them and is noticed.
  EXPECT_EQ(methods[17].name, "reload");
  EXPECT_EQ(methods[18].name, "notifyAppReady");
  EXPECT_EQ(methods.back().name, "completeFlexibleUpdate");
  for (const auto& m : methods) EXPECT_EQ(m.returnType, "promise") << m.name;
  // A set drops repeated names, so its size equals the table's only when no name occurs twice.
  std::set<std::string> unique;
  for (const auto& m : methods) unique.insert(m.name);
  EXPECT_EQ(unique.size(), 50u);
}

TEST(PluginSettingsBounds, ADefaultChannelLongerThanTheServiceTakesIsIgnoredWithAnError) {
  std::vector<std::string> errors;
  PluginSettings s = readPluginSettings(Json{{"defaultChannel", std::string(129, 'b')}}, errors);
  EXPECT_EQ(s.defaultChannel, std::nullopt);
  EXPECT_EQ(errors, std::vector<std::string>{"Invalid defaultChannel: longer than 128 bytes. Ignored."});
  errors.clear();
  EXPECT_EQ(readPluginSettings(Json{{"defaultChannel", std::string(128, 'b')}}, errors).defaultChannel,
            std::string(128, 'b'));
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace lumorel::plugin
