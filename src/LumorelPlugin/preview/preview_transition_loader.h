#pragma once
// The dimmed full-screen cover with a spinner that hides the web view while a preview switches
// bundles. It takes the pointer, so the page below gets no input meanwhile, and goes away by itself
// after a minute should nobody hide it.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch.h"
#include "platform/platform.h"
#include "platform/ui.h"

namespace lumorel {
class Logger;
}

namespace lumorel::plugin {

inline constexpr Millis kPreviewTransitionTimeout{60000};
// Black at 18.5 % over the page: the switch is visible as a switch, the page stays recognisable.
inline constexpr const char* kPreviewTransitionCover = "rgba(0,0,0,0.185)";

class PreviewTransitionLoader {
 public:
  PreviewTransitionLoader(Platform platform, Logger& logger);
  ~PreviewTransitionLoader();

  // Any thread. The request is noted at once; the view work runs on the main queue, and a hide that
  // runs there first cancels it.
  void show(const std::string& reason);
  void hide(const std::string& reason);

  // The page under the cover was reloaded: the cover goes when the page confirms (a hide) or, for a
  // page that never does, after `appReadyTimeout` instead of the whole minute.
  void pageReloaded(Millis appReadyTimeout);

  bool isShown() const { return overlay_.load() != kNone; }

 private:
  static constexpr OverlayId kNone = -1;
  void showOnMain(const std::string& reason);
  void hideOnMain(const std::string& reason);
  void restartTimeout(Millis after = kPreviewTransitionTimeout);

  Platform platform_;
  Logger& logger_;
  std::atomic<bool> requested_{false};
  std::atomic<OverlayId> overlay_{kNone};
  std::atomic<bool> timeoutPending_{false};
  WorkItemPtr timeout_;  // main
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumorel::plugin
