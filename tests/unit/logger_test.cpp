/*
 * Checks how a log call becomes a line of output and, separately, a console script in the web
 * view. Lines go through the level filter to a sink, to syslog or to standard output, and the
 * tests read them by putting a capturing sink on the logger. Scripts are queued on the dispatcher
 * and appear in the web view only after it has been run until idle. The remaining tests cover how
 * labels and levels are merged from defaults, host configuration and options, and how levels map
 * to syslog priorities.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include "LumorelPlugin/diagnostics/logger.h"
#include "support/manual_dispatcher.h"
#include "support/recording_host.h"

namespace lumorel {
namespace {

const std::string kPluginTag = "\xE2\x9C\xA8  OveloUpdater";  // sparkle, two spaces, the name
const std::string kGreen = "\xF0\x9F\x9F\xA2";
const std::string kMagnifier = "\xF0\x9F\x94\x8E";

// The sink keeps a pointer to this object, so it must stay in place for as long as the logger
// writes lines.
struct Captured {
  std::vector<std::pair<LogLevel, std::string>> lines;
  void attach(Logger& logger) {
    logger.setOutputSink([this](LogLevel level, const std::string& line) { lines.emplace_back(level, line); });
  }
};

TEST(Logger, LineFormatForEachLabelKind) {
  struct Case {
    std::optional<std::string> label;  // absent: the default emoji label
    std::string expected;
  };
  // The default emoji stands before the tag, a text label stands after it, and an empty label
  // leaves only the tag and the colon.
  const std::vector<Case> cases = {
      {std::nullopt, kGreen + " [" + kPluginTag + "]: Stats batch sent successfully."},
      {"INFO", "[" + kPluginTag + "] INFO: Stats batch sent successfully."},
      {"", "[" + kPluginTag + "]: Stats batch sent successfully."},
  };
  for (const auto& c : cases) {
    LoggerOptions options;
    if (c.label) options.labels = {{"info", *c.label}};
    Logger logger(kPluginTag, nullptr, options);
    Captured out;
    out.attach(logger);
    logger.info("Stats batch sent successfully.");
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0].second, c.expected);
    EXPECT_EQ(out.lines[0].first, LogLevel::info);
  }
}

TEST(Logger, DebugIsDroppedAtInfoLevelButStillMirrored) {
  ManualDispatcher dispatcher;
  FakeWebView view;
  LoggerOptions options;  // level info
  Logger logger(kPluginTag, nullptr, options);
  Captured out;
  out.attach(logger);
  logger.setWebView(&view, &dispatcher);

  logger.debug("Sent 3 events");
  logger.error("Failed");
  EXPECT_TRUE(view.evaluatedScripts().empty()) << "mirroring runs on the main queue, not on the caller";
  dispatcher.runUntilIdle();

  // One line from two calls: the debug message was filtered out before the sink, yet both messages
  // became scripts below.
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0].first, LogLevel::error);
  const auto scripts = view.evaluatedScripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], "console.debug(\"" + kMagnifier + " " + kPluginTag + " : Sent 3 events\")");
  // rfind with start position 0 can match only at the beginning, which makes it a starts-with
  // test.
  EXPECT_EQ(scripts[1].rfind("console.error(\"", 0), 0u);
}

TEST(Logger, QuoteAndLineBreakReachTheConsoleIntact) {
  ManualDispatcher dispatcher;
  FakeWebView view;
  Logger logger("tag", nullptr, LoggerOptions{});
  logger.setOutputSink([](LogLevel, const std::string&) {});
  logger.setWebView(&view, &dispatcher);
  // The last escape is U+2028, a line separator that older JavaScript engines treat as a line
  // break inside a string literal.
  const std::string message = "say \"hi\"\nthen </script> and 'bye' \\ \xE2\x80\xA8 done";
  logger.warn(message);
  dispatcher.runUntilIdle();

  const auto scripts = view.evaluatedScripts();
  ASSERT_EQ(scripts.size(), 1u);
  const std::string& script = scripts[0];
  ASSERT_EQ(script.rfind("console.warn(", 0), 0u);
  ASSERT_EQ(script.back(), ')');
  EXPECT_EQ(script.find('\n'), std::string::npos) << "a raw line break would end the statement";
  EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);
  // "console.warn(" is 13 characters long; taking 14 off the length also drops the closing
  // parenthesis, which leaves the quoted literal.
  const std::string literal = script.substr(13, script.size() - 14);
  EXPECT_EQ(Json::parse(literal).get<std::string>(), "\xF0\x9F\x9F\xA0 tag : " + message);
}

TEST(Logger, MalformedUtf8FallsBackToHandEscaping) {
  // The byte FF cannot occur in UTF-8. It passes through unchanged while quotes and the line break
  // are escaped, the single quote included.
  EXPECT_EQ(javaScriptStringLiteral("a'b\"c\n\xFF"), "\"a\\'b\\\"c\\n\xFF\"");
  EXPECT_EQ(javaScriptStringLiteral("plain"), "\"plain\"");
}

TEST(Logger, LabelsMergeOnlyLevelNames) {
  Logger logger("t");
  const auto before = logger.labels();
  // None of these keys is a level name: the match is case-sensitive, so "INFO" does not count as
  // "info".
  logger.setLabels({{"verbose", "V"}, {"INFO", "X"}, {"trace", "T"}});
  EXPECT_EQ(logger.labels(), before);
  logger.setLabels({{"warn", "W"}});
  EXPECT_EQ(logger.labels().at("warn"), "W");
  EXPECT_EQ(logger.labels().at("silent"), "");
  EXPECT_EQ(logger.labels().size(), 5u);
}

TEST(Logger, StandardOutputWhenSyslogIsOff) {
  LoggerOptions options;
  options.useSyslog = false;
  Logger logger(kPluginTag, nullptr, options);
  testing::internal::CaptureStdout();
  logger.info("Cleanup complete");
  logger.debug("hidden");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kGreen + " [" + kPluginTag + "]: Cleanup complete\n");
}

TEST(Logger, HostConfigurationIsReadAndOptionsWin) {
  const Json plugins = {{"Logger", {{"level", "debug"}, {"labels", {{"info", "I"}, {"bogus", "B"}}}, {"useSyslog", true}}}};
  Logger fromConfig("t", &plugins);
  EXPECT_EQ(fromConfig.level(), LogLevel::debug);
  EXPECT_TRUE(fromConfig.useSyslog());
  EXPECT_EQ(fromConfig.labels().at("info"), "I");

  const Json badLevel = {{"Logger", {{"level", "loud"}}}};
  // An unknown level name falls back to info rather than failing the constructor.
  EXPECT_EQ(Logger("t", &badLevel).level(), LogLevel::info);

  LoggerOptions options;
  options.level = LogLevel::error;
  options.useSyslog = false;
  Logger overridden("t", &plugins, options);
  EXPECT_EQ(overridden.level(), LogLevel::error);
  EXPECT_FALSE(overridden.useSyslog());
  EXPECT_EQ(overridden.labels().at("info"), "I");  // options add labels, they do not drop merged ones
}

TEST(Logger, SyslogPriorities) {
  EXPECT_EQ(syslogPriority(LogLevel::error), LOG_ERR);
  // Warnings go out as notices, one step below LOG_WARNING, and silent shares the priority of
  // info.
  EXPECT_EQ(syslogPriority(LogLevel::warn), LOG_NOTICE);
  EXPECT_EQ(syslogPriority(LogLevel::info), LOG_INFO);
  EXPECT_EQ(syslogPriority(LogLevel::debug), LOG_DEBUG);
  EXPECT_EQ(syslogPriority(LogLevel::silent), LOG_INFO);
}

}  // namespace
}  // namespace lumorel
