#pragma once
// The "SplashScreen" plug-in: a full-window overlay with the package's splash.png (or the app's
// background colour alone) that the page, or the live-update plug-in, shows and hides.
//   show({autoHide?: boolean = true, showDuration?: ms = 3000, showSpinner?: boolean = false})
//   hide()
// Configuration (plugins.SplashScreen): "backgroundColor" (else app.json "backgroundColor", else
// white), "showSpinner".
#include "platform/method_table.h"
#include "platform/platform.h"
#include "platform/ui.h"

namespace lumorel::gtk {

class SplashScreenPlugin final : public Plugin {
 public:
  explicit SplashScreenPlugin(const Platform& platform) : platform_(platform) {}
  ~SplashScreenPlugin() override;
  std::string identifier() const override { return "SplashScreenPlugin"; }
  std::string jsName() const override { return "SplashScreen"; }
  std::vector<PluginMethod> pluginMethods() const override { return methodTable().methods(); }
  void load() override {}
  void handleCall(const PluginCallPtr& call) override;

  bool isShowing() const { return overlay_.has_value(); }

 private:
  static const MethodTable<SplashScreenPlugin>& methodTable();
  void show(const PluginCallPtr& call);
  void hide();
  std::string backgroundColor() const;

  Platform platform_;
  std::optional<OverlayId> overlay_;
  WorkItemPtr autoHide_;
};

}  // namespace lumorel::gtk
