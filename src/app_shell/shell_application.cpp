/*
 * Runs one app package in a GTK window, or hands this invocation's arguments to the instance
 * already running. run() registers on the session bus and enters the application's loop, whose
 * command-line callback splits the work: the first local line goes to launch(), which opens the
 * container and the defaults, fills platform_ and connects the scene, while lines from other
 * invocations are parsed again and acted on here. Window events, signals, memory pressure and
 * control commands meet in the same life-cycle methods, which do nothing once terminating_ is set.
 * host_ is a borrowed pointer, set by makeViewController() and cleared by terminate().
 */
#include "app_shell/shell_application.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "app_shell/application_id.h"
#include "app_shell/plugin_catalogue.h"
#include "platform/linux/thread_dispatcher.h"
#include "platform/linux/sqlite_defaults_store.h"

namespace lumorel::shell {
namespace {

// Gives back the word typed after --send, for log lines and messages. It is the inverse of
// commandKind() in shell_options.cpp, so a new command needs an entry in both.
const char* commandName(ControlCommand::Kind kind) {
  switch (kind) {
    case ControlCommand::Kind::Background: return "background";
    case ControlCommand::Kind::Foreground: return "foreground";
    case ControlCommand::Kind::Terminate: return "terminate";
    case ControlCommand::Kind::MemoryWarning: return "memory-warning";
    case ControlCommand::Kind::Shake: return "shake";
    case ControlCommand::Kind::Url: return "url";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind is left out.
  return "?";
}

}  // namespace

// Members are built in the order the header declares them. identity_ comes before applicationId_
// and log_ before proxy_, and each initialiser reads the member, not the moved-from parameter, so
// keep that order in the header.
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

// Tears down from the users to what they use: signals first, so that none calls terminate() on a
// half-destroyed object, then the window, then the worker threads, and last the application the
// window was created with.
ShellApplication::~ShellApplication() {
  signals_.reset();
  if (window_) window_->close();
  window_.reset();
  // Plug-ins are gone with the window; background work still queued is dropped and threads joined.
  static_cast<ThreadDispatcher&>(*dispatcher_).shutdown();
  app_.reset();
}

// Returns the exit status: 1 when --send finds no running instance, otherwise what the application
// loop returns, which comes from onCommandLine() through GApplication.
int ShellApplication::run(int argc, char** argv) {
  app_ = std::make_unique<gtk::Application>(
      applicationId_, [this](const gtk::Application::CommandLine& line) { return onCommandLine(line); });
  // Registration must come before isRemote(), since only the bus can tell whether another process
  // holds the id. A failure is not fatal: the app still runs, but other invocations cannot reach
  // it.
  if (auto problem = app_->registerOnBus()) {
    log_.warn(std::string("Could not register ") + applicationId_ + " on the session bus, running without a control path: " +
              *problem);
  }
  bool remote = app_->isRemote();
  // A control command has no meaning for a fresh instance, so it stops here instead of opening a
  // window. A URL does not: without a running instance it becomes the launch URL.
  if (!remote && options_.send) {
    std::fprintf(stderr, "lumorel-shell: no running instance of %s to send \"%s\" to\n", applicationId_.c_str(),
                 commandName(options_.send->kind));
    return 1;
  }
  int status = app_->run(argc, argv);
  if (workLeftRunning_) {
    // Tearing down would free what a plug-in's thread still uses. The stored state survives the
    // process ending at any point (the start-up clean-up picks up what a cut transfer left), so end
    // it here, as a kill would.
    log_.warn("Ending without waiting for plug-in work that did not stop in time");
    // _Exit runs no destructors and does not flush stdio, so buffered output, the warning above
    // included, has to be written out first.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

// Called by the application for each command line, this process's own and those forwarded by other
// invocations. The returned number is the exit status of the invocation the line came from.
int ShellApplication::onCommandLine(const gtk::Application::CommandLine& line) {
  if (line.remote) return handleRemote(line);
  // A scene is launched once per process; launch() sets the flag before any step that can fail, so
  // a failed launch is not tried again either.
  if (launched_) return 0;
  return launch(options_.url) ? 0 : 1;
}

// Parses the forwarded arguments with the same rules as a local start, so --app is required here
// too. Errors go to the terminal of the other invocation with status 2, and this instance carries
// on unchanged.
int ShellApplication::handleRemote(const gtk::Application::CommandLine& line) {
  auto parsed = parseShellOptions(line.arguments);
  if (!parsed) {
    line.printError("lumorel-shell: " + parsed.status().message() + "\n");
    return 2;
  }
  const auto& options = *parsed;
  if (options.send) {
    log_.info(std::string("Control command ") + commandName(options.send->kind) + " from another invocation");
    deliver(*options.send);
    return 0;
  }
  if (options.url) {
    openUrl(*options.url);
    return 0;
  }
  // Neither a command nor a URL was given: starting the app a second time just brings the existing
  // window forward.
  if (window_) window_->makeKeyAndVisible();
  return 0;
}

// Prepares storage and services first, then the scene, and returns false if the container or the
// defaults database cannot be had. A damaged database that could be repaired gives only a warning.
bool ShellApplication::launch(const std::optional<std::string>& url) {
  launched_ = true;
  appDelegate_.didFinishLaunching(LaunchOptions{url});

  const std::filesystem::path& containerRoot = identity_.container;
  container_ = std::make_unique<AppContainer>(containerRoot);
  if (Status made = container_->createFolders(); !made.ok()) {
    log_.error("Cannot prepare the app container " + containerRoot.string() + ": " + made.message());
    return false;
  }
  std::optional<SqliteDefaultsStore::Repair> repair;
  auto defaults = SqliteDefaultsStore::openRepairing(container_->defaultsDatabase(), clock_.wallMs(), &repair);
  if (!defaults) {
    log_.error("Cannot open the defaults database: " + defaults.status().message());
    return false;
  }
  if (repair) log_.warn(damagedDefaultsMessage(*repair));
  defaults_ = std::move(defaults).value();
  // platform_ holds plain pointers to members of this object. They must all be set before the
  // scene connects, because makeViewController() passes platform_ to the plug-ins; only the host
  // is filled in there.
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
  // The scene delegate gets two factories, one for the window and one for its content. The window
  // factory also keeps a reference in window_, so that this class can raise and close it.
  sceneDelegate_ = std::make_unique<SceneDelegate>(SceneDelegateEnvironment{
      [this](const gtk::Scene&) {
        std::string title = package_.displayName().value_or(identity_.instanceName);
        window_ = std::make_shared<GtkSceneWindow>(
            *app_, title,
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

  signals_ = std::make_unique<gtk::TerminationSignals>([this] { terminate("signal received"); });
  // The watch is optional: where the system offers no pressure notifications the app runs on, and
  // memory warnings can still come through --send memory-warning.
  if (Status watching = memoryWatch_.start(); !watching.ok())
    log_.debug("No memory pressure notifications: " + watching.message());
  return true;
}

// Builds the host with its plug-ins and hands ownership to the caller. host_, platform_.host and
// proxy_ keep only borrowed pointers, set before createPlugins() so that plug-ins find the host in
// platform_.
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
  if (const char* report = std::getenv("LUMOREL_REPORT_FIRST_PAINT")) {
    // With the variable set to "exit" the app prints the time and terminates; with another value,
    // such as "1", it prints the time and keeps running.
    bool exitAfter = std::string(report) == "exit";
    host->onFirstPaintAfterLoad([this, exitAfter] {
      std::printf("first-paint-monotonic-us %" PRId64 "\n", gtk::monotonicMicroseconds());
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

// Before launch() has made the scene delegate there is nobody to take the URL, and it is dropped.
void ShellApplication::openUrl(const std::string& url) {
  if (!sceneDelegate_) return;
  sceneDelegate_->openURLContexts(scene_, {gtk::UrlContext{url}});
}

// Minimising the window and --send background both end here and share foreground_, which yields an
// event only when there is one to report; otherwise nothing is logged or posted. The delegate
// hears of it before the host.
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
  // The cast gives null when the plug-in is absent or does not take shake motions, and the shake
  // then ends with the log line.
  if (auto* responder = dynamic_cast<ShakeMotionResponder*>(host_->pluginNamed("Lumorel"))) {
    responder->motionShakeEnded();
  }
}

void ShellApplication::memoryWarning() {
  if (terminating_ || !host_) return;
  log_.info("Memory warning");
  host_->post(AppEvent::MemoryWarning);
}

// Ends the app once, whichever of window, signal, command or benchmark asks first. The flag is set
// before anything else, so a closed event raised by window_->close() below returns at once.
void ShellApplication::terminate(const std::string& reason) {
  if (terminating_) return;
  terminating_ = true;
  log_.info("Terminating (" + reason + ")");
  appDelegate_.willTerminate();
  memoryWatch_.stop();
  // A false result means plug-in work did not stop in time. The window then stays open, and run()
  // ends the process without destructors.
  if (host_ && !host_->terminate()) workLeftRunning_ = true;
  // The window owns the host, which that work may still reach.
  if (window_ && !workLeftRunning_) window_->close();
  // The borrowed pointers are cleared only after the host has been told to stop; quit() then lets
  // app_->run() return in run().
  host_ = nullptr;
  proxy_.attach(nullptr);
  platform_.host = nullptr;
  app_->quit();
}

}  // namespace lumorel::shell
