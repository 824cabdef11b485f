// The JavaScript `next` and `set`: option checks with their exact texts, the scheduled bundle, the
// switch with its reload, the retained "set" event and the refusal of ids that are not bundle ids;
// and `current` / `list`, which read what they pick from.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/plugin_fixture.h"

namespace lumorel::testing {
namespace {

// Drives the bundle selection calls with two bundles on disk and "builtin" current. The shared
// set-up brings the plugin to rest before a test starts: clean-up finished, dispatcher drained,
// events and log lines dropped, so what a test then finds was caused by its own calls. Refusals
// are checked twice over, by text and by the state they must leave alone. The last test builds its
// own fixture, because it has to attach the plugin with a null host to make the reload fail.
const char* kA = "A1b2C3d4E5";
const char* kB = "B1b2C3d4E5";

class BundleSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.installBundle(kA, "2.0.0", BundleStatus::SUCCESS);
    f.installBundle(kB, "2.1.0");
    f.load();
    f.finishCleanup();
    f.dispatcher.runUntilIdle();
    f.host.clearEvents();
    f.clearLines();
    // Taken last, once loading has settled, because loading may change the base path itself. Tests
    // compare with this count and not with zero.
    basePathsAtStart = f.host.basePathChanges().size();
  }
  PluginFixture f;
  size_t basePathsAtStart = 0;
};

TEST_F(BundleSelectionTest, RefusalsRejectWithTheirTextsAndChangeNothing) {
  struct Row {
    const char* method;
    Json options;
    std::string message;
  };
  // Two kinds of refusal: an option without a usable id, where the number 7 counts as no id, and
  // an id that names no bundle. A path such as "../../Documents" gets the same text as a
  // well-formed unknown id.
  const Row rows[] = {
      {"next", Json::object(), "Next called without id"},
      {"next", Json{{"id", 7}}, "Next called without id"},
      {"next", Json{{"id", "Z9z9Z9z9Z9"}}, "Set next version failed. id Z9z9Z9z9Z9 does not exist."},
      {"next", Json{{"id", "../../Documents"}}, "Set next version failed. id ../../Documents does not exist."},
      {"set", Json::object(), "Set called without id"},
      {"set", Json{{"id", "Z9z9Z9z9Z9"}}, "Update failed, id Z9z9Z9z9Z9 doesn't exist"},
      {"set", Json{{"id", "../../Documents"}}, "Update failed, id ../../Documents doesn't exist"},
  };
  for (const Row& r : rows) {
    auto c = f.call(r.method, r.options);
    EXPECT_EQ(c->rejectMessage(), r.message) << r.method << " " << r.options.dump();
    EXPECT_TRUE(f.logged(LogLevel::error, r.message)) << r.message;
  }
  // One look after the whole table is enough, since a row that had switched or scheduled something
  // would still show here. "unknown" is the id reported while no next bundle is scheduled.
  EXPECT_EQ(f.engine().getCurrentBundleId(), "builtin");
  EXPECT_EQ(f.engine().getNextBundle().getId(), "unknown");
  EXPECT_EQ(f.host.basePathChanges().size(), basePathsAtStart);
  EXPECT_TRUE(f.host.eventsNamed("set").empty());
}

TEST_F(BundleSelectionTest, NextSchedulesTheBundleAndResolvesWithIt) {
  auto c = f.call("next", Json{{"id", kB}});
  ASSERT_TRUE(c->wasResolved());
  EXPECT_EQ((*c->result())["id"], kB);
  EXPECT_EQ((*c->result())["version"], "2.1.0");
  EXPECT_TRUE(f.logged(LogLevel::info, std::string("Setting next active id ") + kB));
  EXPECT_EQ(f.engine().getNextBundle().getId(), kB);
  EXPECT_EQ(f.engine().getCurrentBundleId(), "builtin");  // nothing switches until the next background
  EXPECT_EQ(f.host.basePathChanges().size(), basePathsAtStart);
}

TEST_F(BundleSelectionTest, SetSwitchesReloadsAndRetainsTheSetEvent) {
  auto c = f.call("set", Json{{"id", kB}});
  f.dispatcher.runUntilIdle();
  ASSERT_TRUE(c->wasResolved());
  EXPECT_EQ(f.engine().getCurrentBundleId(), kB);
  ASSERT_FALSE(f.host.basePathChanges().empty());
  // The latest entry is read because the list may also hold changes made while loading.
  EXPECT_EQ(f.host.basePathChanges().back().path, f.bundleFolder(kB).string());
  EXPECT_TRUE(f.host.basePathChanges().back().withReload);
  EXPECT_TRUE(f.logged(LogLevel::info, std::string("Set active bundle: ") + kB));
  auto set = f.host.lastEvent("set");
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->retained);
  EXPECT_EQ(set->data["bundle"]["id"], kB);
  EXPECT_EQ(f.host.eventsNamed("appReloaded").size(), 1u);
  // The page now has appReadyTimeout to confirm, or it is rolled back.
  EXPECT_TRUE(f.plugin().appReadiness().pendingNotifyAppReady());
}

TEST_F(BundleSelectionTest, SetRejectsWhenTheCurrentPointerCannotBeStored) {
  // Only the key "serverBasePath" refuses writes, so the switch fails at storing the pointer
  // although kB is installed. The caller gets the same text as for an unknown id.
  f.defaults.refuseWritesWhere([](const std::string& key) { return key == "serverBasePath"; });
  const size_t sent = f.stats->sent().size();
  auto c = f.call("set", Json{{"id", kB}});
  EXPECT_EQ(c->rejectMessage(), std::string("Update failed, id ") + kB + " doesn't exist");
  EXPECT_EQ(f.engine().getCurrentBundleId(), "builtin");
  EXPECT_EQ(f.stats->sent().size(), sent);
  EXPECT_EQ(f.host.basePathChanges().size(), basePathsAtStart);
  EXPECT_TRUE(f.host.eventsNamed("set").empty());
}

TEST_F(BundleSelectionTest, CurrentAndListFollowTheSwitch) {
  auto before = f.call("current");
  ASSERT_TRUE(before->wasResolved());
  EXPECT_EQ((*before->result())["bundle"]["id"], "builtin");
  EXPECT_EQ((*before->result())["native"], "1.2.3");
  // The call has already resolved here, before the dispatcher runs. The drain that follows lets
  // the queued work end before "current" is asked again.
  ASSERT_TRUE(f.call("set", Json{{"id", kB}})->wasResolved());
  f.dispatcher.runUntilIdle();
  auto after = f.call("current");
  EXPECT_EQ((*after->result())["bundle"]["id"], kB);
  EXPECT_EQ((*after->result())["bundle"]["version"], "2.1.0");

  auto list = f.call("list");
  ASSERT_TRUE(list->wasResolved());
  const Json listed = *list->result();
  std::vector<std::string> ids;
  for (const Json& bundle : listed["bundles"]) ids.push_back(bundle["id"]);
  // Sorting frees the check from the order in which bundles are listed. The builtin bundle is not
  // among them.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{kA, kB}));
}

TEST(BundleSelectionHeadless, SetWhoseReloadFailsRejectsWithTheReloadText) {
  PluginFixture f;
  f.installBundle(kB, "2.1.0");
  f.make();
  // With no host attached the reload inside "set" fails, and the rejection then names the reload
  // and not a missing bundle.
  f.plugin().attach(nullptr, Json::object());
  f.plugin().load();
  auto c = f.call("set", Json{{"id", kB}});
  EXPECT_EQ(c->rejectMessage(), std::string("Reload failed after setting bundle ") + kB);
  EXPECT_TRUE(f.logged(LogLevel::error, std::string("Reload failed after setting bundle ") + kB));
}

}  // namespace
}  // namespace lumorel::testing
