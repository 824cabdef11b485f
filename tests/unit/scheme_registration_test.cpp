// The desktop entry that makes the desktop open an app's own URL scheme with the shell: which
// schemes are accepted, how the command is quoted, and that registering again keeps earlier schemes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app_shell/scheme_registration.h"
#include "support/temp_dir.h"

namespace lumorel::shell {
namespace {

// Accepted text comes back in lower case: "MyApp" gives "myapp", while digits, dots, plus and
// hyphen may follow a leading letter. The caller must go on with the returned scheme, not with the
// text it passed in.
TEST(SchemeRegistrationTest, AcceptsOnlyTheAppsOwnUrlSchemes) {
  const std::pair<std::string, std::string> accepted[] = {
      {"myapp", "myapp"}, {"MyApp", "myapp"}, {"com.example.app", "com.example.app"}, {"a+b-c.9", "a+b-c.9"}};
  for (const auto& [text, scheme] : accepted) {
    auto result = validatedScheme(text);
    ASSERT_TRUE(result.ok()) << text << ": " << result.status().message();
    EXPECT_EQ(*result, scheme);
  }
  // Two kinds of refusal are mixed here. Some texts are malformed, such as "9app" for its leading
  // digit or "my:app" for its colon. Others, such as "http" or "app", are well formed and refused
  // by name, and "HTTPS" shows that this check ignores case.
  const std::string refused[] = {"",    "9app", "-app",  "my app", "my:app", "myapp://",   "x;touch pwned",
                                 "a/b", "http", "HTTPS", "file",   "mailto", "javascript", "app"};
  for (const auto& text : refused) EXPECT_FALSE(validatedScheme(text).ok()) << text;
}

TEST(SchemeRegistrationTest, QuotesExecArgumentsAsDesktopLaunchersReadThem) {
  struct Case {
    std::string argument;
    std::optional<std::string> exec;
  };
  // A percent sign is doubled but needs no quotes, because it starts a field code in Exec lines.
  // The expected texts are C++ literals, so four backslashes before $HOME stand for two in the
  // file. A line break has no quoted form and yields no value.
  const Case cases[] = {
      {"/usr/bin/lumorel-shell", "/usr/bin/lumorel-shell"},
      {"/home/me/My Apps/pkg", "\"/home/me/My Apps/pkg\""},
      {"/tmp/100%", "/tmp/100%%"},
      {"/tmp/$HOME", "\"/tmp/\\\\$HOME\""},  // \$ inside quotes, its backslash doubled
      {"/tmp/a\"b", "\"/tmp/a\\\\\"b\""},
      {"/tmp/back\\slash", "\"/tmp/back\\\\\\\\slash\""},  // \\ inside quotes, each doubled again
      {"/tmp/`id`", "\"/tmp/\\\\`id\\\\`\""},
      {"/tmp/a;b", "\"/tmp/a;b\""},
      {"", "\"\""},
      {"/tmp/new\nline", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExecArgument(c.argument), c.exec) << c.argument;
}

TEST(SchemeRegistrationTest, WritesTheEntryAndKeepsSchemesRegisteredBefore) {
  TempDir dir;
  SchemeRegistration registration;
  registration.desktopId = "com.example.hello.desktop";
  registration.applications = dir / "applications";
  registration.entry =
      DesktopEntry{"Hello", {"/opt/lumorel/lumorel-shell", "--app", "/opt/hello app"}, {"hello"}};
  std::ostringstream out, err;
  // PATH without the desktop tools: the entry is still written, and the skip is said.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The temporary folder holds no desktop tools, so looking them up through PATH finds nothing.
  // PATH belongs to the whole process, so it is put back before the ASSERT below, which would
  // leave the test early on failure.
  setenv("PATH", dir.path().c_str(), 1);
  int first = registerScheme(registration, out, err);
  // Same desktop id with another scheme: the second call has to merge with the file written by the
  // first. The third call repeats "hello", which must add no duplicate and must not move it behind
  // "hello-dev".
  registration.entry.schemes = {"hello-dev"};
  int second = registerScheme(registration, out, err);
  registration.entry.schemes = {"hello"};
  int third = registerScheme(registration, out, err);
  setenv("PATH", path.c_str(), 1);
  ASSERT_EQ(first + second + third, 0) << err.str();

  std::ifstream in(dir / "applications" / "com.example.hello.desktop");
  std::stringstream text;
  text << in.rdbuf();
  // Just the argument with a space is quoted. The closing %u is the field code that the desktop
  // replaces with the opened URL, so it must not pass through the quoting that turns % into %%.
  EXPECT_EQ(text.str(),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Hello\n"
            "Exec=/opt/lumorel/lumorel-shell --app \"/opt/hello app\" %u\n"
            "MimeType=x-scheme-handler/hello;x-scheme-handler/hello-dev;\n"
            "NoDisplay=true\n"
            "Terminal=false\n");
  EXPECT_EQ(registeredSchemes(text.str()), (std::vector<std::string>{"hello", "hello-dev"}));
  EXPECT_NE(out.str().find("update-desktop-database is not installed: skipped"), std::string::npos)
      << out.str();
  // No temporary neighbour of the entry may remain once registration has succeeded.
  EXPECT_FALSE(std::filesystem::exists(dir / "applications" / "com.example.hello.desktop.tmp"));
}

}  // namespace
}  // namespace lumorel::shell
