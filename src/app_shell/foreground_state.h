#pragma once
// Whether the app is in the foreground. Window states (minimised, hidden, restored) and control
// commands both go through it, so observers hear one did-enter-background per stay in the
// background, however many of its causes happen.
#include <optional>

#include "platform/host.h"

namespace lumorel::shell {

class ForegroundState {
 public:
  // The notification to post, or nothing when the app already is where it is asked to go.
  std::optional<AppEvent> enterBackground();
  std::optional<AppEvent> enterForeground();
  bool inForeground() const { return foreground_; }

 private:
  bool foreground_ = true;
};

}  // namespace lumorel::shell
