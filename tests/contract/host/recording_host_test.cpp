// The recording host, UI, web view and plug-in call stand in for the GTK host in every unit test of
// the plug-ins; these checks hold them to the host's promises (one finish per call, observers on the
// main queue, asynchronous script answers, alerts closed before their handlers run).
#include <gtest/gtest.h>

#include "support/manual_dispatcher.h"
#include "support/recording_host.h"

namespace lumorel {
namespace {

// Finishes this call as resolve, reject, resolve: the stored result stays at version 1.0.0 while
// the counters reach 2 and 1. The counters let a plug-in test notice a second finish that the
// caller itself would not see.
TEST(FakePluginCall, OnlyTheFirstFinishCountsButEveryFinishIsCounted) {
  auto resolvedFirst = FakePluginCall::make("getLatest", Json{{"channel", "beta"}});
  EXPECT_EQ(resolvedFirst->getString("channel"), "beta");
  EXPECT_FALSE(resolvedFirst->isFinished());
  resolvedFirst->resolve(Json{{"version", "1.0.0"}});
  resolvedFirst->reject("too late");
  resolvedFirst->resolve(Json{{"version", "2.0.0"}});
  EXPECT_TRUE(resolvedFirst->isFinished());
  EXPECT_TRUE(resolvedFirst->wasResolved());
  EXPECT_FALSE(resolvedFirst->wasRejected());
  EXPECT_EQ(resolvedFirst->result(), (Json{{"version", "1.0.0"}}));
  EXPECT_EQ(resolvedFirst->resolveCount(), 2);
  EXPECT_EQ(resolvedFirst->rejectCount(), 1);
  // The losing reject leaves no message behind, so a test can tell the outcome from which of
  // result() and rejectMessage() is filled.
  EXPECT_EQ(resolvedFirst->rejectMessage(), std::nullopt);

  auto rejectedFirst = FakePluginCall::make("setChannel");
  rejectedFirst->reject("Cannot set channel", "SETCHANNEL_FAILED", Json{{"status", "error"}});
  // A resolve without data after the reject must not create an empty result; result() stays
  // nullopt below.
  rejectedFirst->resolve();
  EXPECT_EQ(rejectedFirst->rejectMessage(), "Cannot set channel");
  EXPECT_EQ(rejectedFirst->rejectCode(), "SETCHANNEL_FAILED");
  EXPECT_EQ(rejectedFirst->rejectData(), (Json{{"status", "error"}}));
  EXPECT_EQ(rejectedFirst->result(), std::nullopt);
  // Neither call was given an id, yet the two must differ, since answers are matched to callers by
  // it.
  EXPECT_NE(resolvedFirst->callbackId(), rejectedFirst->callbackId());
}

TEST(RecordingUi, TappingAnActionClosesTheAlertThenRunsItsHandlerWithTheFieldTexts) {
  RecordingUi ui;
  std::vector<std::string> received;
  Alert alert;
  alert.title = "Preview";
  // "production" is the preset text. The first tap replaces it with "beta", and the last one,
  // without values, passes it on unchanged.
  alert.textFields = {{"Channel", "production", false}};
  alert.actions = {{"Cancel", AlertActionStyle::Cancel, nullptr},
                   {"Open", AlertActionStyle::Default, [&](const std::vector<std::string>& values) {
                      received = values;
                      // Checked inside the handler, before the next alert is presented; afterwards
                      // an alert would be open again and the check would say nothing.
                      EXPECT_FALSE(ui.isAlertPresented()) << "closed before the handler runs";
                      Alert next;
                      next.title = "Opening";
                      ui.presentAlert(next);
                    }}};
  ui.presentAlert(alert);
  EXPECT_TRUE(ui.isAlertPresented());
  // An unknown title returns false and leaves the alert open, which is why the following tap on
  // "Open" still succeeds.
  EXPECT_FALSE(ui.tap("Delete"));
  EXPECT_TRUE(ui.tap("Open", std::vector<std::string>{"beta"}));
  EXPECT_EQ(received, std::vector<std::string>{"beta"});
  // Fatal on purpose: the lines below dereference topAlert(), which is empty when no alert is
  // open.
  ASSERT_TRUE(ui.topAlert());
  EXPECT_EQ(ui.topAlert()->alert.title, "Opening");
  // alerts() keeps closed alerts as well: "Preview", closed by the tap, and "Opening", presented
  // by its handler.
  EXPECT_EQ(ui.alerts().size(), 2u);

  ui.dismissAlert(ui.topAlert()->id);
  EXPECT_FALSE(ui.isAlertPresented());
  EXPECT_FALSE(ui.tap("Open")) << "no open alert is left to tap";

  // Without given values the handler sees the fields' preset texts.
  ui.presentAlert(alert);
  EXPECT_TRUE(ui.tap("Open"));
  EXPECT_EQ(received, std::vector<std::string>{"production"});
}

// The host is built without a dispatcher and no queue is run, so the observers must have run by
// the time the list is compared.
TEST(RecordingHost, ObserversRunInOrderOnPostAndStopWhenRemoved) {
  RecordingHost host;
  std::vector<std::string> calls;
  auto first = host.addObserver(AppEvent::DidEnterBackground, [&](const Json&) { calls.push_back("first"); });
  host.addObserver(AppEvent::DidEnterBackground, [&](const Json&) { calls.push_back("second"); });
  host.addObserver(AppEvent::OpenURL, [&](const Json& info) { calls.push_back(info.value("url", "")); });
  EXPECT_EQ(host.observerCount(AppEvent::DidEnterBackground), 2);

  host.post(AppEvent::DidEnterBackground);
  host.post(AppEvent::OpenURL, Json{{"url", "app://preview?id=1"}});
  host.removeObserver(first);
  host.post(AppEvent::DidEnterBackground);
  // Nobody observes WillTerminate, so this post adds nothing and the list ends with the "second"
  // of the post before it.
  host.post(AppEvent::WillTerminate);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "app://preview?id=1", "second"}));
}

// Goes through the records a plug-in test reads afterwards. Some show the present state, such as
// savedCalls() and activeBackgroundTaskCount(), and others the history, such as saveCount(),
// basePathChanges() and endCount.
TEST(RecordingHost, RecordsEventsCallsBasePathsAndBackgroundTasks) {
  RecordingHost host;
  host.notifyListeners("Lumorel", "download", Json{{"percent", 10}}, false);
  host.notifyListeners("Lumorel", "appReloaded", Json::object(), true);
  host.notifyListeners("Lumorel", "download", Json{{"percent", 100}}, false);
  // Two of the three events are named "download"; lastEvent() picks the newer of them, with
  // percent 100.
  EXPECT_EQ(host.eventsNamed("download").size(), 2u);
  EXPECT_EQ(host.lastEvent("download")->data, (Json{{"percent", 100}}));
  EXPECT_TRUE(host.lastEvent("appReloaded")->retained);
  EXPECT_EQ(host.lastEvent("never"), std::nullopt);

  auto call = FakePluginCall::make("download");
  host.saveCall(call);
  EXPECT_EQ(host.savedCalls().size(), 1u);
  host.releaseCall(call);
  EXPECT_TRUE(host.savedCalls().empty());
  // Releasing empties the list of saved calls but not the counters, so a test can still see that a
  // save and its release both took place.
  EXPECT_EQ(host.saveCount(), 1);
  EXPECT_EQ(host.releaseCount(), 1);

  host.setServerBasePath("/v/AbCdE12345");
  host.setServerBasePathAndReload("");
  // The size is asserted before indexing. Both setters add an entry, and withReload tells them
  // apart.
  ASSERT_EQ(host.basePathChanges().size(), 2u);
  EXPECT_FALSE(host.basePathChanges()[0].withReload);
  EXPECT_TRUE(host.basePathChanges()[1].withReload);
  EXPECT_EQ(host.serverBasePath(), "");

  int expirations = 0;
  auto task = host.beginBackgroundTask("Finish Download Tasks", [&] { ++expirations; });
  EXPECT_NE(task, kInvalidBackgroundTask);
  EXPECT_EQ(host.activeBackgroundTaskCount(), 1);
  // Expiring runs the handler before it returns, so the counter can be checked on the next line
  // without running a queue.
  EXPECT_TRUE(host.expireBackgroundTask(task));
  EXPECT_EQ(expirations, 1);
  host.endBackgroundTask(task);
  host.endBackgroundTask(task);
  EXPECT_EQ(host.backgroundTasks()[0].endCount, 2) << "a second end is recorded so tests can catch it";
  EXPECT_FALSE(host.expireBackgroundTask(task)) << "an ended task cannot expire";
  EXPECT_EQ(host.activeBackgroundTaskCount(), 0);

  host.setHeadless(true);
  EXPECT_EQ(host.webView(), nullptr);
}

TEST(FakeWebView, ScriptAnswersArriveLaterOnTheMainQueue) {
  ManualDispatcher dispatcher;
  RecordingHost host(&dispatcher);
  FakeWebView& view = host.fakeWebView();
  // Answers only the exact text "location.href" with a value. Any other script gets no value and
  // the error "ReferenceError", so each answer carries one of the two.
  view.setScriptResponder([](const std::string& script) {
    return std::pair<std::optional<Json>, std::optional<std::string>>{
        script == "location.href" ? std::optional<Json>("app://localhost/") : std::nullopt,
        script == "location.href" ? std::nullopt : std::optional<std::string>("ReferenceError")};
  });
  std::vector<std::string> answers;
  view.evaluateJavaScript("location.href", [&](std::optional<Json> result, std::optional<std::string>) {
    answers.push_back(result ? result->get<std::string>() : "none");
  });
  view.evaluateJavaScript("undefinedThing()", [&](std::optional<Json>, std::optional<std::string> error) {
    answers.push_back(error.value_or("no error"));
  });
  // Without a callback the script is still recorded, which makes three scripts but only two
  // answers.
  view.evaluateJavaScript("fireAndForget()");
  EXPECT_TRUE(answers.empty()) << "answers are not delivered inside evaluateJavaScript";
  // Delivers the waiting answers in the order the scripts were evaluated: first the address, then
  // the error.
  dispatcher.runUntilIdle();
  EXPECT_EQ(answers, (std::vector<std::string>{"app://localhost/", "ReferenceError"}));
  EXPECT_EQ(view.evaluatedScripts().size(), 3u);

  view.addUserScript("window.keepUrlPath = true;", true);
  ASSERT_EQ(view.userScripts().size(), 1u);
  EXPECT_TRUE(view.userScripts()[0].mainFrameOnly);
  view.loadUrl("app://localhost/index.html");
  EXPECT_EQ(view.url(), "app://localhost/index.html");
  EXPECT_EQ(view.loadedUrls(), std::vector<std::string>{"app://localhost/index.html"});
}

}  // namespace
}  // namespace lumorel
