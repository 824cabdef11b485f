/*
 * Flips one flag and returns the matching event only on a real change; a second enterBackground in
 * a row returns nothing.
 */
#include "app_shell/foreground_state.h"

namespace lumorel::shell {

std::optional<AppEvent> ForegroundState::enterBackground() {
  if (!foreground_) return std::nullopt;
  foreground_ = false;
  return AppEvent::DidEnterBackground;
}

std::optional<AppEvent> ForegroundState::enterForeground() {
  if (foreground_) return std::nullopt;
  foreground_ = true;
  return AppEvent::WillEnterForeground;
}

}  // namespace lumorel::shell
