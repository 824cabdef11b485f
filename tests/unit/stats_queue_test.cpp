// The statistics queue on the manual clock and scripted HTTP: what goes out, when, in which order,
// and what survives in the pending file.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "LumorelPlugin/stats/stats_batch.h"
#include "LumorelPlugin/stats/stats_queue.h"
#include "service_fixture.h"
#include "support/faulty_file_system.h"

namespace lumorel::test {
namespace {

constexpr const char* kStatsUrl = "http://stats.test/stats";

class StatsQueueTest : public ::testing::Test {
 protected:
  StatsQueueTest() { queue = makeQueue(); }
  ~StatsQueueTest() override {
    // Tests that stop the queue themselves reach this call a second time, so shutdown has to
    // accept being repeated.
    if (queue) queue->shutdown();
  }

  // A second call gives a fresh queue over the same pending file, which is how the tests play a
  // restart. The version is passed as a callback that reads currentVersion when asked, so a test
  // can still set it after the constructor has built the queue.
  std::shared_ptr<StatsQueue> makeQueue() {
    StatsQueue::Dependencies deps;
    deps.session = &service.session;
    deps.dispatcher = &service.dispatcher;
    deps.clock = &service.clock;
    deps.files = &files;
    deps.pendingFile = pendingFile;
    auto base = service.dependencies();
    deps.identity = base.fields;
    deps.currentVersionName = [this] { return currentVersion; };
    deps.log = base.log;
    return std::make_shared<StatsQueue>(std::move(deps));
  }

  void send(const std::string& action, std::function<void()> onSent = nullptr) {
    queue->sendStats(action, "1.0.0", std::nullopt, std::nullopt, std::move(onSent));
  }

  // The batches posted to the endpoint (the direct rate-limit statistic is one object, not a batch).
  std::vector<Json> batches() const {
    std::vector<Json> out;
    for (const HttpRequest& r : service.http.requestsTo(kStatsUrl)) {
      Json body = Json::parse(r.body);
      if (body.is_array()) out.push_back(body);
    }
    return out;
  }
  static std::vector<std::string> actionsOf(const Json& batch) {
    std::vector<std::string> out;
    for (const Json& e : batch) out.push_back(e["action"]);
    return out;
  }
  std::optional<Json> pending() const {
    auto text = files.readWhole(pendingFile);
    if (!text) return std::nullopt;
    return Json::parse(*text);
  }
  void tick() { service.dispatcher.advance(Millis(1000)); }
  void sendWith(const std::string& action, StatsMetadata metadata) {
    queue->sendStats(action, "1.0.0", std::nullopt, std::move(metadata), nullptr);
  }
  // The batch id each request to the endpoint carried.
  std::vector<std::string> batchIds() const {
    std::vector<std::string> out;
    for (HttpRequest r : service.http.requestsTo(kStatsUrl)) out.push_back(r.headers[kStatsBatchIdHeader]);
    return out;
  }
  int fileWrites() const { return files.calls(FaultyFileSystem::Operation::WriteAtomically); }
  int countLines(LogLevel level, const std::string& message) {
    auto lines = service.linesAt(level);
    return static_cast<int>(std::count(lines.begin(), lines.end(), message));
  }

  ServiceFixture service;
  TempDir dir{"lumorel-stats"};
  FaultyFileSystem files;
  std::filesystem::path pendingFile = dir / "Library" / "ovelo_pending_stats.json";
  std::string currentVersion;
  std::shared_ptr<StatsQueue> queue;
};

TEST_F(StatsQueueTest, EventCarriesTheDeviceInformationAndIsSentAtTheNextTick) {
  service.http.respond(kStatsUrl, 200, R"({"status":"ok"})");
  currentVersion = "2.0.0";
  service.clock.advance(Millis(5));
  // Read before the event is queued: the stamp has to be taken inside sendStats, not when the
  // batch is formed a second later.
  const int64_t created = service.clock.wallMs();
  queue->sendStats("set", "3.0.0", "2.0.0", StatsMetadata{{"k", "v"}}, nullptr);
  queue->sendStats("unzip_fail", std::nullopt, std::nullopt, std::nullopt, nullptr);
  // The caller's path touches neither the network nor the disk.
  EXPECT_EQ(service.http.requestCount(), 0u);
  EXPECT_FALSE(files.exists(pendingFile));

  tick();
  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 2u);
  const Json& first = sent[0][0];
  EXPECT_EQ(first["action"], "set");
  EXPECT_EQ(first["version_name"], "3.0.0");
  EXPECT_EQ(first["old_version_name"], "2.0.0");
  EXPECT_EQ(first["metadata"], Json({{"k", "v"}}));
  EXPECT_EQ(first["timestamp"], created);
  EXPECT_EQ(first["device_id"], service.fields.deviceID);
  EXPECT_FALSE(first.contains("channel"));
  // A sender that names no version gets the current bundle's; no old version is the empty text.
  EXPECT_EQ(sent[0][1]["version_name"], "2.0.0");
  EXPECT_EQ(sent[0][1]["old_version_name"], "");
  // Absent metadata is left out of the object altogether, unlike the old version, which stays in
  // it as an empty string.
  EXPECT_FALSE(sent[0][1].contains("metadata"));
  auto request = service.http.requestsTo(kStatsUrl).front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.headers["Content-Type"], "application/json");
  EXPECT_TRUE(service.logged(LogLevel::info, "Stats batch sent successfully"));
  EXPECT_TRUE(service.logged(LogLevel::debug, "Sent 2 events"));
  EXPECT_FALSE(files.exists(pendingFile)) << "nothing left to keep";
}

TEST_F(StatsQueueTest, BuiltinIsTheVersionWhenTheCurrentBundleHasNone) {
  service.http.respond(kStatsUrl, 200, "{}");
  // No version is named and currentVersion is still empty, so both earlier choices fail and the
  // last fallback is used.
  queue->sendStats("delete", std::nullopt, std::nullopt, std::nullopt, nullptr);
  tick();
  ASSERT_EQ(batches().size(), 1u);
  EXPECT_EQ(batches()[0][0]["version_name"], "builtin");
}

TEST_F(StatsQueueTest, The201stEventPushesOutTheOldestInQueueAndFile) {
  service.http.respond(kStatsUrl, 503, "");
  // The events are e0 to e200. With room for 200, adding e200 pushes out e0, so the batch below
  // runs from e1 to e200.
  for (int i = 0; i < 201; ++i) send("e" + std::to_string(i));
  EXPECT_EQ(queue->queuedCount(), 200u);
  tick();
  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 200u);
  EXPECT_EQ(sent[0][0]["action"], "e1");
  EXPECT_EQ(sent[0][199]["action"], "e200");
  // Re-queued in front of what arrived meanwhile, and cut back to the newest 200.
  for (int i = 0; i < 50; ++i) send("late" + std::to_string(i));
  // The 200 events of the failed batch and 50 new ones make 250. The oldest fifty, e1 to e50, are
  // cut, which leaves e51 first and late49 last.
  EXPECT_EQ(queue->queuedCount(), 200u);
  queue->persistStats(false);
  auto file = pending();
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 200u);
  EXPECT_EQ((*file)[0]["action"], "e51");
  EXPECT_EQ((*file)[199]["action"], "late49");
}

// The status decides the fate of a batch: 400 gives up the events together with their onSent
// callbacks, while 503 keeps both until a later 2xx runs the callbacks.
TEST_F(StatsQueueTest, PermanentErrorDropsWhileServerErrorResendsTheSameEventsInOrder) {
  int sentCallbacks = 0;
  service.http.respond(kStatsUrl, 400, R"({"error":"bad"})");
  send("a", [&] { ++sentCallbacks; });
  send("b", [&] { ++sentCallbacks; });
  tick();
  EXPECT_TRUE(service.logged(LogLevel::error, "Dropping stats batch after permanent error"));
  EXPECT_TRUE(service.logged(LogLevel::debug, "Response code: 400"));
  tick();
  tick();
  EXPECT_EQ(batches().size(), 1u) << "a dropped batch is never sent again";
  EXPECT_EQ(sentCallbacks, 0);
  EXPECT_FALSE(files.exists(pendingFile));

  // This removes the recorded 400 request as well as its answer, so the counts below start from
  // zero. The next two answers are used in the order given: 503 for the first post, 200 for the
  // resend.
  service.http.clear();
  service.http.respond(kStatsUrl, 503, "");
  service.http.respond(kStatsUrl, 200, "{}");
  send("c", [&] { ++sentCallbacks; });
  send("d", [&] { ++sentCallbacks; });
  tick();
  EXPECT_TRUE(service.logged(LogLevel::error, "Error sending stats batch"));
  EXPECT_TRUE(service.logged(LogLevel::debug, "Retrying later, response code: 503"));
  EXPECT_EQ(sentCallbacks, 0) << "onSent waits for a 2xx";
  // Putting the batch back also writes it to the pending file, so a process that dies before the
  // resend still has both events. The file goes away once the 2xx has emptied the queue.
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->size(), 2u) << "a re-queued batch stays on disk";
  tick();
  auto sent = batches();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]) << "the same events, timestamps included, oldest first";
  EXPECT_EQ(actionsOf(sent[1]), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(sentCallbacks, 2);
  tick();
  EXPECT_EQ(batches().size(), 2u) << "never sent twice after a 2xx";
  EXPECT_FALSE(files.exists(pendingFile));
}

TEST_F(StatsQueueTest, RetryableStatusesAndTransportErrorsRequeue) {
  struct Case {
    std::optional<int> status;  // absent: a transport failure
    std::string debugLine;
  };
  const std::vector<Case> cases = {
      {408, "Retrying later, response code: 408"},
      {500, "Retrying later, response code: 500"},
      {std::nullopt, "Response: nil, Error: Could not connect"},
  };
  // The cases share one queue and one log. Each ends with an accepted resend, so the next starts
  // from an empty queue and a count of one means its own event; the expected debug lines differ,
  // so an earlier case cannot satisfy a later check.
  for (const Case& c : cases) {
    service.http.clear();
    if (c.status) {
      service.http.respond(kStatsUrl, *c.status, "");
    } else {
      service.http.fail(kStatsUrl, http_error_code::kCannotConnect, "Could not connect");
    }
    const size_t before = batches().size();
    send("x");
    tick();
    EXPECT_EQ(batches().size(), before + 1);
    EXPECT_TRUE(service.logged(LogLevel::debug, c.debugLine)) << c.debugLine;
    EXPECT_EQ(queue->queuedCount(), 1u) << c.debugLine;
    // Let the next case start clean: accept the re-queued event.
    service.http.clear();
    service.http.respond(kStatsUrl, 200, "{}");
    tick();
    EXPECT_EQ(queue->queuedCount(), 0u);
  }
}

TEST_F(StatsQueueTest, RetryAfterPausesEveryFlushThenSendsTheRequeuedBatch) {
  service.http.respond(kStatsUrl, 429, R"({"error":"too_many_requests"})", {{"Retry-After", "30"}});
  service.http.respond(kStatsUrl, 200, "{}");
  send("a");
  tick();
  ASSERT_EQ(batches().size(), 1u);
  EXPECT_EQ(queue->queuedCount(), 1u);
  EXPECT_EQ(countLines(LogLevel::error, "Error sending stats batch"), 0) << "a 429 logs nothing more here";
  // The 429 came at the first tick, so the block ends thirty seconds after it. These 29 ticks all
  // fall inside the block, and each leaves one deferral line.
  for (int second = 1; second < 30; ++second) tick();
  EXPECT_EQ(batches().size(), 1u) << "nothing is sent while the block lasts";
  EXPECT_EQ(countLines(LogLevel::debug, "Deferring stats flush until Retry-After expires."), 29);
  tick();
  // The tick before this one lands exactly on the end of the block. A second one lets the test
  // pass whether that moment still counts as blocked or not.
  tick();
  ASSERT_EQ(batches().size(), 2u);
  EXPECT_EQ(actionsOf(batches()[1]), std::vector<std::string>{"a"});
  EXPECT_EQ(queue->queuedCount(), 0u);
}

TEST_F(StatsQueueTest, PreviewSessionSkipsEachEventWithADebugLine) {
  // The queue already exists when this is set, so the field must be looked up at each sendStats. A
  // skipped event is gone for good, not held back until the preview ends.
  service.fields.previewSession = true;
  send("a");
  send("b");
  EXPECT_EQ(countLines(LogLevel::debug, "Skipping sendStats during preview session."), 2);
  EXPECT_EQ(queue->queuedCount(), 0u);
  EXPECT_EQ(service.dispatcher.readyCount(), 0u) << "no flush is scheduled";
}

TEST_F(StatsQueueTest, EmptyStatsUrlDiscardsSilently) {
  service.fields.statsUrl = "";
  send("a");
  EXPECT_EQ(queue->queuedCount(), 0u);
  // Unlike the preview case, which logs a line per event, an empty address leaves no trace at all.
  EXPECT_TRUE(service.lines.empty());
  tick();
  EXPECT_EQ(service.http.requestCount(), 0u);
}

TEST_F(StatsQueueTest, ShutdownKeepsTheBatchInFlightForTheNextStart) {
  service.http.respond(kStatsUrl, 200, "{}");
  send("a");
  send("b");
  // The tick forms the batch and hands it to the operation queue; stop before the answer is handled.
  service.dispatcher.runUntilIdle();  // the timer is made
  service.dispatcher.clock().advance(Millis(1000));
  ASSERT_TRUE(service.dispatcher.runOne());  // its first tick
  EXPECT_EQ(queue->inFlightCount(), 2u);
  send("c");
  queue->shutdown();
  send("d");  // after shutdown: ignored
  auto file = pending();
  ASSERT_TRUE(file);
  EXPECT_EQ(actionsOf(*file), (std::vector<std::string>{"a", "b", "c"}));
  service.dispatcher.runUntilIdle();
  EXPECT_EQ(actionsOf(*pending()), (std::vector<std::string>{"a", "b", "c"})) << "a late answer changes nothing";

  // The next start restores them without callbacks and sends each with its own timestamp: the batch
  // that was on the wire as it was, then the event queued after it.
  Json saved = *file;
  for (Json& event : saved) event.erase("batch_id");
  queue = makeQueue();
  service.http.clear();
  service.http.respond(kStatsUrl, 200, "{}");
  queue->loadPendingStats();
  EXPECT_TRUE(service.logged(LogLevel::info, "Restored 3 pending stats events"));
  tick();
  tick();
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], Json({saved[0], saved[1]}));
  EXPECT_EQ(sent[1], Json({saved[2]}));
}

TEST_F(StatsQueueTest, UnreadablePendingFileIsIgnoredAndReplacedByTheNextPersist) {
  const std::string good =
      R"({"action":"kept","version_name":"1","old_version_name":"","timestamp":17,"future_key":[1]})";
  struct Case {
    std::string name;
    std::string contents;
    size_t restored;
  };
  const std::vector<Case> cases = {
      {"truncated", "[" + good.substr(0, 20), 0},
      {"not JSON", "hello", 0},
      {"not an array", good, 0},
      {"record of the wrong shape", R"([{"action":"x","timestamp":"soon"}])", 0},
      {"wrong kind of field", R"([{"action":7,"timestamp":1}])", 0},
      {"unknown key still decodes", "[" + good + "]", 1},
  };
  for (const Case& c : cases) {
    queue->shutdown();
    ASSERT_TRUE(files.createDirectories(pendingFile.parent_path()).ok());
    ASSERT_TRUE(files.writeAtomically(pendingFile, c.contents).ok());
    queue = makeQueue();
    queue->loadPendingStats();
    EXPECT_EQ(queue->queuedCount(), c.restored) << c.name;
    if (c.restored == 0) {
      EXPECT_EQ(*files.readWhole(pendingFile), c.contents) << c.name << ": the file stays";
    }
    send("new");
    queue->persistStats(false);
    auto file = pending();
    ASSERT_TRUE(file && file->is_array()) << c.name;
    EXPECT_EQ(file->back()["action"], "new") << c.name;
    EXPECT_EQ(file->size(), c.restored + 1) << c.name;
  }
}

TEST_F(StatsQueueTest, FailedPersistIsLoggedAndKeepsThePreviousFile) {
  send("a");
  queue->persistStats(false);
  ASSERT_TRUE(pending());
  // The second write fails, so the file must still hold the first version in full: a alone,
  // neither emptied nor half replaced.
  files.failWrite(pendingFile);
  send("b");
  queue->persistStats(false);
  EXPECT_TRUE(service.logged(LogLevel::error, "Failed to persist stats queue"));
  EXPECT_EQ(actionsOf(*pending()), std::vector<std::string>{"a"});
}

// Senders on several threads while the main thread persists and flushes: the two locks are always
// taken in the same order, so this ends, and no event below the limit is lost.
TEST_F(StatsQueueTest, SendersOnManyThreadsNeverBlockOnPersistOrFlush) {
  service.http.respond(kStatsUrl, 503, "");
  // Holds the senders until the threads have been created, so that they compete with each other
  // and with the loop below.
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 40; ++i) send("t" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  go = true;
  for (int i = 0; i < 50; ++i) {
    queue->persistStats(false);
    service.dispatcher.advance(Millis(1000));
  }
  for (auto& s : senders) s.join();
  service.dispatcher.runUntilIdle();
  // Four senders with 40 events each make 160, below the limit of 200, so nothing is pushed out.
  // The 503 answers send every batch back to the queue, so the total must be exact wherever the
  // events stand.
  EXPECT_EQ(queue->queuedCount() + queue->inFlightCount(), 160u);
  queue->shutdown();
  EXPECT_EQ(pending()->size(), 160u);
}

TEST_F(StatsQueueTest, EachEventIsBoundedInSizeWithAMarkerAndWholeCharacters) {
  service.http.respond(kStatsUrl, 200, "{}");
  const std::string marker = kStatsTruncationMarker;
  std::string accented;
  for (int i = 0; i < 20000; ++i) accented += "\xC3\xA9";  // é
  const std::string five(15000, 'x');
  sendWith("long", {{"stack", std::string(100000, 's')}, {"short", "kept"}});
  sendWith("accented", {{"message", accented}});
  sendWith("escaped", {{"message", std::string(10000, '\x01')}});  // six bytes each on the wire
  sendWith("many", {{"a", five}, {"b", five}, {"c", five}, {"d", five}, {"e", five}});
  tick();
  ASSERT_EQ(batches().size(), 1u);
  const Json batch = batches()[0];
  ASSERT_EQ(batch.size(), 4u);
  for (const Json& event : batch) {
    const std::string name = event["action"];
    EXPECT_LE(event.dump().size(), kMaxStatsEventBytes) << name;
    for (const auto& [key, value] : event["metadata"].items()) {
      const std::string text = value;
      EXPECT_LE(Json(text).dump().size() - 2, kMaxStatsTextBytes) << name << "." << key;
      const bool cut = text.size() >= marker.size() && text.substr(text.size() - marker.size()) == marker;
      if (name != "many") {
        EXPECT_EQ(cut, key != "short") << name << "." << key;
      }
    }
  }
  // Five values that are each within bounds but too many together: the longest are cut until the
  // event fits, the rest stay whole.
  int whole = 0;
  for (const auto& [key, value] : batch[3]["metadata"].items()) whole += value == five ? 1 : 0;
  EXPECT_EQ(whole, 2);
  // A cut never splits a character: the accented text is whole é's followed by the marker.
  const std::string cut = batch[1]["metadata"]["message"];
  const std::string body = cut.substr(0, cut.size() - marker.size());
  EXPECT_EQ(body.size() % 2, 0u);
  EXPECT_EQ(body.find_first_not_of("\xC3\xA9"), std::string::npos);
  EXPECT_GT(body.size(), 8000u) << "cut near the bound, not far below it";
}

// 200 events of about 6.6 kB are over 1 MiB together: they go in batches within the budget, a 413 halves
// the budget and the refused events go again in smaller batches, and every event arrives once, in order.
TEST_F(StatsQueueTest, LargeQueueGoesInBatchesWithinTheBudgetAndA413SplitsInsteadOfDropping) {
  service.http.respond(kStatsUrl, 413, R"({"error":"payload_too_large"})");
  service.http.respond(kStatsUrl, 200, "{}");
  for (int i = 0; i < 200; ++i) sendWith("e" + std::to_string(i), {{"stack", std::string(6000, 'k')}});
  for (int second = 0; second < 20 && queue->queuedCount() + queue->inFlightCount() > 0; ++second) tick();
  EXPECT_EQ(queue->queuedCount() + queue->inFlightCount(), 0u);

  const auto requests = service.http.requestsTo(kStatsUrl);
  ASSERT_GE(requests.size(), 4u);
  EXPECT_LE(requests[0].body.size(), kStatsBatchBudgetBytes);
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_LE(requests[i].body.size(), requests[0].body.size() / 2) << "after a 413 the batches are halved";
  }
  std::vector<std::string> stored;
  for (size_t i = 1; i < requests.size(); ++i)
    for (const std::string& action : actionsOf(Json::parse(requests[i].body))) stored.push_back(action);
  ASSERT_EQ(stored.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(stored[i], "e" + std::to_string(i));
  EXPECT_TRUE(service.logged(LogLevel::info, "Stats batch larger than the service accepts, sending it in smaller batches"));
  EXPECT_FALSE(service.logged(LogLevel::error, "Dropping stats batch after permanent error"));

  // Every batch has an id of its own; the refused one's events went again under new ids.
  std::vector<std::string> ids = batchIds();
  for (const std::string& id : ids) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST_F(StatsQueueTest, AnEventTheServiceRefusesAsTooLargeOnItsOwnIsDroppedAlone) {
  for (int status : {413, 200, 413, 200}) service.http.respond(kStatsUrl, status, "{}");
  send("app_launch_start");
  sendWith("webview_javascript_error", {{"stack", std::string(15000, 'k')}});
  send("app_crash");
  for (int second = 0; second < 5; ++second) tick();
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(actionsOf(sent[0]).size(), 3u);
  EXPECT_EQ(actionsOf(sent[1]), std::vector<std::string>{"app_launch_start"});
  EXPECT_EQ(actionsOf(sent[2]), std::vector<std::string>{"webview_javascript_error"});
  EXPECT_EQ(actionsOf(sent[3]), std::vector<std::string>{"app_crash"});
  EXPECT_TRUE(service.logged(LogLevel::warn, "Stats event larger than the service accepts, dropped: webview_javascript_error"));
  EXPECT_EQ(countLines(LogLevel::error, "Dropping stats batch after permanent error"), 1);
  EXPECT_EQ(queue->queuedCount() + queue->inFlightCount(), 0u);
}

// A batch keeps its id until the service has answered it: resent after a 5xx, and after a restart from
// the pending file, it goes under the same id with the same events; events queued meanwhile go in a
// batch of their own.
TEST_F(StatsQueueTest, ABatchGoesAgainUnderItsIdAndOnlyWithItsOwnEvents) {
  service.http.respond(kStatsUrl, 503, "");
  service.http.respond(kStatsUrl, 200, "{}");
  send("a");
  send("b");
  tick();
  send("c");
  tick();
  tick();
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(actionsOf(sent[1]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(actionsOf(sent[2]), std::vector<std::string>{"c"});
  auto ids = batchIds();
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_EQ(sent[0], sent[1]) << "the body is the same array of events";

  // Killed with a batch on the wire: its id is in the file, beside its events, before the request goes.
  service.http.clear();
  service.http.respond(kStatsUrl, 200, "{}");
  send("d");
  send("e");
  service.dispatcher.clock().advance(Millis(1000));
  ASSERT_TRUE(service.dispatcher.runOne());  // the tick forms the batch and writes the file
  send("f");
  queue->persistStats(false);
  const Json file = *pending();
  ASSERT_EQ(file.size(), 3u);
  const std::string id = file[0]["batch_id"];
  EXPECT_TRUE(isStatsBatchId(id));
  EXPECT_EQ(file[1]["batch_id"], id);
  EXPECT_FALSE(file[2].contains("batch_id")) << "f has not gone out yet";
  // Builds that do not know the key read the same events (it is one they ignore).
  auto older = statsEventsFromJson(file);
  ASSERT_TRUE(older.ok());
  EXPECT_EQ(older->size(), 3u);
  queue->shutdown();
  service.dispatcher.runUntilIdle();
  const size_t before = service.http.requestsTo(kStatsUrl).size();

  queue = makeQueue();
  queue->loadPendingStats();
  tick();
  tick();
  const auto after = service.http.requestsTo(kStatsUrl);
  ASSERT_EQ(after.size(), before + 2);
  HttpRequest resent = after[before];
  EXPECT_EQ(resent.headers[kStatsBatchIdHeader], id);
  EXPECT_EQ(actionsOf(Json::parse(resent.body)), (std::vector<std::string>{"d", "e"}));
  EXPECT_FALSE(Json::parse(resent.body)[0].contains("batch_id")) << "the wire carries the id in the header only";
  HttpRequest next = after[before + 1];
  EXPECT_EQ(actionsOf(Json::parse(next.body)), std::vector<std::string>{"f"});
  EXPECT_NE(next.headers[kStatsBatchIdHeader], id);
}

// Offline: the attempts thin out (next tick, then 2, 4, 8 ... ticks apart, at most a minute), the file is
// written once for an unchanged queue, and an answer resets the pace.
TEST_F(StatsQueueTest, TransportErrorsBackOffAndAnUnchangedQueueIsNotRewritten) {
  service.http.fail(kStatsUrl, http_error_code::kCannotConnect, "Could not connect");
  send("a");
  const int writesBefore = fileWrites();
  std::vector<int> attempts;
  for (int second = 1; second <= 20; ++second) {
    const size_t before = service.http.requestsTo(kStatsUrl).size();
    tick();
    if (service.http.requestsTo(kStatsUrl).size() > before) attempts.push_back(second);
  }
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 4, 8, 16}));
  EXPECT_EQ(fileWrites() - writesBefore, 1) << "the batch's id is written once; failures change nothing";
  EXPECT_EQ(countLines(LogLevel::error, "Error sending stats batch"), 5);

  // An event queued meanwhile is written at the next tick, without a request.
  send("b");
  tick();
  EXPECT_EQ(fileWrites() - writesBefore, 2);
  EXPECT_EQ(pending()->size(), 2u);

  // The back-off is capped at a minute.
  for (int second = 0; second < 200; ++second) tick();
  const size_t offline = service.http.requestsTo(kStatsUrl).size();
  for (int second = 0; second < 61; ++second) tick();
  EXPECT_EQ(service.http.requestsTo(kStatsUrl).size(), offline + 1);

  service.http.clear();
  service.http.respond(kStatsUrl, 200, "{}");
  for (int second = 0; second < 61 && queue->queuedCount() + queue->inFlightCount() > 0; ++second) tick();
  EXPECT_EQ(queue->queuedCount() + queue->inFlightCount(), 0u);
  // Back online: a new failure is retried at the next tick again.
  service.http.clear();
  service.http.fail(kStatsUrl, http_error_code::kCannotConnect, "Could not connect");
  service.http.respond(kStatsUrl, 200, "{}");
  send("c");
  tick();
  tick();
  EXPECT_EQ(service.http.requestsTo(kStatsUrl).size(), 2u);
  EXPECT_EQ(queue->queuedCount() + queue->inFlightCount(), 0u);
}

}  // namespace
}  // namespace lumorel::test
