// The dashboard's roll-ups, the same on both engines: what they answer equals what a scan of the
// statistics rows gives (per series and hour, devices per day, the halt rule's failure figures),
// also for rows stored before the roll-ups existed; web-view errors grouped with their texts kept as
// sent; one device's events in order.
#include <gtest/gtest.h>

#include "dashboard_store.h"
#include "release_store.h"
#include "server_database.h"
#include "support/postgres_test_server.h"
#include "support/temp_dir.h"

namespace lumorel {
namespace {

using server::DashboardStore;
using server::kDayMs;
using server::kHourMs;

// Not a round hour or day: with days of 86,400,000 ms it lies 51,200,000 ms, about 14 h 13 min,
// into its day, so start-of-hour and start-of-day values differ from the arrival times stored.
constexpr int64_t kStart = 1'790'000'000'000;  // a day and hour boundary are crossed below

// Each test gets its own database on the engine named by the parameter. Events go in through
// appendEvents; the expected figures come from plain SQL over the stats table, so the roll-ups are
// never compared with themselves.
class DashboardStoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  // The location is kept as well as the handle, because one test closes the database and opens the
  // same one again.
  void SetUp() override {
    location_ = test::PostgresTestServer::storageLocation(GetParam(), (dir_ / "server.sqlite").string());
    db_ = server::openServerDatabase(location_);
  }

  // Metadata left at null is omitted from the event altogether rather than sent as a null field.
  static Json event(const std::string& device, const std::string& action, const std::string& version,
                    const std::string& old = "", Json metadata = nullptr) {
    Json e{{"app_id", "a"}, {"device_id", device}, {"action", action}, {"version_name", version}, {"old_version_name", old}};
    if (!metadata.is_null()) e["metadata"] = metadata;
    return e;
  }

  // A fleet's few days: devices install 2.0.0, some fail with it and go back, others report
  // downloads, confirmations and errors, over hours and days.
  void storeStory() {
    const char* actions[] = {"download_complete", "set", "app_launch_ready", "update_fail", "app_crash",
                             "webview_javascript_error", "download_10", "download_fail", "webview_render_process_gone"};
    // The first batch arrives two hours before kStart and the second three hours after it, so
    // counting from kStart leaves out exactly the first batch.
    int64_t at = kStart - 2 * kHourMs;
    for (int batch = 0; batch < 60; ++batch) {
      Json events = Json::array();
      // 60 batches share 13 devices, so d0 sends batches 0, 13, 26, 39 and 52. Devices come back
      // on later days, which makes distinct devices differ from plain row counts.
      const std::string device = "d" + std::to_string(batch % 13);
      for (int i = 0; i < 5; ++i) {
        // The step of 3 modulo 9 gives three different actions per batch, then repeats the first
        // two. Batch 1 takes indexes 7, 1, 4, 7, 1: download_fail, set, app_crash, download_fail,
        // set. Repeats within one batch check that events are counted singly while devices are
        // counted once.
        const char* action = actions[(batch * 7 + i * 3) % 9];
        events.push_back(event(device, action, batch % 4 == 0 ? "1.0.0" : "2.0.0", "",
                               Json{{"message", "boom " + std::to_string(i % 2)}, {"source", "app.js"}}));
      }
      // Going back is reported under the version returned to, "builtin"; the release that was left
      // appears only as the old version.
      if (batch % 9 == 0) events.push_back(event(device, "reset", "builtin", "2.0.0"));
      // A failed assertion here leaves only this helper; the calling test still goes on to its
      // comparisons.
      ASSERT_EQ(db_->appendEvents(events, at).outcome, server::AppendOutcome::Stored);
      // 59 steps of a little over 5 hours spread the batches over about 12 days.
      at += 5 * kHourMs + 17;
    }
  }

  // What a scan of the rows says, for comparison.
  server::SqlRows scan(const std::string& sql, const std::vector<server::SqlValue>& values) {
    server::SqlRows rows;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void. A
    // failed read is recorded and the caller gets whatever rows were filled.
    EXPECT_TRUE(db_->read([&](server::SqlRunner& runner) { return runner.run(sql.c_str(), values, &rows); }));
    return rows;
  }

  // Checks hourly series, daily adoption and failure figures for both versions. It expects
  // storeStory to have run, and works on whichever db_ is open at the time, so it also serves
  // after a reopen.
  void expectRollUpsMatchTheRows() {
    DashboardStore store(*db_);
    server::ReleaseStore releases(*db_);
    for (const std::string version : {"1.0.0", "2.0.0"}) {
      auto series = store.series(version);
      // Hours are summed away here because the scans below count over the whole period; the hour
      // keys are only checked to be whole hours.
      std::map<std::string, int64_t> total;
      for (const auto& [name, points] : series)
        for (const auto& [hour, events] : points) {
          EXPECT_EQ(hour % kHourMs, 0);
          total[name] += events;
        }
      const auto count = [&](const std::string& where) {
        return std::stoll(scan("SELECT COUNT(*) FROM stats WHERE " + where, {version})[0][0]);
      };
      EXPECT_EQ(total["installs"], count("action = 'set' AND version_name = $1")) << version;
      EXPECT_EQ(total["downloads"], count("action = 'download_complete' AND version_name = $1")) << version;
      EXPECT_EQ(total["download_failures"], count("action = 'download_fail' AND version_name = $1")) << version;
      EXPECT_EQ(total["confirmations"], count("action = 'app_launch_ready' AND version_name = $1")) << version;
      EXPECT_EQ(total["update_failures"], count("action = 'update_fail' AND version_name = $1")) << version;
      EXPECT_EQ(total["crashes"], count("action IN ('app_crash', 'webview_render_process_gone') AND version_name = $1"));
      EXPECT_EQ(total["webview_errors"], count("action = 'webview_javascript_error' AND version_name = $1")) << version;
      // Matched on the old version, as a reset row carries "builtin" as its version. The story
      // resets only from 2.0.0, so 1.0.0 must give zero.
      EXPECT_EQ(total["rollbacks"], count("action = 'reset' AND old_version_name = $1")) << version;
      // The story does store download_10 rows, but progress steps must not form a series. count()
      // is used because operator[] would insert the missing name.
      EXPECT_EQ(total.count("download_10"), 0u);
      // Keeps the comparisons from passing on empty data. "set" occurs in batches 1, 4, 7 and so
      // on; of these 4, 16, 28, 40 and 52 belong to 1.0.0.
      EXPECT_GT(total["installs"], 0) << version;

      // Integer division turns an arrival time into a day number, which is multiplied back to the
      // day's start below. The order matters, since the two lists are compared index by index.
      server::SqlRows days = scan("SELECT received_at / " + std::to_string(kDayMs) +
                                      ", COUNT(DISTINCT device_id) FROM stats WHERE version_name = $1 GROUP BY 1 ORDER BY 1",
                                  {version});
      const auto adoption = store.adoption(version);
      ASSERT_EQ(adoption.size(), days.size()) << version;
      for (size_t i = 0; i < days.size(); ++i) {
        EXPECT_EQ(adoption[i].first, std::stoll(days[i][0]) * kDayMs);
        EXPECT_EQ(adoption[i].second, std::stoll(days[i][1]));
      }
      // The halt rule's figures against its definition over the rows (distinct devices that installed
      // the release or failed with it, and those that failed), from the start and from later moments.
      std::string actions;
      // Builds a quoted list such as 'x', 'y' from the server's own failure actions, so the scan
      // follows that list when it changes.
      for (const auto& action : server::failureActions()) actions += (actions.empty() ? "'" : ", '") + action + "'";
      const std::string failed = "((action IN (" + actions +
                                 ") AND version_name = $1) OR (action = 'reset' AND old_version_name = $1))";
      // Zero takes every row, and kStart plus 3 days begins with batch 15. The last batch arrives
      // about 12 days after kStart, so plus 30 days must give zero for both figures.
      for (const int64_t since : {int64_t{0}, kStart, kStart + 3 * kDayMs, kStart + 30 * kDayMs}) {
        // A device that failed counts as installed even when its "set" row is missing or older
        // than the moment asked for; otherwise failures could outnumber installs.
        const server::SqlRows installed =
            scan("SELECT COUNT(DISTINCT device_id) FROM stats WHERE received_at >= $2 AND"
                 " ((action = 'set' AND version_name = $1) OR " + failed + ")",
                 {version, since});
        const server::SqlRows failing =
            scan("SELECT COUNT(DISTINCT device_id) FROM stats WHERE received_at >= $2 AND " + failed, {version, since});
        const auto figures = releases.failureFigures(version, since);
        EXPECT_EQ(figures.installed, std::stoll(installed.at(0).at(0))) << version << " since " << since;
        EXPECT_EQ(figures.failed, std::stoll(failing.at(0).at(0))) << version << " since " << since;
      }
    }
  }

  // Declared before db_, so it is destroyed after it: the database is closed before its folder
  // object goes.
  TempDir dir_{"lumorel-dashboard-store"};
  std::string location_;
  std::unique_ptr<server::ServerDatabase> db_;
};

TEST_P(DashboardStoreContract, RollUpsAnswerWhatTheRowsSay) {
  storeStory();
  expectRollUpsMatchTheRows();
  // A batch refused as a whole adds nothing to the roll-ups either.
  server::StatsAllowance tiny;
  // One event allowed against a batch of two. The points are compared hour by hour, so even the
  // first event, which alone would fit, must leave no trace.
  tiny.events = 1;
  const auto before = DashboardStore(*db_).series("2.0.0")["installs"];
  EXPECT_EQ(db_->appendEvents(Json::array({event("x", "set", "2.0.0"), event("x", "set", "2.0.0")}), kStart, std::nullopt, tiny).outcome,
            server::AppendOutcome::LargerThanAllowance);
  EXPECT_EQ(DashboardStore(*db_).series("2.0.0")["installs"], before);
}

TEST_P(DashboardStoreContract, RowsStoredBeforeTheRollUpsAreRolledUpWhenTheSchemaMovesOn) {
  storeStory();
  // Back to the schema before the roll-ups, rows kept.
  ASSERT_TRUE(db_->transaction([](server::SqlRunner& sql) {
    // Removes what the schema gained after version 3 and sets the version back, leaving the stats
    // rows as the only source from which the roll-ups can be rebuilt.
    return sql.run("DROP TABLE stats_hourly; DROP TABLE stats_daily_devices; DROP TABLE stats_daily;"
                   " DROP TABLE stats_release_devices; DROP TABLE stats_errors; DROP INDEX stats_device;"
                   " DROP TABLE release_generation; ALTER TABLE channel_current DROP COLUMN imported;"
                   " UPDATE schema_version SET version = 3",
                   {});
  }));
  // Closed first on purpose: a plain assignment would open the new database while the old one was
  // still open.
  db_.reset();
  db_ = server::openServerDatabase(location_);
  EXPECT_EQ(db_->schemaVersion(), 5);
  expectRollUpsMatchTheRows();
}

TEST_P(DashboardStoreContract, WebViewErrorsAreGroupedWithTheirTextsAsSent) {
  const std::string hostile = "<script>alert(1)</script><img src=x onerror=alert(2)> '; DROP TABLE stats; --";
  // 300 bytes of two-byte characters: cut at a character boundary, never inside one.
  std::string longText;
  for (int i = 0; i < 150; ++i) longText += "\xc3\xa9";
  ASSERT_EQ(db_->appendEvents(Json::array({event("d1", "webview_javascript_error", "2.0.0", "", Json{{"message", hostile}, {"source", "app.js"}}),
                                           event("d2", "webview_javascript_error", "2.0.0", "", Json{{"message", hostile}, {"source", "app.js"}}),
                                           event("d2", "webview_unhandled_rejection", "2.0.0", "", Json{{"message", longText}}),
                                           event("d3", "webview_javascript_error", "1.0.0", "", Json{{"message", hostile}, {"source", "app.js"}})}),
                              kStart)
                .outcome,
            server::AppendOutcome::Stored);
  // The same error in a later batch must join the existing group: the count goes from 2 to 3 and
  // the last-seen time moves by 5000 ms, while the first-seen time stays.
  ASSERT_EQ(db_->appendEvents(Json::array({event("d1", "webview_javascript_error", "2.0.0", "", Json{{"message", hostile}, {"source", "app.js"}})}),
                              kStart + 5000)
                .outcome,
            server::AppendOutcome::Stored);
  const auto errors = DashboardStore(*db_).topErrors("2.0.0", 10);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, hostile);
  EXPECT_EQ(errors[0].source, "app.js");
  EXPECT_EQ(errors[0].events, 3);
  EXPECT_EQ(errors[0].firstSeen, kStart);
  EXPECT_EQ(errors[0].lastSeen, kStart + 5000);
  // 256 bytes hold exactly 128 of the two-byte characters. This group has one event, so it comes
  // after the one with three.
  EXPECT_EQ(errors[1].message, longText.substr(0, 256));
  EXPECT_EQ(errors[1].events, 1);
  EXPECT_EQ(DashboardStore(*db_).topErrors("2.0.0", 1).size(), 1u);
  // The same text and source under another version form a separate group, holding only d3's event.
  EXPECT_EQ(DashboardStore(*db_).topErrors("1.0.0", 10).at(0).events, 1);
}

TEST_P(DashboardStoreContract, ADevicesEventsComeInTheOrderTheyArrivedNewestKept) {
  // Each batch also carries an event from another device, which must neither appear in the answer
  // nor use up its limit.
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(db_->appendEvents(Json::array({event("tester", "set", "v" + std::to_string(i)), event("other", "set", "x")}), kStart + i)
                  .outcome,
              server::AppendOutcome::Stored);
  ASSERT_TRUE(db_->setChannelChoice("a", "tester", "beta"));
  DashboardStore store(*db_);
  const auto events = store.deviceEvents("tester", 4);
  ASSERT_EQ(events.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // Of v0 to v5 the limit of 4 keeps v2 to v5, listed oldest first, so index 0 is v2, received
    // at kStart + 2.
    EXPECT_EQ(events[i].event["version_name"], "v" + std::to_string(i + 2));
    EXPECT_EQ(events[i].receivedAt, kStart + static_cast<int64_t>(i) + 2);
  }
  EXPECT_EQ(store.deviceChannels("tester"), (std::vector<std::pair<std::string, std::string>>{{"a", "beta"}}));
  EXPECT_TRUE(store.deviceEvents("nobody", 10).empty());
}

// The engine name becomes the suffix of each test's name; gtest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Engines, DashboardStoreContract, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace lumorel
