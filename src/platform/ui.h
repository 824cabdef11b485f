#pragma once
// Native dialogs and overlays. Main only. The GTK host draws them over the web view; the recording
// UI in tests keeps what was presented and lets a test tap an action.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumorel {

enum class AlertActionStyle { Default, Cancel, Destructive };

struct AlertAction {
  std::string title;
  AlertActionStyle style = AlertActionStyle::Default;
  // Receives the current texts of the alert's text fields (empty when it has none).
  std::function<void(const std::vector<std::string>& textFieldValues)> handler;
};

struct AlertTextField {
  std::string placeholder;
  std::string text;
  bool secure = false;
};

struct Alert {
  std::string title;
  std::string message;
  bool actionSheet = false;  // a list of choices rather than a question
  std::vector<AlertAction> actions;
  std::vector<AlertTextField> textFields;
  bool activityIndicator = false;  // a spinner inside the alert (a "please wait" alert)
};

struct Overlay {
  std::optional<std::string> imagePath;  // shown centred when present
  std::string backgroundColor = "#ffffff";
  bool spinner = false;
  int spinnerSize = 32;     // pixels, square
  std::string spinnerColor;  // empty: the theme's colour
};

// The action the Escape key takes on an alert: its cancel-style action, else the last action that only
// dismisses ("Close menu", "OK", "Got it"); none for an alert that must wait for its work (a progress
// alert without actions) or whose every choice does something.
std::optional<size_t> escapeActionIndex(const Alert& alert);

using AlertId = int64_t;
using OverlayId = int64_t;

class Ui {
 public:
  virtual ~Ui() = default;
  virtual AlertId presentAlert(Alert alert) = 0;
  // Closes an alert without running any action (no-op when it is already gone).
  virtual void dismissAlert(AlertId id) = 0;
  virtual bool isAlertPresented() const = 0;
  // Replaces the message of an alert still on screen (a "please wait" alert telling its progress).
  virtual void setAlertMessage(AlertId id, const std::string& message) = 0;
  virtual OverlayId showOverlay(const Overlay& overlay) = 0;
  virtual void hideOverlay(OverlayId id) = 0;
  // Opens a URL with the desktop's default handler; completion(true) when it was handed over.
  virtual void openExternalUrl(const std::string& url, std::function<void(bool opened)> completion) = 0;
};

}  // namespace lumorel
