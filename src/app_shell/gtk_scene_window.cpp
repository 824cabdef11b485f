/*
 * Ties the app's window to its root view controller and fixes the order of their teardown.
 */
#include "app_shell/gtk_scene_window.h"

namespace lumorel::shell {

GtkSceneWindow::GtkSceneWindow(gtk::Application& app, const std::string& title, Events events)
    : window_(app, title, std::move(events)) {}

GtkSceneWindow::~GtkSceneWindow() { close(); }

void GtkSceneWindow::setRootViewController(std::unique_ptr<gtk::ViewController> controller) {
  controller_ = std::move(controller);
  window_.setChild(controller_ ? controller_->view() : nullptr);
}

void GtkSceneWindow::makeKeyAndVisible() { window_.present(); }

void GtkSceneWindow::close() {
  // Lets the destructor call close() again after an explicit one. The controller is released
  // before the window is destroyed.
  if (!window_.isOpen()) return;
  window_.detach();
  controller_.reset();
  window_.destroy();
}

}  // namespace lumorel::shell
