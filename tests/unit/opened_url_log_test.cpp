// Opened URLs in the log: what a deep link carries in its query, fragment or user information
// (magic-link and sign-in tokens) never reaches it.
#include <gtest/gtest.h>

#include "platform/gtk/host_scene_proxy.h"

namespace lumorel::gtk {
namespace {

TEST(OpenedUrlLog, KeepsSchemeHostAndPathOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"fieldvite://cmd/ssSet?k=token&v=s3cret-1", "fieldvite://cmd/ssSet"},
      {"myapp://items/7#access_token=s3cret", "myapp://items/7"},
      {"https://user:s3cret@example.test/login?code=1#x", "https://example.test/login"},
      {"https://example.test/a@b/c?x=1", "https://example.test/a@b/c"},
      {"myapp://host", "myapp://host"},
      {"myapp:opaque?token=s3cret", "myapp:opaque"},
      {"?only=s3cret", ""},
      {"", ""},
  };
  for (const auto& [url, logged] : cases) EXPECT_EQ(urlForLog(url), logged) << url;
}

}  // namespace
}  // namespace lumorel::gtk
