#pragma once
// Native dialogs and overlays of the shell, drawn with GTK 4: alerts and action sheets are small
// modal windows over the app window; overlays cover the whole web view (splash screen, loaders).
// Main only.
#include <gtk/gtk.h>

#include <map>

#include "platform/gtk/shell_log.h"
#include "platform/ui.h"

namespace lumorel::gtk {

class GtkUi final : public Ui {
 public:
  // `overlayHost` is the GtkOverlay whose main child is the web view; `parentWindow` is found from
  // it when an alert is shown (it may not be in a window yet when the UI is built).
  GtkUi(GtkOverlay* overlayHost, const ShellLog& log);
  ~GtkUi() override;

  AlertId presentAlert(Alert alert) override;
  void dismissAlert(AlertId id) override;
  bool isAlertPresented() const override { return !alerts_.empty(); }
  void setAlertMessage(AlertId id, const std::string& message) override;
  OverlayId showOverlay(const Overlay& overlay) override;
  void hideOverlay(OverlayId id) override;
  void openExternalUrl(const std::string& url, std::function<void(bool opened)> completion) override;

  // Closes every alert and overlay (termination).
  void closeAll();

 private:
  struct PresentedAlert {
    GtkWidget* window = nullptr;
    GtkWidget* message = nullptr;
    std::vector<GtkWidget*> entries;
    Alert alert;
  };
  void runAction(AlertId id, size_t actionIndex);
  GtkWidget* actionButtons(const Alert& alert, AlertId id);
  // Escape runs the alert's cancelling action, when it has one.
  void bindEscape(GtkWidget* window, const Alert& alert, AlertId id);
  void closeAlertWindow(AlertId id);

  GtkOverlay* overlayHost_;
  const ShellLog& log_;
  AlertId nextAlertId_ = 1;
  OverlayId nextOverlayId_ = 1;
  std::map<AlertId, PresentedAlert> alerts_;
  std::map<OverlayId, GtkWidget*> overlays_;
};

}  // namespace lumorel::gtk
