// The app package is read from real files: what its two JSON files say, what an absent or broken file
// means, and the container folders the engine writes into.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/app_package.h"
#include "support/temp_dir.h"

namespace lumorel {
namespace {

// Creates the parent folders first, so a test can name a nested file. The stream is a temporary,
// closed at the end of its statement, so the text is in the file before the next line reads it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(AppPackage, ReadsInfoValuesAndPluginSections) {
  TempDir dir;
  // notText here and SplashScreen below hold numbers on purpose, to show what a value of the wrong
  // type reads as.
  write(dir / "app.json",
        R"({"versionName": "1.4.0", "buildNumber": "14", "identifier": "com.example.hello",
            "displayName": "Hello", "backgroundColor": "#000000", "notText": 5})");
  write(dir / "app.config.json",
        R"({"appId": "com.example.hello", "server": {"url": "http://127.0.0.1:5173"},
            "plugins": {"Lumorel": {"autoUpdate": true, "appReadyTimeout": 10000}, "SplashScreen": 3}})");
  const AppPackage package = AppPackage::load(dir.path());
  EXPECT_EQ(package.versionName(), "1.4.0");
  EXPECT_EQ(package.buildNumber(), "14");
  EXPECT_EQ(package.identifier(), "com.example.hello");
  EXPECT_EQ(package.displayName(), "Hello");
  EXPECT_EQ(package.infoText("backgroundColor"), "#000000");
  // A number is not turned into the text "5"; it reads as absent.
  EXPECT_EQ(package.infoText("notText"), std::nullopt);
  EXPECT_EQ(package.builtinBundleFolder(), dir / "public");
  EXPECT_EQ(package.configText("appId"), "com.example.hello");
  EXPECT_EQ(package.serverUrl(), "http://127.0.0.1:5173");
  // Comparing the dump pins the order of the keys too: sorted, appReadyTimeout would come before
  // autoUpdate.
  EXPECT_EQ(package.pluginConfig("Lumorel").dump(), R"({"autoUpdate":true,"appReadyTimeout":10000})");
  EXPECT_EQ(package.pluginConfig("SecureStorage"), Json::object());
  EXPECT_EQ(package.pluginConfig("SplashScreen"), Json::object()) << "a section that is not an object";
}

TEST(AppPackage, AbsentFilesReadAsEmptyAndBrokenFilesAreNamedInTheError) {
  TempDir dir;
  // The folder is still empty, so load must succeed with neither file present.
  const AppPackage empty = AppPackage::load(dir.path());
  EXPECT_EQ(empty.versionName(), std::nullopt);
  EXPECT_EQ(empty.serverUrl(), std::nullopt);
  EXPECT_EQ(empty.pluginConfig("Lumorel"), Json::object());

  write(dir / "app.config.json", R"({"server": {"url": ""}})");
  EXPECT_EQ(AppPackage::load(dir.path()).serverUrl(), std::nullopt) << "an empty URL means the bundle";

  struct Case {
    std::string file, text, message;
  };
  // The first text breaks off in the middle of an object; the second is valid JSON of the wrong
  // kind. Each case gets a folder of its own, so only the named file can cause the error.
  for (const Case& c : {Case{"app.json", "{\"versionName\": ", "is not valid JSON"},
                        Case{"app.config.json", "[1, 2]", "must hold a JSON object"}}) {
    TempDir broken;
    write(broken / c.file, c.text);
    try {
      AppPackage::load(broken.path());
      // Records the failure without leaving the loop, so the other case is still tried.
      ADD_FAILURE() << c.file << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), (broken / c.file).string() + " " + c.message);
    }
  }
}

TEST(AppContainer, CreatesItsFoldersAndReportsWhyItCannot) {
  TempDir dir;
  const AppContainer container(dir / "com.example.hello");
  Status made = container.createFolders();
  ASSERT_TRUE(made.ok()) << made.message();
  for (const fs::path& p :
       {container.library(), container.caches(), container.applicationSupport(), container.documents(),
        container.tmp(), container.defaultsDatabase().parent_path()})
    EXPECT_TRUE(fs::is_directory(p)) << p;
  EXPECT_EQ(container.applicationSupport(), dir / "com.example.hello" / "Library" / "Application Support");
  EXPECT_TRUE(container.createFolders().ok()) << "creating them again is fine";

  write(dir / "blocked", "a file where the container should be");
  const AppContainer blocked(dir / "blocked");
  const Status refused = blocked.createFolders();
  EXPECT_FALSE(refused.ok());
  const std::string& error = refused.message();
  EXPECT_NE(error.find("cannot create folder " + (dir / "blocked" / "Library").string()), std::string::npos)
      << error;
}

TEST(AppContainer, DefaultRootFollowsXdgDataHome) {
  // The text is copied at once because a later setenv may invalidate what getenv returned. After
  // that the pointer only tells whether the variable was set.
  const char* savedData = std::getenv("XDG_DATA_HOME");
  const std::string saved = savedData ? savedData : "";
  const char* savedHomeText = std::getenv("HOME");
  const std::string savedHome = savedHomeText ? savedHomeText : "";
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(AppContainer::defaultRootFor("com.example.hello"), fs::path("/srv/data/com.example.hello"));
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  ::setenv("HOME", "/home/tester", 1);
  // The XDG rules call for absolute paths, so the relative value is passed over in favour of
  // .local/share under HOME.
  EXPECT_EQ(AppContainer::defaultRootFor("com.example.hello"),
            fs::path("/home/tester/.local/share/com.example.hello"));
  // The environment belongs to the whole process, so later tests would see these values. A
  // variable that was unset is unset again rather than left empty. The checks above are EXPECTs,
  // so a failing one still gets here.
  if (savedData)
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  if (savedHomeText)
    ::setenv("HOME", savedHome.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace lumorel
