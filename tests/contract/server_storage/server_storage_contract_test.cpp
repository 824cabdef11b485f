// What lumorel-server stores, through its storage interface, the same on both engines: one SQLite
// file, and a PostgreSQL database shared by several instances (here, several handles).
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <thread>

#include "server_database.h"
#include "support/postgres_test_server.h"
#include "support/temp_dir.h"

namespace lumorel {
namespace {

using server::AppendOutcome;
using server::openServerDatabase;
using server::ServerDatabase;
using server::StatsAllowance;

constexpr int64_t kHour = 3600 * 1000;
// Ten seconds into an hour, so that a period's end is 3590 s away.
constexpr int64_t kNow = 1765782000000 + 10000;

class ServerStorageContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    location_ = test::PostgresTestServer::storageLocation(GetParam(), (dir_ / "server.sqlite").string());
    db_ = openServerDatabase(location_);
  }

  // Another instance on the same database.
  std::unique_ptr<ServerDatabase> another() const { return openServerDatabase(location_); }

  static Json event(const std::string& deviceId, const std::string& action, const std::string& version = "1.0.0") {
    return Json{{"app_id", "com.example.app"}, {"device_id", deviceId}, {"action", action},
                {"version_name", version},     {"old_version_name", ""},  {"platform", "linux"}};
  }

  std::vector<std::string> stored() {
    std::vector<std::string> rows;
    for (const auto& c : db_->countEvents(std::nullopt))
      rows.push_back(c.deviceId + " " + c.versionName + " " + c.action + " " + std::to_string(c.events));
    return rows;
  }

  TempDir dir_{"lumorel-storage"};
  std::string location_;
  std::unique_ptr<ServerDatabase> db_;
};

TEST_P(ServerStorageContract, EventsAreStoredWholeAndCountedInTheOrderTheyArrived) {
  EXPECT_EQ(db_->appendEvents(Json::array({event("d1", "set"), event("d2", "set"), event("d1", "set")}), kNow).outcome,
            AppendOutcome::Stored);
  // Elements that are not events are left out; values with quotes are stored as they are.
  Json odd = event("d'; DROP TABLE stats; --", "download_complete", "2.0.0");
  EXPECT_EQ(db_->appendEvents(Json::array({odd, 7, "text"}), kNow).outcome, AppendOutcome::Stored);
  EXPECT_EQ(db_->appendEvents(Json::array(), kNow).outcome, AppendOutcome::Stored);
  EXPECT_EQ(stored(), (std::vector<std::string>{"d1 1.0.0 set 2", "d2 1.0.0 set 1",
                                                "d'; DROP TABLE stats; -- 2.0.0 download_complete 1"}));
  Json other = event("d3", "set");
  other["app_id"] = "com.example.other";
  db_->appendEvents(Json::array({other}), kNow);
  auto counts = db_->countEvents("com.example.other");
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].deviceId, "d3");
  EXPECT_EQ(counts[0].events, 1);
}

TEST_P(ServerStorageContract, ABatchIdStoresItsBatchOnceForItsDevice) {
  const Json batch = Json::array({event("d1", "set"), event("d1", "download_complete")});
  EXPECT_EQ(db_->appendEvents(batch, kNow, "b-1").outcome, AppendOutcome::Stored);
  EXPECT_EQ(db_->appendEvents(batch, kNow + 5, "b-1").outcome, AppendOutcome::AlreadyStored);
  // Another instance knows the id as well.
  EXPECT_EQ(another()->appendEvents(batch, kNow + 9, "b-1").outcome, AppendOutcome::AlreadyStored);
  EXPECT_EQ(db_->appendEvents(Json::array({event("d2", "set")}), kNow, "b-1").outcome, AppendOutcome::Stored);
  EXPECT_EQ(db_->appendEvents(batch, kNow, "b-2").outcome, AppendOutcome::Stored);
  EXPECT_EQ(db_->appendEvents(batch, kNow).outcome, AppendOutcome::Stored);
  EXPECT_EQ(stored(), (std::vector<std::string>{"d1 1.0.0 set 3", "d1 1.0.0 download_complete 3", "d2 1.0.0 set 1"}));
  // A batch sent again counts nothing against the allowance (of the next period, here).
  const StatsAllowance allowance{kHour, 4, 1 << 20};
  EXPECT_EQ(db_->appendEvents(batch, kNow + kHour, "c-1", allowance).outcome, AppendOutcome::Stored);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(db_->appendEvents(batch, kNow + kHour, "c-1", allowance).outcome, AppendOutcome::AlreadyStored);
  EXPECT_EQ(db_->appendEvents(batch, kNow + kHour, "c-2", allowance).outcome, AppendOutcome::Stored);
}

TEST_P(ServerStorageContract, InstancesRacingWithOneBatchStoreItOnce) {
  std::vector<std::unique_ptr<ServerDatabase>> instances;
  for (int i = 0; i < 3; ++i) instances.push_back(another());
  std::atomic<int> storedCount{0}, repeated{0}, failed{0};
  std::vector<std::thread> senders;
  for (int round = 0; round < 10; ++round) {
    const Json batch = Json::array({event("racer", "set"), event("racer", "app_launch_start")});
    const std::string id = "race-" + std::to_string(round);
    for (auto& instance : instances)
      for (int copy = 0; copy < 2; ++copy)
        senders.emplace_back([&, batch, id, db = instance.get()] {
          switch (db->appendEvents(batch, kNow, id).outcome) {
            case AppendOutcome::Stored: ++storedCount; break;
            case AppendOutcome::AlreadyStored: ++repeated; break;
            default: ++failed;
          }
        });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(storedCount.load(), 10);
  EXPECT_EQ(repeated.load(), 50);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(stored(), (std::vector<std::string>{"racer 1.0.0 set 10", "racer 1.0.0 app_launch_start 10"}));
}

TEST_P(ServerStorageContract, EachDeviceStoresWithinItsAllowancePerPeriod) {
  const StatsAllowance allowance{kHour, 3, 2000};
  auto batchOf = [](const std::string& device, int count, size_t padding = 0) {
    Json batch = Json::array();
    for (int i = 0; i < count; ++i) {
      Json e = event(device, "set");
      if (padding) e["message"] = std::string(padding, 'x');
      batch.push_back(e);
    }
    return batch;
  };
  EXPECT_EQ(db_->appendEvents(batchOf("d1", 2), kNow, std::nullopt, allowance).outcome, AppendOutcome::Stored);
  auto over = db_->appendEvents(batchOf("d1", 2), kNow, std::nullopt, allowance);
  EXPECT_EQ(over.outcome, AppendOutcome::OverAllowance);
  EXPECT_EQ(over.retryAfterMs, kHour - 10000);
  // The refused batch used nothing: one more still fits, and other instances count the same.
  EXPECT_EQ(another()->appendEvents(batchOf("d1", 1), kNow, std::nullopt, allowance).outcome, AppendOutcome::Stored);
  EXPECT_EQ(another()->appendEvents(batchOf("d1", 1), kNow, std::nullopt, allowance).outcome,
            AppendOutcome::OverAllowance);
  // The next period starts afresh; other devices were never concerned.
  EXPECT_EQ(db_->appendEvents(batchOf("d1", 3), kNow + kHour, std::nullopt, allowance).outcome, AppendOutcome::Stored);
  EXPECT_EQ(db_->appendEvents(batchOf("d2", 3), kNow, std::nullopt, allowance).outcome, AppendOutcome::Stored);
  EXPECT_EQ(db_->appendEvents(batchOf("d3", 4), kNow, std::nullopt, allowance).outcome,
            AppendOutcome::LargerThanAllowance);
  EXPECT_EQ(db_->appendEvents(batchOf("d4", 1, 2500), kNow, std::nullopt, allowance).outcome,
            AppendOutcome::LargerThanAllowance);
  EXPECT_EQ(db_->appendEvents(batchOf("d5", 1, 1200), kNow, std::nullopt, allowance).outcome, AppendOutcome::Stored);
  EXPECT_EQ(db_->appendEvents(batchOf("d5", 1, 1200), kNow, std::nullopt, allowance).outcome,
            AppendOutcome::OverAllowance);
  // A batch of several devices is refused whole when one of them is over.
  Json mixed = batchOf("d6", 1);
  mixed.push_back(event("d2", "set"));
  EXPECT_EQ(db_->appendEvents(mixed, kNow, std::nullopt, allowance).outcome, AppendOutcome::OverAllowance);
  EXPECT_EQ(stored(), (std::vector<std::string>{"d1 1.0.0 set 6", "d2 1.0.0 set 3", "d5 1.0.0 set 1"}));
}

TEST_P(ServerStorageContract, ChannelChoicesAreSetReplacedAndRemoved) {
  EXPECT_EQ(db_->channelChoice("com.example.app", "d1"), std::nullopt);
  EXPECT_TRUE(db_->setChannelChoice("com.example.app", "d1", "beta"));
  EXPECT_TRUE(db_->setChannelChoice("com.example.app", "d1", "nightly"));
  EXPECT_TRUE(db_->setChannelChoice("com.example.other", "d1", "beta"));
  EXPECT_EQ(another()->channelChoice("com.example.app", "d1"), "nightly");
  EXPECT_TRUE(another()->removeChannelChoice("com.example.app", "d1"));
  EXPECT_EQ(db_->channelChoice("com.example.app", "d1"), std::nullopt);
  EXPECT_EQ(db_->channelChoice("com.example.other", "d1"), "beta");
  EXPECT_TRUE(db_->removeChannelChoice("com.example.app", "never-chosen"));
}

TEST_P(ServerStorageContract, TheSchemaMovesForwardOnceAndANewerOneIsRefused) {
  EXPECT_EQ(db_->schemaVersion(), 5);
  db_->appendEvents(Json::array({event("d1", "set")}), kNow, "kept");
  db_.reset();
  db_ = openServerDatabase(location_);
  EXPECT_EQ(db_->schemaVersion(), 5);
  EXPECT_EQ(db_->appendEvents(Json::array({event("d1", "set")}), kNow, "kept").outcome, AppendOutcome::AlreadyStored);
  EXPECT_EQ(stored(), (std::vector<std::string>{"d1 1.0.0 set 1"}));
  // A database a newer server moved on is left alone.
  db_.reset();
  if (GetParam() == "sqlite") {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "server.sqlite").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  } else {
    PGconn* raw = PQconnectdb(location_.substr(std::string("postgresql:").size()).c_str());
    ASSERT_EQ(PQstatus(raw), CONNECTION_OK);
    PQclear(PQexec(raw, "UPDATE schema_version SET version = 99"));
    PQfinish(raw);
  }
  try {
    openServerDatabase(location_);
    ADD_FAILURE() << "a schema of version 99 was opened";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("schema version 99 is newer than this server's 5"), std::string::npos)
        << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerStorageContract, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// A file of a server from before schema versions were kept is taken as it is, rows and all.
TEST(ServerStorageSqlite, AFileWithoutASchemaVersionIsMovedForward) {
  TempDir dir("lumorel-storage");
  const std::string path = (dir / "old.sqlite").string();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE stats (id INTEGER PRIMARY KEY AUTOINCREMENT, received_at INTEGER NOT NULL,"
                         " app_id TEXT NOT NULL, device_id TEXT NOT NULL, action TEXT NOT NULL,"
                         " version_name TEXT NOT NULL, old_version_name TEXT NOT NULL, event TEXT NOT NULL);"
                         "CREATE TABLE channel_choices (app_id TEXT NOT NULL, device_id TEXT NOT NULL,"
                         " channel TEXT NOT NULL, PRIMARY KEY (app_id, device_id));"
                         "INSERT INTO stats VALUES (NULL, 1, 'a', 'd-old', 'set', '1.0.0', '', '{}');"
                         "INSERT INTO channel_choices VALUES ('a', 'd-old', 'beta');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  auto db = openServerDatabase(path);  // a bare path is SQLite
  EXPECT_EQ(db->schemaVersion(), 5);
  EXPECT_EQ(db->channelChoice("a", "d-old"), "beta");
  ASSERT_EQ(db->countEvents(std::nullopt).size(), 1u);
  EXPECT_EQ(db->countEvents(std::nullopt)[0].deviceId, "d-old");
}

TEST(ServerStoragePostgres, APasswordInTheConnectionStringIsRefusedUnshown) {
  for (const std::string conninfo : {"dbname=x password=hunter2", "postgresql://lumorel:hunter2@localhost/x"}) {
    try {
      openServerDatabase("postgresql:" + conninfo);
      ADD_FAILURE() << conninfo;
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("holds a password"), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find("hunter2"), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace lumorel
