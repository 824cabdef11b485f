#include "LumorelPlugin/preview/preview_transition_loader.h"

#include "LumorelPlugin/diagnostics/logger.h"
#include <algorithm>

#include "platform/host.h"

namespace lumorel::plugin {

PreviewTransitionLoader::PreviewTransitionLoader(Platform platform, Logger& logger)
    : platform_(platform), logger_(logger) {}

PreviewTransitionLoader::~PreviewTransitionLoader() {
  *alive_ = false;
  if (timeout_) timeout_->cancel();
}

void PreviewTransitionLoader::show(const std::string& reason) {
  requested_.store(true);
  std::weak_ptr<bool> alive = alive_;
  platform_.dispatcher->onMain([this, alive, reason] {
    if (alive.lock()) showOnMain(reason);
  });
}

void PreviewTransitionLoader::hide(const std::string& reason) {
  // The pending timer counts too; with nothing requested, shown or pending, no work is queued.
  if (!requested_.load() && !isShown() && !timeoutPending_.load()) return;
  std::weak_ptr<bool> alive = alive_;
  platform_.dispatcher->onMain([this, alive, reason] {
    if (alive.lock()) hideOnMain(reason);
  });
}

void PreviewTransitionLoader::pageReloaded(Millis appReadyTimeout) {
  if (!requested_.load() && !isShown()) return;
  std::weak_ptr<bool> alive = alive_;
  platform_.dispatcher->onMain([this, alive, appReadyTimeout] {
    if (alive.lock() && (requested_.load() || isShown())) restartTimeout(std::min(appReadyTimeout, kPreviewTransitionTimeout));
  });
}

void PreviewTransitionLoader::restartTimeout(Millis after) {
  if (timeout_) timeout_->cancel();
  std::weak_ptr<bool> alive = alive_;
  timeoutPending_.store(true);
  timeout_ = platform_.dispatcher->main().asyncAfter(after, [this, alive] {
    if (!alive.lock()) return;
    timeoutPending_.store(false);
    hideOnMain("preview-transition-timeout");
  });
}

void PreviewTransitionLoader::showOnMain(const std::string& reason) {
  if (!requested_.load()) return;
  if (isShown()) {
    // A repeated show keeps the overlay and starts the minute afresh: shown at 0 s and again at 50
    // s, it times out at 110 s.
    restartTimeout();
    return;
  }
  Host* host = platform_.host;
  if (!host || !host->webView()) {
    logger_.warn("Preview transition loader unavailable: root view missing for " + reason);
    // Dropping the request lets a later hide return early, since nothing was put up.
    requested_.store(false);
    return;
  }
  restartTimeout();
  Overlay cover;
  cover.backgroundColor = kPreviewTransitionCover;
  cover.spinner = true;
  cover.spinnerSize = 48;
  cover.spinnerColor = "#ffffff";
  overlay_.store(host->ui().showOverlay(cover));
  logger_.info("Preview transition loader shown: " + reason);
}

void PreviewTransitionLoader::hideOnMain(const std::string& reason) {
  requested_.store(false);
  if (timeout_) timeout_->cancel();
  timeout_.reset();
  timeoutPending_.store(false);
  // The exchange takes the id and marks the overlay as gone in one step, so a second hide stops at
  // the next line.
  const OverlayId overlay = overlay_.exchange(kNone);
  if (overlay == kNone) return;
  if (platform_.host) platform_.host->ui().hideOverlay(overlay);
  logger_.info("Preview transition loader hidden: " + reason);
}

}  // namespace lumorel::plugin
