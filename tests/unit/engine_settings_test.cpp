#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_fixture.h"

namespace lumorel {
namespace {

class EngineSettingsTest : public ::testing::Test, public EngineFixture {};

TEST_F(EngineSettingsTest, SettersReachTheSnapshotAndTheServiceFields) {
  engine->setCustomId("tester-7");
  engine->setStatsUrl("https://u.example.test/stats");
  engine->setChannelUrl("https://u.example.test/channel");
  engine->setAppId("com.example.app");
  engine->setPluginVersion("8.0.0");
  engine->setTimeout(3.5);
  engine->setPreviewSession(true);
  const EngineSettings s = engine->settings();
  EXPECT_EQ(s.customId, "tester-7");
  EXPECT_EQ(s.statsUrl, "https://u.example.test/stats");
  EXPECT_EQ(s.channelUrl, "https://u.example.test/channel");
  EXPECT_EQ(s.appId, "com.example.app");
  EXPECT_EQ(s.pluginVersion, "8.0.0");
  EXPECT_EQ(s.timeout, 3.5);
  EXPECT_TRUE(s.previewSession);
  // A snapshot is a copy: later changes do not reach it.
  engine->setCustomId("tester-8");
  EXPECT_EQ(s.customId, "tester-7");
  EXPECT_EQ(engine->settings().customId, "tester-8");
}

// Worker threads read the settings and run the download hook while JavaScript's setters change them.
// Each write changes two fields together; a reader that saw half of a write, or a torn string, fails.
TEST_F(EngineSettingsTest, ConcurrentSettersAndReadersSeeWholeSnapshots) {
  constexpr int kWrites = 3000;
  const std::string padding(64, 'x');  // keeps the strings on the heap, where a torn read shows
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::atomic<int> hookRuns{0};

  std::vector<std::jthread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      // One more pass after the writer stops, so every reader also sees the final values.
      for (bool last = false; !last;) {
        last = !writing.load();
        const EngineSettings s = engine->settings();
        const std::string custom = s.customId.substr(s.customId.find('#') + 1);
        const std::string stats = s.statsUrl.substr(s.statsUrl.find('#') + 1);
        if (custom != stats) ++torn;
        engine->beforeDownload();
        ++reads;
      }
    });
  }
  std::jthread writer([&] {
    while (reads.load() < 2) std::this_thread::yield();  // overlap with the readers
    for (int n = 0; n < kWrites; ++n) {
      const std::string tag = "#" + std::to_string(n);
      engine->updateSettings([&](EngineSettings& s) {
        s.customId = "custom" + padding + tag;
        s.statsUrl = "https://stats.example.test/" + padding + tag;
      });
      engine->setAppId("com.example.app" + padding + tag);
      engine->setBeforeDownload([&hookRuns] { ++hookRuns; });
    }
    writing = false;
  });
  writer.join();
  readers.clear();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(hookRuns.load(), 0);
  const EngineSettings last = engine->settings();
  EXPECT_EQ(last.customId, "custom" + padding + "#" + std::to_string(kWrites - 1));
  EXPECT_EQ(last.appId, "com.example.app" + padding + "#" + std::to_string(kWrites - 1));
}

}  // namespace
}  // namespace lumorel
