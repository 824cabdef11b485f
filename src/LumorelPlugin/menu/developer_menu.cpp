#include "LumorelPlugin/menu/developer_menu.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/bundle/archive_download_error.h"
#include "LumorelPlugin/channels/default_channel_persistence.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/menu/preview_menu_actions.h"
#include "LumorelPlugin/readiness/app_readiness.h"
#include "LumorelPlugin/service/url_text.h"
#include "LumorelPlugin/startup/plugin_context.h"
#include "platform/app_package.h"
#include "platform/clock.h"
#include "platform/host.h"

namespace lumorel::plugin {

namespace {

// Compared with the configured gesture name. The other name acted on is "shake"; with any other
// value neither trigger opens a menu.
constexpr const char* kPinch = "threeFingerPinch";

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes. Text is changed byte by byte, so in the default C
// locale only ASCII letters are folded.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A non-object, a missing key and a value that is not a string all give "", so callers treat empty
// as absent and need no checks of their own.
std::string textAt(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The query reaches `search` already lowercased, so callers must lowercase the text they compare
// it with. Without a field value the query is "", which the callers take as a request for the list
// again.
Alert searchAlert(const std::string& title, const std::string& message, const std::string& placeholder,
                  std::function<void(const std::string& query)> search) {
  Alert alert;
  alert.title = title;
  alert.message = message;
  alert.textFields = {AlertTextField{placeholder, "", false}};
  alert.actions = {{"Search", AlertActionStyle::Default,
                    [search = std::move(search)](const std::vector<std::string>& values) {
                      search(lowered(values.empty() ? "" : values.front()));
                    }},
                   {"Cancel", AlertActionStyle::Cancel, nullptr}};
  return alert;
}

}  // namespace

// The function-local static is built on first use and outlives each menu that refers to it, which
// is what carries the cooldown over a plug-in reload.
MenuCooldown& MenuCooldown::process() {
  static MenuCooldown cooldown;
  return cooldown;
}

// An entry with an empty name, bundle version "1.4.0" and isActive true gives "1.4.0 (current)".
// The preview search matches this whole label, so typing "current" finds the active entry too.
std::string previewEntryLabel(const Json& entry) {
  std::string label = textAt(entry, "name");
  // The key is tested first because operator[] on a const object requires it to exist.
  if (label.empty() && entry.is_object() && entry.contains("bundle")) label = textAt(entry["bundle"], "version");
  if (label.empty()) label = textAt(entry, "id");
  if (label.empty()) label = "Preview";
  if (entry.is_object() && entry.value("isActive", false)) label += " (current)";
  return label;
}

// The settings are read once here. Later changes reach the two flags through their setters, while
// the gesture name stays fixed for the life of the menu.
DeveloperMenu::DeveloperMenu(PluginContext& context, AppReadiness& readiness, MenuCooldown& cooldown)
    : context_(context),
      readiness_(readiness),
      cooldown_(cooldown),
      shakeMenuEnabled_(context.settings().shakeMenu),
      shakeChannelSelectorEnabled_(context.settings().allowShakeChannelSelector),
      gesture_(context.settings().shakeMenuGesture) {}

DeveloperMenu::~DeveloperMenu() {
  *alive_ = false;
  // Without a recognizer nothing of this menu is attached to the web view. Otherwise the delegate
  // is cleared first, since the recognizer was built with a raw pointer to this object.
  if (!recognizer_) return;
  recognizer_->clearDelegate();
  if (Host* host = context_.platform().host) {
    if (WebView* view = host->webView()) view->detachGestureRecognizer();
  }
}

// Just stores the flag. openMenu reads it at the next trigger, but a pinch recognizer is added or
// removed only when reinstallGesture runs.
void DeveloperMenu::setShakeMenuEnabled(bool enabled) { shakeMenuEnabled_ = enabled; }

void DeveloperMenu::setShakeChannelSelectorEnabled(bool enabled) { shakeChannelSelectorEnabled_ = enabled; }

// Null without a host or a web view. Callers ask again in each queued step instead of keeping the
// pointer, because the window may have closed in between.
Ui* DeveloperMenu::ui() const {
  Host* host = context_.platform().host;
  return host && host->webView() ? &host->ui() : nullptr;
}

// Monotonic: a wall clock set back must not hold the menu shut for as long.
double DeveloperMenu::nowSeconds() const {
  return static_cast<double>(context_.platform().clock->monotonicMs()) / 1000.0;
}

// Queues the work even when called on the main thread, so it runs after the current code has
// returned, and in the order of the calls.
void DeveloperMenu::onMain(std::function<void()> work) {
  std::weak_ptr<bool> alive = alive_;
  context_.platform().dispatcher->main().async([alive, work = std::move(work)] {
    if (alive.lock()) work();
  });
}

void DeveloperMenu::inBackground(std::function<void()> work) {
  std::weak_ptr<bool> alive = alive_;
  context_.platform().dispatcher->global(QoS::UserInitiated).async([alive, work = std::move(work)] {
    if (alive.lock()) work();
  });
}

// ---- the gesture ----

void DeveloperMenu::reinstallGesture() {
  // The whole decision runs on the main queue because recognizer_ and pinchTriggered_ belong to
  // the main thread. The flags are therefore read when the work runs, not when it was requested.
  onMain([this] {
    Host* host = context_.platform().host;
    WebView* view = host ? host->webView() : nullptr;
    if (gesture_ != kPinch || !(shakeMenuEnabled_ || shakeChannelSelectorEnabled_) || !view) {
      removeRecognizer();
      return;
    }
    if (recognizer_) return;  // the shell has one web view for its whole life
    auto recognizer = std::make_shared<ThreeFingerPinchGestureRecognizer>(this);
    std::weak_ptr<bool> alive = alive_;
    recognizer->onTrackingStarted = [this, alive] {
      if (alive.lock()) context_.logger().info("Three finger pinch tracking started");
    };
    // recognizer_ is set only after a successful attach, so a refusal leaves pinchInstalled()
    // false and a later call tries again.
    if (!view->attachGestureRecognizer(recognizer)) {
      recognizer->clearDelegate();
      return;
    }
    recognizer_ = std::move(recognizer);
    context_.logger().info("Three finger pinch menu gesture initialized");
  });
}

void DeveloperMenu::removeRecognizer() {
  if (!recognizer_) return;
  recognizer_->clearDelegate();
  if (Host* host = context_.platform().host) {
    if (WebView* view = host->webView()) view->detachGestureRecognizer();
  }
  recognizer_.reset();
  // Cleared with the recognizer so that the next one installed does not start out as already
  // triggered.
  pinchTriggered_ = false;
  context_.logger().info("Three finger pinch menu gesture stopped");
}

bool DeveloperMenu::pinchGestureShouldBegin(ThreeFingerPinchGestureRecognizer& recognizer) {
  // Each new gesture may open one menu again. Calls from a recognizer other than the installed one
  // leave the flag alone.
  if (&recognizer == recognizer_.get()) pinchTriggered_ = false;
  return true;
}

void DeveloperMenu::handleShakeMenuPinch(ThreeFingerPinchGestureRecognizer& recognizer) {
  if (recognizer.state() != GestureState::Recognized || pinchTriggered_) return;
  // Measures the distance from 1 in both directions, so pinching in to 0.7 and spreading out to
  // 1.3 both count as a change of 0.3.
  if (std::fabs(recognizer.scale() - 1.0) < ThreeFingerPinchGestureRecognizer::kThreshold) return;
  if (gesture_ != kPinch || !context_.platform().host || !ui()) return;
  // Set before the menu is tried, so a gesture turned down by the cooldown is used up as well and
  // the fingers must start a new one.
  pinchTriggered_ = true;
  context_.logger().info("Three finger pinch detected");
  openMenu("Three finger pinch");
}

void DeveloperMenu::motionShakeEnded() {
  // With the pinch configured a shake is ignored, so just one of the two triggers is live at a
  // time.
  if (gesture_ == "shake") openMenu("Shake");
}

// ---- the menus ----

bool DeveloperMenu::openMenu(const std::string& triggerLabel) {
  // The session itself, not the wider "preview active": after a leave the transition lasts until the
  // page confirms, and a menu opened then would offer to leave a session that is over.
  const bool previewMenu = shakeMenuEnabled_ && context_.previewSessionEnabled();
  if (!previewMenu && !shakeChannelSelectorEnabled_) {
    if (shakeMenuEnabled_) {
      context_.logger().info(triggerLabel + " preview menu ignored because no preview session is active");
    }
    return false;
  }
  const double now = nowSeconds();
  if (cooldown_.isActive(now)) {
    context_.logger().info(triggerLabel + " menu ignored because cooldown is active");
    return false;
  }
  const bool shown = previewMenu ? showPreviewMenu() : showChannelSelector();
  if (shown) cooldown_.record(now);
  return shown;
}

AlertId DeveloperMenu::present(Alert alert) {
  // An alert may outlive the plug-in that showed it (the window closes later): its actions then do nothing.
  std::weak_ptr<bool> alive = alive_;
  for (AlertAction& action : alert.actions) {
    // A button without a handler must stay without one: wrapping it would produce a handler that
    // calls an empty std::function, which throws.
    if (!action.handler) continue;
    action.handler = [alive, handler = std::move(action.handler)](const std::vector<std::string>& values) {
      if (alive.lock()) handler(values);
    };
  }
  // Dereferences ui() unchecked, so every caller makes sure beforehand, on the main thread, that
  // there is a UI.
  return ui()->presentAlert(std::move(alert));
}

bool DeveloperMenu::canPresent() const {
  Ui* shown = ui();
  if (!shown) return false;
  if (shown->isAlertPresented()) {
    context_.logger().info("UIAlertController is already presented");
    return false;
  }
  return true;
}

// Can be called from background work, since the alert itself is queued to main. The message is
// logged even when there is no window left to show it.
void DeveloperMenu::errorAlert(const std::string& message) {
  context_.logger().error(message);
  onMain([this, message] {
    Ui* shown = ui();
    if (!shown) return;
    Alert alert;
    alert.title = "Error";
    alert.message = message;
    alert.actions = {{"OK", AlertActionStyle::Default, nullptr}};
    present(std::move(alert));
  });
}

bool DeveloperMenu::showPreviewMenu() {
  if (!canPresent()) return false;
  if (!context_.previewSessionEnabled() || !previews_) {
    context_.logger().info("Shake preview menu ignored because no preview session is active");
    return false;
  }
  const AppPackage* package = context_.platform().package;
  std::string appName = package ? package->displayName().value_or("") : "";
  if (appName.empty()) appName = "App";

  Alert menu;
  menu.title = "Preview " + appName + " Menu";
  menu.message = "Reload, switch, or leave the current preview.";
  menu.actions.push_back({"Reload preview", AlertActionStyle::Default, [this](const auto&) {
                            inBackground([this] {
                              if (!previews_->refreshPreviewSession()) errorAlert("Could not reload the test app.");
                            });
                          }});
  if (!previews_->previewEntries().empty()) {
    // The menu is closed before a handler runs: the list can take its place.
    menu.actions.push_back({"Switch preview", AlertActionStyle::Default,
                            [this](const auto&) { showPreviewList(previews_->previewEntries()); }});
  }
  if (shakeChannelSelectorEnabled_) {
    menu.actions.push_back({"Switch channel", AlertActionStyle::Default, [this](const auto&) { showChannelSelector(); }});
  }
  menu.actions.push_back({"Leave test app", AlertActionStyle::Default, [this](const auto&) {
                            inBackground([this] {
                              switch (previews_->leavePreview()) {
                                case PreviewLeaveOutcome::Failed:
                                  errorAlert("Could not leave the test app.");
                                  break;
                                case PreviewLeaveOutcome::NoSession:
                                  // Already left (by the page, a link, or this menu a moment ago).
                                  context_.logger().info("Leave test app ignored because no preview session is active");
                                  break;
                                case PreviewLeaveOutcome::Left:
                                  break;
                              }
                            });
                          }});
  menu.actions.push_back({"Close menu", AlertActionStyle::Default, nullptr});
  present(std::move(menu));
  return true;
}

void DeveloperMenu::showPreviewList(const std::vector<Json>& entries) {
  if (!canPresent()) return;
  if (entries.empty()) {
    errorAlert("No saved previews available on this device.");
    return;
  }
  Alert sheet;
  sheet.title = "Select Preview";
  sheet.message = "Choose a local preview to open";
  sheet.actionSheet = true;
  // At most kListLimit entries become buttons: with 7 entries the sheet has 5 of them, then "More
  // previews..." and "Cancel". With exactly 5 there is no "More" button.
  for (size_t i = 0; i < entries.size() && i < kListLimit; ++i) {
    sheet.actions.push_back({previewEntryLabel(entries[i]), AlertActionStyle::Default,
                             [this, id = textAt(entries[i], "id")](const auto&) { selectPreview(id); }});
  }
  if (entries.size() > kListLimit) {
    // Passes on the full list, not just the entries left out, so a search also finds those already
    // shown.
    sheet.actions.push_back({"More previews...", AlertActionStyle::Default, [this, entries](const auto&) { searchPreviews(entries); }});
  }
  sheet.actions.push_back({"Cancel", AlertActionStyle::Cancel, nullptr});
  present(std::move(sheet));
}

void DeveloperMenu::searchPreviews(const std::vector<Json>& entries) {
  Ui* shown = ui();
  if (!shown) return;
  present(searchAlert(
      "Search Previews", "Enter preview name or version", "Preview name...", [this, entries](const std::string& query) {
        // An empty query returns to the full current list, even if this search was over an already
        // narrowed one. The captured entries serve only when there are no preview actions.
        if (query.empty()) return showPreviewList(previews_ ? previews_->previewEntries() : entries);
        std::vector<Json> matches;
        for (const Json& entry : entries) {
          if (lowered(previewEntryLabel(entry)).find(query) != std::string::npos) matches.push_back(entry);
        }
        if (matches.empty()) return errorAlert("No previews found matching '" + query + "'");
        // A single match is opened without another tap, but only if it has an id to select by;
        // otherwise it is shown as a list of one.
        if (matches.size() == 1 && !textAt(matches.front(), "id").empty()) {
          return selectPreview(textAt(matches.front(), "id"));
        }
        // More than kListLimit matches bring the "More" button back, this time over the matches
        // alone, so a search can be narrowed step by step.
        showPreviewList(matches);
      }));
}

void DeveloperMenu::selectPreview(const std::string& id) {
  inBackground([this, id] {
    if (!previews_ || !previews_->selectPreview(id)) errorAlert("Could not switch preview.");
  });
}

bool DeveloperMenu::showChannelSelector() {
  if (!canPresent()) return false;
  // Shared by the Cancel handler and the final step, both on the main thread. Cancelling does not
  // stop the request; it only makes its result be dropped.
  auto cancelled = std::make_shared<bool>(false);  // main
  Alert loading;
  loading.title = "Loading Channels...";
  loading.activityIndicator = true;
  loading.actions = {{"Cancel", AlertActionStyle::Cancel, [cancelled](const auto&) { *cancelled = true; }}};
  const AlertId loadingId = present(std::move(loading));
  inBackground([this, cancelled, loadingId] {
    ListChannels result;
    try {
      result = context_.engine().listChannels();
    } catch (const std::logic_error& e) {
      // Turned into an ordinary error result so that both kinds of failure dismiss the loading
      // alert and are reported in the same place.
      result.error = e.what();
    }
    onMain([this, cancelled, loadingId, result] {
      // Must come before the list is shown, because showChannelList gives up while an alert is
      // still presented.
      if (Ui* shown = ui()) shown->dismissAlert(loadingId);
      if (*cancelled) return;
      if (!result.error.empty()) return errorAlert("Failed to load channels: " + result.error);
      std::vector<std::string> names;
      for (const Json& channel : result.channels) {
        if (std::string name = textAt(channel, "name"); !name.empty()) names.push_back(name);
      }
      // A list of channels none of which has a name offers nothing to choose either.
      if (names.empty()) return errorAlert("No channels available for self-assignment");
      showChannelList(names);
    });
  });
  // True as soon as the loading alert is up, whatever the request brings later, so the cooldown
  // counts from the opening.
  return true;
}

void DeveloperMenu::showChannelList(const std::vector<std::string>& names) {
  if (!canPresent()) return;
  Alert sheet;
  sheet.title = "Select Channel";
  sheet.message = "Choose a channel to switch to";
  sheet.actionSheet = true;
  for (size_t i = 0; i < names.size() && i < kListLimit; ++i) {
    sheet.actions.push_back({names[i], AlertActionStyle::Default, [this, name = names[i]](const auto&) { switchChannel(name); }});
  }
  if (names.size() > kListLimit) {
    sheet.actions.push_back({"More channels...", AlertActionStyle::Default, [this, names](const auto&) { searchChannels(names); }});
  }
  sheet.actions.push_back({"Cancel", AlertActionStyle::Cancel, nullptr});
  present(std::move(sheet));
}

void DeveloperMenu::searchChannels(const std::vector<std::string>& names) {
  Ui* shown = ui();
  if (!shown) return;
  present(searchAlert(
      "Search Channels", "Enter channel name to search", "Channel name...", [this, names](const std::string& query) {
        // Unlike the preview search, this returns to the names this search was given, which may
        // already be the matches of an earlier one.
        if (query.empty()) return showChannelList(names);
        std::vector<std::string> matches;
        for (const std::string& name : names) {
          // Only the comparison is lowercased. The name keeps its own spelling, so "prod" finds
          // "Production" and that exact text goes to setChannel.
          if (lowered(name).find(query) != std::string::npos) matches.push_back(name);
        }
        if (matches.empty()) return errorAlert("No channels found matching '" + query + "'");
        if (matches.size() == 1) return switchChannel(matches.front());
        showChannelList(matches);
      }));
}

// The switch in its steps, off the main queue: set and persist the channel, ask the service, then
// download what it names and offer to reload into it. Each step that ends the switch has told the
// user why.
void DeveloperMenu::switchChannel(const std::string& name) {
  Ui* shown = ui();
  if (!shown) return;
  Alert progress;
  progress.title = "Switching to " + name;
  progress.message = "Setting channel...";
  progress.activityIndicator = true;
  const AlertId progressId = present(std::move(progress));

  inBackground([this, name, progressId] {
    if (!setAndPersistChannel(name, progressId)) return;
    setSwitchProgress(progressId, "Checking for updates...");
    const std::optional<AppVersion> latest = checkAfterSwitch(name, progressId);
    if (latest) downloadAfterSwitch(*latest, progressId);
  });
}

void DeveloperMenu::failSwitch(AlertId progressId, const std::string& message) {
  onMain([this, progressId] {
    if (Ui* ui = this->ui()) ui->dismissAlert(progressId);
  });
  errorAlert(message);
}

void DeveloperMenu::setSwitchProgress(AlertId progressId, const std::string& message) {
  onMain([this, progressId, message] {
    if (Ui* ui = this->ui()) ui->setAlertMessage(progressId, message);
  });
}

bool DeveloperMenu::setAndPersistChannel(const std::string& name, AlertId progressId) {
  const PluginSettings& settings = context_.settings();
  SetChannel set;
  try {
    set = context_.engine().setChannel(name, kDefaultChannelDefaultsKey, settings.allowSetDefaultChannel,
                                       settings.defaultChannel.value_or(""));
  } catch (const std::logic_error& e) {
    set.error = e.what();
  }
  if (!set.error.empty()) {
    failSwitch(progressId, "Failed to set channel: " + set.error);
    return false;
  }
  DefaultChannelPersistence* persistence = context_.defaultChannelPersistence();
  if (!persistence || !persistence->persistDefaultChannelState()) {
    failSwitch(progressId, "Channel set to " + name + ", but local persistence failed.");
    return false;
  }
  return true;
}

// The service's answer for the new channel when it names something to download.
std::optional<AppVersion> DeveloperMenu::checkAfterSwitch(const std::string& name, AlertId progressId) {
  std::string url = context_.updateUrl();
  if (url.empty()) url = kDefaultUpdateUrl;
  if (!parsesAsUrl(url)) {
    failSwitch(progressId, "Channel set to " + name + ". Invalid update URL, could not check for updates.");
    return std::nullopt;
  }
  const AppVersion latest = context_.engine().getLatest(url);
  std::string message = "server did not provide a message";
  for (const auto& candidate : {latest.message, latest.error, latest.kind}) {
    if (candidate && !candidate->empty()) {
      message = *candidate;
      break;
    }
  }
  const std::string kind = latest.kind.value_or("");
  const bool hasError = latest.error && !latest.error->empty();
  if (kind == "failed" || (hasError && kind != "up_to_date" && kind != "blocked")) {
    failSwitch(progressId, "Channel set to " + name + ". Update check failed: " + message);
    return std::nullopt;
  }
  if (kind == "blocked") {
    failSwitch(progressId, "Channel set to " + name + ". Update check blocked: " + message);
    return std::nullopt;
  }
  const bool byManifest = latest.manifest && !latest.manifest->empty();
  if (kind == "up_to_date" || (latest.url.empty() && !byManifest)) {
    const std::string text = "Channel set to " + name + ". Already on latest version.";
    context_.logger().info(text);
    onMain([this, progressId, text] {
      Ui* ui = this->ui();
      if (!ui) return;
      ui->dismissAlert(progressId);
      Alert success;
      success.title = "Success";
      success.message = text;
      success.actions = {{"OK", AlertActionStyle::Default, nullptr}};
      present(std::move(success));
    });
    return std::nullopt;
  }
  return latest;
}

void DeveloperMenu::downloadAfterSwitch(const AppVersion& latest, AlertId progressId) {
  setSwitchProgress(progressId, "Downloading update " + latest.version + "...");
  const bool byManifest = latest.manifest && !latest.manifest->empty();
  if (!byManifest && !parsesAsUrl(latest.url)) return failSwitch(progressId, "Failed to download update: invalid update URL.");
  OveloUpdater& engine = context_.engine();
  std::optional<BundleInfo> bundle;
  try {
    context_.waitForCleanupIfNeeded();
    const std::string sessionKey = latest.sessionKey.value_or("");
    OveloUpdater::ReleaseDownload release{latest.url, latest.version, sessionKey, latest.checksum, latest.manifest,
                                          latest.manifestSignature};
    release.statement = latest.statement;
    release.statementSignature = latest.statementSignature;
    // The menu's channel switch takes another channel's release on purpose.
    release.onDeviceChannel = false;
    bundle = engine.downloadRelease(release);
  } catch (const std::exception& e) {
    return failSwitch(progressId, std::string("Failed to download update: ") + e.what());
  }
  engine.setNextBundle(bundle->getId());
  const std::string ready = "Update downloaded! Reload to apply version " + latest.version + "?";
  context_.logger().info(ready);
  onMain([this, progressId, ready, id = bundle->getId()] {
    Ui* ui = this->ui();
    if (!ui) return;
    ui->dismissAlert(progressId);
    Alert alert;
    alert.title = "Update Ready";
    alert.message = ready;
    alert.actions = {{"Later", AlertActionStyle::Cancel, nullptr},
                     {"Reload Now", AlertActionStyle::Default, [this, id](const auto&) {
                        context_.engine().set(id);
                        readiness_.reload();
                      }}};
    present(std::move(alert));
  });
}

}  // namespace lumorel::plugin
