// The developer menu: the three-finger pinch on synthetic touches, the cooldown shared by every
// trigger, when each menu may open, and the channel selector's whole flow against a scripted
// service, read off the alerts the recording UI was shown.
#include <gtest/gtest.h>

#include "LumorelPlugin/menu/developer_menu.h"
#include "LumorelPlugin/menu/three_finger_pinch.h"
#include "support/plugin_fixture.h"

namespace lumorel::testing {
namespace {

using plugin::ThreeFingerPinchGestureRecognizer;

// Three fingers on a circle of `radius` around (100, 100).
std::vector<TouchPoint> fingers(double radius, int count = 3) {
  std::vector<TouchPoint> points;
  for (int i = 0; i < count; ++i) {
    // Even spacing keeps the centre of three fingers at (100, 100) for any radius, so the
    // recognizer's span comes out as the radius, and the ratio of two radii is the change in span.
    double angle = 2 * 3.14159265358979 * i / count;
    points.push_back({100 + radius * std::cos(angle), 100 + radius * std::sin(angle)});
  }
  return points;
}

struct CountingDelegate final : plugin::PinchGestureDelegate {
  bool pinchGestureShouldBegin(ThreeFingerPinchGestureRecognizer&) override {
    ++asked;
    return true;
  }
  void handleShakeMenuPinch(ThreeFingerPinchGestureRecognizer&) override { ++recognized; }
  int asked = 0;
  int recognized = 0;
};

TEST(ThreeFingerPinch, RecognisesThreeFingersWhoseSpanChangesByTwelvePercentEitherWayOncePerGesture) {
  struct Case {
    const char* name;
    int count;
    double radiusAfter;  // from 100
    bool recognized;
  };
  // The rows start from radius 100, so 112 and 88 are just the 12 percent that is needed, and 111
  // and 89 fall one short. The last row is far beyond the threshold and still fails, because of
  // its finger count.
  for (const Case& c : {Case{"spread by 12 %", 3, 112.0, true}, Case{"pinched in by 12 %", 3, 88.0, true},
                        Case{"spread by 11 %", 3, 111.0, false}, Case{"pinched in by 11 %", 3, 89.0, false},
                        Case{"four fingers spread by 30 %", 4, 130.0, false}}) {
    SCOPED_TRACE(c.name);
    CountingDelegate delegate;
    int tracking = 0;
    ThreeFingerPinchGestureRecognizer recognizer(&delegate);
    recognizer.onTrackingStarted = [&] { ++tracking; };
    recognizer.touchesBegan(fingers(100, c.count));
    // The span is fixed when three fingers are down. With four none is taken and the value stays
    // 0. The tolerance absorbs the rounding of the cosines and sines.
    EXPECT_NEAR(recognizer.initialSpan(), c.count == 3 ? 100.0 : 0.0, 1e-9);
    recognizer.touchesMoved(fingers(c.radiusAfter, c.count));
    EXPECT_EQ(delegate.recognized, c.recognized ? 1 : 0);
    EXPECT_EQ(tracking, c.count == 3 ? 1 : 0);
    if (c.count != 3) {
      EXPECT_EQ(recognizer.state(), GestureState::Failed);
      continue;
    }
    if (!c.recognized) {
      EXPECT_EQ(recognizer.state(), GestureState::Possible) << "still waiting for more";
      continue;
    }
    // The radius becomes 168 or 132, both still more than 12 percent away from 100, so a
    // recognizer that did not remember its result would report a second time.
    recognizer.touchesMoved(fingers(c.radiusAfter * 1.5, c.count));  // the pinch goes on
    EXPECT_EQ(delegate.recognized, 1) << "one gesture opens the menu once";
    EXPECT_EQ(recognizer.state(), GestureState::Recognized);
  }
}

TEST(ThreeFingerPinch, FingersArrivingOneByOneWaitAndALiftOrAZeroSpanFails) {
  CountingDelegate delegate;
  ThreeFingerPinchGestureRecognizer recognizer(&delegate);
  auto three = fingers(50);
  recognizer.touchesBegan({three[0]});
  // The call passes the fingers down so far, not just the new one. Fewer than three leave the
  // gesture waiting, while a fourth would fail it.
  recognizer.touchesBegan({three[0], three[1]});
  EXPECT_EQ(recognizer.state(), GestureState::Possible);
  recognizer.touchesBegan(three);
  // From 50 to 52 is 4 percent, below the threshold, so the gesture is still open when the lift
  // ends it.
  recognizer.touchesMoved(fingers(52));
  recognizer.touchesEnded({three[0], three[1]});
  EXPECT_EQ(recognizer.state(), GestureState::Failed) << "lifted before the threshold";
  // 80 against 50 is 60 percent and would be enough on its own; the failed state is what holds it
  // back until the reset.
  recognizer.touchesMoved(fingers(80));
  EXPECT_EQ(delegate.recognized, 0) << "a failed gesture stays failed until every finger is up";

  recognizer.reset();
  // The span here is 0, so no ratio to it can be formed. The gesture fails at the start, before
  // any move could divide by it.
  recognizer.touchesBegan({{10, 10}, {10, 10}, {10, 10}});
  EXPECT_EQ(recognizer.state(), GestureState::Failed) << "three fingers on one spot";

  recognizer.reset();
  recognizer.touchesBegan(fingers(50));
  recognizer.touchesCancelled();
  EXPECT_EQ(recognizer.state(), GestureState::Cancelled);
}

TEST(ThreeFingerPinch, ATouchpadPinchCountsOnlyWithThreeFingers) {
  CountingDelegate delegate;
  ThreeFingerPinchGestureRecognizer recognizer(&delegate);
  recognizer.touchpadPinch(PinchPhase::Begin, 2, 1.0);
  recognizer.touchpadPinch(PinchPhase::Update, 2, 1.5);
  EXPECT_EQ(delegate.recognized, 0);
  recognizer.touchpadPinch(PinchPhase::Begin, 3, 1.0);
  recognizer.touchpadPinch(PinchPhase::Update, 3, 0.89);
  EXPECT_EQ(delegate.recognized, 0);
  // 0.89 was 11 percent in and not enough; 0.88 reaches 12. The later 0.5 of the same gesture adds
  // nothing.
  recognizer.touchpadPinch(PinchPhase::Update, 3, 0.88);
  recognizer.touchpadPinch(PinchPhase::Update, 3, 0.5);
  recognizer.touchpadPinch(PinchPhase::End, 3, 0.5);
  EXPECT_EQ(delegate.recognized, 1);
  // One question in total: the two-finger gesture did not get as far as asking the delegate, and
  // the three-finger one asked once.
  EXPECT_EQ(delegate.asked, 1);
}

// An empty text counts as missing, so an empty name gives way to the bundle's version and an empty
// version to the id. An entry with none of them still gets a label.
TEST(PreviewEntryLabel, TakesNameThenVersionThenIdAndMarksTheCurrentOne) {
  EXPECT_EQ(plugin::previewEntryLabel(Json{{"id", "a"}, {"name", "Checkout"}, {"isActive", true}}), "Checkout (current)");
  EXPECT_EQ(plugin::previewEntryLabel(Json{{"id", "a"}, {"name", ""}, {"bundle", {{"version", "2.1.0"}}}}), "2.1.0");
  EXPECT_EQ(plugin::previewEntryLabel(Json{{"id", "a"}, {"bundle", {{"version", ""}}}}), "a");
  EXPECT_EQ(plugin::previewEntryLabel(Json::object()), "Preview");
}

TEST(EscapeAction, CancelsOrTakesTheLastDismissOnlyActionAndNeverRunsWork) {
  auto handler = [](const std::vector<std::string>&) {};
  auto alert = [](std::vector<AlertAction> actions) {
    Alert a;
    a.actions = std::move(actions);
    return a;
  };
  // The preview menu: "Close menu" is the only action that does nothing.
  EXPECT_EQ(escapeActionIndex(alert({{"Reload preview", AlertActionStyle::Default, handler},
                                     {"Leave test app", AlertActionStyle::Default, handler},
                                     {"Close menu", AlertActionStyle::Default, nullptr}})),
            2u);
  // A sheet or a search: its cancel-style action, wherever it stands.
  EXPECT_EQ(escapeActionIndex(alert({{"Cancel", AlertActionStyle::Cancel, handler},
                                     {"v1", AlertActionStyle::Default, handler},
                                     {"Search", AlertActionStyle::Default, nullptr}})),
            0u);
  // A progress alert, or one whose every choice acts, stays until its work or a choice ends it.
  EXPECT_EQ(escapeActionIndex(alert({})), std::nullopt);
  EXPECT_EQ(escapeActionIndex(alert({{"Reload Now", AlertActionStyle::Default, handler}})), std::nullopt);
}

const char* kChannelUrl = "https://updates.example.test/channel_self";
const char* kUpdateUrl = "https://updates.example.test/updates";

class DeveloperMenuTest : public ::testing::Test {
 protected:
  // The cooldown belongs to the process and not to a plugin instance. Without the reset, an
  // opening in one test could make the first shake of the next be ignored.
  void SetUp() override { plugin::MenuCooldown::process() = plugin::MenuCooldown{}; }

  // Entries of `extra` replace the defaults set here. The plugin's start-up work is run to its end
  // before the answers are cleared, so that work cannot use up answers a test queues afterwards.
  void start(Json extra = Json::object()) {
    Json config = {{"channelUrl", kChannelUrl}, {"updateUrl", kUpdateUrl}, {"defaultChannel", "production"},
                   {"autoUpdate", false}};
    config.update(extra);
    f.load(config);
    f.finishCleanup();
    f.dispatcher.runUntilIdle();
    f.http.clear();
  }
  plugin::DeveloperMenu& menu() { return f.plugin().developerMenu(); }
  // Runs the dispatcher until nothing is left, so on return the channel list has been loaded and
  // its result is on screen. A test that wants the loading alert has to call motionShakeEnded
  // itself.
  void shake() {
    f.plugin().motionShakeEnded();
    f.dispatcher.runUntilIdle();
  }
  std::vector<std::string> titles(const RecordingUi::PresentedAlert& alert) {
    std::vector<std::string> out;
    for (const auto& action : alert.alert.actions) out.push_back(action.title);
    return out;
  }
  // With no alert the expectation fails but an empty alert is returned, so the test goes on to its
  // next checks instead of throwing.
  RecordingUi::PresentedAlert top() {
    auto alert = f.host.recordingUi().topAlert();
    EXPECT_TRUE(alert.has_value()) << "no alert on screen";
    return alert.value_or(RecordingUi::PresentedAlert{});
  }
  // The assertion leaves only this helper when the button is missing; the calling test goes on.
  // `fields` holds the text typed into the alert's text fields.
  void tap(const std::string& title, std::optional<std::vector<std::string>> fields = std::nullopt) {
    ASSERT_TRUE(f.host.recordingUi().tap(title, std::move(fields))) << "no action " << title;
    f.dispatcher.runUntilIdle();
  }
  // The names are beta, team-1, team-2 and so on up to count - 1. A search for part of "beta" thus
  // has one match, and one for "team-9" has several once the count is above 90.
  void answerChannels(int count) {
    Json channels = Json::array();
    for (int i = 0; i < count; ++i) {
      channels.push_back({{"id", i}, {"name", i == 0 ? "beta" : "team-" + std::to_string(i)}, {"public", false},
                          {"allow_self_set", true}});
    }
    // The listing carries generated query items: it takes the catch-all answer (queued answers are
    // used in order, so the earlier ones go first).
    f.http.clear();
    f.http.respond("*", 200, Json{{"channels", channels}}.dump());
  }
  PluginFixture f;
};

TEST_F(DeveloperMenuTest, TheGestureDecidesWhichTriggerOpensAndWhetherARecogniserIsInstalled) {
  // The blank and the line break around the gesture name are trimmed away, but its case counts:
  // ThreeFingerPinch further down falls back to the shake.
  start({{"allowShakeChannelSelector", true}, {"shakeMenuGesture", " threeFingerPinch\n"}});
  auto recognizer = f.host.fakeWebView().gestureRecognizer();
  ASSERT_NE(recognizer, nullptr);
  EXPECT_TRUE(f.logged(LogLevel::info, "Three finger pinch menu gesture initialized"));
  shake();
  EXPECT_TRUE(f.host.recordingUi().alerts().empty()) << "a shake does nothing with the pinch selected";

  answerChannels(1);
  recognizer->touchesBegan(fingers(100));
  recognizer->touchesMoved(fingers(113));
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(f.logged(LogLevel::info, "Three finger pinch tracking started"));
  EXPECT_EQ(f.countLogged(LogLevel::info, "Three finger pinch detected"), 1);
  ASSERT_FALSE(f.host.recordingUi().alerts().empty());
  EXPECT_EQ(f.host.recordingUi().alerts().front().alert.title, "Loading Channels...");

  auto off = f.call("setShakeChannelSelector", {{"enabled", false}});
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(off->wasResolved());
  EXPECT_EQ(f.host.fakeWebView().gestureRecognizer(), nullptr);
  EXPECT_TRUE(f.logged(LogLevel::info, "Three finger pinch menu gesture stopped"));
  EXPECT_TRUE(f.logged(LogLevel::info, "Shake channel selector disabled"));

  PluginFixture shaken;
  shaken.load({{"shakeMenu", true}, {"shakeMenuGesture", "ThreeFingerPinch"}});
  shaken.dispatcher.runUntilIdle();
  EXPECT_EQ(shaken.host.fakeWebView().gestureRecognizer(), nullptr) << "another case is the shake";
  auto state = shaken.call("isShakeMenuEnabled");
  shaken.dispatcher.runUntilIdle();
  EXPECT_EQ(state->result(), (Json{{"enabled", true}, {"gesture", "shake"}}));
}

TEST_F(DeveloperMenuTest, TheSwitchesRejectWithoutEnabledAndLogWhatTheyDid) {
  start();
  for (const char* method : {"setShakeMenu", "setShakeChannelSelector"}) {
    // The text "yes" is not a boolean. It is treated like a missing parameter, so the call is
    // rejected and the text is not read as true.
    auto call = f.call(method, {{"enabled", "yes"}});
    const std::string message = std::string(method) + " called without enabled parameter";
    EXPECT_EQ(call->rejectMessage(), message);
    EXPECT_TRUE(f.logged(LogLevel::error, message));
  }
  EXPECT_TRUE(f.call("setShakeMenu", {{"enabled", true}})->wasResolved());
  EXPECT_TRUE(f.logged(LogLevel::info, "Shake menu enabled with shake gesture"));
  EXPECT_EQ(f.call("isShakeChannelSelectorEnabled")->result(), (Json{{"enabled", false}}));
}

TEST_F(DeveloperMenuTest, WithoutAPreviewSessionOrSelectorAShakeOnlyLogs) {
  start({{"shakeMenu", true}});
  shake();
  EXPECT_TRUE(f.logged(LogLevel::info, "Shake preview menu ignored because no preview session is active"));
  EXPECT_TRUE(f.host.recordingUi().alerts().empty());
}

TEST_F(DeveloperMenuTest, TheCooldownHoldsASecondShakeAndOnlyASuccessfulOpeningStartsIt) {
  start({{"allowShakeChannelSelector", true}});
  // An alert already on screen: the menu does not open and the cooldown does not start.
  Alert other;
  other.title = "Something else";
  AlertId otherId = f.host.recordingUi().presentAlert(other);
  shake();
  EXPECT_TRUE(f.logged(LogLevel::info, "UIAlertController is already presented"));
  f.host.recordingUi().dismissAlert(otherId);
  f.clearLines();

  answerChannels(2);
  shake();
  ASSERT_EQ(top().alert.title, "Select Channel");
  tap("Cancel");
  f.clock.advance(Millis(1000));
  shake();
  EXPECT_TRUE(f.logged(LogLevel::info, "Shake menu ignored because cooldown is active"));
  EXPECT_FALSE(f.host.recordingUi().topAlert().has_value());
  f.clock.advance(Millis(250));
  answerChannels(2);
  shake();
  EXPECT_EQ(top().alert.title, "Select Channel");

  // The user sets the date a day back: the cooldown still ends 1.2 s after the last opening.
  tap("Cancel");
  f.clock.setWallMs(f.clock.wallMs() - 86'400'000);
  f.clock.advance(Millis(1250));
  f.clearLines();
  answerChannels(2);
  shake();
  EXPECT_FALSE(f.logged(LogLevel::info, "Shake menu ignored because cooldown is active"));
  EXPECT_EQ(top().alert.title, "Select Channel");
}

TEST_F(DeveloperMenuTest, ChannelListsShowFiveEntriesAndSearchTheRest) {
  start({{"allowShakeChannelSelector", true}});
  struct Case {
    int channels;
    std::vector<std::string> actions;
  };
  // Five channels fit without a search. With a sixth the list is cut at five and gets the search
  // entry before Cancel.
  for (const Case& c : {Case{5, {"beta", "team-1", "team-2", "team-3", "team-4", "Cancel"}},
                        Case{6, {"beta", "team-1", "team-2", "team-3", "team-4", "More channels...", "Cancel"}}}) {
    SCOPED_TRACE(c.channels);
    // Moves past the cooldown of the previous opening; otherwise the shake would be ignored and
    // `top` would find no alert.
    f.clock.advance(Millis(2000));
    answerChannels(c.channels);
    shake();
    const auto sheet = top();
    EXPECT_EQ(sheet.alert.message, "Choose a channel to switch to");
    EXPECT_TRUE(sheet.alert.actionSheet);
    EXPECT_EQ(titles(sheet), c.actions);
    tap("Cancel");
  }

  f.clock.advance(Millis(2000));
  answerChannels(100);
  shake();
  tap("More channels...");
  EXPECT_EQ(top().alert.title, "Search Channels");
  EXPECT_EQ(top().alert.textFields.at(0).placeholder, "Channel name...");
  tap("Search", std::vector<std::string>{"nothing-like-it"});
  EXPECT_EQ(top().alert.title, "Error");
  EXPECT_EQ(top().alert.message, "No channels found matching 'nothing-like-it'");
  EXPECT_TRUE(f.logged(LogLevel::error, "No channels found matching 'nothing-like-it'"));
  tap("OK");

  f.clock.advance(Millis(2000));
  answerChannels(100);
  shake();
  tap("More channels...");
  // The search ignores case and matches part of a name. It finds eleven of the 100 channels, more
  // than five, so the result list is cut as well and offers a search again.
  tap("Search", std::vector<std::string>{"TEAM-9"});  // team-9, team-90..99: a list of the matches
  EXPECT_EQ(titles(top()), (std::vector<std::string>{"team-9", "team-90", "team-91", "team-92", "team-93",
                                                       "More channels...", "Cancel"}));
}

TEST_F(DeveloperMenuTest, ChannelLoadingFailuresAndCancelEndInTheirAlerts) {
  start({{"allowShakeChannelSelector", true}});
  f.http.respond("*", 200, R"({"channels": []})");
  shake();
  EXPECT_EQ(top().alert.message, "No channels available for self-assignment");
  tap("OK");

  f.clock.advance(Millis(2000));
  f.http.clear();
  f.http.fail("*", 7, "Could not connect to server");
  shake();
  EXPECT_EQ(top().alert.title, "Error");
  // rfind with position 0 tests the beginning of the text. The reason that follows the prefix is
  // not compared.
  EXPECT_EQ(top().alert.message.rfind("Failed to load channels: ", 0), 0u) << top().alert.message;
  tap("OK");

  // Cancelled while loading: the answer is dropped.
  f.clock.advance(Millis(2000));
  answerChannels(3);
  // Called without running the dispatcher, so the request is still unanswered and the loading
  // alert is there to be cancelled. The answer arrives in the run after the tap and must not open
  // the channel list.
  f.plugin().motionShakeEnded();
  ASSERT_EQ(top().alert.title, "Loading Channels...");
  EXPECT_TRUE(top().alert.activityIndicator);
  ASSERT_TRUE(f.host.recordingUi().tap("Cancel"));
  f.dispatcher.runUntilIdle();
  EXPECT_FALSE(f.host.recordingUi().topAlert().has_value());
}

TEST_F(DeveloperMenuTest, SwitchingToAChannelThatIsUpToDateEndsInSuccessWithoutADownload) {
  start({{"allowShakeChannelSelector", true}});
  answerChannels(6);
  shake();
  tap("More channels...");
  f.http.respond(kChannelUrl, 200, R"({"status": "ok"})");
  f.http.respond(kUpdateUrl, 200, R"({"error": "no_new_version_available", "kind": "up_to_date", "message": "No new version available"})");
  tap("Search", std::vector<std::string>{"BET"});  // one match: switched without a list
  const auto alerts = f.host.recordingUi().alerts();
  // Guards the index below: with fewer than two entries the unsigned subtraction would wrap round.
  ASSERT_GE(alerts.size(), 2u);
  // The result alert is the last one shown, so the progress alert is the one before it.
  const auto& progress = alerts[alerts.size() - 2];
  EXPECT_EQ(progress.alert.title, "Switching to beta");
  EXPECT_EQ(progress.messages, (std::vector<std::string>{"Setting channel...", "Checking for updates..."}));
  EXPECT_FALSE(progress.open);
  EXPECT_EQ(top().alert.title, "Success");
  EXPECT_EQ(top().alert.message, "Channel set to beta. Already on latest version.");
  EXPECT_EQ(f.defaults.string("Lumorel.defaultChannel"), "beta");
  ASSERT_EQ(f.http.requestsTo(kUpdateUrl).size(), 1u);
  // The update check already carries the new channel instead of the configured "production", so
  // the switch has to take effect before the request is built.
  EXPECT_EQ(Json::parse(f.http.requestsTo(kUpdateUrl)[0].body)["defaultChannel"], "beta");
  EXPECT_TRUE(f.engine().list().empty()) << "nothing was downloaded";
}

TEST_F(DeveloperMenuTest, EachFailedStepOfASwitchEndsInItsErrorAlert) {
  struct Case {
    const char* name;
    int setStatus;
    const char* setAnswer;
    const char* checkAnswer;
    const char* expected;
  };
  // The rows fail at setting the channel, at the check and at the download. An answer with an
  // error but no kind is treated as failed. The blocked row shows its message, "Held back", while
  // the failed rows show the error code.
  const Case cases[] = {
      {"set refused", 400, R"({"error": "channel_self_set_not_allowed"})", "",
       "Failed to set channel: channel_self_set_not_allowed"},
      {"check failed", 200, R"({"status": "ok"})", R"({"error": "server_down", "kind": "failed"})",
       "Channel set to beta. Update check failed: server_down"},
      {"check blocked", 200, R"({"status": "ok"})", R"({"error": "on_hold", "kind": "blocked", "message": "Held back"})",
       "Channel set to beta. Update check blocked: Held back"},
      {"error without kind", 200, R"({"status": "ok"})", R"({"error": "no_device"})",
       "Channel set to beta. Update check failed: no_device"},
      {"download fails", 200, R"({"status": "ok"})",
       R"({"version": "2.0.0", "url": "https://cdn.example.test/missing.zip"})", "Failed to download update: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row loads a new plugin, but the cooldown is shared by the process, so it has to be
    // reset here or the shakes after the first row could be ignored.
    DeveloperMenuTest::SetUp();
    PluginFixture g;
    g.load({{"channelUrl", kChannelUrl}, {"updateUrl", kUpdateUrl}, {"allowShakeChannelSelector", true},
            {"autoUpdate", false}});
    g.finishCleanup();
    g.dispatcher.runUntilIdle();
    g.http.respond("*", 200, R"({"channels": [{"id": 1, "name": "beta"}]})");
    g.plugin().motionShakeEnded();
    g.dispatcher.runUntilIdle();
    g.http.respond(kChannelUrl, c.setStatus, c.setAnswer);
    // An empty text means that no answer is set up: when the channel is refused, the flow ends
    // before the update check.
    if (*c.checkAnswer) g.http.respond(kUpdateUrl, 200, c.checkAnswer);
    g.http.fail("https://cdn.example.test/missing.zip", 404, "Not Found");
    ASSERT_TRUE(g.host.recordingUi().tap("beta"));
    g.dispatcher.runUntilIdle();
    auto shown = g.host.recordingUi().topAlert();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->alert.title, "Error");
    EXPECT_EQ(shown->alert.message.rfind(c.expected, 0), 0u) << shown->alert.message;
    EXPECT_EQ(g.host.recordingUi().alerts().size(), 4u)
        << "the loading alert, the sheet, the closed progress alert, the error";
  }
}

// The preview menu over real preview sessions: previews are bundles the page showed with `set` during
// a session, most recently used first.
class PreviewMenuTest : public DeveloperMenuTest {
 protected:
  static std::string idOf(int i) { return "P" + std::to_string(i) + "b2C3d4E5"; }
  // `before` runs on the normal bundle, just before the session starts.
  void startWithPreviews(int count, Json config = {{"allowPreview", true}}, std::function<void()> before = {}) {
    f.installBundle("A1b2C3d4E5", "1.0.0", BundleStatus::SUCCESS);
    for (int i = 1; i <= count; ++i) f.installBundle(idOf(i), "v" + std::to_string(i), BundleStatus::SUCCESS);
    start(std::move(config));
    ASSERT_TRUE(f.engine().set("A1b2C3d4E5"));
    if (before) before();
    ASSERT_TRUE(f.call("startPreviewSession")->wasResolved());
    for (int i = 1; i <= count; ++i) {
      f.clock.advance(Millis(1000));  // the entries sort by their last use
      auto set = f.call("set", {{"id", idOf(i)}});
      f.dispatcher.runUntilIdle();
      ASSERT_TRUE(set->wasResolved()) << set->rejectMessage().value_or("");
    }
    if (f.host.recordingUi().topAlert() && top().alert.title == "Preview started") tap("Got it");
    f.clock.advance(Millis(2000));
  }
};

TEST_F(PreviewMenuTest, TheMenuOffersReloadSwitchLeaveAndCloseAndListsFivePreviewsAtATime) {
  startWithPreviews(6);
  shake();
  ASSERT_EQ(top().alert.title, "Preview Hello Menu");
  EXPECT_EQ(top().alert.message, "Reload, switch, or leave the current preview.");
  EXPECT_EQ(titles(top()), (std::vector<std::string>{"Reload preview", "Switch preview", "Leave test app", "Close menu"}));
  tap("Switch preview");
  EXPECT_EQ(top().alert.title, "Select Preview");
  // The latest use comes first, and v6 was set last. v1 is the sixth and drops off the sheet, so
  // from here it is reached through the search.
  EXPECT_EQ(titles(top()), (std::vector<std::string>{"v6 (current)", "v5", "v4", "v3", "v2", "More previews...", "Cancel"}));

  // Searching: one match switches to it without a list.
  tap("More previews...");
  EXPECT_EQ(top().alert.textFields.at(0).placeholder, "Preview name...");
  tap("Search", std::vector<std::string>{"V1"});
  f.dispatcher.runUntilIdle();
  EXPECT_EQ(f.engine().getCurrentBundle().getId(), idOf(1));
}

TEST_F(PreviewMenuTest, FivePreviewsNeedNoSearchAndAChannelSelectorAddsItsEntry) {
  startWithPreviews(5);
  // The selector is switched on during the session and shows at the next opening, between
  // switching previews and leaving.
  auto selector = f.call("setShakeChannelSelector", {{"enabled", true}});
  f.dispatcher.runUntilIdle();
  shake();
  EXPECT_EQ(titles(top()), (std::vector<std::string>{"Reload preview", "Switch preview", "Switch channel",
                                                       "Leave test app", "Close menu"}));
  tap("Switch preview");
  EXPECT_EQ(titles(top()), (std::vector<std::string>{"v5 (current)", "v4", "v3", "v2", "v1", "Cancel"}));
  tap("Cancel");
  auto state = f.call("isShakeMenuEnabled");
  EXPECT_EQ(state->result(), (Json{{"enabled", true}, {"gesture", "shake"}})) << "a session turns the menu on";

  // Leaving: back on the bundle the session started from, and the menu as configured again.
  f.clock.advance(Millis(2000));
  shake();
  tap("Leave test app");
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(f.logged(LogLevel::info, "Preview session ended"));
  EXPECT_FALSE(f.host.recordingUi().topAlert().has_value()) << "no error alert";
  // The transition holds the automatic work off until the page it returned to confirms.
  EXPECT_TRUE(f.call("notifyAppReady")->wasResolved());
  f.dispatcher.runUntilIdle();
  EXPECT_FALSE(f.plugin().isPreviewActive());
  EXPECT_EQ(f.engine().getCurrentBundle().getId(), "A1b2C3d4E5");
  // shakeMenu was not in the configuration, so it is off again after the session. The channel
  // selector switched on above does not count towards this state.
  EXPECT_EQ(f.call("isShakeMenuEnabled")->result(), (Json{{"enabled", false}, {"gesture", "shake"}}));
}

TEST_F(PreviewMenuTest, AMenuLeftOpenWhileThePageLeftTheSessionChangesNothing) {
  f.installBundle("N1b2C3d4E5", "1.1.0", BundleStatus::SUCCESS);
  startWithPreviews(2, {{"allowPreview", true}},
                    [this] { ASSERT_TRUE(f.engine().setNextBundle(std::string("N1b2C3d4E5"))); });
  shake();
  ASSERT_EQ(top().alert.title, "Preview Hello Menu");
  // The page leaves the session while the menu is still on screen.
  auto reset = f.call("resetPreview");
  f.dispatcher.runUntilIdle();
  ASSERT_TRUE(reset->wasResolved());
  ASSERT_EQ(f.engine().getCurrentBundle().getId(), "A1b2C3d4E5");
  tap("Leave test app");
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(f.logged(LogLevel::info, "Leave test app ignored because no preview session is active"));
  EXPECT_EQ(f.engine().getCurrentBundle().getId(), "A1b2C3d4E5") << "not switched to builtin";
  EXPECT_EQ(f.engine().getNextBundle().getId(), "N1b2C3d4E5") << "the scheduled bundle stays scheduled";
  EXPECT_FALSE(f.host.recordingUi().topAlert().has_value()) << "no error alert either";
}

TEST_F(PreviewMenuTest, AfterLeavingTheEndedSessionsMenuDoesNotOpenAndTheTransitionEndsByItself) {
  f.installBundle("N1b2C3d4E5", "1.1.0", BundleStatus::SUCCESS);
  // With shakeMenu configured the menu stays on after leaving, so a second shake reaches it.
  startWithPreviews(2, {{"allowPreview", true}, {"shakeMenu", true}},
                    [this] { ASSERT_TRUE(f.engine().setNextBundle(std::string("N1b2C3d4E5"))); });
  shake();
  tap("Leave test app");
  f.dispatcher.runUntilIdle();
  ASSERT_EQ(f.engine().getCurrentBundle().getId(), "A1b2C3d4E5");
  ASSERT_TRUE(f.plugin().isPreviewActive()) << "the transition holds until the page confirms or the time-out";

  // The restored page never calls notifyAppReady; the tester shakes again at once.
  f.clock.advance(Millis(2000));
  f.clearLines();
  const size_t shown = f.host.recordingUi().alerts().size();
  shake();
  EXPECT_TRUE(f.logged(LogLevel::info, "Shake preview menu ignored because no preview session is active"));
  EXPECT_EQ(f.host.recordingUi().alerts().size(), shown) << "no menu of the ended session";
  EXPECT_EQ(f.engine().getCurrentBundle().getId(), "A1b2C3d4E5");
  EXPECT_EQ(f.engine().getNextBundle().getId(), "N1b2C3d4E5") << "the scheduled bundle stays scheduled";

  // Automatic work comes back after the app-ready time-out without any confirmation.
  f.dispatcher.advance(Millis(f.plugin().settings().appReadyTimeout));
  f.dispatcher.runUntilIdle();
  EXPECT_FALSE(f.plugin().isPreviewActive());
  EXPECT_NE((*f.call("triggerUpdateCheck")->result())["status"], "preview_session");
}

}  // namespace
}  // namespace lumorel::testing
