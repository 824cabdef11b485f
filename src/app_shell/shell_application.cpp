#include "app_shell/shell_application.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app_shell/application_id.h"
#include "app_shell/plugin_catalogue.h"
#include "platform/linux/thread_dispatcher.h"
#include "platform/linux/sqlite_defaults_store.h"

namespace lumorel::shell {
namespace {

std::vector<std::string> argumentsOf(GApplicationCommandLine* commandLine) {
  int argc = 0;
  char** argv = g_application_command_line_get_arguments(commandLine, &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  return args;
}

const char* commandName(ControlCommand::Kind kind) {
  switch (kind) {
    case ControlCommand::Kind::Background: return "background";
    case ControlCommand::Kind::Foreground: return "foreground";
    case ControlCommand::Kind::Terminate: return "terminate";
    case ControlCommand::Kind::MemoryWarning: return "memory-warning";
    case ControlCommand::Kind::Shake: return "shake";
    case ControlCommand::Kind::Url: return "url";
  }
  return "?";
}

}  // namespace

ShellApplication::ShellApplication(ShellOptions options, AppPackage package, ShellIdentity identity)
    : options_(std::move(options)),
      package_(std::move(package)),
      identity_(std::move(identity)),
      applicationId_(applicationIdFor(identity_.instanceName)),
      log_(options_.verbose),
      mainQueue_(std::make_shared<gtk::GlibMainQueue>()),
      dispatcher_(std::make_unique<ThreadDispatcher>(mainQueue_)),
      proxy_(log_),
      memoryWatch_([this] { memoryWarning(); }) {}

ShellApplication::~ShellApplication() {
  for (unsigned id : signalSources_) {
    if (id) g_source_remove(id);
  }
  if (window_) window_->close();
  window_.reset();
  // Plug-ins are gone with the window; background work still queued is dropped and threads joined.
  static_cast<ThreadDispatcher&>(*dispatcher_).shutdown();
  if (app_) g_object_unref(app_);
}

int ShellApplication::run(int argc, char** argv) {
  app_ = gtk_application_new(applicationId_.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app_, "command-line", G_CALLBACK(&ShellApplication::onCommandLine), this);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    log_.warn(std::string("Could not register ") + applicationId_ + " on the session bus, running without a control path: " +
              (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
  }
  bool remote = g_application_get_is_remote(G_APPLICATION(app_));
  if (!remote && options_.send) {
    std::fprintf(stderr, "lumorel-shell: no running instance of %s to send \"%s\" to\n", applicationId_.c_str(),
                 commandName(options_.send->kind));
    return 1;
  }
  int status = g_application_run(G_APPLICATION(app_), argc, argv);
  if (workLeftRunning_) {
    // Tearing down would free what a plug-in's thread still uses. The stored state survives the
    // process ending at any point (the start-up clean-up picks up what a cut transfer left), so end
    // it here, as a kill would.
    log_.warn("Ending without waiting for plug-in work that did not stop in time");
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

int ShellApplication::onCommandLine(GApplication*, GApplicationCommandLine* commandLine, gpointer self) {
  auto* shell = static_cast<ShellApplication*>(self);
  if (g_application_command_line_get_is_remote(commandLine)) return shell->handleRemote(commandLine);
  if (shell->launched_) return 0;
  return shell->launch(shell->options_.url) ? 0 : 1;
}

int ShellApplication::handleRemote(GApplicationCommandLine* commandLine) {
  auto parsed = parseShellOptions(argumentsOf(commandLine));
  if (auto* message = std::get_if<std::string>(&parsed)) {
    g_application_command_line_printerr(commandLine, "lumorel-shell: %s\n", message->c_str());
    return 2;
  }
  const auto& options = std::get<ShellOptions>(parsed);
  if (options.send) {
    log_.info(std::string("Control command ") + commandName(options.send->kind) + " from another invocation");
    deliver(*options.send);
    return 0;
  }
  if (options.url) {
    openUrl(*options.url);
    return 0;
  }
  if (window_) window_->makeKeyAndVisible();
  return 0;
}

bool ShellApplication::launch(const std::optional<std::string>& url) {
  launched_ = true;
  appDelegate_.didFinishLaunching(LaunchOptions{url});

  const std::filesystem::path& containerRoot = identity_.container;
  container_ = std::make_unique<AppContainer>(containerRoot);
  std::string error;
  if (!container_->createFolders(&error)) {
    log_.error("Cannot prepare the app container " + containerRoot.string() + ": " + error);
    return false;
  }
  std::optional<SqliteDefaultsStore::Repair> repair;
  auto defaults = SqliteDefaultsStore::openRepairing(container_->defaultsDatabase(), clock_.wallMs(), &repair, &error);
  if (!defaults) {
    log_.error("Cannot open the defaults database: " + error);
    return false;
  }
  if (repair) log_.warn(damagedDefaultsMessage(*repair));
  defaults_ = std::move(defaults);
  platform_.clock = &clock_;
  platform_.dispatcher = dispatcher_.get();
  platform_.defaults = defaults_.get();
  platform_.files = &files_;
  platform_.http = &http_;
  platform_.zipReader = &zipReader_;
  platform_.keychain = &keychain_;
  platform_.package = &package_;
  platform_.container = container_.get();
  log_.debug("App " + identity_.instanceName + ", package " + package_.root().string() + ", container " + containerRoot.string());

  gtk::SceneSession session;
  SceneConfiguration configuration = appDelegate_.configurationForConnecting(session);
  log_.debug("Scene configuration \"" + configuration.name + "\"");
  sceneDelegate_ = std::make_unique<SceneDelegate>(SceneDelegateEnvironment{
      [this](const gtk::Scene&) {
        std::string title = package_.displayName().value_or(identity_.instanceName);
        window_ = std::make_shared<GtkSceneWindow>(
            app_, title,
            GtkSceneWindow::Events{[this] { moveToBackground("window minimised or hidden"); },
                                   [this] { moveToForeground("window restored"); },
                                   [this] { terminate("window closed"); },
                                   [this] { shake("keyboard shortcut"); }});
        return std::static_pointer_cast<SceneWindow>(window_);
      },
      [this] { return makeViewController(); }, &proxy_});
  gtk::SceneConnectionOptions connection;
  if (url) connection.urls.push_back(*url);
  sceneDelegate_->willConnect(scene_, session, connection);

  auto onSignal = +[](gpointer self) -> gboolean {
    static_cast<ShellApplication*>(self)->terminate("signal received");
    return G_SOURCE_CONTINUE;
  };
  signalSources_[0] = g_unix_signal_add(SIGTERM, onSignal, this);
  signalSources_[1] = g_unix_signal_add(SIGINT, onSignal, this);
  if (Status watching = memoryWatch_.start(); !watching.ok())
    log_.debug("No memory pressure notifications: " + watching.message());
  return true;
}

std::unique_ptr<gtk::ViewController> ShellApplication::makeViewController() {
  gtk::HostSetup setup;
  setup.package = &package_;
  setup.containerRoot = container_->root();
  setup.mainQueue = mainQueue_.get();
  setup.log = &log_;
  setup.launchUrl = options_.url;
  auto host = std::make_unique<gtk::GtkHost>(setup);
  host_ = host.get();
  platform_.host = host_;
  proxy_.attach(host_);
  // Start-up benchmarks ask for the moment of the first painted page (bench/startup.sh).
  if (const char* report = g_getenv("LUMOREL_REPORT_FIRST_PAINT")) {
    bool exitAfter = std::string(report) == "exit";
    host->onFirstPaintAfterLoad([this, exitAfter] {
      std::printf("first-paint-monotonic-us %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
      std::fflush(stdout);
      if (exitAfter) terminate("first paint measured");
    });
  }
  host->installPlugins(createPlugins(platform_, CatalogueOptions{options_.testProbe, identity_.instanceName, &secureStorageKeychain_, remoteBlock_}));
  return host;
}

void ShellApplication::deliver(const ControlCommand& command) {
  switch (command.kind) {
    case ControlCommand::Kind::Background: moveToBackground("control command"); break;
    case ControlCommand::Kind::Foreground: moveToForeground("control command"); break;
    case ControlCommand::Kind::Terminate: terminate("control command"); break;
    case ControlCommand::Kind::MemoryWarning: memoryWarning(); break;
    case ControlCommand::Kind::Shake: shake("control command"); break;
    case ControlCommand::Kind::Url: openUrl(command.url); break;
  }
}

void ShellApplication::openUrl(const std::string& url) {
  if (!sceneDelegate_) return;
  sceneDelegate_->openURLContexts(scene_, {gtk::UrlContext{url}});
}

void ShellApplication::moveToBackground(const std::string& cause) {
  if (terminating_ || !host_) return;
  if (auto event = foreground_.enterBackground()) {
    log_.info("Entering the background (" + cause + ")");
    appDelegate_.didEnterBackground();
    host_->post(*event);
  }
}

void ShellApplication::moveToForeground(const std::string& cause) {
  if (terminating_ || !host_) return;
  if (auto event = foreground_.enterForeground()) {
    log_.info("Entering the foreground (" + cause + ")");
    appDelegate_.willEnterForeground();
    host_->post(*event);
  }
}

// A desktop has no motion sensor: the shortcut and `--send shake` stand for the shake. The motion goes
// to the live-update plug-in only, and only while the window shows the web view.
void ShellApplication::shake(const std::string& cause) {
  if (terminating_ || !host_ || !window_ || !window_->rootViewController()) return;
  log_.info("Shake motion (" + cause + ")");
  if (auto* responder = dynamic_cast<ShakeMotionResponder*>(host_->pluginNamed("Lumorel"))) {
    responder->motionShakeEnded();
  }
}

void ShellApplication::memoryWarning() {
  if (terminating_ || !host_) return;
  log_.info("Memory warning");
  host_->post(AppEvent::MemoryWarning);
}

void ShellApplication::terminate(const std::string& reason) {
  if (terminating_) return;
  terminating_ = true;
  log_.info("Terminating (" + reason + ")");
  appDelegate_.willTerminate();
  memoryWatch_.stop();
  if (host_ && !host_->terminate()) workLeftRunning_ = true;
  // The window owns the host, which that work may still reach.
  if (window_ && !workLeftRunning_) window_->close();
  host_ = nullptr;
  proxy_.attach(nullptr);
  platform_.host = nullptr;
  g_application_quit(G_APPLICATION(app_));
}

}  // namespace lumorel::shell
