/*
 * Compares the shell's own application id check with GLib's over valid, malformed and borderline
 * ids, and requires that the id derived from each of them passes GLib's check.
 */
#include "app_shell/application_id.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumorel::shell {
namespace {

// The shell's own check must answer as GLib's does, which the window's GApplication applies.
TEST(ApplicationId, TheOwnCheckAgreesWithGLibAndTheFallbacksAreValid) {
  const std::vector<std::string> ids = {
      "com.example.app", "com.example", "a.b", "A_b.c-d", "org.gnome.Terminal", "com", "", ".com.example",
      "com.example.", "com..example", "com.1example", "1com.example", "com.ex1ample", "com.example-app",
      "com.exämple", "com.example app", "com/example", "com.example\n", "_a._b", "-a.b", "a.-b",
      std::string(255, 'a').replace(10, 1, "."), std::string(256, 'a').replace(10, 1, "."), "a.b.c.d.e.f"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    // GLib returns a gboolean, which is an int, hence the cast. The two long ids probe the length
    // limit: 255 characters pass, 256 do not.
    EXPECT_EQ(isValidApplicationId(id), static_cast<bool>(g_application_id_is_valid(id.c_str())));
    EXPECT_TRUE(g_application_id_is_valid(applicationIdFor(id).c_str()));
  }
  EXPECT_EQ(applicationIdFor("com.example.app"), "com.example.app");
  // An invalid id is rebuilt behind a fixed prefix: an "a" comes before the text and the space
  // turns into an underscore.
  EXPECT_EQ(applicationIdFor("my app"), "app.lumorel.shell.amy_app");
}

}  // namespace
}  // namespace lumorel::shell
