// The plug-ins' method tables: the host's list and the dispatch come from the same rows, and a call
// answered after background work is answered on the main queue before the host lets it go.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LumorelPlugin/calls/plugin_methods.h"
#include "LumorelPlugin/calls/saved_call.h"
#include "platform/gtk/splash_screen_plugin.h"
#include "support/plugin_fixture.h"

namespace lumorel::testing {
namespace {

// The names and order the host registered before the methods moved into one table.
// clang-format off
const std::vector<std::string> kRegisteredNames = {
    "download", "setUpdateUrl", "setStatsUrl", "setChannelUrl", "set", "startPreviewSession", "listPreviews",
    "setPreview", "resetPreview", "deletePreview", "checkPreviewUpdate", "updatePreview", "list", "delete",
    "setBundleError", "reset", "current", "reload", "notifyAppReady", "setMultiDelay", "cancelDelay",
    "getLatest", "getMissingBundleFiles", "getBundleDownloadSize", "triggerUpdateCheck", "setChannel",
    "unsetChannel", "reportWebViewError", "getChannel", "listChannels", "setCustomId", "getDeviceId",
    "getPluginVersion", "next", "isAutoUpdateEnabled", "getBuiltinVersion", "isAutoUpdateAvailable",
    "getNextBundle", "getFailedUpdate", "setShakeMenu", "isShakeMenuEnabled", "setShakeChannelSelector",
    "isShakeChannelSelectorEnabled", "getAppId", "setAppId", "getAppUpdateInfo", "openAppStore",
    "performImmediateUpdate", "startFlexibleUpdate", "completeFlexibleUpdate"};

// The methods that answered before the table, with how each answers a call without options on a
// freshly loaded plug-in: "resolve:" and the result's keys, or "reject:" and the message. Every
// other listed name is registered but not built yet.
const std::map<std::string, std::string> kBuiltAnswers = {
    {"download", "reject:Download called without url"},
    {"set", "reject:Set called without id"},
    {"startPreviewSession", "reject:startPreviewSession not allowed. Set allowPreview to true in your config to enable it."},
    {"listPreviews", "reject:listPreviews not allowed. Set allowPreview to true in your config to enable it."},
    {"setPreview", "reject:setPreview not allowed. Set allowPreview to true in your config to enable it."},
    {"resetPreview", "resolve:"},
    {"deletePreview", "reject:deletePreview not allowed. Set allowPreview to true in your config to enable it."},
    {"checkPreviewUpdate", "reject:Preview updates not allowed. Set allowPreview to true in your config to enable it."},
    {"updatePreview", "reject:Preview updates not allowed. Set allowPreview to true in your config to enable it."},
    {"list", "resolve:bundles"},
    {"reset", "resolve:"},
    {"current", "resolve:bundle,native"},
    {"reload", "resolve:"},
    {"notifyAppReady", "resolve:bundle"},
    {"getLatest", "reject:response_error"},
    {"getMissingBundleFiles", "reject:getMissingBundleFiles called without manifest"},
    {"getBundleDownloadSize", "reject:getBundleDownloadSize called without manifest"},
    {"triggerUpdateCheck", "resolve:status,queued"},
    {"next", "reject:Next called without id"},
    {"isAutoUpdateEnabled", "resolve:enabled"},
    {"isAutoUpdateAvailable", "resolve:available"},
    {"getFailedUpdate", "resolve:"},
    {"setUpdateUrl", "reject:setUpdateUrl called without allowModifyUrl set allowModifyUrl in your config to true to allow it"},
    {"setStatsUrl", "reject:setStatsUrl called without allowModifyUrl set allowModifyUrl in your config to true to allow it"},
    {"setChannelUrl", "reject:setChannelUrl called without allowModifyUrl set allowModifyUrl in your config to true to allow it"},
    {"delete", "reject:Delete called without id"},
    {"setBundleError", "reject:setBundleError not allowed. Set allowManualBundleError to true in your config to enable it."},
    {"setMultiDelay", "reject:setMultiDelay called without delayCondition"},
    {"cancelDelay", "resolve:"},
    {"setCustomId", "reject:setCustomId called without customId"},
    {"getDeviceId", "resolve:deviceId"},
    {"getPluginVersion", "resolve:version"},
    {"getBuiltinVersion", "resolve:version"},
    {"getNextBundle", "resolve:"},
    {"getAppId", "resolve:appId"},
    {"setAppId", "reject:setAppId called without allowModifyAppId set allowModifyAppId in your config to true to allow it"},
    {"reportWebViewError", "resolve:"},
    {"setChannel", "reject:setChannel called without channel"},
    {"unsetChannel", "resolve:status,error,message"},
    // The default channel endpoint has no scripted answer (the list call's URL carries the device).
    {"getChannel", "reject:Request failed: Could not connect to the server (no scripted answer for http://127.0.0.1:8765/channel_self)"},
    {"listChannels", "reject:Request failed: Could not connect to the server (no scripted answer for http://127.0.0.1:8765/channel_self?platform=linux&*"},
    {"setShakeMenu", "reject:setShakeMenu called without enabled parameter"},
    {"isShakeMenuEnabled", "resolve:enabled,gesture"},
    {"setShakeChannelSelector", "reject:setShakeChannelSelector called without enabled parameter"},
    {"isShakeChannelSelectorEnabled", "resolve:enabled"},
    {"getAppUpdateInfo", "reject:App Store lookup failed: Could not connect to the server (no scripted answer for http://127.0.0.1:8765/lookup?bundleId=com.example.hello&country=US)"},
    // Without a store answer the page of the app id opens.
    {"openAppStore", "resolve:"},
    {"performImmediateUpdate", "reject:In-app updates are not supported on iOS. Use openAppStore() to direct users to the App Store."},
    {"startFlexibleUpdate", "reject:Flexible updates are not supported on iOS. Use openAppStore() to direct users to the App Store."},
    {"completeFlexibleUpdate", "reject:Flexible updates are not supported on iOS."}};
// clang-format on

std::string answerOf(const FakePluginCall& call) {
  // Rejection is tested first, so a rejected call is reported by its message and its result is not
  // looked at. A call with neither a message nor a result comes back as "unanswered", which
  // matches no expected string and so fails the comparison.
  if (call.rejectMessage()) return "reject:" + *call.rejectMessage();
  const std::optional<Json> result = call.result();
  if (!result) return "unanswered";
  std::string keys;
  // Keys are joined in the order the result yields them, so an expected string fixes the order as
  // well as the names: "status,queued" would not match "queued,status". A result without entries
  // leaves keys empty and gives plain "resolve:". The values are not compared.
  for (const auto& [key, value] : result->items()) keys += (keys.empty() ? "" : ",") + key;
  return "resolve:" + keys;
}

// The codes web/lumorel.d.ts promises a page: the texts of its LumorelErrorCode union.
std::set<std::string> documentedCodes() {
  std::ifstream in(std::string(LUMOREL_SOURCE_DIR) + "/web/lumorel.d.ts");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const size_t start = all.find("export type LumorelErrorCode =");
  EXPECT_NE(start, std::string::npos);
  if (start == std::string::npos) return {};
  const std::string body = all.substr(start, all.find(';', start) - start);
  std::set<std::string> codes;
  std::regex quoted("[\"']([A-Za-z_]+)[\"']");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), quoted); it != std::sregex_iterator(); ++it)
    codes.insert((*it)[1]);
  return codes;
}

// The list is read from a plug-in that was made but not loaded, so the names must be available
// before loading. Comparing vectors makes a moved, missing, extra or repeated row fail.
TEST(LumorelMethodTable, HostListKeepsTheRegisteredNamesOrderAndPromiseKind) {
  PluginFixture f;
  std::vector<std::string> names;
  for (const PluginMethod& m : f.make().pluginMethods()) {
    names.push_back(m.name);
    EXPECT_EQ(m.returnType, "promise") << m.name;
  }
  EXPECT_EQ(names, kRegisteredNames);

}

TEST(LumorelMethodTable, EveryListedMethodIsDispatchedUnlessItsRowIsNotBuilt) {
  PluginFixture f;
  LumorelPlugin& p = f.load();
  f.finishCleanup();
  for (const PluginMethod& m : p.pluginMethods()) {
    auto call = f.call(m.name);
    f.dispatcher.runUntilIdle();
    auto built = kBuiltAnswers.find(m.name);
    const std::string want = built != kBuiltAnswers.end() ? built->second : "reject:Not implemented yet: " + m.name;
    // Every rejection carries a code from the one documented list.
    if (call->rejectMessage()) {
      EXPECT_TRUE(call->rejectCode().has_value()) << m.name << ": " << *call->rejectMessage();
      EXPECT_TRUE(documentedCodes().count(call->rejectCode().value_or(""))) << m.name << ": " << call->rejectCode().value_or("");
    }
    if (want.back() == '*') {  // a prefix
      EXPECT_EQ(answerOf(*call).substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << m.name;
    } else {
      EXPECT_EQ(answerOf(*call), want) << m.name;
    }
  }
  // A name the host never listed gets the same answer as a row not built yet.
  EXPECT_EQ(f.call("bogus")->rejectMessage(), "Not implemented yet: bogus");
}

// The fixture makes the plug-in but does not load it. "current" is a built method that resolves
// once loaded, so this rejection comes from the load check and not from the table. It is read
// without running the dispatcher, so the refusal has to be immediate.
TEST(LumorelMethodTable, ACallBeforeLoadIsRefusedBeforeDispatch) {
  PluginFixture f;
  f.make();
  EXPECT_EQ(f.call("current")->rejectMessage(), "Lumorel is not loaded yet");
}

// Stands in for a plug-in as the receiver of the handlers. It records the method names in the
// order the handlers ran, which shows both that a row was reached and which one.
struct Target {
  std::vector<std::string> handled;
};

TEST(MethodTable, ListsReturnKindsAsTheBridgeNamesThemAndRoutesOnlyBuiltRows) {
  // The three rows cover the three return kinds and both handler states. Row "b" has a null
  // handler, so it must appear in the list and yet be turned down by dispatch.
  const MethodTable<Target> table({
      {"a", ReturnKind::promise,
       [](Target& t, const PluginCallPtr& c) { t.handled.push_back(c->methodName()); }},
      {"b", ReturnKind::callback, nullptr},
      {"c", ReturnKind::none,
       [](Target& t, const PluginCallPtr& c) { t.handled.push_back(c->methodName()); }},
  });
  std::vector<std::pair<std::string, std::string>> listed;
  for (const PluginMethod& m : table.methods()) listed.emplace_back(m.name, m.returnType);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                        {"a", "promise"}, {"b", "callback"}, {"c", "none"}}));

  Target target;
  // Calling "c" before "a" is deliberate: the recorded order {"c", "a"} differs from the row
  // order, so it shows that rows are found by name.
  EXPECT_TRUE(table.dispatch(target, FakePluginCall::make("c")));
  EXPECT_TRUE(table.dispatch(target, FakePluginCall::make("a")));
  auto notBuilt = FakePluginCall::make("b");
  // For a row without a handler, dispatch returns false and leaves the call unfinished. Answering
  // it is then up to whoever called dispatch, so ignoring the return value would leave the page
  // waiting.
  EXPECT_FALSE(table.dispatch(target, notBuilt));
  EXPECT_FALSE(notBuilt->isFinished());
  // Names match by exact case, so "A" does not reach the handler of "a".
  EXPECT_FALSE(table.dispatch(target, FakePluginCall::make("A")));
  EXPECT_EQ(target.handled, (std::vector<std::string>{"c", "a"}));
}

TEST(SplashScreenMethodTable, ListsShowAndHideAndRefusesOtherNames) {
  gtk::SplashScreenPlugin splash{Platform{}};
  std::vector<std::string> names;
  for (const PluginMethod& m : splash.pluginMethods()) names.push_back(m.name + ":" + m.returnType);
  EXPECT_EQ(names, (std::vector<std::string>{"show:promise", "hide:promise"}));

  // Hiding resolves even though nothing was shown before, and it does so within handleCall, with
  // no queue to run.
  auto hide = FakePluginCall::make("hide");
  splash.handleCall(hide);
  EXPECT_TRUE(hide->wasResolved());
  auto other = FakePluginCall::make("toggle");
  splash.handleCall(other);
  EXPECT_EQ(other->rejectMessage(), "Unknown method toggle");
  EXPECT_EQ(other->rejectCode(), "UNIMPLEMENTED");
}

TEST(SavedCall, AnswersOnTheMainQueueThenReleases) {
  for (const bool resolve : {true, false}) {
    ManualDispatcher dispatcher;
    RecordingHost host{&dispatcher};
    auto call = FakePluginCall::make("work");
    const plugin::SavedCall saved(call, &host, dispatcher);
    ASSERT_EQ(host.savedCalls().size(), 1u);

    dispatcher.global(QoS::Background).async([saved, resolve] {
      if (resolve) {
        saved.resolveOnMain(Json{{"done", true}});
      } else {
        saved.rejectOnMain("failed", "STORAGE_FAILED");
      }
    });
    ASSERT_TRUE(dispatcher.runOne());  // the background task alone
    EXPECT_FALSE(call->isFinished());
    EXPECT_EQ(dispatcher.readyQueueLabels(), std::vector<std::string>{"main"});
    EXPECT_EQ(host.savedCalls().size(), 1u);

    dispatcher.runUntilIdle();
    if (resolve) {
      EXPECT_EQ(call->result(), (Json{{"done", true}}));
    } else {
      EXPECT_EQ(call->rejectMessage(), "failed");
    }
    EXPECT_TRUE(host.savedCalls().empty());
    EXPECT_EQ(host.releaseCount(), 1);
  }
}

TEST(SavedCall, WithoutAHostTheAnswerStillArrives) {
  ManualDispatcher dispatcher;
  auto call = FakePluginCall::make("work");
  plugin::SavedCall(call, nullptr, dispatcher).rejectOnMain("no host", "UNAVAILABLE");
  dispatcher.runUntilIdle();
  EXPECT_EQ(call->rejectMessage(), "no host");
}

}  // namespace
}  // namespace lumorel::testing
