// One suite for both Ui implementations: the recording UI every plug-in unit test uses and the GTK
// dialogs and overlays of the shell. The GTK half draws real windows over a real GtkOverlay and taps
// an alert by clicking its button, so it needs a display (the test command runs under xvfb-run).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/manual_dispatcher.h"
#include "support/recording_host.h"

#ifdef LUMOREL_TEST_GTK
#include "contract/host/gtk_session.h"
#include "platform/gtk/gtk_ui.h"
#endif

namespace lumorel {
namespace {

// Drives one Ui the way a user and the main loop would.
class UiHarness {
 public:
  virtual ~UiHarness() = default;
  virtual Ui& ui() = 0;
  // Presses the action titled `title` on the newest alert on screen; false when none shows it.
  virtual bool tap(const std::string& title) = 0;
  // Counts what lies on top of the page; the page's own widget is not included.
  virtual int visibleOverlays() = 0;
  // Whether a label on the newest alert on screen reads `text`.
  virtual bool showsText(const std::string& text) = 0;
  // Lets the main queue run until done() holds (false when it never does).
  virtual bool runMainUntil(const std::function<bool()>& done) = 0;
};

class RecordingUiHarness final : public UiHarness {
 public:
  Ui& ui() override { return ui_; }
  bool tap(const std::string& title) override { return ui_.tap(title); }
  int visibleOverlays() override { return ui_.visibleOverlayCount(); }
  // Looks only at the alert on top and compares the whole title or message, not a part of it. With
  // no alert open the answer is false.
  bool showsText(const std::string& text) override {
    auto top = ui_.topAlert();
    return top && (top->alert.title == text || top->alert.message == text);
  }
  bool runMainUntil(const std::function<bool()>& done) override {
    dispatcher_.runUntilIdle();
    return done();
  }

 private:
  // ui_ is given this address, so the dispatcher has to be declared first to outlive it.
  ManualDispatcher dispatcher_;
  RecordingUi ui_{&dispatcher_};
};

#ifdef LUMOREL_TEST_GTK
class GtkUiHarness final : public UiHarness {
 public:
  GtkUiHarness() {
    window_ = GTK_WINDOW(gtk_window_new());
    // GTK owns a toplevel window and drops its own reference in gtk_window_destroy. This extra one
    // keeps window_ valid until the destructor's unref.
    g_object_ref(window_);
    overlay_ = gtk_overlay_new();
    // A plain label takes the place of the web view as the overlay's main child. visibleOverlays()
    // leaves that child out of its count.
    gtk_overlay_set_child(GTK_OVERLAY(overlay_), gtk_label_new("web view"));
    gtk_window_set_child(window_, overlay_);
    gtk_window_present(window_);
    ui_ = std::make_unique<gtk::GtkUi>(GTK_OVERLAY(overlay_), log_);
  }
  ~GtkUiHarness() override {
    // The Ui is destroyed while the overlay it draws on still exists. Then the window goes, and
    // the last step runs what the teardown left on the main context.
    ui_.reset();
    gtk_window_destroy(window_);
    g_object_unref(window_);
    test::drainGtk();
  }

  Ui& ui() override { return *ui_; }

  bool tap(const std::string& title) override {
    GtkWidget* button = nullptr;
    // Alerts are windows of their own, transient for the app window; the newest is listed last.
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
      // g_list_model_get_item returns a reference that the caller owns, so every pass through the
      // loop must end with the unref, whether the window matched or not.
      auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
      // Only visible windows that belong to this harness's window count as alerts. This leaves out
      // the app window itself and any toplevel of another owner.
      if (gtk_window_get_transient_for(window) == window_ && gtk_widget_get_visible(GTK_WIDGET(window))) {
        // A later match replaces an earlier one. If two open alerts both have a "Cancel" button,
        // the one in the newer alert is pressed.
        if (GtkWidget* found = findButton(GTK_WIDGET(window), title)) button = found;
      }
      g_object_unref(window);
    }
    if (!button) return false;
    // The signal runs its handlers before this returns, so a test can check its counters right
    // after tap().
    g_signal_emit_by_name(button, "clicked");
    return true;
  }

  bool showsText(const std::string& text) override {
    bool found = false;
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
      auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
      if (gtk_window_get_transient_for(window) == window_ && gtk_widget_get_visible(GTK_WIDGET(window))) {
        // Once a label has matched, the search is skipped for the remaining windows, but the loop
        // goes on so that each item is released.
        found = found || findLabel(GTK_WIDGET(window), text);
      }
      g_object_unref(window);
    }
    return found;
  }

  // Walks the direct children of the overlay. The main child and two shown overlays give 2; an
  // overlay that is hidden but not removed does not count.
  int visibleOverlays() override {
    int count = 0;
    GtkWidget* main = gtk_overlay_get_child(GTK_OVERLAY(overlay_));
    for (GtkWidget* child = gtk_widget_get_first_child(overlay_); child; child = gtk_widget_get_next_sibling(child)) {
      if (child != main && gtk_widget_get_visible(child)) ++count;
    }
    return count;
  }

  bool runMainUntil(const std::function<bool()>& done) override { return test::iterateGtkUntil(done); }

 private:
  // Searches depth first and needs the whole text to match. A label that is itself hidden does not
  // count, but its children are still searched.
  static bool findLabel(GtkWidget* widget, const std::string& text) {
    if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget) && text == gtk_label_get_text(GTK_LABEL(widget))) {
      return true;
    }
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
      if (findLabel(child, text)) return true;
    }
    return false;
  }

  static GtkWidget* findButton(GtkWidget* widget, const std::string& title) {
    if (GTK_IS_BUTTON(widget)) {
      // The label is null for a button built around a child widget of its own. It must be checked
      // before the comparison, because comparing a std::string with a null pointer is undefined.
      const char* label = gtk_button_get_label(GTK_BUTTON(widget));
      if (label && title == label) return widget;
    }
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
      if (GtkWidget* found = findButton(child, title)) return found;
    }
    return nullptr;
  }

  // Declared before ui_, which is constructed with it, so the log is destroyed after the Ui.
  gtk::ShellLog log_;
  GtkWindow* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  std::unique_ptr<gtk::GtkUi> ui_;
};
#endif

class UiContract : public ::testing::TestWithParam<std::string> {
 protected:
  // A skip returns before harness_ is set. The test body does not run then, so the tests may use
  // harness_ without checking it.
  void SetUp() override {
    if (GetParam() == "gtk") {
#ifdef LUMOREL_TEST_GTK
      if (auto reason = test::gtkUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
      harness_ = std::make_unique<GtkUiHarness>();
#else
      GTEST_SKIP() << "built without the GTK shell";
#endif
    } else {
      harness_ = std::make_unique<RecordingUiHarness>();
    }
  }

  Ui& ui() { return harness_->ui(); }

  std::unique_ptr<UiHarness> harness_;
};

TEST_P(UiContract, TappingAnActionClosesTheAlertThenRunsOnlyThatHandlerOnceWithTheFieldTexts) {
  int opens = 0;
  int cancels = 0;
  std::vector<std::string> received;
  // Starts as true so that the later check fails if the handler did not run at all, and not only
  // if the alert was still open.
  bool presentedInHandler = true;
  Alert alert;
  alert.title = "Preview";
  alert.message = "Open the preview of channel beta?";
  // The values reach the handler in the order of the fields: "production" first, then "s3cret".
  alert.textFields = {{"Channel", "production", false}, {"Key", "s3cret", true}};
  alert.actions = {{"Cancel", AlertActionStyle::Cancel, [&](const std::vector<std::string>&) { ++cancels; }},
                   {"Open", AlertActionStyle::Default, [&](const std::vector<std::string>& values) {
                      ++opens;
                      received = values;
                      presentedInHandler = ui().isAlertPresented();
                    }}};
  EXPECT_FALSE(ui().isAlertPresented());
  ui().presentAlert(alert);
  EXPECT_TRUE(ui().isAlertPresented());
  EXPECT_FALSE(harness_->tap("Delete")) << "no such action";

  // Pressing "Open" must not also run the Cancel handler, so both counters are checked, and opens
  // is checked again after the second, failing tap.
  ASSERT_TRUE(harness_->tap("Open"));
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(cancels, 0);
  EXPECT_EQ(received, (std::vector<std::string>{"production", "s3cret"}));
  EXPECT_FALSE(presentedInHandler) << "the alert is closed before its handler runs";
  EXPECT_FALSE(ui().isAlertPresented());
  EXPECT_FALSE(harness_->tap("Open")) << "a closed alert cannot be tapped again";
  EXPECT_EQ(opens, 1);
}

TEST_P(UiContract, AHandlerMayPresentTheNextAlert) {
  std::vector<std::string> steps;
  // Built before the first alert because that alert's handler captures it by reference and
  // presents it.
  Alert second;
  second.title = "Downloading";
  second.activityIndicator = true;
  second.actions = {{"Stop", AlertActionStyle::Destructive, [&](const auto&) { steps.push_back("stop"); }}};
  Alert first;
  first.title = "Update available";
  first.actions = {{"Install", AlertActionStyle::Default, [&](const auto&) {
                      steps.push_back("install");
                      ui().presentAlert(second);
                    }}};
  ui().presentAlert(first);
  ASSERT_TRUE(harness_->tap("Install"));
  // The first alert closes before its handler runs, so the one open now is the second. Closing
  // after the handler could take the new alert down instead.
  EXPECT_TRUE(ui().isAlertPresented()) << "the alert presented by the handler is on screen";
  ASSERT_TRUE(harness_->tap("Stop"));
  EXPECT_FALSE(ui().isAlertPresented());
  EXPECT_EQ(steps, (std::vector<std::string>{"install", "stop"}));
}

TEST_P(UiContract, DismissingClosesOneAlertWithoutRunningAnyAction) {
  int handled = 0;
  Alert alert;
  alert.title = "Choose";
  alert.actionSheet = true;
  alert.actions = {{"Production", AlertActionStyle::Default, [&](const auto&) { ++handled; }},
                   {"Cancel", AlertActionStyle::Cancel, [&](const auto&) { ++handled; }}};
  // The same description is presented twice and must give two alerts with ids of their own, so
  // that closing one leaves the other open.
  AlertId first = ui().presentAlert(alert);
  AlertId second = ui().presentAlert(alert);
  EXPECT_NE(first, second);

  ui().dismissAlert(first);
  EXPECT_TRUE(ui().isAlertPresented()) << "the other alert stays";
  ui().dismissAlert(first);  // already gone: nothing happens
  // An id that was not handed out must not close the remaining alert, which the next line checks.
  ui().dismissAlert(second + 100);
  EXPECT_TRUE(ui().isAlertPresented());
  ui().dismissAlert(second);
  EXPECT_FALSE(ui().isAlertPresented());
  EXPECT_FALSE(harness_->tap("Production"));
  EXPECT_EQ(handled, 0);
}

TEST_P(UiContract, AProgressAlertShowsItsNewMessageAndAClosedOneIgnoresIt) {
  Alert alert;
  alert.title = "Switching to beta";
  alert.message = "Setting channel...";
  alert.activityIndicator = true;
  AlertId id = ui().presentAlert(alert);
  // A toolkit may need turns of the main loop before the text can be found, so this waits for it.
  // Being fatal, it stops the test before an update to an alert that was not shown.
  ASSERT_TRUE(harness_->runMainUntil([&] { return harness_->showsText("Setting channel..."); }));

  ui().setAlertMessage(id, "Checking for updates...");
  EXPECT_TRUE(harness_->runMainUntil([&] { return harness_->showsText("Checking for updates..."); }));
  // The new message replaces the old one and is not added below it.
  EXPECT_FALSE(harness_->showsText("Setting channel..."));

  ui().dismissAlert(id);
  ui().setAlertMessage(id, "Downloading update 2.0.0...");  // gone: nothing to change, nothing breaks
  EXPECT_FALSE(ui().isAlertPresented());
  EXPECT_FALSE(harness_->showsText("Downloading update 2.0.0..."));
}

TEST_P(UiContract, OverlaysShowUntilHiddenAndHidingTwiceIsHarmless) {
  Overlay splash;
  splash.backgroundColor = "#102030";
  Overlay loader;
  loader.spinner = true;
  // This text is no valid colour and contains characters that have a meaning in a style sheet. The
  // overlay must still appear and be counted beside the first one.
  loader.backgroundColor = "not a colour; } * { color: red";
  EXPECT_EQ(harness_->visibleOverlays(), 0);
  OverlayId a = ui().showOverlay(splash);
  OverlayId b = ui().showOverlay(loader);
  EXPECT_NE(a, b);
  // The count then goes from 2 to 1 with the first hide, stays at 1 when that hide is repeated,
  // and reaches 0 with the last.
  EXPECT_EQ(harness_->visibleOverlays(), 2);
  ui().hideOverlay(a);
  EXPECT_EQ(harness_->visibleOverlays(), 1);
  ui().hideOverlay(a);
  EXPECT_EQ(harness_->visibleOverlays(), 1) << "hiding a hidden overlay leaves the others";
  ui().hideOverlay(b);
  EXPECT_EQ(harness_->visibleOverlays(), 0);
}

TEST_P(UiContract, AnExternalUrlAnswersItsCompletionOnceAndLater) {
  int answers = 0;
  // No desktop handler exists for this scheme, so nothing is launched on the test machine.
  ui().openExternalUrl("lumorel-contract-no-handler:open", [&](bool) { ++answers; });
  EXPECT_EQ(answers, 0) << "the completion never runs inside the call";
  EXPECT_TRUE(harness_->runMainUntil([&] { return answers > 0; }));
  harness_->runMainUntil([] { return true; });
  EXPECT_EQ(answers, 1);
  // An empty std::function throws when it is called, so an implementation has to check for one
  // before it answers.
  ui().openExternalUrl("lumorel-contract-no-handler:quiet", nullptr);  // a completion is optional
  harness_->runMainUntil([] { return true; });
}

INSTANTIATE_TEST_SUITE_P(Implementations, UiContract, ::testing::Values("recording", "gtk"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace lumorel
