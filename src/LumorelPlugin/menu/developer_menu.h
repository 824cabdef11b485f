#pragma once
// The developer menu testers open over the app by shaking the device (a shortcut or `--send shake`
// on a desktop) or with a three-finger pinch: during a preview session it reloads, switches or leaves
// the preview; otherwise it may offer the channel selector, which moves the device to another channel
// and fetches that channel's bundle at once. Everything is native alerts; a failure the tester can
// see is an "Error" alert, never a rejection. Alerts and gestures on the main thread; channel calls,
// checks, downloads and preview switches on user-initiated queues.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumorelPlugin/menu/three_finger_pinch.h"
#include "LumorelPlugin/service/app_version.h"
#include "platform/json.h"
#include "platform/ui.h"

namespace lumorel::plugin {

class AppReadiness;
class PluginContext;
class PreviewMenuActions;

// The time of the last menu opening, shared by every trigger and every plug-in of the process, so
// that a reloaded plug-in cannot open a second menu inside the cooldown.
class MenuCooldown {
 public:
  static constexpr double kSeconds = 1.2;
  static MenuCooldown& process();
  // Seconds of the monotonic clock, whose origin is arbitrary: nothing opened yet means no cooldown.
  bool isActive(double nowSeconds) const { return lastOpenedSeconds_ && nowSeconds - *lastOpenedSeconds_ < kSeconds; }
  void record(double nowSeconds) { lastOpenedSeconds_ = nowSeconds; }

 private:
  std::optional<double> lastOpenedSeconds_;  // main
};

// An entry's title in the preview list: the first non-empty of its name, its bundle's version, its
// id, else "Preview"; " (current)" after the one in use.
std::string previewEntryLabel(const Json& entry);

class DeveloperMenu final : public PinchGestureDelegate {
 public:
  static constexpr size_t kListLimit = 5;

  DeveloperMenu(PluginContext& context, AppReadiness& readiness, MenuCooldown& cooldown = MenuCooldown::process());
  ~DeveloperMenu() override;

  // Load gives the preview sessions once they exist; null means none can be active.
  void setPreviewActions(PreviewMenuActions* previews) { previews_ = previews; }

  bool shakeMenuEnabled() const { return shakeMenuEnabled_; }
  bool shakeChannelSelectorEnabled() const { return shakeChannelSelectorEnabled_; }
  const std::string& gesture() const { return gesture_; }
  void setShakeMenuEnabled(bool enabled);
  void setShakeChannelSelectorEnabled(bool enabled);

  // Re-installs (or removes) the pinch recogniser on the web view, on the main queue.
  void reinstallGesture();
  bool pinchInstalled() const { return recognizer_ != nullptr; }

  // The shake motion delivered to the plug-in.
  void motionShakeEnded();
  // Opens the preview menu or the channel selector; false when nothing was shown.
  bool openMenu(const std::string& triggerLabel);

  bool pinchGestureShouldBegin(ThreeFingerPinchGestureRecognizer& recognizer) override;
  void handleShakeMenuPinch(ThreeFingerPinchGestureRecognizer& recognizer) override;

 private:
  Ui* ui() const;
  double nowSeconds() const;
  // Neither a window to show on nor an alert already there (logged).
  bool canPresent() const;
  // Presents on the UI (which must exist), with every action dropped once the menu is gone.
  AlertId present(Alert alert);
  void errorAlert(const std::string& message);
  bool showPreviewMenu();
  void showPreviewList(const std::vector<Json>& entries);
  void searchPreviews(const std::vector<Json>& entries);
  void selectPreview(const std::string& id);
  bool showChannelSelector();
  void showChannelList(const std::vector<std::string>& names);
  void searchChannels(const std::vector<std::string>& names);
  void switchChannel(const std::string& name);
  // The steps of a switch (off the main queue); each that ends it has told the user why.
  bool setAndPersistChannel(const std::string& name, AlertId progressId);
  std::optional<AppVersion> checkAfterSwitch(const std::string& name, AlertId progressId);
  void downloadAfterSwitch(const AppVersion& latest, AlertId progressId);
  void failSwitch(AlertId progressId, const std::string& message);
  void setSwitchProgress(AlertId progressId, const std::string& message);
  void removeRecognizer();
  // Runs `work` on a user-initiated queue; it is dropped when the plug-in is gone.
  void inBackground(std::function<void()> work);
  void onMain(std::function<void()> work);

  PluginContext& context_;
  AppReadiness& readiness_;
  MenuCooldown& cooldown_;
  PreviewMenuActions* previews_ = nullptr;
  // A preview session changes them from its background work; the gesture reads them on main.
  std::atomic<bool> shakeMenuEnabled_;
  std::atomic<bool> shakeChannelSelectorEnabled_;
  std::string gesture_;
  std::shared_ptr<ThreeFingerPinchGestureRecognizer> recognizer_;  // main
  bool pinchTriggered_ = false;                                    // main
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumorel::plugin
