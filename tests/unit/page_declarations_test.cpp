// web/lumorel.d.ts declares what the page really gets: every method of the loaded plug-ins' tables,
// and nothing the plug-ins do not answer.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "app_shell/app_url_plugin.h"
#include "platform/gtk/splash_screen_plugin.h"
#include "support/plugin_fixture.h"

namespace lumorel {
namespace {

// Method names declared inside `export interface <name> { ... }`, without the listener helpers.
std::set<std::string> declaredMethods(const std::string& interfaceName) {
  // The declarations are read from the source tree at run time. If the file cannot be opened the
  // text stays empty, and the search for the interface below reports the failure.
  std::ifstream in(std::string(LUMOREL_SOURCE_DIR) + "/web/lumorel.d.ts");
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  std::string head = "export interface " + interfaceName + " {";
  size_t start = all.find(head);
  EXPECT_NE(start, std::string::npos) << interfaceName;
  // The expectation above records a failure but does not leave the function, and substr would
  // throw on a start of npos.
  if (start == std::string::npos) return {};
  // The interface ends at the first closing brace in column zero, so indented braces inside it do
  // not cut the body short.
  size_t end = all.find("\n}", start);
  std::string body = all.substr(start, end - start);
  std::set<std::string> names;
  // A match needs exactly two spaces of indent, letters, an optional type parameter and an opening
  // parenthesis. "  hide(" yields "hide", while a deeper indented line is skipped.
  std::regex method(R"(\n  ([a-zA-Z]+)(<[^>]*>)?\()");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), method); it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1];
    if (name != "addListener" && name != "removeAllListeners") names.insert(name);
  }
  return names;
}

std::set<std::string> tableOf(const Plugin& plugin) {
  std::set<std::string> names;
  for (const auto& m : plugin.pluginMethods()) names.insert(m.name);
  return names;
}

TEST(PageDeclarationsTest, LumorelDeclaresItsWholeMethodTable) {
  testing::PluginFixture fixture;
  LumorelPlugin& plugin = fixture.make();
  std::set<std::string> table = tableOf(plugin);
  // Counting distinct names makes a repeated row show up as a smaller set. Adding a method means
  // raising this number and declaring it too.
  EXPECT_EQ(table.size(), 50u);
  EXPECT_EQ(declaredMethods("LumorelPlugin"), table);
}

TEST(PageDeclarationsTest, SplashScreenDeclaresShowAndHide) {
  gtk::SplashScreenPlugin splash{Platform{}};
  EXPECT_EQ(declaredMethods("SplashScreenPlugin"), tableOf(splash));
}

TEST(PageDeclarationsTest, LumorelAppDeclaresItsTable) {
  shell::AppUrlPlugin app;
  EXPECT_EQ(declaredMethods("LumorelAppPlugin"), tableOf(app));
  EXPECT_EQ(tableOf(app), std::set<std::string>{"getLaunchUrl"});
}

// The expected names are written out here instead of being read from a plug-in's table, so a
// changed declaration needs this list changed with it.
TEST(PageDeclarationsTest, SecureStorageDeclaresItsSixMethods) {
  EXPECT_EQ(declaredMethods("SecureStoragePlugin"),
            (std::set<std::string>{"setSynchronizeKeychain", "internalSetItem", "internalGetItem", "internalRemoveItem",
                                   "clearItemsWithPrefix", "getPrefixedKeys"}));
}

}  // namespace
}  // namespace lumorel
