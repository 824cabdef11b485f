/*
 * Turns touch lists, or the pinch events of a touchpad, into one recognised three-finger pinch.
 * Both inputs meet in startTracking and updateScale, which compare the present spread with the
 * first one and move state_ out of Possible. Once it has left Possible, later touches are ignored
 * until reset() or a new touchpad Begin.
 */
#include "LumorelPlugin/menu/three_finger_pinch.h"

#include <cmath>

namespace lumorel::plugin {

double touchSpan(const std::vector<TouchPoint>& touches) {
  if (touches.empty()) return 0;
  double cx = 0, cy = 0;
  for (const TouchPoint& t : touches) {
    cx += t.x;
    cy += t.y;
  }
  // Dividing by the count is possible because the empty list returned above.
  cx /= static_cast<double>(touches.size());
  cy /= static_cast<double>(touches.size());
  double total = 0;
  for (const TouchPoint& t : touches) total += std::hypot(t.x - cx, t.y - cy);
  return total / static_cast<double>(touches.size());
}

void ThreeFingerPinchGestureRecognizer::startTracking(double span) {
  initialSpan_ = span;
  scale_ = 1.0;
  if (span > 0) {
    if (onTrackingStarted) onTrackingStarted();
  } else {
    state_ = GestureState::Failed;  // three fingers on one spot give nothing to compare against
  }
}

void ThreeFingerPinchGestureRecognizer::updateScale(double scale) {
  scale_ = scale;
  // The scale is a ratio: a span going from 100 to 115 gives 1.15 and passes, 85 gives 0.85 and
  // passes too, while 110 leaves the state Possible for the next move.
  if (std::fabs(scale_ - 1.0) < kThreshold) return;
  if (delegate_ && !delegate_->pinchGestureShouldBegin(*this)) {
    state_ = GestureState::Failed;
    return;
  }
  // The state is set before the delegate is called, so a handler that asks for state() already
  // reads Recognized.
  state_ = GestureState::Recognized;
  if (delegate_) delegate_->handleShakeMenuPinch(*this);
}

void ThreeFingerPinchGestureRecognizer::touchesBegan(const std::vector<TouchPoint>& active) {
  if (state_ != GestureState::Possible) return;
  if (active.size() == 3) {
    startTracking(touchSpan(active));
  } else if (active.size() > 3 || active.empty()) {
    state_ = GestureState::Failed;
  }
  // Fewer than three: wait for the others.
}

void ThreeFingerPinchGestureRecognizer::touchesMoved(const std::vector<TouchPoint>& active) {
  if (state_ != GestureState::Possible) return;
  // A move with fewer than three fingers fails the gesture, so all three have to be down before
  // the first move is reported. The span check also keeps the division from a zero divisor.
  if (active.size() == 3 && initialSpan_ > 0) {
    updateScale(touchSpan(active) / initialSpan_);
  } else {
    state_ = GestureState::Failed;
  }
}

void ThreeFingerPinchGestureRecognizer::touchesEnded(const std::vector<TouchPoint>&) {
  if (state_ == GestureState::Possible) state_ = GestureState::Failed;
}

void ThreeFingerPinchGestureRecognizer::touchesCancelled() {
  if (state_ == GestureState::Possible) state_ = GestureState::Cancelled;
}

void ThreeFingerPinchGestureRecognizer::touchpadPinch(PinchPhase phase, int fingers, double scale) {
  switch (phase) {
    case PinchPhase::Begin:
      reset();
      if (fingers == 3) {
        startTracking(1.0);  // the pad gives the scale itself: any positive span will do
      } else {
        state_ = GestureState::Failed;
      }
      break;
    case PinchPhase::Update:
      if (state_ != GestureState::Possible) return;
      if (fingers != 3) {
        state_ = GestureState::Failed;
        return;
      }
      updateScale(scale);
      break;
    case PinchPhase::End:
      if (state_ == GestureState::Possible) state_ = GestureState::Failed;
      break;
    case PinchPhase::Cancel:
      if (state_ == GestureState::Possible) state_ = GestureState::Cancelled;
      break;
  }
}

void ThreeFingerPinchGestureRecognizer::reset() {
  state_ = GestureState::Possible;
  initialSpan_ = 0;
  scale_ = 1.0;
}

}  // namespace lumorel::plugin
