// The plug-in's load sequence: configuration errors that stop it, which folder it serves, the
// native-build change with and without resetWhenUpdate, the start-up clean-up and its bounded wait,
// native and OS version reports, life-cycle observers and teardown.
#include <gtest/gtest.h>

#include <thread>

#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/manifest/cache_population.h"
#include "LumorelPlugin/service/device_id_helper.h"
#include "platform/crypto.h"
#include "support/plugin_fixture.h"

namespace lumorel::testing {
namespace {

using plugin::kLatestNativeBuildKey;

// The package information lacks versionName. The load still returns the plug-in, but it stops
// before a folder is served or an observer registered, and a later call is rejected with the
// reason the start-up failed.
TEST(PluginLoad, MissingVersionNameStopsTheStartUp) {
  PluginFixture f(Json::parse(R"({"buildNumber": "1", "identifier": "com.example.hello"})"));
  LumorelPlugin& p = f.load();
  EXPECT_TRUE(f.logged(LogLevel::error, "Cannot get version name"));
  ASSERT_EQ(f.host.startupErrors().size(), 1u);
  EXPECT_EQ(f.host.startupErrors()[0].plugin, "Lumorel");
  EXPECT_FALSE(p.loaded());
  EXPECT_TRUE(f.host.basePathChanges().empty());
  EXPECT_EQ(f.host.observerCount(AppEvent::WillEnterForeground), 0);
  auto c = f.call("reload");
  EXPECT_EQ(c->rejectMessage(), "Lumorel did not start: Cannot get version name");
}

// Here the package has no identifier and neither the host nor the plug-in configuration names an
// appId, so no source is left to fall back on.
TEST(PluginLoad, EmptyAppIdStopsTheStartUp) {
  PluginFixture f(Json::parse(R"({"versionName": "1.0.0", "buildNumber": "1"})"));
  LumorelPlugin& p = f.load();
  ASSERT_EQ(f.host.startupErrors().size(), 1u);
  EXPECT_NE(f.host.startupErrors()[0].message.find("appId is missing"), std::string::npos);
  EXPECT_FALSE(p.loaded());
  EXPECT_TRUE(f.host.basePathChanges().empty());
}

// Each value gets a fresh fixture, so exactly one start-up error is expected per turn. The single
// dot contains neither "/" nor ".." but is refused with the same text.
TEST(PluginLoad, AnAppIdThatCouldNameAnotherFolderStopsTheStartUp) {
  for (const char* appId : {"../../X", "a/b", "..", "."}) {
    PluginFixture f;
    LumorelPlugin& p = f.load(Json{{"appId", appId}});
    ASSERT_EQ(f.host.startupErrors().size(), 1u) << appId;
    EXPECT_NE(f.host.startupErrors()[0].message.find("must not contain \"/\", \"..\""), std::string::npos) << appId;
    EXPECT_FALSE(p.loaded()) << appId;
    EXPECT_TRUE(f.host.basePathChanges().empty()) << appId;
  }
}

// The PEM frame is correct and only the body is not a key, so the key has to be parsed at load for
// this to be noticed.
TEST(PluginLoad, APublicKeyThatDoesNotLoadStopsTheStartUp) {
  PluginFixture f;
  LumorelPlugin& p = f.load({{"publicKey", "-----BEGIN RSA PUBLIC KEY-----\nnot a key\n-----END RSA PUBLIC KEY-----"}});
  ASSERT_EQ(f.host.startupErrors().size(), 1u);
  EXPECT_NE(f.host.startupErrors()[0].message.find("public key"), std::string::npos);
  EXPECT_FALSE(p.loaded());
  EXPECT_TRUE(f.host.basePathChanges().empty());
  // Without a key the start-up goes on.
  EXPECT_TRUE(f.load().loaded());
}

// The order in the name runs from weakest to strongest. The host's value is still set during the
// third load, so that load shows the plug-in configuration winning over it.
TEST(PluginLoad, AppIdPrecedenceIsPackageThenHostThenPluginConfig) {
  PluginFixture f;
  f.load();
  EXPECT_EQ(f.engine().settings().appId, "com.example.hello");
  f.host.setLegacyConfigText("appId", "com.example.host");
  f.load();
  EXPECT_EQ(f.engine().settings().appId, "com.example.host");
  f.load(Json{{"appId", "com.example.plugin"}});
  EXPECT_EQ(f.engine().settings().appId, "com.example.plugin");
  EXPECT_TRUE(f.logged(LogLevel::info, "appId com.example.plugin"));
}

// A version name that is present but has only two parts does not stop the start-up, unlike a
// missing one. The parsed native version stays 0.0.0 while versionBuild keeps the text "1.2" as
// given.
TEST(PluginLoad, UnparseableVersionNameKeepsZeroAndContinues) {
  PluginFixture f;
  LumorelPlugin& p = f.load(Json{{"version", "1.2"}});
  EXPECT_TRUE(f.logged(LogLevel::error, "Cannot parse versionName 1.2"));
  EXPECT_TRUE(f.logged(LogLevel::info, "version native 0.0.0"));
  EXPECT_EQ(f.engine().versionBuild(), "1.2");
  EXPECT_TRUE(p.loaded());
}

// The value "always" is supported but "ALWAYS" is not: matching respects letter case. The mistake
// costs only the setting, which falls back to atBackground.
TEST(PluginLoad, InvalidAutoUpdateTextIsLoggedAndDefaults) {
  PluginFixture f;
  LumorelPlugin& p = f.load(Json{{"autoUpdate", "ALWAYS"}});
  EXPECT_TRUE(f.logged(LogLevel::error,
                       "Invalid autoUpdate value: \"ALWAYS\". Supported values are: true, false, \"off\", "
                       "\"atBackground\", \"atInstall\", \"onLaunch\", \"always\", \"onlyDownload\". Defaulting to "
                       "\"atBackground\"."));
  EXPECT_EQ(p.settings().autoUpdate.autoUpdateMode, "atBackground");
}

// The value is trimmed, so " android " becomes "android". Blanks alone, or a value that is not a
// string such as 7, count as not configured.
TEST(PluginLoad, ReportsLinuxUnlessTheConfigurationNamesAnotherPlatform) {
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "linux"},
      {{{"reportedPlatform", "ios"}}, "ios"},
      {{{"reportedPlatform", " android "}}, "android"},
      {{{"reportedPlatform", "  "}}, "linux"},
      {{{"reportedPlatform", 7}}, "linux"},
  };
  for (const auto& [config, expected] : cases) {
    testing::PluginFixture fixture;
    fixture.load(config);
    EXPECT_EQ(fixture.engine().settings().platform, expected) << config.dump();
  }
}

TEST(PluginLoad, PersistedValuesReplaceConfiguredOnesOnlyWhenAllowed) {
  PluginFixture f;
  f.defaults.set("Lumorel.customId", std::string("tester-7"));
  f.defaults.set("Lumorel.updateUrl", std::string("https://u.example.test/updates"));
  f.defaults.set("Lumorel.statsUrl", std::string("https://u.example.test/stats"));
  // Neither persist flag is set in this load, so the stored values are left unused even though
  // they are there.
  LumorelPlugin& p = f.load(Json{{"updateUrl", "https://cfg.example.test/updates"}});
  EXPECT_EQ(p.updateUrl(), "https://cfg.example.test/updates");
  EXPECT_EQ(f.engine().settings().customId, "");
  // persistModifyUrl covers the stored URLs and persistCustomId the custom id. The stored
  // updateUrl now wins although the configuration names one too.
  f.load(Json{{"updateUrl", "https://cfg.example.test/updates"}, {"persistModifyUrl", true}, {"persistCustomId", true}});
  EXPECT_EQ(f.plugin().updateUrl(), "https://u.example.test/updates");
  EXPECT_EQ(f.engine().settings().statsUrl, "https://u.example.test/stats");
  EXPECT_EQ(f.engine().settings().customId, "tester-7");
  EXPECT_TRUE(f.logged(LogLevel::info, "Loaded persisted customId"));
  EXPECT_TRUE(f.logged(LogLevel::info, "Loaded persisted updateUrl"));
  EXPECT_TRUE(f.logged(LogLevel::info, "Loaded persisted statsUrl"));
  // No channelUrl was stored, so permission alone produces no "loaded" line.
  EXPECT_FALSE(f.logged(LogLevel::info, "Loaded persisted channelUrl"));
}

// A bundle still written down for the file cache (its population cut short by a quit, or left by a
// program that installed it and exited) is taken up once the start-up clean-up has run.
TEST(PluginLoad, TheStartUpTakesUpTheCachePopulationsStillWrittenDown) {
  PluginFixture f;
  f.installBundle("Pp0123456a", "1.2.0");
  // Puts the id where an earlier run would have left it, before the load that is to pick it up.
  f.defaults.set(std::string(CachePopulation::DELTA_CACHE_POPULATION_IDS), std::string("Pp0123456a"));
  f.load();
  // The order matters: the populations are taken up only after the clean-up, and their work then
  // runs on the dispatcher.
  f.finishCleanup();
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(f.engine().cachePopulationsWaiting().empty());
  // Has to equal, byte for byte, what installBundle writes for version 1.2.0, because the cache
  // file's name is built from the digest of this content.
  const std::string index = "<html>1.2.0</html>";
  const auto digest = crypto::sha256(index.data(), index.size());
  // A cached file is named by the hex SHA-256 of its content, an underscore and the file name.
  const std::string name = crypto_encoding::hexEncode(digest.data(), digest.size()) + "_index.html";
  EXPECT_TRUE(std::filesystem::exists(f.container.library() / "Caches" / "ovelo_downloads" / name)) << name;
}

TEST(PluginLoad, FirstLaunchRunsTheCleanUpAndRecordsTheBuild) {
  PluginFixture f;
  LumorelPlugin& p = f.load();
  EXPECT_TRUE(p.wasRecentlyInstalledOrUpdated());
  // With no build stored the launch counts as recently installed, but a missing build is not
  // reported as a change from 0.
  EXPECT_FALSE(f.logged(LogLevel::info, "Native build version changed from 0 to 42. Resetting startup bundle to builtin."));
  f.finishCleanup();
  EXPECT_TRUE(p.startupCleanup().isComplete());
  EXPECT_EQ(f.defaults.string(kLatestNativeBuildKey), "42");
  EXPECT_TRUE(f.logged(LogLevel::info, "Cleanup complete"));
  // The clean-up runs under one background task, which must be ended exactly once. An end count of
  // 0 would mean it was left open, 2 that it was ended twice.
  ASSERT_EQ(f.host.backgroundTasks().size(), 1u);
  EXPECT_EQ(f.host.backgroundTasks()[0].name, "OveloBundleCleanup");
  EXPECT_EQ(f.host.backgroundTasks()[0].endCount, 1);
  // The builtin folder is served.
  ASSERT_FALSE(f.host.basePathChanges().empty());
  EXPECT_EQ(f.host.basePathChanges().back().path, f.package.builtinBundleFolder().string());
  EXPECT_TRUE(f.logged(LogLevel::info, "Initial load builtin"));
}

TEST(PluginLoad, NativeBuildChangeWithResetResetsAtLoadAndDeletesBundlesInTheCleanUp) {
  PluginFixture f;
  f.defaults.set(kLatestNativeBuildKey, std::string("41"));
  f.installBundle("A1b2C3d4E5", "2.0.0", BundleStatus::SUCCESS);
  f.installBundle("B1b2C3d4E5", "2.1.0");
  // make builds the plug-in without loading it, so a downloaded bundle can be made current before
  // load notices the change from 41 to 42.
  f.make();
  ASSERT_TRUE(f.engine().set("A1b2C3d4E5"));
  // Closing the gate holds the clean-up, which lets the test look at the state between load and
  // the end of the clean-up.
  f.cleanupGate.close();
  LumorelPlugin& p = f.plugin();
  p.load();

  EXPECT_TRUE(f.logged(LogLevel::info,
                       "Native build version changed from 41 to 42. Resetting startup bundle to builtin."));
  EXPECT_TRUE(p.wasRecentlyInstalledOrUpdated());
  // The clean-up is still held here, so the reset to builtin is the work of load itself: the old
  // bundle is not served while its deletion is pending.
  EXPECT_EQ(f.engine().getCurrentBundleId(), "builtin");
  EXPECT_EQ(f.host.basePathChanges().back().path, f.package.builtinBundleFolder().string());
  // Until the clean-up completes, the new build is not recorded.
  while (f.cleanupGate.waiting() == 0) std::this_thread::yield();
  // The build is recorded last. If the app quits during the clean-up, 41 is still stored and the
  // next launch sees the change again.
  EXPECT_EQ(f.defaults.string(kLatestNativeBuildKey), "41");
  f.cleanupGate.open();
  f.finishCleanup();
  EXPECT_EQ(f.defaults.string(kLatestNativeBuildKey), "42");
  // Both bundles go, the one that was current and marked SUCCESS as well as the one never used.
  EXPECT_FALSE(std::filesystem::exists(f.bundleFolder("A1b2C3d4E5")));
  EXPECT_FALSE(std::filesystem::exists(f.bundleFolder("B1b2C3d4E5")));
  EXPECT_TRUE(f.logged(LogLevel::info, "Deleting obsolete bundle: A1b2C3d4E5"));
  EXPECT_TRUE(f.logged(LogLevel::info, "Deleting obsolete bundle: B1b2C3d4E5"));
  // The reset happened at load, so the clean-up does not repeat it.
  EXPECT_FALSE(f.logged(LogLevel::info,
                        "Native build version changed from 41 to 42. Resetting current bundle to builtin."));
}

TEST(PluginLoad, NativeBuildChangeWithoutResetKeepsBundlesAndRecordsTheBuildAtLoad) {
  PluginFixture f;
  f.defaults.set(kLatestNativeBuildKey, std::string("41"));
  f.installBundle("A1b2C3d4E5", "2.0.0", BundleStatus::SUCCESS);
  f.make(Json{{"resetWhenUpdate", false}});
  ASSERT_TRUE(f.engine().set("A1b2C3d4E5"));
  f.cleanupGate.close();
  f.plugin().load();
  // The gate is still closed, so it was load that recorded the build. With the reset switched off
  // there is no deletion to wait for.
  EXPECT_EQ(f.defaults.string(kLatestNativeBuildKey), "42");
  EXPECT_TRUE(f.plugin().wasRecentlyInstalledOrUpdated());
  // Open the gate before finishing, or the clean-up would stay held.
  f.cleanupGate.open();
  f.finishCleanup();
  EXPECT_EQ(f.engine().getCurrentBundleId(), "A1b2C3d4E5");
  EXPECT_TRUE(std::filesystem::exists(f.bundleFolder("A1b2C3d4E5") / "index.html"));
  EXPECT_EQ(f.host.basePathChanges().back().path, f.bundleFolder("A1b2C3d4E5").string());
  EXPECT_FALSE(f.logged(LogLevel::info, "Deleting obsolete bundle: A1b2C3d4E5"));
}

// Only the legacy key is set, and its 40 is compared with the package's 42 as if it stood under
// the current key. The new build is then written under the current key.
TEST(PluginLoad, LegacyBuildKeyCountsAsTheStoredBuild) {
  PluginFixture f;
  f.defaults.set(plugin::kLegacyLatestNativeBuildKey, std::string("40"));
  f.load();
  EXPECT_TRUE(f.logged(LogLevel::info,
                       "Native build version changed from 40 to 42. Resetting startup bundle to builtin."));
  f.finishCleanup();
  EXPECT_EQ(f.defaults.string(kLatestNativeBuildKey), "42");
}

TEST(PluginLoad, DeviceIdComesFromTheKeychainAndOtherwiseFromTheLegacyKey) {
  {
    PluginFixture f;
    const KeychainItemKey key{DeviceIdHelper::kKeychainService, DeviceIdHelper::kKeychainAccount};
    f.keychain.set(key, "0A1B2C3D-AAAA-4BBB-8CCC-0123456789AB", KeychainAccessibility::AfterFirstUnlockThisDeviceOnly,
                   false);
    f.load();
    // The keychain's id is used in lower case, whatever case it was stored in.
    EXPECT_EQ(f.engine().settings().deviceID, "0a1b2c3d-aaaa-4bbb-8ccc-0123456789ab");
    EXPECT_TRUE(f.logged(LogLevel::info, "init for device 0a1b2c3d-aaaa-4bbb-8ccc-0123456789ab"));
  }
  {
    // First launch after the app kept its id in the defaults: the id moves into the keychain.
    PluginFixture f;
    f.defaults.set(DeviceIdHelper::kLegacyDefaultsKey, std::string("LEGACY-ID"));
    f.load();
    EXPECT_EQ(f.engine().settings().deviceID, "legacy-id");
    // The id is lower-cased before it is saved, so keychain and engine hold the same text.
    EXPECT_EQ(f.keychain.get({DeviceIdHelper::kKeychainService, DeviceIdHelper::kKeychainAccount}), "legacy-id");
  }
}

// Without a usable keyring the plug-in keeps its id in the container from one start to the next, and
// the keychain's refusal reaches the plug-in's log at info (the engine gets that logger only later).
TEST(PluginLoad, WithoutAKeyringTheDeviceIdStaysAndTheRefusalIsInfo) {
  PluginFixture f;
  // Set before the load, because the load is what reads and saves the device id.
  f.keychain.failAlways(keychain_status::kInteractionNotAllowed);
  f.load();
  // A copy, since the engine it comes from is gone after destroyPlugin below.
  const std::string first = f.engine().settings().deviceID;
  // The number is the status the failing keychain returns, kInteractionNotAllowed. Both levels are
  // checked, so raising this message to error fails the test.
  EXPECT_TRUE(f.logged(LogLevel::info, "Failed to save device ID to Keychain: -25308"));
  EXPECT_FALSE(f.logged(LogLevel::error, "Failed to save device ID to Keychain: -25308"));
  f.destroyPlugin();
  f.load();
  EXPECT_EQ(f.engine().settings().deviceID, first);
}

TEST(PluginLoad, SameBuildIsNotRecentlyInstalled) {
  PluginFixture f;
  f.defaults.set(kLatestNativeBuildKey, std::string("42"));
  EXPECT_FALSE(f.load().wasRecentlyInstalledOrUpdated());
}

TEST(PluginLoad, MissingCurrentFolderIsServedAsBuiltin) {
  PluginFixture f;
  // The stored build equals the package's, so load sees no native change and does not reset the
  // current bundle, which this test needs.
  f.defaults.set(kLatestNativeBuildKey, std::string("42"));
  f.installBundle("A1b2C3d4E5", "2.0.0", BundleStatus::SUCCESS);
  f.make();
  ASSERT_TRUE(f.engine().set("A1b2C3d4E5"));
  f.plugin().load();
  EXPECT_EQ(f.host.basePathChanges().back().path, f.bundleFolder("A1b2C3d4E5").string());
  // The folder goes away while the pointer still names it.
  std::filesystem::remove_all(f.bundleFolder("A1b2C3d4E5"));
  // Drops the lines of the first load, so the error below must come from initialLoad.
  f.clearLines();
  // Falling back to the builtin folder still counts as success.
  ASSERT_TRUE(f.plugin().initialLoad());
  EXPECT_TRUE(f.logged(LogLevel::error, "Initial load fail - file at path " + f.bundleFolder("A1b2C3d4E5").string() +
                                            " doesn't exist. Defaulting to buildin!! A1b2C3d4E5"));
  EXPECT_EQ(f.host.basePathChanges().back().path, f.package.builtinBundleFolder().string());
  EXPECT_FALSE(f.host.basePathChanges().back().withReload);
  // Only the served folder falls back. The stored pointer keeps naming the bundle whose folder is
  // gone.
  EXPECT_EQ(f.engine().getCurrentBundleId(), "A1b2C3d4E5");
}

TEST(PluginLoad, HeadlessLoadLogsThatItCannotServeAFolder) {
  PluginFixture f;
  f.make();
  // Attaching without a host leaves the plug-in nobody to hand a folder to. That is logged, and
  // the load still completes.
  f.plugin().attach(nullptr, Json::object());
  f.plugin().load();
  EXPECT_TRUE(f.logged(LogLevel::error, "Failed to get webView for logging"));
  EXPECT_TRUE(f.logged(LogLevel::error, "unable to force reload, the plugin might fallback to the builtin version"));
  EXPECT_TRUE(f.plugin().loaded());
}

TEST(StartupCleanupWait, TimesOutCancelsAndStopsTheCleanUp) {
  PluginFixture f;
  // A build change gives the clean-up two bundles to delete, enough to show that it stopped part
  // of the way.
  f.defaults.set(kLatestNativeBuildKey, std::string("41"));
  f.installBundle("A1b2C3d4E5", "2.0.0");
  f.installBundle("B1b2C3d4E5", "2.1.0");
  // The first wait is over at once here; the second lasts until the cancelled clean-up ends.
  f.cleanupFirstWait = Millis(0);
  f.make();
  f.cleanupGate.close();
  f.plugin().load();
  while (f.cleanupGate.waiting() == 0) std::this_thread::yield();
  // Downloads go through the engine's beforeDownload hook.
  f.engine().beforeDownload();
  EXPECT_TRUE(f.logged(LogLevel::info, "Waiting for cleanup to complete before starting download..."));
  // The text says 60s whatever the configured wait is; here it was zero.
  EXPECT_TRUE(f.logged(LogLevel::warn, "Cleanup wait timed out after 60s, cancelling leftover cleanup"));
  EXPECT_FALSE(f.logged(LogLevel::info, "Cleanup finished, proceeding with download"));
  // A cancelled clean-up counts as complete too, which is what frees later downloads from waiting
  // for it.
  EXPECT_TRUE(f.plugin().startupCleanup().isComplete());
  // A cancelled clean-up does not record the new build, so the next launch sees the change from 41
  // again and can delete what was left.
  EXPECT_EQ(f.defaults.string(kLatestNativeBuildKey), "41");
  // Only the first of the two bundles went before the cancel.
  EXPECT_EQ(f.countLogged(LogLevel::info, "Deleting obsolete bundle: A1b2C3d4E5") +
                f.countLogged(LogLevel::info, "Deleting obsolete bundle: B1b2C3d4E5"),
            1);
  f.clearLines();
  f.engine().beforeDownload();
  // Once the clean-up is over, beforeDownload returns without waiting and without logging.
  EXPECT_TRUE(f.lines().empty());
}

// The download's wait is a minute of the plug-in's clock, not of real time: a test that moves the
// clock ends it.
TEST(StartupCleanupWait, TheWaitKeepsThePluginClock) {
  PluginFixture f;
  f.defaults.set(kLatestNativeBuildKey, std::string("41"));
  f.installBundle("A1b2C3d4E5", "2.0.0");
  // cleanupFirstWait is left alone here, so the default wait of 60000 ms applies.
  f.make();
  f.cleanupGate.close();
  f.plugin().load();
  while (f.cleanupGate.waiting() == 0) std::this_thread::yield();

  // beforeDownload blocks until the wait ends, so it needs its own thread while this one moves the
  // clock. Keep to EXPECT_ checks until the join: a failing ASSERT_ would return with the thread
  // still joinable, and its destructor would terminate the program.
  std::thread download([&f] { f.engine().beforeDownload(); });
  while (!f.logged(LogLevel::info, "Waiting for cleanup to complete before starting download..."))
    std::this_thread::yield();
  // One millisecond short of the limit: 59999 must not end the wait, and the further 1 makes it
  // 60000 and does.
  f.clock.advance(Millis(59999));
  EXPECT_FALSE(f.logged(LogLevel::warn, "Cleanup wait timed out after 60s, cancelling leftover cleanup"));
  f.clock.advance(Millis(1));
  // The log and the clean-up state are read only after the join, when beforeDownload has certainly
  // returned.
  download.join();
  EXPECT_TRUE(f.logged(LogLevel::warn, "Cleanup wait timed out after 60s, cancelling leftover cleanup"));
  EXPECT_TRUE(f.plugin().startupCleanup().isComplete());
  EXPECT_EQ(f.defaults.string(kLatestNativeBuildKey), "41");
}

TEST(StartupCleanupWait, ADownloadCancelsTheDrainOfPendingDeletes) {
  PluginFixture f;
  // No build change this time, so the only deletions under way are those of the bundles already
  // marked DELETING.
  f.defaults.set(kLatestNativeBuildKey, std::string("42"));
  f.installBundle("A1b2C3d4E5", "2.0.0", BundleStatus::DELETING);
  f.installBundle("B1b2C3d4E5", "2.1.0", BundleStatus::DELETING);
  std::filesystem::create_directories(f.bundleFolder("C1b2C3d4E5"));  // an orphan for the next pass
  f.cleanupFirstWait = Millis(0);
  f.make();
  // The drain's pace between two deletes holds until the clean-up is cancelled.
  f.engine().setDeletePause([&f](double, std::stop_token stop) { f.cleanupGate.pass(stop); });
  f.cleanupGate.close();
  f.plugin().load();
  while (f.cleanupGate.waiting() == 0) std::this_thread::yield();

  f.engine().beforeDownload();
  // Read before the gate opens, so that the result reflects the cancel alone. It is checked only
  // after the gate is open again.
  const bool cancelled = f.logged(LogLevel::warn, "drainPendingDeletes was cancelled");
  f.cleanupGate.open();  // lets an uncancellable drain end, so that a failure here does not hang
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(f.logged(LogLevel::warn, "Cleanup wait timed out after 60s, cancelling leftover cleanup"));
  EXPECT_TRUE(f.plugin().startupCleanup().isComplete());
  // The two booleans add up to the number of folders left. One bundle was deleted before the pause
  // and the other survives the cancel, whichever came first.
  EXPECT_EQ(std::filesystem::exists(f.bundleFolder("A1b2C3d4E5")) + std::filesystem::exists(f.bundleFolder("B1b2C3d4E5")),
            1);
  // The passes after the drain do not run once it was cancelled.
  EXPECT_TRUE(std::filesystem::exists(f.bundleFolder("C1b2C3d4E5")));
}

TEST(NativeVersionReport, ChangesAreReportedUntilTheServiceAcceptsThem) {
  PluginFixture f;
  f.host.setOsVersion("6.1.0");
  f.load();
  // First launch: nothing to report, everything recorded.
  EXPECT_TRUE(f.stats->sentNamed("os_version_changed").empty());
  EXPECT_TRUE(f.stats->sentNamed("native_app_version_changed").empty());
  EXPECT_EQ(f.defaults.string("Lumorel.lastVersionOs"), "6.1.0");
  EXPECT_EQ(f.defaults.string("Lumorel.lastVersionBuild"), "1.2.3");
  EXPECT_EQ(f.defaults.string("Lumorel.lastVersionCode"), "42");

  // An OS update whose event never reaches the service is reported again at the next launch.
  f.host.setOsVersion("6.2.0");
  // This launch compares the recorded 6.1.0 with 6.2.0 and sends the first report.
  f.load();
  ASSERT_EQ(f.stats->sentNamed("os_version_changed").size(), 1u);
  // Sending is not enough to move the record. It stays at 6.1.0, so the next load finds the same
  // difference and reports it a second time.
  EXPECT_EQ(f.defaults.string("Lumorel.lastVersionOs"), "6.1.0");
  f.load();
  auto osEvents = f.stats->sentNamed("os_version_changed");
  ASSERT_EQ(osEvents.size(), 2u);
  EXPECT_EQ(osEvents[1].versionName, "1.2.3");  // the builtin bundle carries the native version
  EXPECT_EQ(osEvents[1].metadata,
            (StatsMetadata{{"previous_version_os", "6.1.0"}, {"current_version_os", "6.2.0"}}));
  // Acceptance by the service is what writes the new version.
  f.stats->acceptAll();
  EXPECT_EQ(f.defaults.string("Lumorel.lastVersionOs"), "6.2.0");
}

TEST(NativeVersionReport, NativeChangeMovesForwardOnlyWhenSent) {
  PluginFixture f;
  // Only the build and its code are given an earlier value. No OS version is stored, so that one
  // is merely recorded.
  f.defaults.set("Lumorel.lastVersionBuild", std::string("1.2.2"));
  f.defaults.set("Lumorel.lastVersionCode", std::string("41"));
  f.host.setOsVersion("6.1.0");
  f.load();
  auto events = f.stats->sentNamed("native_app_version_changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].metadata, (StatsMetadata{{"previous_version_build", "1.2.2"},
                                                {"current_version_build", "1.2.3"},
                                                {"previous_version_code", "41"},
                                                {"current_version_code", "42"}}));
  // Sent but not accepted, so the old build stays on record, while the OS version, which had
  // nothing to report, is already stored.
  EXPECT_EQ(f.defaults.string("Lumorel.lastVersionBuild"), "1.2.2");
  EXPECT_EQ(f.defaults.string("Lumorel.lastVersionOs"), "6.1.0");
  f.stats->acceptAll();
  EXPECT_EQ(f.defaults.string("Lumorel.lastVersionBuild"), "1.2.3");
  EXPECT_EQ(f.defaults.string("Lumorel.lastVersionCode"), "42");
}

TEST(NativeVersionReport, AStoreStartedAfreshIsReportedOnceItsEventIsAccepted) {
  PluginFixture f;
  // What the shell leaves after it kept a damaged defaults file aside.
  f.defaults.set(kDamagedDefaultsStoreKey, std::string("defaults.sqlite.damaged-1704067200000"));
  f.load();
  const std::string line = "Started from a fresh defaults store, the damaged one was kept as defaults.sqlite.damaged-1704067200000";
  EXPECT_TRUE(f.logged(LogLevel::warn, line));
  auto events = f.stats->sentNamed("defaults_store_reset");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].versionName, "1.2.3");
  EXPECT_EQ(events[0].metadata, (StatsMetadata{{"kept_as", "defaults.sqlite.damaged-1704067200000"}}));
  // Not delivered: told again at the next launch; delivered: never again.
  f.load();
  EXPECT_EQ(f.stats->sentNamed("defaults_store_reset").size(), 2u);
  f.stats->acceptAll();
  // Acceptance removes the key. The load that follows finds nothing to tell, and the count stays
  // at 2.
  EXPECT_FALSE(f.defaults.string(kDamagedDefaultsStoreKey));
  f.load();
  EXPECT_EQ(f.stats->sentNamed("defaults_store_reset").size(), 2u);
}

TEST(PluginLifecycle, ObserversTeardownAndUnknownMethods) {
  PluginFixture f;
  LumorelPlugin& p = f.load();
  EXPECT_EQ(p.identifier(), "LumorelPlugin");
  EXPECT_EQ(p.jsName(), "Lumorel");
  // Exactly one observer for each event: a second registration would handle it twice.
  for (AppEvent e : {AppEvent::DidEnterBackground, AppEvent::WillEnterForeground, AppEvent::WillTerminate,
                     AppEvent::MemoryWarning, AppEvent::OpenURL, AppEvent::OpenUniversalLink})
    EXPECT_EQ(f.host.observerCount(e), 1);
  // Every listed method is built; a name the table does not know is refused.
  EXPECT_EQ(f.call("shakeMenu")->rejectMessage(), "Not implemented yet: shakeMenu");
  // Engine events reach JavaScript through the plug-in. (The start-up clean-up ends first: a bundle
  // installed while it walks the bundle folder could be taken for an orphan.)
  f.finishCleanup();
  f.installBundle("A1b2C3d4E5", "2.0.0");
  ASSERT_TRUE(f.engine().setNextBundle(std::string("A1b2C3d4E5")));
  // The event reaches the host only once the dispatcher has run.
  f.dispatcher.runUntilIdle();
  ASSERT_TRUE(f.host.lastEvent("setNext").has_value());
  EXPECT_EQ(f.host.lastEvent("setNext")->plugin, "Lumorel");
  EXPECT_EQ(f.host.lastEvent("setNext")->data["bundle"]["id"], "A1b2C3d4E5");

  f.destroyPlugin();
  // Teardown shuts the statistics down once and takes the observers off the host, which outlives
  // the plug-in.
  EXPECT_EQ(f.stats->shutdownCount(), 1);
  for (AppEvent e : {AppEvent::DidEnterBackground, AppEvent::WillEnterForeground}) EXPECT_EQ(f.host.observerCount(e), 0);
}

}  // namespace
}  // namespace lumorel::testing
