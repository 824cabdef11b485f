// The device id: kept in the keychain, taken over from "appUUID", or made fresh; always lower case.
#include <gtest/gtest.h>

#include <sstream>

#include "LumorelPlugin/service/device_id_helper.h"
#include "support/memory_defaults_store.h"
#include "support/memory_keychain.h"

namespace lumorel {
namespace {

// Exercises the device id helper on in-memory stores, with a UUID source that counts its calls, so
// a test can tell an id that was found from one that was made. The tests seed the keychain or the
// defaults, ask for the id, then compare the returned text and, where storing matters, the
// keychain item. The last test leaves the UUID source out, so the helper's own generator runs.
std::string lowerCasedCopy(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const KeychainItemKey kKey{DeviceIdHelper::kKeychainService, DeviceIdHelper::kKeychainAccount};

struct DeviceIdFixture {
  test::MemoryKeychain keychain;
  MemoryDefaultsStore defaults;
  std::ostringstream console;
  int uuidCalls = 0;
  // Declared last because it is built from the members above, and its lambda captures this: the
  // fixture must stay where it was constructed. The UUID is in capitals so that lower-casing
  // shows.
  DeviceIdHelper helper{keychain, defaults, [this] {
                          ++uuidCalls;
                          return std::string("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
                        },
                        console};
};

TEST(DeviceId, AStoredIdIsReturnedLowerCased) {
  DeviceIdFixture f;
  f.keychain.set(kKey, "ABCDEF01-2345-4678-9ABC-DEF012345678", KeychainAccessibility::AfterFirstUnlockThisDeviceOnly,
                 false);
  f.defaults.set("appUUID", std::string("ignored-when-the-keychain-has-one"));
  EXPECT_EQ(f.helper.getOrCreateDeviceId(), "abcdef01-2345-4678-9abc-def012345678");
  EXPECT_EQ(f.uuidCalls, 0);
}

TEST(DeviceId, TakesOverAppUuidElseMakesOneAndStoresItForThisDeviceOnly) {
  struct Case {
    // nullopt leaves the key unset, while an empty string is stored; both must lead to a fresh id.
    std::optional<std::string> appUuid;
    const char* expected;
    int uuidCalls;
  };
  const Case cases[] = {
      {"LEGACY-UUID-1", "legacy-uuid-1", 0},
      {std::string(""), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f", 1},
      {std::nullopt, "e621e1f8-c36c-495a-93fc-0c247a3e6e5f", 1},
  };
  for (const auto& c : cases) {
    DeviceIdFixture f;
    if (c.appUuid) f.defaults.set("appUUID", *c.appUuid);
    EXPECT_EQ(f.helper.getOrCreateDeviceId(), c.expected);
    EXPECT_EQ(f.uuidCalls, c.uuidCalls);
    auto item = f.keychain.item(kKey);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->value, c.expected);
    EXPECT_EQ(item->accessibility, KeychainAccessibility::AfterFirstUnlockThisDeviceOnly);
    EXPECT_FALSE(item->synchronizable);
    EXPECT_EQ(f.console.str(), "");
    // The next start reads the same id back.
    EXPECT_EQ(f.helper.getOrCreateDeviceId(), c.expected);
  }
}

TEST(DeviceId, AnItemThatIsNotUtf8IsReplaced) {
  DeviceIdFixture f;
  // Neither 0xFF nor 0xFE can occur in UTF-8, so this value cannot be read as text.
  f.keychain.set(kKey, "\xFF\xFE", KeychainAccessibility::AfterFirstUnlockThisDeviceOnly, false);
  EXPECT_EQ(f.helper.getOrCreateDeviceId(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  EXPECT_EQ(f.keychain.item(kKey)->value, "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
}

TEST(DeviceId, AKeychainThatRefusesIsPrintedAndTheIdStillUsed) {
  DeviceIdFixture f;
  f.keychain.failAlways(keychain_status::kInteractionNotAllowed);
  EXPECT_EQ(f.helper.getOrCreateDeviceId(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  EXPECT_EQ(f.console.str(), "Failed to save device ID to Keychain: -25308\n");
}

TEST(DeviceId, FreshIdsAreCanonicalUuids) {
  test::MemoryKeychain keychain;
  MemoryDefaultsStore defaults;
  std::string first = DeviceIdHelper(keychain, defaults).getOrCreateDeviceId();
  ASSERT_EQ(first.size(), 36u);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(first[i], '-');
  EXPECT_EQ(first[14], '4');
  EXPECT_EQ(first, lowerCasedCopy(first));
  // An empty keychain forces a second id. The defaults are shared, so the ids would match if the
  // first call had left its id under "appUUID".
  test::MemoryKeychain other;
  EXPECT_NE(DeviceIdHelper(other, defaults).getOrCreateDeviceId(), first);
}

}  // namespace
}  // namespace lumorel
