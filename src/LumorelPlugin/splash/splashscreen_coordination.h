#pragma once
// Keeps a direct update from flashing the old bundle: at the move to the background, when the next
// check will apply its update at once, the host's "SplashScreen" plug-in is asked to show its splash
// screen (optionally with an activity indicator over it); it is hidden again when the check has
// reported "appReady" or when the configured time-out runs out. A time-out also tells the cycle not
// to apply the pending update directly. The time-out counts only in the foreground: the splash is
// shown at a move to the background, and a desktop app is not suspended there, so a long stay away
// would otherwise use it up before the check that it waits for has even started.
//
// Main thread only; both entry points hop there themselves. The splash plug-in may load after this
// one, so a missing plug-in or method is retried a number of times; every show or hide takes a new
// token, and a retry or answer carrying an older token does nothing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch.h"
#include "platform/json.h"
#include "platform/ui.h"

namespace lumorel::plugin {

class DirectUpdatePolicy;
class PluginContext;

struct SplashscreenSettings {
  bool autoSplashscreenLoader = false;
  int64_t autoSplashscreenTimeout = 10000;  // ms; 0 = never hidden by time
};

class SplashscreenCoordination {
 public:
  static constexpr const char* kPluginName = "SplashScreen";
  static constexpr int kMaxRetries = 20;
  static constexpr Millis kRetryDelay{100};

  SplashscreenCoordination(PluginContext& context, DirectUpdatePolicy& policy, SplashscreenSettings settings);
  ~SplashscreenCoordination();

  void showSplashscreen();
  void hideSplashscreen();
  // The app's moves: a running time-out stops at the background and starts again, whole, at the
  // return to the foreground.
  void appMovedToBackground();
  void appMovedToForeground();
  uint64_t invocationToken() const { return splashscreenInvocationToken_; }

 private:
  void showOnMain();
  void hideOnMain();
  void invokeSplashscreenMethod(const std::string& method, const std::string& callbackId, const Json& options,
                                int retriesLeft, uint64_t token);
  void startSplashscreenTimeout();
  void cancelSplashscreenTimeout();
  void showSplashscreenLoader();
  void hideSplashscreenLoader();

  PluginContext& context_;
  DirectUpdatePolicy& policy_;
  SplashscreenSettings settings_;
  // Main-thread state.
  uint64_t splashscreenInvocationToken_ = 0;
  WorkItemPtr autoSplashscreenTimeoutWorkItem_;
  // The splash is up and its time-out waits for the return to the foreground.
  bool timeoutAwaitsForeground_ = false;
  std::optional<OverlayId> splashscreenLoader_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumorel::plugin
