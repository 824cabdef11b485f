// The durable copy of the channel override at start-up: which source wins, what a reinstall clears,
// how a preview snapshot is restored, and the migration from the older defaults-only snapshot.
#include <gtest/gtest.h>

#include "LumorelPlugin/channels/default_channel_persistence.h"
#include "support/plugin_fixture.h"

namespace lumorel::testing {
namespace {

using plugin::DefaultChannelPersistence;

class DefaultChannelStartupTest : public ::testing::Test {
 protected:
  std::filesystem::path file(const char* name) { return f.container.applicationSupport() / name; }
  void write(const char* name, const std::string& bytes) {
    std::filesystem::create_directories(f.container.applicationSupport());
    ASSERT_TRUE(f.files.writeAtomically(file(name), bytes).ok());
  }
  std::string read(const char* name) { return f.files.readWhole(file(name)).value_or("<missing>"); }
  LumorelPlugin& start(Json extra = Json::object()) {
    Json config = {{"defaultChannel", "production"}};
    config.update(extra);
    LumorelPlugin& plugin = f.load(config);
    f.finishCleanup();
    f.dispatcher.runUntilIdle();
    return plugin;
  }
  // No plug-in, no defaults, no channel files: each case of a table starts here.
  void freshDevice() {
    f.destroyPlugin();
    for (const std::string& key : f.defaults.keys()) f.defaults.remove(key);
    std::filesystem::remove_all(f.container.applicationSupport());
  }
  std::string engineChannel() { return f.engine().settings().defaultChannel; }
  std::optional<std::string> stored() { return f.defaults.string(plugin::kDefaultChannelDefaultsKey); }

  PluginFixture f;
};

TEST_F(DefaultChannelStartupTest, TheStateFileOutranksUserDefaultsAndCorrectsThem) {
  write(plugin::kDefaultChannelStateFile, "beta");
  f.defaults.setString(plugin::kDefaultChannelDefaultsKey, "prod");
  start();
  EXPECT_EQ(engineChannel(), "beta");
  // The defaults held "prod" and must now agree with the file, or the two sources would go on
  // contradicting each other.
  EXPECT_EQ(stored(), "beta");
  EXPECT_TRUE(f.logged(LogLevel::info, "Loaded persisted defaultChannel from local state"));
}

TEST_F(DefaultChannelStartupTest, AnEmptyStateFileMeansTheConfiguredDefault) {
  // Present but empty is not the same as missing. An empty file records that no override is set,
  // so the "prod" in the defaults is removed and not migrated.
  write(plugin::kDefaultChannelStateFile, "");
  f.defaults.setString(plugin::kDefaultChannelDefaultsKey, "prod");
  start();
  EXPECT_EQ(engineChannel(), "production");
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(DefaultChannelStartupTest, UserDefaultsAloneAreMigratedIntoAStateFile) {
  f.defaults.setString(plugin::kDefaultChannelDefaultsKey, "prod");
  start();
  EXPECT_EQ(engineChannel(), "prod");
  EXPECT_TRUE(f.logged(LogLevel::info, "Loaded persisted defaultChannel from setChannel()"));
  // From the next start on, this file is the source that decides.
  EXPECT_EQ(read(plugin::kDefaultChannelStateFile), "prod");
}

TEST_F(DefaultChannelStartupTest, AStateFileThatIsNotUtf8DependsOnReinstallPersistence) {
  struct Case {
    bool persistOnReinstall;
    std::string channel;
    std::string fileAfter;
    const char* line;
  } cases[] = {
      // Kept across reinstalls: the defaults are trusted and the file rewritten from them.
      {true, "prod", "prod", "Loaded persisted defaultChannel from setChannel()"},
      {false, "production", "\xff\xfe", "Ignoring unreadable persisted defaultChannel while reinstall persistence is disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.persistOnReinstall);
    freshDevice();
    // The bytes FF and FE never occur in UTF-8, so the file exists but cannot be read as a channel
    // name.
    write(plugin::kDefaultChannelStateFile, "\xff\xfe");
    f.defaults.setString(plugin::kDefaultChannelDefaultsKey, "prod");
    // The marker exists, so no reinstall is seen.
    write(plugin::kDefaultChannelInstallMarkerFile, "");
    f.defaults.setBool(plugin::kDefaultChannelInstallMarkerDefaultsKey, true);
    f.clearLines();
    start({{"persistDefaultChannelOnReinstall", c.persistOnReinstall}});
    EXPECT_EQ(engineChannel(), c.channel);
    // Without reinstall persistence the unreadable file is left as it was, and the value in the
    // defaults is not used in its place.
    EXPECT_EQ(read(plugin::kDefaultChannelStateFile), c.fileAfter);
    EXPECT_TRUE(f.logged(LogLevel::warn, "Cannot decode persisted default channel state"));
    EXPECT_TRUE(f.logged(c.persistOnReinstall ? LogLevel::info : LogLevel::warn, c.line));
  }
}

TEST_F(DefaultChannelStartupTest, AReinstallClearsTheOverrideOnlyWhenPersistenceIsOff) {
  for (bool persist : {false, true}) {
    SCOPED_TRACE(persist);
    freshDevice();
    const Json config = {{"persistDefaultChannelOnReinstall", persist}};
    start(config);
    f.defaults.setString(plugin::kDefaultChannelDefaultsKey, "beta");
    // Copies the override from the defaults into the state file, as both sources must hold "beta"
    // before the reinstall is simulated.
    ASSERT_TRUE(f.plugin().defaultChannelPersistence()->persistDefaultChannelState());
    f.destroyPlugin();
    // A reinstall: the backed-up defaults come back, the marker file does not.
    std::filesystem::remove(file(plugin::kDefaultChannelInstallMarkerFile));
    f.clearLines();
    start(config);
    if (persist) {
      EXPECT_EQ(engineChannel(), "beta");
      EXPECT_EQ(read(plugin::kDefaultChannelStateFile), "beta");
    } else {
      EXPECT_EQ(engineChannel(), "production");
      EXPECT_EQ(stored(), std::nullopt);
      // An empty state file means no override, and a snapshot of a single zero byte means nothing
      // is pending. Writing these values, rather than deleting the files, leaves an explicit
      // record of the cleared state. The marker is back as well, so the next start is not taken
      // for another reinstall.
      EXPECT_EQ(read(plugin::kDefaultChannelStateFile), "");
      EXPECT_EQ(read(plugin::kDefaultChannelSnapshotFile), std::string(1, '\0'));
      EXPECT_EQ(read(plugin::kDefaultChannelInstallMarkerFile), "");
      EXPECT_TRUE(f.logged(LogLevel::info, "Cleared persisted defaultChannel because reinstall persistence is disabled"));
    }
  }
}

TEST_F(DefaultChannelStartupTest, AFailedClearIsRetriedAtTheNextStart) {
  const Json config = {{"persistDefaultChannelOnReinstall", false}};
  write(plugin::kDefaultChannelStateFile, "beta");
  f.defaults.setBool(plugin::kDefaultChannelInstallMarkerDefaultsKey, true);  // marker missing: reinstall
  // The clear works by writing an empty state file, so a failing write to that file is enough to
  // stop it.
  f.files.failWrite(file(plugin::kDefaultChannelStateFile));
  start(config);
  // The file still says "beta", but a clear that is due must not bring the old channel back, so
  // the configured default is used for this run.
  EXPECT_EQ(engineChannel(), "production");
  EXPECT_TRUE(f.plugin().defaultChannelPersistence()->cleanupMustRetry());
  EXPECT_TRUE(f.logged(LogLevel::warn, "Cannot durably clear persisted defaultChannel"));
  EXPECT_TRUE(f.logged(LogLevel::warn, "Using configured defaultChannel until persisted cleanup can retry"));
  // The marker must stay absent after a failed clear. Were it written, the next start would see no
  // reinstall and would load the old override.
  EXPECT_FALSE(f.files.exists(file(plugin::kDefaultChannelInstallMarkerFile)));
  // The start-up clean-up leaves the native build unrecorded, so the next start sees it again.
  f.finishCleanup();
  EXPECT_TRUE(f.logged(LogLevel::warn, "Keeping the previous native build version so default channel cleanup retries"));
  EXPECT_EQ(f.defaults.string(plugin::kLatestNativeBuildKey), std::nullopt);

  f.destroyPlugin();
  // The files and defaults are kept and only the fault is lifted, so this start has to finish the
  // clear that the first one could not.
  f.files.clearFaults();
  start(config);
  EXPECT_FALSE(f.plugin().defaultChannelPersistence()->cleanupMustRetry());
  EXPECT_EQ(read(plugin::kDefaultChannelStateFile), "");
  EXPECT_EQ(engineChannel(), "production");
}

TEST_F(DefaultChannelStartupTest, APendingPreviewSnapshotIsRestoredByItsTag) {
  struct Case {
    const char* name;
    // The first byte is the tag and the rest is the channel. The lengths are given because a
    // string built from a C literal stops at a zero byte. The tag and "beta" are separate literals
    // because in "\x02beta" the b and e would be read as further hex digits.
    std::string snapshot;
    std::string channel;      // engine afterwards
    std::string stateAfter;   // state file afterwards
    std::string snapshotAfter;
  } cases[] = {
      {"tag 2 with a channel", std::string("\x02", 1) + "beta", "beta", "beta", std::string(1, '\0')},
      {"tag 1: no override before", std::string("\x01", 1), "production", "", std::string(1, '\0')},
      {"tag 0: nothing pending", std::string(1, '\0'), "prod", "prod", std::string(1, '\0')},
      {"tag 3: unreadable, stays pending", std::string("\x03", 1), "prod", "prod", std::string("\x03", 1)},
      {"tag 1 with extra bytes", std::string("\x01x", 2), "prod", "prod", std::string("\x01x", 2)},
      {"tag 2 not UTF-8", std::string("\x02\xff", 2), "prod", "prod", std::string("\x02\xff", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshDevice();
    // Every row starts with "prod" in the state file, so "prod" afterwards means that nothing was
    // restored. Tag 1 empties the file instead, which brings back the configured "production".
    write(plugin::kDefaultChannelStateFile, "prod");
    write(plugin::kDefaultChannelSnapshotFile, c.snapshot);
    f.clearLines();
    start();
    EXPECT_EQ(engineChannel(), c.channel);
    EXPECT_EQ(read(plugin::kDefaultChannelStateFile), c.stateAfter);
    EXPECT_EQ(read(plugin::kDefaultChannelSnapshotFile), c.snapshotAfter);
    // A snapshot that was used, or had nothing pending, ends as one zero byte. Any other content
    // was not understood and is kept for a later attempt, and both warnings must appear in exactly
    // those rows.
    const bool unreadable = c.snapshotAfter != std::string(1, '\0');
    EXPECT_EQ(f.logged(LogLevel::warn, "Default channel preview restore remains pending"), unreadable);
    EXPECT_EQ(f.logged(LogLevel::warn, "Cannot restore default channel from an unreadable preview snapshot"), unreadable);
  }
}

TEST_F(DefaultChannelStartupTest, SnapshotWriteAndRestoreRoundTrip) {
  start();
  // The reference belongs to the running plug-in, so it must not be used after the plug-in is
  // destroyed or started again.
  DefaultChannelPersistence& p = *f.plugin().defaultChannelPersistence();
  f.defaults.setString(plugin::kDefaultChannelDefaultsKey, "beta");
  ASSERT_TRUE(p.persistDefaultChannelState());
  EXPECT_EQ(p.readPersistedDefaultChannel(), "beta");
  // The snapshot has to be written before the preview changes the channel, because the next lines
  // overwrite "beta" in the defaults, the engine and the state file.
  ASSERT_TRUE(p.writePreviewSnapshot(std::string("beta")));
  EXPECT_TRUE(p.hasPendingPreviewSnapshot());
  // The preview borrows the device with another channel.
  f.defaults.setString(plugin::kDefaultChannelDefaultsKey, "preview");
  f.engine().setDefaultChannel("preview");
  ASSERT_TRUE(p.persistDefaultChannelState());
  ASSERT_TRUE(p.restoreDefaultChannelFromPreviewSnapshot());
  EXPECT_FALSE(p.hasPendingPreviewSnapshot());
  // The restore has to reach all three places. If one were missed, the preview's channel could
  // return at the next start.
  EXPECT_EQ(engineChannel(), "beta");
  EXPECT_EQ(stored(), "beta");
  EXPECT_EQ(read(plugin::kDefaultChannelStateFile), "beta");
  EXPECT_TRUE(f.logged(LogLevel::info, "Restored defaultChannel after preview"));
}

TEST_F(DefaultChannelStartupTest, TheOlderDefaultsSnapshotIsMigratedBeforeItIsRestored) {
  start();
  DefaultChannelPersistence& p = *f.plugin().defaultChannelPersistence();
  // Without a snapshot file, only the two older defaults keys can supply the channel that is
  // restored below.
  ASSERT_FALSE(f.files.exists(file(plugin::kDefaultChannelSnapshotFile)));
  f.defaults.setString(plugin::kPreviewPreviousDefaultChannelKey, "beta");
  f.defaults.setBool(plugin::kPreviewPreviousDefaultChannelWasSetKey, true);
  // The file write is the migration: when it fails, nothing is restored.
  f.files.failWrite(file(plugin::kDefaultChannelSnapshotFile), 1);
  EXPECT_FALSE(p.restoreDefaultChannelFromPreviewSnapshot());
  EXPECT_TRUE(f.logged(LogLevel::warn, "Cannot migrate default channel preview snapshot: cannot write " +
                                           file(plugin::kDefaultChannelSnapshotFile).string() + ": Injected fault"));
  // The engine keeps its channel after the failure, so there is no half-finished restore whose
  // source has not been saved to the file.
  EXPECT_EQ(engineChannel(), "production");

  // The injected fault applied to one write only. That this second call finds "beta" shows that
  // the older keys survived the failed attempt.
  ASSERT_TRUE(p.restoreDefaultChannelFromPreviewSnapshot());
  EXPECT_EQ(engineChannel(), "beta");
  EXPECT_EQ(read(plugin::kDefaultChannelStateFile), "beta");
  EXPECT_EQ(read(plugin::kDefaultChannelSnapshotFile), std::string(1, '\0'));
}

}  // namespace
}  // namespace lumorel::testing
