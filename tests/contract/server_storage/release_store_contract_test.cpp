// The release operations' store, the same on both engines: publish, the previous good release,
// rollback, revoke, rollouts, a halt recorded once when two instances cross the threshold together,
// the failure figures the halt rule reads, and the audit log.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "release_store.h"
#include "server_database.h"
#include "support/postgres_test_server.h"
#include "support/temp_dir.h"

namespace lumorel {
namespace {

using server::ReleaseStore;
using server::StoredRelease;
using server::StoreOutcome;

class ReleaseStoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    location_ = test::PostgresTestServer::storageLocation(GetParam(), (dir_ / "server.sqlite").string());
    db_ = server::openServerDatabase(location_);
    store_ = std::make_unique<ReleaseStore>(*db_);
  }

  StoreOutcome publish(const std::string& version, int64_t basisPoints = 10000, int64_t at = 1000) {
    return store_->publish("ci", "publish", StoredRelease{"production", version, version + "/", 0, 0, "live"}, basisPoints,
                           std::nullopt, at);
  }

  std::string current() { return store_->snapshot()->current.at("production").version; }

  static Json event(const std::string& device, const std::string& action, const std::string& version,
                    const std::string& old = "") {
    return Json{{"app_id", "a"}, {"device_id", device}, {"action", action}, {"version_name", version}, {"old_version_name", old}};
  }

  TempDir dir_{"lumorel-release-store"};
  std::string location_;
  std::unique_ptr<server::ServerDatabase> db_;
  std::unique_ptr<ReleaseStore> store_;
};

TEST_P(ReleaseStoreContract, ReleasesMoveThroughPublishRollbackAndRevoke) {
  // A channel the files served before keeps that release as the previous one.
  ASSERT_EQ(store_->publish("ci", "publish", StoredRelease{"production", "1.0.0", "1.0.0/", 0, 0, "live"}, 10000,
                            StoredRelease{"production", "0.9.0", "0.9.0/", 0, 0, "live"}, 1000),
            StoreOutcome::Done);
  EXPECT_EQ(publish("1.0.0"), StoreOutcome::Exists);
  // Published within the same millisecond, the order still holds.
  ASSERT_EQ(publish("1.1.0", 2500, 1000), StoreOutcome::Done);
  auto snapshot = store_->snapshot();
  EXPECT_EQ(snapshot->current["production"].state, "active");
  EXPECT_EQ(snapshot->current["production"].rolloutBasisPoints, 2500);
  EXPECT_EQ(snapshot->previousGood("production", "1.1.0")->version, "1.0.0");
  EXPECT_EQ(snapshot->previousGood("production", "1.0.0")->version, "0.9.0");

  ASSERT_EQ(store_->rollback("ci", "production", 2000), StoreOutcome::Done);
  EXPECT_EQ(current(), "1.0.0");
  EXPECT_EQ(store_->snapshot()->release("production", "1.1.0")->state, "rolled_back");
  ASSERT_EQ(store_->revoke("ci", "production", "1.0.0", 3000), StoreOutcome::Done);
  EXPECT_EQ(current(), "0.9.0");
  EXPECT_EQ(store_->rollback("ci", "production", 4000), StoreOutcome::Conflict);
  ASSERT_EQ(store_->revoke("ci", "production", "0.9.0", 5000), StoreOutcome::Done);
  EXPECT_EQ(current(), "builtin");
  EXPECT_EQ(store_->revoke("ci", "production", "7.0.0", 5000), StoreOutcome::NotFound);

  std::vector<std::string> audit;
  for (const auto& entry : store_->audit(100)) audit.push_back(entry.action + " " + entry.target);
  EXPECT_EQ(audit, (std::vector<std::string>{"publish production/1.0.0", "publish production/1.1.0", "rollback production",
                                             "revoke production/1.0.0", "revoke production/0.9.0"}));
}

TEST_P(ReleaseStoreContract, AHaltIsRecordedOnceAndTheFiguresCountEachDeviceOnce) {
  ASSERT_EQ(publish("1.0.0", 5000), StoreOutcome::Done);
  const int64_t now = 1765782000000;
  ASSERT_EQ(db_->appendEvents(Json::array({event("d1", "set", "1.0.0"), event("d2", "set", "1.0.0"),
                                           event("d3", "set", "1.0.0"), event("d1", "update_fail", "1.0.0"),
                                           event("d1", "reset", "builtin", "1.0.0"), event("d2", "app_crash", "1.0.0"),
                                           event("d4", "download_fail", "1.0.0"), event("d5", "app_crash", "0.1.0")}),
                             now)
                .outcome,
            server::AppendOutcome::Stored);
  const auto figures = store_->failureFigures("1.0.0", 0);
  EXPECT_EQ(figures.installed, 3);
  EXPECT_EQ(figures.failed, 2);
  EXPECT_EQ(store_->failureFigures("1.0.0", now + 1).installed, 0);

  // Two instances cross the threshold at once: one halt, one audit entry.
  auto other = server::openServerDatabase(location_);
  ReleaseStore second(*other);
  EXPECT_EQ(store_->halt("production", "1.0.0", Json{{"failed", 2}}, now), StoreOutcome::Done);
  EXPECT_EQ(second.halt("production", "1.0.0", Json{{"failed", 2}}, now), StoreOutcome::NotFound);
  EXPECT_EQ(store_->snapshot()->current["production"].halt, Json({{"failed", 2}}));
  int halts = 0;
  for (const auto& entry : store_->audit(100)) halts += entry.action == "halt";
  EXPECT_EQ(halts, 1);
  ASSERT_EQ(store_->setRollout("ci", "production", 5000, "active", now + 10), StoreOutcome::Done);
  EXPECT_EQ(store_->snapshot()->current["production"].startedAt, now + 10);
}

// Two instances on one database: what one changes, including a halt the statistics path decides,
// the other's next snapshot holds (SQLite: the very next one, by the generation row; PostgreSQL: once
// the change's announcement arrived, well under a second); what changes nothing (statistics, an
// empty import) leaves the kept snapshot in place.
TEST_P(ReleaseStoreContract, AChangeThroughOneInstanceIsInTheNextSnapshotOfAnother) {
  auto otherDb = server::openServerDatabase(location_);
  ReleaseStore other(*otherDb);
  const bool announced = GetParam() == "postgresql";
  const auto seen = [&](const std::function<bool(const server::ReleaseSnapshot&)>& holds) {
    auto now = other.cachedSnapshot();
    for (int i = 0; announced && !holds(*now) && i < 1000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      now = other.cachedSnapshot();
    }
    return now;
  };
  const auto empty = other.cachedSnapshot();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(other.cachedSnapshot(), empty) << "read again with nothing changed";

  ASSERT_EQ(publish("1.0.0"), StoreOutcome::Done);
  ASSERT_EQ(publish("1.1.0", 5000), StoreOutcome::Done);
  auto now = seen([](const auto& s) { return s.current.count("production") && s.current.at("production").version == "1.1.0"; });
  EXPECT_EQ(now->current.at("production").version, "1.1.0");
  EXPECT_EQ(now->current.at("production").state, "active");

  if (!announced) {
    ASSERT_EQ(db_->appendEvents(Json::array({event("d1", "set", "1.1.0")}), 1000).outcome, server::AppendOutcome::Stored);
    EXPECT_EQ(other.cachedSnapshot(), now) << "statistics are no change of the release operations";
  }

  const std::vector<std::function<StoreOutcome()>> changes{
      [&] { return store_->halt("production", "1.1.0", Json{{"failed", 1}}, 2000); },
      [&] { return store_->setRollout("ci", "production", 5000, "active", 3000); },
      [&] { return store_->putChannel("ci", "beta", Json(), Json{{"public", false}}, false, 4000); },
      [&] { return store_->rollback("ci", "production", 5000); },
      [&] { return store_->revoke("ci", "production", "1.0.0", 6000); },
      [&] { return store_->deleteChannel("ci", "beta", Json{{"public", false}}, 7000); },
  };
  const std::vector<std::string> expected{"1.1.0 halted", "1.1.0 active", "1.1.0 active beta",
                                          "1.0.0 complete beta", "builtin complete beta", "builtin complete"};
  const auto described = [](const server::ReleaseSnapshot& s) {
    const auto& current = s.current.at("production");
    std::string text = current.version + " " + current.state;
    if (s.channels.count("beta") && !s.channels.at("beta").value("deleted", false)) text += " beta";
    return text;
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    ASSERT_EQ(changes[i](), StoreOutcome::Done) << expected[i];
    EXPECT_EQ(described(*seen([&](const auto& s) { return described(s) == expected[i]; })), expected[i]);
    // The instance that made the change reads it at once, on every engine.
    EXPECT_EQ(described(*store_->cachedSnapshot()), expected[i]);
  }
}

// Hand-written release folders become known in the files' order, and each channel's current
// release as the files' word; what the API decided wins, and an import finding nothing new is no change.
TEST_P(ReleaseStoreContract, TheImportRecordsWhatTheFilesSayWhereTheDatabaseSaysNothing) {
  using server::FileRelease;
  std::vector<FileRelease> files{{"production", "0.8.0", "0.8.0/", "2026-01-01", false},
                                 {"production", "0.9.0", "0.9.0/", "2026-02-01", true},
                                 {"beta", "2.0.0", "", "", true}};
  auto imported = store_->importFiles(files, 1000);
  EXPECT_TRUE(imported.ok);
  EXPECT_EQ(imported.releases, 3);
  EXPECT_EQ(imported.current, 2);
  auto snapshot = store_->cachedSnapshot();
  EXPECT_TRUE(snapshot->empty()) << "the files still decide what devices get";
  EXPECT_TRUE(snapshot->current.at("production").imported);
  EXPECT_EQ(snapshot->current.at("production").version, "0.9.0");
  EXPECT_EQ(snapshot->previousGood("production", "0.9.0")->version, "0.8.0");
  EXPECT_EQ(snapshot->release("beta", "2.0.0")->folder, "");
  // Nothing of the files' channels is operated as if the API had decided it.
  EXPECT_EQ(store_->rollback("ci", "production", 1100), StoreOutcome::NotFound);
  EXPECT_EQ(store_->setRollout("ci", "production", 5000, "active", 1100), StoreOutcome::NotFound);

  imported = store_->importFiles(files, 1200);
  EXPECT_TRUE(imported.ok);
  EXPECT_EQ(imported.releases + imported.current, 0);
  EXPECT_EQ(store_->cachedSnapshot(), snapshot);

  // The files move on: the import follows them while the files decide the channel.
  files.push_back({"production", "0.9.5", "0.9.5/", "2026-03-01", true});
  files[1].current = false;
  imported = store_->importFiles(files, 1300);
  EXPECT_EQ(imported.releases, 1);
  EXPECT_EQ(imported.current, 1);
  EXPECT_EQ(store_->cachedSnapshot()->current.at("production").version, "0.9.5");

  // Once the API decides, the database wins: a later current of the files and a revoked release stay as decided.
  ASSERT_EQ(publish("1.0.0", 10000, 2000), StoreOutcome::Done);
  ASSERT_EQ(store_->revoke("ci", "production", "0.8.0", 2100), StoreOutcome::Done);
  files.push_back({"production", "1.5.0", "1.5.0/", "2026-05-01", true});
  files[3].current = false;
  imported = store_->importFiles(files, 2200);
  EXPECT_EQ(imported.releases, 1);
  EXPECT_EQ(imported.current, 0);
  snapshot = store_->cachedSnapshot();
  EXPECT_EQ(snapshot->current.at("production").version, "1.0.0");
  EXPECT_FALSE(snapshot->current.at("production").imported);
  EXPECT_EQ(snapshot->release("production", "0.8.0")->state, "revoked");
  EXPECT_EQ(snapshot->previousGood("production", "1.0.0")->version, "0.9.5");

  std::vector<std::string> audit;
  for (const auto& entry : store_->audit(100)) audit.push_back(entry.tokenName + " " + entry.action + " " + entry.target);
  EXPECT_EQ(audit, (std::vector<std::string>{"(import) import beta", "(import) import production",
                                             "(import) import production", "ci publish production/1.0.0",
                                             "ci revoke production/0.8.0", "(import) import production"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, ReleaseStoreContract, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace lumorel
