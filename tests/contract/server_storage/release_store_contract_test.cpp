// The release operations' store, the same on both engines: publish, the previous good release,
// rollback, revoke, rollouts, a halt recorded once when two instances cross the threshold together,
// the failure figures the halt rule reads, and the audit log.
#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(Engines, ReleaseStoreContract, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace lumorel
