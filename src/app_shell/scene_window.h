#pragma once
// A window of a scene, as the scene delegate uses it.
#include <memory>

#include "platform/gtk/view_controller.h"

namespace lumorel::shell {

class SceneWindow {
 public:
  virtual ~SceneWindow() = default;
  virtual void setRootViewController(std::unique_ptr<gtk::ViewController> controller) = 0;
  virtual gtk::ViewController* rootViewController() const = 0;
  virtual void makeKeyAndVisible() = 0;
};

}  // namespace lumorel::shell
