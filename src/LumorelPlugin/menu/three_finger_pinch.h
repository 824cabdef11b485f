#pragma once
// The three-finger pinch that opens the developer menu: three fingers on the page whose spread (the
// mean distance of the fingers from their centre) changes by 12 % or more, inwards or outwards. A
// fourth finger, or a lift before the threshold, fails the gesture; one gesture is recognised once.
#include <functional>
#include <vector>

#include "platform/gesture.h"

namespace lumorel::plugin {

// The span of a set of touches: the mean distance of the points from their centroid; 0 for none.
double touchSpan(const std::vector<TouchPoint>& touches);

class ThreeFingerPinchGestureRecognizer;

// The recogniser's target and delegate. shouldBegin is asked before the gesture is recognised; a
// false answer fails it.
class PinchGestureDelegate {
 public:
  virtual ~PinchGestureDelegate() = default;
  virtual bool pinchGestureShouldBegin(ThreeFingerPinchGestureRecognizer& recognizer) = 0;
  virtual void handleShakeMenuPinch(ThreeFingerPinchGestureRecognizer& recognizer) = 0;
};

class ThreeFingerPinchGestureRecognizer final : public TouchGestureRecognizer {
 public:
  static constexpr double kThreshold = 0.12;

  explicit ThreeFingerPinchGestureRecognizer(PinchGestureDelegate* delegate) : delegate_(delegate) {}

  void touchesBegan(const std::vector<TouchPoint>& active) override;
  void touchesMoved(const std::vector<TouchPoint>& active) override;
  void touchesEnded(const std::vector<TouchPoint>& active) override;
  void touchesCancelled() override;
  void touchpadPinch(PinchPhase phase, int fingers, double scale) override;
  void reset() override;
  GestureState state() const override { return state_; }

  double initialSpan() const { return initialSpan_; }
  double scale() const { return scale_; }
  std::function<void()> onTrackingStarted;
  // The owner goes before the recogniser may (the view holds it too): it clears the delegate first.
  void clearDelegate() { delegate_ = nullptr; }

 private:
  void startTracking(double span);
  void updateScale(double scale);

  PinchGestureDelegate* delegate_;
  GestureState state_ = GestureState::Possible;
  double initialSpan_ = 0;
  double scale_ = 1.0;
};

}  // namespace lumorel::plugin
