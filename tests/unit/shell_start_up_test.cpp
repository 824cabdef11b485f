// The shell's command line, its delegates' connection steps, the foreground state and the ledger of
// background tasks.
#include <gtest/gtest.h>

#include "app_shell/app_delegate.h"
#include "app_shell/foreground_state.h"
#include "app_shell/scene_delegate.h"
#include "app_shell/shell_options.h"
#include "app_shell/shell_package.h"
#include "platform/gtk/background_tasks.h"

namespace lumorel::shell {
namespace {

// Reports a refusal as a failure and returns default options, so the caller's checks still run.
// ASSERT macros cannot be used here because they need a function returning void.
ShellOptions parsed(const std::vector<std::string>& args) {
  auto result = parseShellOptions(args);
  if (!result) {
    ADD_FAILURE() << result.status().message();
    return ShellOptions{};
  }
  return std::move(result).value();
}

// The marker "(accepted)" equals none of the expected messages, so a command line that is wrongly
// taken shows up in the comparison. The status code is checked here for all callers.
std::string refused(const std::vector<std::string>& args) {
  auto result = parseShellOptions(args);
  if (result) return "(accepted)";
  EXPECT_EQ(result.code(), StatusCode::kInvalidArgument);
  return result.status().message();
}

TEST(ShellOptionsTest, ReadsLaunchesAndControlCommands) {
  // Covers both spellings of an option with a value, separate and joined by "=". The bare argument
  // becomes the URL because it has a scheme.
  ShellOptions launch = parsed({"--app", "pkg", "--container=/tmp/c", "--verbose", "ovelo://preview/bundle?x=1"});
  EXPECT_EQ(launch.app, "pkg");
  EXPECT_EQ(launch.container, "/tmp/c");
  EXPECT_TRUE(launch.verbose);
  EXPECT_EQ(launch.url, "ovelo://preview/bundle?x=1");
  EXPECT_FALSE(launch.send);

  const std::pair<const char*, ControlCommand::Kind> words[] = {
      {"background", ControlCommand::Kind::Background}, {"foreground", ControlCommand::Kind::Foreground},
      {"terminate", ControlCommand::Kind::Terminate}, {"memory-warning", ControlCommand::Kind::MemoryWarning}};
  for (const auto& [word, kind] : words) {
    ShellOptions send = parsed({"--app", "pkg", "--send", word});
    // Has to be an ASSERT: the next line dereferences the optional.
    ASSERT_TRUE(send.send) << word;
    EXPECT_EQ(send.send->kind, kind) << word;
  }
  // The URL belongs to the command, so it is found in send->url. --app may follow the command and
  // its URL.
  ShellOptions url = parsed({"--send", "url", "ovelo://preview/channel/beta", "--app=pkg"});
  ASSERT_TRUE(url.send);
  EXPECT_EQ(url.send->kind, ControlCommand::Kind::Url);
  EXPECT_EQ(url.send->url, "ovelo://preview/channel/beta");

  EXPECT_TRUE(parsed({"--help"}).help);  // help needs no package
  EXPECT_TRUE(parsed({"--app", "pkg", "--inspect"}).inspect);
}

TEST(ShellOptionsTest, RefusesWhatItCannotRun) {
  EXPECT_EQ(refused({}), "--app <package folder> is required");
  EXPECT_EQ(refused({"--app"}), "--app needs a folder");
  EXPECT_EQ(refused({"--app", "pkg", "--send", "sleep"}),
            "unknown --send command \"sleep\" (background, foreground, terminate, memory-warning, shake, url <url>)");
  EXPECT_EQ(refused({"--app", "pkg", "--send", "url"}), "--send url needs a URL");
  // Text that is not a URL gets the same answer as a missing one, instead of being sent on to a
  // running shell.
  EXPECT_EQ(refused({"--app", "pkg", "--send", "url", "not a url"}), "--send url needs a URL");
  EXPECT_EQ(refused({"--app", "pkg", "--frobnicate"}), "unknown option --frobnicate");
  EXPECT_EQ(refused({"--app", "pkg", "hello"}), "unexpected argument \"hello\" (a URL needs a scheme, such as ovelo://)");
  EXPECT_EQ(refused({"--app", "pkg", "a://1", "b://2"}), "only one URL may be given");
  // The first URL belongs to --send and the second stands alone, hence a different message from
  // the one for two bare URLs.
  EXPECT_EQ(refused({"--app", "pkg", "--send", "url", "a://1", "b://2"}),
            "give a URL either with --send url or on its own, not both");
}

TEST(ShellOptionsTest, HelpListsEveryCommandAndOption) {
  const std::string usage = shellUsage();
  for (const char* option : {"--app", "--container", "--verbose", "--send", "--inspect", "--install", "--version",
                             "--session-key", "--checksum", "--manifest", "--register-scheme", "--dev-server", "--help"}) {
    // The two spaces before and one after tie the match to an option's own entry in the list. A
    // mention inside a longer option or in running text without that spacing does not count as an
    // explanation.
    EXPECT_NE(usage.find(std::string("  ") + option + " "), std::string::npos) << option << " is not explained";
  }
  EXPECT_NE(usage.find("--install <url> --version <version name>"), std::string::npos);
  EXPECT_NE(usage.find("--install --manifest <file or URL>"), std::string::npos);
  // The value comes back as typed. Without one the option is refused, as the last line of the test
  // checks.
  auto registering = parseShellOptions({"--app", "pkg", "--register-scheme", "myapp"});
  ASSERT_TRUE(registering.ok());
  EXPECT_EQ(registering->registerScheme, "myapp");
  EXPECT_FALSE(parseShellOptions({"--app", "pkg", "--register-scheme"}).ok());
}

// --dev-server stands in for "server": {"url": ...} of the configuration; the page it loads gets the
// plug-in objects, so only a loopback address is taken without the further flag.
TEST(DevServerTest, OnlyLoopbackHttpUnlessAllowedAndThePackageKeepsEverythingElse) {
  ShellOptions dev = parsed({"--app", "pkg", "--dev-server", "http://localhost:5173"});
  EXPECT_EQ(dev.devServer, "http://localhost:5173");
  EXPECT_FALSE(dev.allowRemoteDevServer);
  EXPECT_TRUE(parsed({"--app", "pkg", "--dev-server=http://10.1.2.3:5173", "--allow-remote-dev-server"}).allowRemoteDevServer);
  // The flag alone is an error rather than being ignored, so a forgotten --dev-server is noticed
  // at once.
  EXPECT_EQ(refused({"--app", "pkg", "--allow-remote-dev-server"}), "--allow-remote-dev-server goes with --dev-server");
  EXPECT_EQ(refused({"--app", "pkg", "--dev-server"}),
            "--dev-server needs the dev server's URL, such as http://localhost:5173");

  // Has an identifier and a plug-in configuration but no server entry, so any server URL seen
  // later must come from withDevServer().
  const AppPackage package("/pkg", Json::parse(R"({"identifier":"com.example.dev"})"),
                           Json::parse(R"({"appId":"com.example.dev","plugins":{"Lumorel":{"autoUpdate":true}}})"));
  struct Case {
    const char* url;
    bool allowRemote;
    bool taken;
  };
  const Case cases[] = {
      {"http://localhost:5173/", false, true},   {"https://127.0.0.1:8443", false, true},
      {"http://127.9.8.7", false, true},         {"http://[::1]:5173/app/", false, true},
      {"HTTP://LocalHost:5173", false, true},    {"http://192.168.1.20:5173", false, false},
      {"http://localhost.evil.test:5173", false, false}, {"http://127.0.0.1.evil.test", false, false},
      {"http://user@localhost:5173", false, false},      {"file:///srv/app/index.html", false, false},
      {"ftp://localhost/", true, false},         {"localhost:5173", false, false},
      {"http://192.168.1.20:5173", true, true},
  };
  for (const Case& c : cases) {
    auto served = withDevServer(package, c.url, c.allowRemote);
    EXPECT_EQ(served.ok(), c.taken) << c.url << ": " << served.status().message();
    // A refused URL leaves no package to look at, so the checks below apply only to rows that were
    // taken.
    if (!served.ok()) continue;
    // The URL is kept exactly as given, with its upper-case letters and trailing slash, while the
    // identifier and plug-in configuration come unchanged from the loaded package.
    EXPECT_EQ(served->serverUrl(), c.url);
    EXPECT_EQ(served->identifier(), "com.example.dev");
    EXPECT_EQ(served->pluginConfig("Lumorel"), Json::parse(R"({"autoUpdate":true})"));
  }
  EXPECT_FALSE(package.serverUrl()) << "the loaded package itself is left as it was";
  EXPECT_EQ(withDevServer(package, "http://192.168.1.20:5173", false).status().message(),
            "--dev-server http://192.168.1.20:5173 is not on a loopback address; the page would get the plug-in "
            "objects, secrets included: use localhost, 127.0.0.1 or [::1], or add --allow-remote-dev-server");
}

// The window, --inspect and --install resolve one identity: the app id as the plug-in reads it, and
// the container named after it.
class ShellIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv() runs, because the pointer from getenv() may no longer
    // be valid afterwards.
    if (const char* saved = std::getenv("XDG_DATA_HOME")) saved_ = saved;
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  }
  // Puts the process environment back for the tests that follow. A variable that was not set
  // before is removed, since an empty value would not be the same state.
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }
  static AppPackage package(const char* info, const char* config) {
    return AppPackage("/pkg", Json::parse(info), Json::parse(config));
  }
  // Empty when XDG_DATA_HOME was not set before the test.
  std::optional<std::string> saved_;
};

TEST_F(ShellIdentityTest, AppIdIsThePluginsAndNamesTheContainer) {
  struct Case {
    const char* info;
    const char* config;
    const char* appId;
    const char* container;
  } cases[] = {
      // Not a valid GApplication id: the container is still named after the app id itself.
      {R"({"identifier": "com.example.pkg"})", R"({"appId": "hello"})", "hello", "/srv/data/hello"},
      {R"({"identifier": "com.example.pkg"})", R"({})", "com.example.pkg", "/srv/data/com.example.pkg"},
      // The plug-in configuration wins over the top-level value, as in the plug-in.
      {R"({"identifier": "com.example.pkg"})", R"({"appId": "hello", "plugins": {"Lumorel": {"appId": "other"}}})",
       "other", "/srv/data/other"},
      // A value of another type is not an app id.
      {R"({"identifier": "com.example.pkg"})", R"({"appId": 7, "plugins": {"Lumorel": {"appId": false}}})",
       "com.example.pkg", "/srv/data/com.example.pkg"},
      // None: the plug-in stops on the empty id; the shell still has a home to run in.
      {R"({})", R"({})", "", "/srv/data/app.lumorel.shell.default"},
  };
  for (const Case& c : cases) {
    // The empty second argument means that no container was given, so it is derived:
    // XDG_DATA_HOME, fixed to /srv/data by SetUp(), followed by the app id. "hello" therefore
    // gives /srv/data/hello.
    auto identity = resolveShellIdentity(package(c.info, c.config), "");
    ASSERT_TRUE(identity.ok()) << c.config << ": " << identity.status().message();
    EXPECT_EQ(identity->appId, c.appId) << c.config;
    EXPECT_EQ(identity->container, std::filesystem::path(c.container)) << c.config;
  }
  // A container that was given is used as it stands; the app id is not appended to it.
  auto given = resolveShellIdentity(package(R"({})", R"({"appId": "hello"})"), "/tmp/elsewhere");
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->container, std::filesystem::path("/tmp/elsewhere"));
}

TEST_F(ShellIdentityTest, RefusesAnAppIdThatCouldNameAnotherFolder) {
  // One character over the limit: 255 is accepted at the end of this test, 256 is not.
  const std::string tooLong(256, 'a');
  // The id becomes a folder name, so separators, absolute paths and dot names must not get
  // through. "x..y" is refused too, although it has no separator, and so is a control character
  // such as the tab.
  for (const std::string& appId : std::vector<std::string>{"../../X", "a/b", "/abs", "..", ".", "x..y", "tab\there", tooLong}) {
    const Json config{{"appId", appId}};
    // Tried with and without a given container: a bad id is refused even when no folder would be
    // named after it.
    for (const char* container : {"", "/tmp/given"}) {
      auto identity = resolveShellIdentity(AppPackage("/pkg", Json::object(), config), container);
      ASSERT_FALSE(identity.ok()) << appId;
      EXPECT_EQ(identity.code(), StatusCode::kInvalidArgument) << appId;
      EXPECT_NE(identity.status().message().find("appId cannot be used"), std::string::npos) << appId;
    }
  }
  // Dots, dashes and underscores inside a name are fine.
  EXPECT_TRUE(resolveShellIdentity(AppPackage("/pkg", Json::object(), Json{{"appId", "com.example-app_1.x"}}), "").ok());
  EXPECT_TRUE(resolveShellIdentity(AppPackage("/pkg", Json::object(), Json{{"appId", std::string(255, 'a')}}), "").ok());
}

// Each move answers with the event to post, or nullopt when the state was already the one asked
// for. Callers can therefore report every window change without counting them.
TEST(ForegroundStateTest, PostsOneNotificationPerMove) {
  ForegroundState state;
  EXPECT_EQ(state.enterForeground(), std::nullopt);  // starts in the foreground
  EXPECT_EQ(state.enterBackground(), AppEvent::DidEnterBackground);
  EXPECT_EQ(state.enterBackground(), std::nullopt);  // minimised, then hidden: still one
  EXPECT_EQ(state.enterForeground(), AppEvent::WillEnterForeground);
  EXPECT_TRUE(state.inForeground());
}

// Records the order of what the scene delegate does.
struct SceneRecord {
  // One list shared by reference between window, controller and proxy, so the order of steps
  // across the three objects can be compared.
  std::vector<std::string> steps;
};

class RecordingController final : public gtk::ViewController {
 public:
  explicit RecordingController(SceneRecord& r) : record(r) { record.steps.push_back("controller created"); }
  // No widget is needed, because RecordingWindow only stores the controller and never asks for its
  // view.
  GtkWidget* view() const override { return nullptr; }
  SceneRecord& record;
};

class RecordingWindow final : public SceneWindow {
 public:
  explicit RecordingWindow(SceneRecord& r) : record(r) { record.steps.push_back("window created"); }
  void setRootViewController(std::unique_ptr<gtk::ViewController> c) override {
    controller = std::move(c);
    record.steps.push_back("root set");
  }
  // Lends the pointer; the window keeps ownership and the controller lives as long as it stays the
  // root.
  gtk::ViewController* rootViewController() const override { return controller.get(); }
  void makeKeyAndVisible() override { record.steps.push_back("visible"); }
  SceneRecord& record;
  std::unique_ptr<gtk::ViewController> controller;
};

class RecordingProxy final : public gtk::SceneDelegateProxy {
 public:
  explicit RecordingProxy(SceneRecord& r) : record(r) {}
  void sceneWillConnect(const gtk::Scene&, const gtk::SceneSession&, const gtk::SceneConnectionOptions& o) override {
    record.steps.push_back("proxy connect");
    // Only the connection goes into the shared steps. URLs and activities have lists of their own,
    // so their contents can be compared exactly.
    connectUrls = o.urls;
  }
  void sceneOpenURLContexts(const gtk::Scene&, const std::vector<gtk::UrlContext>& contexts) override {
    for (const auto& c : contexts) opened.push_back(c.url);
  }
  void sceneContinueUserActivity(const gtk::Scene&, const gtk::UserActivity& a) override {
    // An activity without a web address is recorded as an empty string, so it still leaves an
    // entry.
    activities.push_back(a.webpageUrl.value_or(""));
  }
  SceneRecord& record;
  std::vector<std::string> connectUrls, opened, activities;
};

class SceneDelegateTest : public ::testing::Test {
 protected:
  // Must come before the proxy and the delegate: the proxy and the objects made by the two
  // factories hold references to it. Members are destroyed in reverse order, so the record goes
  // last.
  SceneRecord record;
  RecordingProxy proxy{record};
  // The factories run only when a scene connects, so a new delegate has recorded nothing yet. The
  // proxy is passed as a plain pointer and must outlive the delegate, which the member order
  // ensures.
  SceneDelegate delegate{SceneDelegateEnvironment{
      [this](const gtk::Scene&) { return std::make_shared<RecordingWindow>(record); },
      [this] { return std::make_unique<RecordingController>(record); }, &proxy}};
};

TEST_F(SceneDelegateTest, WindowIsOnScreenWithTheHostControllerBeforeTheProxyHears) {
  // The URL stands for one that started the app. It travels in the connection options, so the
  // proxy must receive it with the connect call and not through openURLContexts().
  delegate.willConnect(gtk::Scene{gtk::Scene::Kind::Window, "main"}, {}, {{"ovelo://preview/x"}});
  EXPECT_EQ(record.steps,
            (std::vector<std::string>{"window created", "controller created", "root set", "visible", "proxy connect"}));
  ASSERT_TRUE(delegate.window());
  EXPECT_NE(delegate.window()->rootViewController(), nullptr);
  EXPECT_EQ(proxy.connectUrls, std::vector<std::string>{"ovelo://preview/x"});
}

TEST_F(SceneDelegateTest, SceneWithoutWindowGetsNothingAndTheProxyIsNotTold) {
  delegate.willConnect(gtk::Scene{gtk::Scene::Kind::Headless, "control"}, {}, {});
  // An empty list shows three things at once: neither factory ran and the proxy was not called.
  EXPECT_TRUE(record.steps.empty());
  EXPECT_EQ(delegate.window(), nullptr);
}

TEST_F(SceneDelegateTest, UrlsAndActivitiesPassThroughUnchanged) {
  gtk::Scene scene{gtk::Scene::Kind::Window, "main"};
  // Upper case, a percent escape and an empty string would each show any tidying on the way. The
  // delegate must leave judging a URL to the proxy.
  delegate.openURLContexts(scene, {{"ovelo://preview/bundle?x=1"}, {"ovelo://PREVIEW/%20odd"}, {""}});
  EXPECT_EQ(proxy.opened, (std::vector<std::string>{"ovelo://preview/bundle?x=1", "ovelo://PREVIEW/%20odd", ""}));
  delegate.continueUserActivity(scene, gtk::UserActivity{"browsing-web", "https://example.com/a"});
  EXPECT_EQ(proxy.activities, std::vector<std::string>{"https://example.com/a"});
}

TEST(AppDelegateTest, LaunchAnswersTrueAndScenesGetTheDefaultConfiguration) {
  AppDelegate app;
  EXPECT_TRUE(app.didFinishLaunching({}));
  // A launch with a URL gets the same answer as one without.
  EXPECT_TRUE(app.didFinishLaunching({std::string("ovelo://preview/x")}));
  // The role is taken over from the connecting session; the name is fixed.
  SceneConfiguration configuration = app.configurationForConnecting(gtk::SceneSession{"window-application"});
  EXPECT_EQ(configuration.name, "Default Configuration");
  EXPECT_EQ(configuration.role, "window-application");
  // Launching and configuring a scene leave the app delegate without a window. In the tests above
  // it is the scene delegate that has one.
  EXPECT_EQ(app.window(), nullptr);
}

TEST(BackgroundTasksTest, EndsOnceAndExpiresWhatIsStillOpenAtTermination) {
  gtk::BackgroundTasks tasks;
  std::vector<std::string> expired;
  BackgroundTaskId cleanup = tasks.begin("OveloBundleCleanup", [&] { expired.push_back("cleanup"); });
  BackgroundTaskId download = tasks.begin("download", [&] { expired.push_back("download"); });
  // Declared ahead of begin() because the handler needs the id, which is known only once begin()
  // has returned. The lambda captures the variable by reference and reads the final value when it
  // runs.
  BackgroundTaskId selfEnding = 0;
  selfEnding = tasks.begin("self-ending", [&] {
    expired.push_back("self-ending");
    // Called while expireAll() is still working, so the ledger must allow a change in the middle
    // of that run. The true result also shows that a task is still open when its handler is
    // called.
    EXPECT_TRUE(tasks.end(selfEnding));  // a handler ends its own task, as plug-ins do
  });
  EXPECT_NE(cleanup, kInvalidBackgroundTask);
  EXPECT_NE(cleanup, download);

  // Ending a task in time drops its handler: "download" does not appear among the expired names
  // below.
  EXPECT_TRUE(tasks.end(download));
  EXPECT_FALSE(tasks.end(download));  // exactly once
  EXPECT_FALSE(tasks.end(kInvalidBackgroundTask));
  // Three tasks were begun and one has ended; the failed calls to end() did not change the count.
  EXPECT_EQ(tasks.openCount(), 2u);

  tasks.expireAll();
  // The handlers ran in the order in which the tasks were begun.
  EXPECT_EQ(expired, (std::vector<std::string>{"cleanup", "self-ending"}));
  EXPECT_EQ(tasks.openCount(), 0u);
  // The cleanup handler never ended its own task, so expireAll() must have closed it; ending it
  // now comes too late.
  EXPECT_FALSE(tasks.end(cleanup));
  tasks.expireAll();  // nothing runs twice
  EXPECT_EQ(expired.size(), 2u);
}

}  // namespace
}  // namespace lumorel::shell
