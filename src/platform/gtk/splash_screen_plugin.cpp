/*
 * Shows and hides one overlay through the host's UI, with an optional timer that hides it again.
 * The overlay id and the pending timer are the only state: show fills them, and hide, called by
 * the page or by the timer, clears both. Options of the call win over the configuration, which
 * wins over the built-in defaults.
 */
#include "platform/gtk/splash_screen_plugin.h"

#include <filesystem>

#include "platform/ui.h"

namespace lumorel::gtk {

SplashScreenPlugin::~SplashScreenPlugin() {
  // The timer's callback captures this, so it must not outlive the plug-in.
  if (autoHide_) autoHide_->cancel();
}

const MethodTable<SplashScreenPlugin>& SplashScreenPlugin::methodTable() {
  static const MethodTable<SplashScreenPlugin> table({
      {"show", ReturnKind::promise, [](SplashScreenPlugin& p, const PluginCallPtr& call) { p.show(call); }},
      {"hide", ReturnKind::promise,
       [](SplashScreenPlugin& p, const PluginCallPtr& call) {
         p.hide();
         call->resolve();
       }},
  });
  return table;
}

void SplashScreenPlugin::handleCall(const PluginCallPtr& call) {
  if (!methodTable().dispatch(*this, call))
    call->reject("Unknown method " + call->methodName(), "UNIMPLEMENTED");
}

void SplashScreenPlugin::show(const PluginCallPtr& call) {
  if (!host()) {
    call->reject("The splash screen needs a window", "UNAVAILABLE");
    return;
  }
  // A repeated show drops the old timer, so the earlier deadline cannot hide the splash early;
  // with autoHide false it then stays up until hide.
  if (autoHide_) {
    autoHide_->cancel();
    autoHide_.reset();
  }
  // An overlay already on screen is kept as it is, so a new showSpinner value has no effect until
  // the next hide.
  if (!overlay_) {
    Overlay overlay;
    std::filesystem::path image = platform_.package ? platform_.package->root() / "splash.png" : std::filesystem::path();
    std::error_code ec;
    if (!image.empty() && std::filesystem::is_regular_file(image, ec)) overlay.imagePath = image.string();
    overlay.backgroundColor = backgroundColor();
    overlay.spinner = call->getBool("showSpinner").value_or(configBool("showSpinner", false));
    overlay_ = host()->ui().showOverlay(overlay);
  }
  bool autoHide = call->getBool("autoHide").value_or(true);
  if (autoHide && platform_.dispatcher) {
    int64_t duration = call->getInt("showDuration").value_or(3000);
    if (duration < 0) duration = 0;
    autoHide_ = platform_.dispatcher->main().asyncAfter(Millis(duration), [this] {
      // Cleared first, so that hide does not cancel the work item that is running it.
      autoHide_.reset();
      hide();
    });
  }
  // Resolves once the overlay is requested, without waiting for it to be hidden.
  call->resolve();
}

void SplashScreenPlugin::hide() {
  if (autoHide_) {
    autoHide_->cancel();
    autoHide_.reset();
  }
  if (overlay_ && host()) host()->ui().hideOverlay(*overlay_);
  overlay_.reset();
}

std::string SplashScreenPlugin::backgroundColor() const {
  if (auto color = configString("backgroundColor")) return *color;
  if (platform_.package) {
    if (auto color = platform_.package->infoText("backgroundColor")) return *color;
  }
  return "#ffffff";
}

}  // namespace lumorel::gtk
