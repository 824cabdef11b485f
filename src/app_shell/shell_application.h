#pragma once
// The running shell: a GtkApplication unique per app id. The first invocation launches the app's
// scene; later invocations hand their URL or control command to it and exit. Maps the desktop life
// cycle (window minimised/hidden/restored/closed, SIGTERM, kernel memory pressure) onto the host's
// notifications.
#include <memory>
#include <optional>
#include <string>

#include "app_shell/app_delegate.h"
#include "app_shell/foreground_state.h"
#include "app_shell/gtk_scene_window.h"
#include "app_shell/memory_pressure_watch.h"
#include "app_shell/scene_delegate.h"
#include "app_shell/shell_options.h"
#include "app_shell/shell_package.h"
#include "LumorelPlugin/service/remote_block.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/libzip_zip_reader.h"
#include "platform/linux/local_file_system.h"
#include "platform/linux/secret_service_keychain.h"
#include "platform/app_package.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/gtk/application.h"
#include "platform/gtk/glib_main_queue.h"
#include "platform/gtk/gtk_host.h"
#include "platform/gtk/host_scene_proxy.h"
#include "platform/gtk/shell_log.h"
#include "platform/linux/system_clock.h"
#include "platform/platform.h"

namespace lumorel::shell {

class ShellApplication {
 public:
  ShellApplication(ShellOptions options, AppPackage package, ShellIdentity identity);
  ~ShellApplication();
  int run(int argc, char** argv);

 private:
  int onCommandLine(const gtk::Application::CommandLine& line);
  int handleRemote(const gtk::Application::CommandLine& line);
  bool launch(const std::optional<std::string>& url);
  void deliver(const ControlCommand& command);
  void shake(const std::string& cause);
  void openUrl(const std::string& url);
  void moveToBackground(const std::string& cause);
  void moveToForeground(const std::string& cause);
  void memoryWarning();
  void terminate(const std::string& reason);
  std::unique_ptr<gtk::ViewController> makeViewController();

  ShellOptions options_;
  AppPackage package_;
  ShellIdentity identity_;
  std::string applicationId_;  // the GApplication id made from the identity
  gtk::ShellLog log_;
  std::shared_ptr<gtk::GlibMainQueue> mainQueue_;
  std::unique_ptr<Dispatcher> dispatcher_;
  SystemClock clock_;
  LocalFileSystem files_;
  CurlHttpClient http_;
  LibzipZipReader zipReader_;
  SecretServiceKeychain keychain_;
  SecretServiceKeychain secureStorageKeychain_;
  // One for the process: every engine the shell makes shares it, and it outlives them.
  std::shared_ptr<RemoteBlock> remoteBlock_ = std::make_shared<RemoteBlock>();
  std::unique_ptr<AppContainer> container_;
  std::unique_ptr<DefaultsStore> defaults_;
  Platform platform_;
  gtk::HostSceneProxy proxy_;
  AppDelegate appDelegate_;
  std::unique_ptr<SceneDelegate> sceneDelegate_;
  gtk::Scene scene_{gtk::Scene::Kind::Window, "main"};
  std::shared_ptr<GtkSceneWindow> window_;
  gtk::GtkHost* host_ = nullptr;
  ForegroundState foreground_;
  MemoryPressureWatch memoryWatch_;
  std::unique_ptr<gtk::Application> app_;
  std::unique_ptr<gtk::TerminationSignals> signals_;
  bool launched_ = false;
  bool terminating_ = false;
  bool workLeftRunning_ = false;  // termination left plug-in work running: end without tear-down
};

}  // namespace lumorel::shell
