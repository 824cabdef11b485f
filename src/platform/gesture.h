#pragma once
// Gestures the window hands to the plug-ins: the shake motion (a desktop has no accelerometer, so the
// shell turns a keyboard shortcut and `--send shake` into it) and raw touch points for a recogniser
// a plug-in attaches to the web view. Main only.
#include <vector>

namespace lumorel {

struct TouchPoint {
  double x = 0;
  double y = 0;
};

enum class GestureState { Possible, Recognized, Failed, Cancelled };

enum class PinchPhase { Begin, Update, End, Cancel };

// Fed by the web view with the touches that are still down (neither ended nor cancelled) after each
// event, in the view's coordinates. Once it has left Possible it ignores the rest of the gesture;
// reset() comes when the last finger has lifted.
class TouchGestureRecognizer {
 public:
  virtual ~TouchGestureRecognizer() = default;
  virtual void touchesBegan(const std::vector<TouchPoint>& active) = 0;
  virtual void touchesMoved(const std::vector<TouchPoint>& active) = 0;
  virtual void touchesEnded(const std::vector<TouchPoint>& active) = 0;
  virtual void touchesCancelled() = 0;
  // A touchpad pinch: the pad reports its finger count and the scale since the gesture began
  // instead of points.
  virtual void touchpadPinch(PinchPhase phase, int fingers, double scale) = 0;
  virtual void reset() = 0;
  virtual GestureState state() const = 0;
};

// A plug-in that answers the shake motion. The window asks the plug-in registered under the
// live-update plug-in's JavaScript name for it and delivers the motion there, nowhere else.
class ShakeMotionResponder {
 public:
  virtual ~ShakeMotionResponder() = default;
  virtual void motionShakeEnded() = 0;
};

}  // namespace lumorel
