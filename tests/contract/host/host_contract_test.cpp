// One suite for both Host implementations: the recording host every plug-in unit test uses and the
// GTK host of the shell (a real WebKitGTK web view, no window needed), and one for both kinds of
// plug-in call: the recording call and the bridge call, whose answers the GTK half reads back from a
// real page. The GTK halves need a display (the test command runs under xvfb-run).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_dispatcher.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

#ifdef LUMOREL_TEST_GTK
#include "contract/host/gtk_session.h"
#include "platform/app_package.h"
#include "platform/gtk/bridge_call.h"
#include "platform/gtk/gtk_host.h"
#endif

namespace lumorel {
namespace {

// A plug-in that notes what the host lets it see while it loads.
class NotingPlugin final : public Plugin {
 public:
  // Keeps a reference to the test's vector, so that vector must outlive the load. The plug-in
  // writes to it only in load() and does not touch it when destroyed.
  NotingPlugin(std::string name, std::vector<std::string>& loads) : name_(std::move(name)), loads_(loads) {}
  std::string identifier() const override { return name_ + "Plugin"; }
  std::string jsName() const override { return name_; }
  std::vector<PluginMethod> pluginMethods() const override { return {{"echo"}}; }
  // Looks up both names, including its own, so a plug-in that loads before the other one still
  // records {"First", "Second"} if the host registered everything beforehand. A name the host does
  // not know yet is left out of the list, which makes a wrong start-up order visible.
  void load() override {
    loads_.push_back(name_);
    hostWhileLoading = host();
    for (const char* other : {"First", "Second"}) {
      if (Plugin* found = host()->pluginNamed(other)) seenWhileLoading.push_back(found->jsName());
    }
  }
  // Echoes the options back as the result, which finishes the call at once on the calling thread.
  void handleCall(const PluginCallPtr& call) override { call->resolve(call->options()); }

  Host* hostWhileLoading = nullptr;
  std::vector<std::string> seenWhileLoading;

 private:
  std::string name_;
  std::vector<std::string>& loads_;
};

// Drives one Host the way the shell around it would.
class HostHarness {
 public:
  virtual ~HostHarness() = default;
  virtual Host& host() = 0;
  // Hands the plug-ins to the host and loads them in order, as at start-up.
  virtual void install(std::vector<std::unique_ptr<Plugin>> plugins) = 0;
  // A life-cycle or URL notification from the desktop.
  virtual void post(AppEvent event, const Json& info) = 0;
  // The moment the host can no longer keep the app alive.
  virtual void expireOpenTasks() = 0;
  // Lets the main queue run until done() holds (false when it never does).
  virtual bool runMainUntil(const std::function<bool()>& done) = 0;
};

// Runs the contract on the in-memory host. Nothing here waits: queued work runs when the test asks
// the dispatcher to run.
class RecordingHostHarness final : public HostHarness {
 public:
  Host& host() override { return host_; }
  void install(std::vector<std::unique_ptr<Plugin>> plugins) override {
    plugins_ = std::move(plugins);
    // Attaching and registering finish for every plug-in before the first load() starts. If load()
    // were called in this loop, "First" would look for "Second" before it was registered and note
    // only itself.
    for (auto& plugin : plugins_) {
      plugin->attach(&host_, Json::object());
      host_.registerPlugin(plugin->jsName(), plugin.get());
    }
    for (auto& plugin : plugins_) plugin->load();
  }
  void post(AppEvent event, const Json& info) override { host_.post(event, info); }
  void expireOpenTasks() override {
    // Expires a task only when no end is recorded and it has not expired before. In the
    // background-task test the task that was ended early is passed over, and the second round
    // finds nothing left, because the open task expired in the first one.
    for (const auto& task : host_.backgroundTasks()) {
      if (task.endCount == 0 && !task.expired) host_.expireBackgroundTask(task.id);
    }
  }
  // Runs the queue until it is empty and then asks done() once. There is no deadline: a condition
  // that does not hold by then gives false immediately.
  bool runMainUntil(const std::function<bool()>& done) override {
    dispatcher_.runUntilIdle();
    return done();
  }

 private:
  // Declared before host_, which is given its address, so the dispatcher is built first and
  // destroyed last. plugins_ comes last and is therefore destroyed first, while the host the
  // plug-ins were attached to still exists.
  ManualDispatcher dispatcher_;
  RecordingHost host_{&dispatcher_};
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

#ifdef LUMOREL_TEST_GTK
// Runs the contract on the shell's own host, with a package and a container folder inside a
// temporary directory that belongs to this one harness. The main queue is the one shared by the
// whole process.
class GtkHostHarness final : public HostHarness {
 public:
  GtkHostHarness()
      : package_(dir_.path() / "package", Json{{"identifier", "org.lumorel.contract"}},
                 Json{{"appId", "org.lumorel.contract"}}) {
    // The folder has to exist first, since std::ofstream creates a file but no directories. The
    // stream is a temporary, so index.html is flushed and closed at the end of the next statement,
    // before the host is created.
    std::filesystem::create_directories(package_.builtinBundleFolder());
    std::ofstream(package_.builtinBundleFolder() / "index.html") << "<!doctype html><title>contract</title>";
    host_ = std::make_unique<gtk::GtkHost>(
        gtk::HostSetup{&package_, dir_.path() / "container", &test::gtkMainQueue(), &log_, std::nullopt});
  }
  // The host goes first, while the package, log and folder whose addresses and paths it was given
  // are still there. Draining afterwards runs what its teardown left on the main context, so that
  // it does not run in the middle of the next test.
  ~GtkHostHarness() override {
    host_.reset();
    test::drainGtk();
  }

  Host& host() override { return *host_; }
  void install(std::vector<std::unique_ptr<Plugin>> plugins) override { host_->installPlugins(std::move(plugins)); }
  void post(AppEvent event, const Json& info) override { host_->post(event, info); }
  // Ending the application is how this harness makes tasks run out of time. A test may call it
  // twice, so terminate() has to cope with being repeated.
  void expireOpenTasks() override { host_->terminate(); }
  bool runMainUntil(const std::function<bool()>& done) override { return test::iterateGtkUntil(done); }

 private:
  // The order of these members matters: package_ is initialised from dir_.path(), and host_
  // receives pointers to package_ and log_. Keep host_ last.
  TempDir dir_;
  AppPackage package_;
  gtk::ShellLog log_;
  std::unique_ptr<gtk::GtkHost> host_;
};
#endif

class HostContract : public ::testing::TestWithParam<std::string> {
 protected:
  // The parameter picks the harness: "gtk" takes the real host and any other value the recording
  // one. GTEST_SKIP returns from SetUp and keeps the test body from running, so harness_ may stay
  // null on that path.
  void SetUp() override {
    if (GetParam() == "gtk") {
#ifdef LUMOREL_TEST_GTK
      if (auto reason = test::gtkUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
      harness_ = std::make_unique<GtkHostHarness>();
#else
      GTEST_SKIP() << "built without the GTK shell";
#endif
    } else {
      harness_ = std::make_unique<RecordingHostHarness>();
    }
  }

  Host& host() { return harness_->host(); }
  void settle() { harness_->runMainUntil([] { return true; }); }

  std::unique_ptr<HostHarness> harness_;
};

// Weak pointers watch the calls without keeping them alive. Once the inner block has dropped the
// test's own references, a call that has not expired must be held by the host.
TEST_P(HostContract, ASavedCallStaysAliveUntilReleasedFromAnyThread) {
  std::weak_ptr<PluginCall> onMain;
  std::weak_ptr<PluginCall> fromWorker;
  std::weak_ptr<PluginCall> neverSaved;
  {
    auto call = FakePluginCall::make("download");
    onMain = call;
    host().saveCall(call);
    auto other = FakePluginCall::make("getLatest");
    fromWorker = other;
    // The lambda holds its own reference to the call while the worker runs, and join() makes sure
    // that the save has been requested before the block ends.
    std::thread([&host = host(), other] { host.saveCall(other); }).join();
    auto unsaved = FakePluginCall::make("current");
    neverSaved = unsaved;
    host().releaseCall(unsaved);  // releasing what was never saved does nothing
  }
  settle();
  EXPECT_FALSE(onMain.expired()) << "the host keeps a saved call";
  EXPECT_FALSE(fromWorker.expired()) << "a call saved from a worker thread is kept too";
  EXPECT_TRUE(neverSaved.expired());

  // lock() makes a strong reference that lives in the closure and is gone once the worker is
  // finished. The host may let go of its own reference later on the main queue, so the next check
  // waits for the expiry instead of testing it at once.
  std::thread([&host = host(), call = fromWorker.lock()] { host.releaseCall(call); }).join();
  EXPECT_TRUE(harness_->runMainUntil([&] { return fromWorker.expired(); }))
      << "a call released from a worker thread is let go";
  EXPECT_FALSE(onMain.expired()) << "releasing one call keeps the others";
  // The temporary from lock() lasts until the end of this statement, so the call cannot expire
  // before the next line.
  host().releaseCall(onMain.lock());
  EXPECT_TRUE(harness_->runMainUntil([&] { return onMain.expired(); }));
}

TEST_P(HostContract, TheServerBasePathReadsBackWhatWasSetLastFromAnyThread) {
  EXPECT_EQ(host().serverBasePath(), "") << "the builtin bundle until a folder is set";
  host().setServerBasePath("/data/versions/AbCdE12345");
  EXPECT_EQ(host().serverBasePath(), "/data/versions/AbCdE12345");
  // The value is read back straight after join(), without running the main queue. A host that only
  // posted the change to the main thread would still return the AbCdE12345 folder here.
  std::thread([&host = host()] { host.setServerBasePath("/data/versions/FgHiJ67890"); }).join();
  EXPECT_EQ(host().serverBasePath(), "/data/versions/FgHiJ67890");
  host().setServerBasePathAndReload("");
  EXPECT_EQ(host().serverBasePath(), "") << "the reloading form records the folder too";
  EXPECT_EQ(host().configuredServerUrl(), std::nullopt);
  EXPECT_EQ(host().pageServerUrl(), "app://localhost/");
}

TEST_P(HostContract, PluginsAreFoundByTheirExactNameAlreadyWhileTheyLoad) {
  std::vector<std::string> loads;
  auto first = std::make_unique<NotingPlugin>("First", loads);
  auto second = std::make_unique<NotingPlugin>("Second", loads);
  // Taken before ownership moves to the harness. The pointers stay usable because the host side
  // keeps the plug-ins until the fixture is destroyed, after the test body.
  NotingPlugin* firstPlugin = first.get();
  NotingPlugin* secondPlugin = second.get();
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(std::move(first));
  plugins.push_back(std::move(second));
  harness_->install(std::move(plugins));

  EXPECT_EQ(loads, (std::vector<std::string>{"First", "Second"})) << "loaded once each, in order";
  EXPECT_EQ(firstPlugin->hostWhileLoading, &host());
  EXPECT_EQ(firstPlugin->seenWhileLoading, (std::vector<std::string>{"First", "Second"}))
      << "every plug-in of the host is found by name while the first one loads";
  EXPECT_EQ(secondPlugin->seenWhileLoading, (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(host().pluginNamed("Second"), secondPlugin);
  EXPECT_EQ(host().pluginNamed("second"), nullptr) << "names are matched exactly";
  EXPECT_EQ(host().pluginNamed("Missing"), nullptr);
}

TEST_P(HostContract, ObserversHearTheirEventInTheOrderAddedUntilRemoved) {
  std::vector<std::string> heard;
  ObserverId first =
      host().addObserver(AppEvent::DidEnterBackground, [&](const Json&) { heard.push_back("first"); });
  ObserverId second =
      host().addObserver(AppEvent::DidEnterBackground, [&](const Json&) { heard.push_back("second"); });
  EXPECT_NE(first, second);
  // The default "?" would show up in the list if the event arrived without its url. This observer
  // is not removed, which also shows that removing another one leaves it alone.
  host().addObserver(AppEvent::OpenURL, [&](const Json& info) { heard.push_back(info.value("url", "?")); });

  harness_->post(AppEvent::DidEnterBackground, Json::object());
  harness_->post(AppEvent::OpenURL, Json{{"url", "app://preview?id=1"}});
  settle();
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "second", "app://preview?id=1"}));

  // After this removal only "second" listens for DidEnterBackground, so the next post adds one
  // entry to the three already heard. MemoryWarning has no observer and adds none.
  host().removeObserver(first);
  host().removeObserver(first);  // twice: nothing happens
  harness_->post(AppEvent::DidEnterBackground, Json::object());
  harness_->post(AppEvent::MemoryWarning, Json::object());
  settle();
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "second", "app://preview?id=1", "second"}));
}

TEST_P(HostContract, OnlyBackgroundTasksStillOpenExpireAndEachOnlyOnce) {
  int expiredEarly = 0;
  int expiredOpen = 0;
  BackgroundTaskId early = host().beginBackgroundTask("Finish Download Tasks", [&] { ++expiredEarly; });
  // Declared before the call because the handler captures it by reference and needs the id that
  // the call returns. The handler reads it only on expiry, by which time the assignment has been
  // made.
  BackgroundTaskId open = 0;
  open = host().beginBackgroundTask("Finish Download Tasks", [&] {
    ++expiredOpen;
    host().endBackgroundTask(open);  // what a plug-in does when told its time is up
  });
  EXPECT_NE(early, kInvalidBackgroundTask);
  EXPECT_NE(open, kInvalidBackgroundTask);
  EXPECT_NE(early, open);

  host().endBackgroundTask(early);
  host().endBackgroundTask(early);  // a second end is ignored
  // An id that was not handed out must be ignored. If it ended the open task by mistake,
  // expiredOpen would stay 0 below.
  host().endBackgroundTask(open + 100);
  harness_->expireOpenTasks();
  settle();
  EXPECT_EQ(expiredEarly, 0) << "an ended task never expires";
  EXPECT_EQ(expiredOpen, 1);
  harness_->expireOpenTasks();
  settle();
  EXPECT_EQ(expiredOpen, 1) << "an expired task does not expire again";
}

// The parameter doubles as the test name suffix, so values must be unique and made of letters,
// digits or underscores. SetUp compares against "gtk", so renaming that value would silently
// select the recording harness.
INSTANTIATE_TEST_SUITE_P(Implementations, HostContract, ::testing::Values("recording", "gtk"),
                         [](const auto& info) { return info.param; });

// ---- plug-in calls ----

// Answers are compared by content: a page hands objects back in its own key order.
using Answer = nlohmann::json;
// Going through text turns the project's Json into a plain nlohmann::json, whose objects compare
// equal whatever order their keys were written in. answer("resolve", {"version": "1.0.0"}) gives
// {"resolve": {"version": "1.0.0"}}.
Answer answer(const char* kind, const Json& value) { return Answer{{kind, Answer::parse(value.dump())}}; }

// Makes calls and reads back what their JavaScript caller received, answer by answer.
class CallHarness {
 public:
  virtual ~CallHarness() = default;
  virtual PluginCallPtr make(const std::string& method, const Json& options) = 0;
  // Every answer the caller received so far: {"resolve": data} or {"reject": {message, code?, data?}}.
  virtual std::vector<Answer> answers(const PluginCallPtr& call) = 0;
};

class RecordingCallHarness final : public CallHarness {
 public:
  PluginCallPtr make(const std::string& method, const Json& options) override {
    return FakePluginCall::make(method, options);
  }
  // The recording call keeps the first finish only: that is what it reports as delivered.
  std::vector<Answer> answers(const PluginCallPtr& call) override {
    // The cast is unchecked. It holds because the calls passed in come from this harness's make(),
    // which creates nothing but FakePluginCall objects.
    auto& fake = static_cast<FakePluginCall&>(*call);
    if (auto result = fake.result()) return {answer("resolve", *result)};
    if (auto message = fake.rejectMessage()) {
      Json error{{"message", *message}};
      // Code and data are added only when the call has them, so a bare reject yields {"message":
      // ...} alone and can be compared with what a page receives.
      if (auto code = fake.rejectCode()) error["code"] = *code;
      if (auto data = fake.rejectData()) error["data"] = *data;
      return {answer("reject", error)};
    }
    return {};
  }
};

#ifdef LUMOREL_TEST_GTK
// A page whose native entry point keeps every message it is handed; the bridge calls answer into it
// through the page channel, on the main queue, as they answer the app's pages.
class BridgeCallHarness final : public CallHarness {
 public:
  BridgeCallHarness() {
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    // A new widget starts with a floating reference. Sinking it makes this harness the owner
    // although the view is in no container; the destructor's unref is the counterpart.
    g_object_ref_sink(view_);
    webkit_web_view_load_html(view_, "<script>window.received = []; window.__lumorelNative = m => received.push(m);"
                                     "</script>", "http://localhost/");
    // Until the page's script has run, the expression gives "undefined", so this asks again until
    // the array exists. Each question runs the main loop itself, nested inside this wait. The
    // outcome is stored for SetUp to assert on.
    loaded_ = test::iterateGtkUntil([this] { return evaluate("typeof window.received") == Json("object"); });
    channel_ = std::make_shared<gtk::PageChannel>(test::gtkMainQueue(), view_);
  }
  ~BridgeCallHarness() override {
    // The channel is closed while the view it was given is still referenced; only then is the view
    // released.
    channel_->close();
    g_object_unref(view_);
    test::drainGtk();
  }
  bool loaded() const { return loaded_; }

  PluginCallPtr make(const std::string& method, const Json& options) override {
    // Calls and markers draw from the same counter. With three calls numbered "1" to "3", the
    // first marker is "flush-4", so a marker cannot be mistaken for a call's answer.
    return std::make_shared<gtk::BridgeCall>(method, std::to_string(nextCallback_++), options, channel_);
  }

  std::vector<Answer> answers(const PluginCallPtr& call) override {
    // A marker sent after the answers arrives after them: the channel keeps the order of sends.
    std::string marker = "flush-" + std::to_string(nextCallback_++);
    channel_->send(Json{{"type", "marker"}, {"callbackId", marker}});
    test::iterateGtkUntil([&] {
      return evaluate("received.some(m => m.callbackId === '" + marker + "')") == Json(true);
    });
    std::vector<Answer> out;
    // The page's array is not cleared between reads and holds the messages of all calls, hence the
    // filter by callback id. value_or returns a new Json that lives as long as the loop, and a
    // missing result simply gives no answers.
    for (const Json& message : evaluate("received").value_or(Json::array())) {
      if (message.value("callbackId", "") != call->callbackId()) continue;
      if (message["type"] == "resolve") out.push_back(answer("resolve", message["data"]));
      if (message["type"] == "reject") out.push_back(answer("reject", message["error"]));
    }
    return out;
  }

 private:
  // Turns the asynchronous script answer into a return value by running the main loop until the
  // callback has come. done is separate from result because a script may finish without a value;
  // the error text is dropped.
  std::optional<Json> evaluate(const std::string& script) {
    std::optional<Json> result;
    bool done = false;
    gtk::GtkWebView view(view_, "app://localhost");
    view.evaluateJavaScript(script, [&](std::optional<Json> value, std::optional<std::string>) {
      result = std::move(value);
      done = true;
    });
    test::iterateGtkUntil([&] { return done; });
    return result;
  }

  WebKitWebView* view_ = nullptr;
  std::shared_ptr<gtk::PageChannel> channel_;
  int nextCallback_ = 1;
  bool loaded_ = false;
};
#endif

class PluginCallContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "bridge") {
#ifdef LUMOREL_TEST_GTK
      if (auto reason = test::gtkUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
      auto bridge = std::make_unique<BridgeCallHarness>();
      // A fatal failure in SetUp keeps the test body from running, so harness_ is handed over only
      // once the page is known to have loaded.
      ASSERT_TRUE(bridge->loaded()) << "the test page did not load";
      harness_ = std::move(bridge);
#else
      GTEST_SKIP() << "built without the GTK shell";
#endif
    } else {
      harness_ = std::make_unique<RecordingCallHarness>();
    }
  }

  std::unique_ptr<CallHarness> harness_;
};

TEST_P(PluginCallContract, OnlyTheFirstFinishReachesTheCaller) {
  auto resolved = harness_->make("getLatest", Json{{"channel", "beta"}, {"n", 3}});
  EXPECT_EQ(resolved->getString("channel"), "beta");
  EXPECT_EQ(resolved->getInt("n"), 3);
  EXPECT_FALSE(resolved->isFinished());
  resolved->resolve(Json{{"version", "1.0.0"}});
  EXPECT_TRUE(resolved->isFinished());
  // Both later finishes must vanish without a trace: the answer read back below is still version
  // 1.0.0, with no reject beside it.
  resolved->reject("too late");
  resolved->resolve(Json{{"version", "2.0.0"}});

  auto rejected = harness_->make("setChannel", Json::object());
  rejected->reject("Cannot set channel", "SETCHANNEL_FAILED", Json{{"status", "error"}});
  rejected->resolve();
  auto bare = harness_->make("set", Json::object());
  bare->reject("Only a message");

  // Reading the braces from the outside: the vector, its single answer object, then the pair of
  // "resolve" and its data. One element in the vector means exactly one answer reached the caller.
  EXPECT_EQ(harness_->answers(resolved), (std::vector<Answer>{{{"resolve", {{"version", "1.0.0"}}}}}));
  EXPECT_EQ(harness_->answers(rejected),
            (std::vector<Answer>{{{"reject",
                                 {{"message", "Cannot set channel"},
                                  {"code", "SETCHANNEL_FAILED"},
                                  {"data", {{"status", "error"}}}}}}}));
  EXPECT_EQ(harness_->answers(bare), (std::vector<Answer>{{{"reject", {{"message", "Only a message"}}}}}))
      << "no code or data when none was given";
  EXPECT_NE(resolved->callbackId(), rejected->callbackId());
}

// Odd workers (1, 3, 5, 7) resolve and even ones (0, 2, 4, 6) reject. Any of the eight may win, so
// the test checks how many answers there are and not which.
TEST_P(PluginCallContract, FinishesRacingOnWorkerThreadsAnswerOnce) {
  auto call = harness_->make("download", Json::object());
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([call, i] {
      if (i % 2)
        call->resolve(Json{{"worker", i}});
      else
        call->reject("worker " + std::to_string(i));
    });
  }
  // All attempts must be over before answers() is called, because the bridge harness sends its
  // marker then and relies on the answers having been sent earlier.
  for (auto& worker : workers) worker.join();
  EXPECT_TRUE(call->isFinished());
  EXPECT_EQ(harness_->answers(call).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Implementations, PluginCallContract, ::testing::Values("recording", "bridge"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace lumorel
