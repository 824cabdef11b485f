// Termination: the host stops every plug-in before it destroys any, and keeps running the main
// queue until their background work has drained; a stopped plug-in starts no more work and cancels
// the transfers under way.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "LumorelPlugin/startup/background_work.h"
#include "platform/linux/system_clock.h"
#include "platform/linux/thread_dispatcher.h"
#include "platform/plugin_shutdown.h"
#include "support/plugin_fixture.h"

namespace lumorel::testing {
namespace {

class StepPlugin final : public Plugin {
 public:
  StepPlugin(std::string name, std::vector<std::string>& log, int pumpsUntilStopped)
      : name_(std::move(name)), log_(log), pumpsLeft_(pumpsUntilStopped) {}
  std::string identifier() const override { return name_; }
  std::string jsName() const override { return name_; }
  std::vector<PluginMethod> pluginMethods() const override { return {}; }
  void load() override {}
  void handleCall(const PluginCallPtr&) override {}
  void stop() override { log_.push_back(name_ + ".stop"); }
  bool isStopped() const override { return pumpsLeft_ <= 0; }
  // One turn of the main queue: the work it waited for moves on.
  void pumped() { --pumpsLeft_; }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  int pumpsLeft_;
};

TEST(PluginShutdown, EveryPlugInIsStoppedBeforeTheMainQueueDrainsTheirWork) {
  std::vector<std::string> log;
  StepPlugin splash("Splash", log, 0), lumorel("Lumorel", log, 3);
  int pumps = 0;
  auto running = stopPlugins({&splash, &lumorel}, Millis(60000), [&] {
    log.push_back("pump");
    ++pumps;
    lumorel.pumped();
  });
  EXPECT_TRUE(running.empty());
  EXPECT_EQ(log, (std::vector<std::string>{"Lumorel.stop", "Splash.stop", "pump", "pump", "pump"}));

  // Work that outlasts the deadline is reported, so that the host does not destroy that plug-in.
  log.clear();
  StepPlugin stuck("Stuck", log, 1000000);
  running = stopPlugins({&splash, &stuck}, Millis(0), [&] { stuck.pumped(); });
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0], &stuck);
  EXPECT_EQ(log, (std::vector<std::string>{"Stuck.stop", "Splash.stop"}));
}

// An HTTP client whose transfers hold until they are cancelled.
class HoldingHttpClient final : public HttpClient {
 public:
  HttpResponse perform(const HttpRequest&, const CancelFlagPtr& cancel) override {
    {
      std::lock_guard lock(mutex_);
      ++entered_;
    }
    changed_.notify_all();
    while (!(cancel && cancel->isCancelled())) std::this_thread::yield();
    HttpResponse response;
    response.error = HttpError{"HttpClient", http_error_code::kCancelled, "cancelled"};
    return response;
  }
  HttpResponse download(const HttpRequest& request, const std::string&, int64_t, const DownloadProgress&,
                        const CancelFlagPtr& cancel, const DownloadObserver&) override {
    return perform(request, cancel);
  }
  bool waitEntered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ >= count; });
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
};

TEST(PluginShutdown, StoppingCancelsTheTransferUnderWayAndDrainsTheWorkers) {
  HoldingHttpClient http;
  ThreadDispatcher dispatcher;
  SystemClock clock;
  Platform platform;
  platform.dispatcher = &dispatcher;
  platform.clock = &clock;
  platform.http = &http;
  plugin::BackgroundWork work(platform);
  const Platform wrapped = work.wrap(platform);

  std::atomic<int> answered{-1};
  std::atomic<bool> lateTaskRan{false};
  // Without any transfer flag of its own, as the update check passes none.
  wrapped.dispatcher->global(QoS::Utility).async([&] {
    HttpResponse response = wrapped.http->perform(HttpRequest{});
    answered = response.error ? response.error->code : response.status;
  });
  ASSERT_TRUE(http.waitEntered(1));
  EXPECT_FALSE(work.isIdle());

  work.stop();
  ASSERT_TRUE(work.waitIdle(Millis(30000)));
  EXPECT_EQ(answered.load(), http_error_code::kCancelled);

  // Nothing new starts: queued tasks are dropped and transfers end before they reach the network.
  wrapped.dispatcher->global(QoS::Utility).async([&] { lateTaskRan = true; });
  wrapped.dispatcher->makeSerialQueue("late", QoS::Utility)->async([&] { lateTaskRan = true; });
  HttpResponse refused = wrapped.http->download(HttpRequest{}, "/nonexistent/file", 0, nullptr);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, http_error_code::kCancelled);
  dispatcher.shutdown();  // joins every pool thread: whatever was queued has run or been dropped
  EXPECT_FALSE(lateTaskRan.load());
  EXPECT_EQ(http.entered(), 1);
}

TEST(PluginShutdown, AStoppedPlugInStartsNoCheckAndTheCleanUpIsCancelled) {
  PluginFixture f;
  const std::string updateUrl = "https://updates.example.test/updates";
  f.http.respond(updateUrl, 200, R"({"error": "no_new_version_available", "kind": "up_to_date"})");
  f.cleanupGate.close();  // the start-up clean-up holds between two deletions
  f.installBundle("AAAAAAAAAA", "1.0.0");
  f.defaults.set(plugin::kLatestNativeBuildKey, std::string("41"));  // a new build: delete every bundle
  LumorelPlugin& p = f.load({{"autoUpdate", true}, {"updateUrl", updateUrl}, {"statsUrl", ""}});
  // The launch's check is queued behind the clean-up.
  EXPECT_FALSE(p.isStopped());

  p.stop();
  f.dispatcher.runUntilIdle();
  f.finishCleanup();  // cancelled: it ends although the gate stays closed
  EXPECT_TRUE(p.isStopped());
  EXPECT_EQ(f.http.requestsTo(updateUrl).size(), 0u);
  EXPECT_FALSE(f.logged(LogLevel::info, "Check for update via " + updateUrl));
}

}  // namespace
}  // namespace lumorel::testing
