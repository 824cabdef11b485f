// The device id: kept in the keychain, taken over from "appUUID", or made fresh; always lower case.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "LumorelPlugin/service/device_id_helper.h"
#include "platform/linux/local_file_system.h"
#include "support/memory_defaults_store.h"
#include "support/memory_keychain.h"
#include "support/temp_dir.h"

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
  std::ostringstream console;  // the lines logged, each as "<level> <text>"
  int uuidCalls = 0;
  std::string nextUuid = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  // One start of the app: a helper as the engine makes it.
  DeviceIdHelper helper() {
    return DeviceIdHelper{keychain, defaults,
                          [this] {
                            ++uuidCalls;
                            return nextUuid;
                          },
                          [this](LogLevel level, const std::string& line) {
                            console << static_cast<int>(level) << " " << line << "\n";
                          }};
  }
};

// The same with the copy of the id in a file of the container, as the shell runs it.
struct DeviceIdWithFileFixture : DeviceIdFixture {
  TempDir container;
  LocalFileSystem files;
  std::filesystem::path file = container / "Library" / "Application Support" / DeviceIdHelper::kFileName;
  std::string start() {
    DeviceIdHelper h = helper();
    h.keepCopyIn(files, file);
    return h.getOrCreateDeviceId();
  }
  std::string fileText() { return files.readWhole(file).value_or("<no file>"); }
};

TEST(DeviceId, AStoredIdIsReturnedLowerCased) {
  DeviceIdFixture f;
  f.keychain.set(kKey, "ABCDEF01-2345-4678-9ABC-DEF012345678", KeychainAccessibility::AfterFirstUnlockThisDeviceOnly,
                 false);
  f.defaults.set("appUUID", std::string("ignored-when-the-keychain-has-one"));
  EXPECT_EQ(f.helper().getOrCreateDeviceId(), "abcdef01-2345-4678-9abc-def012345678");
  EXPECT_EQ(f.uuidCalls, 0);
}

TEST(DeviceId, TakesOverAppUuidElseMakesOneAndStoresItForThisDeviceOnly) {
  struct Case {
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
    EXPECT_EQ(f.helper().getOrCreateDeviceId(), c.expected);
    EXPECT_EQ(f.uuidCalls, c.uuidCalls);
    auto item = f.keychain.item(kKey);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->value, c.expected);
    EXPECT_EQ(item->accessibility, KeychainAccessibility::AfterFirstUnlockThisDeviceOnly);
    EXPECT_FALSE(item->synchronizable);
    EXPECT_EQ(f.console.str(), "");
    // The next start reads the same id back.
    EXPECT_EQ(f.helper().getOrCreateDeviceId(), c.expected);
  }
}

TEST(DeviceId, AnItemThatIsNotUtf8IsReplaced) {
  DeviceIdFixture f;
  f.keychain.set(kKey, "\xFF\xFE", KeychainAccessibility::AfterFirstUnlockThisDeviceOnly, false);
  EXPECT_EQ(f.helper().getOrCreateDeviceId(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  EXPECT_EQ(f.keychain.item(kKey)->value, "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
}

TEST(DeviceId, AKeychainThatRefusesWithoutAFileIsAnErrorAndTheIdStillUsed) {
  DeviceIdFixture f;
  f.keychain.failAlways(keychain_status::kInteractionNotAllowed);
  EXPECT_EQ(f.helper().getOrCreateDeviceId(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  EXPECT_EQ(f.console.str(), "1 Failed to save device ID to Keychain: -25308\n");
}

// A machine without a keyring (or with a locked one) keeps its id from start to start in the file,
// and says so at info only, since nothing is lost.
TEST(DeviceId, WithoutAUsableKeyringTheFileKeepsTheIdAcrossStarts) {
  DeviceIdWithFileFixture f;
  f.keychain.failAlways(keychain_status::kInteractionNotAllowed);
  const std::string first = f.start();
  EXPECT_EQ(first, "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  EXPECT_EQ(f.fileText(), first);
  f.nextUuid = "0B3C5D7E-0000-4000-8000-000000000002";
  EXPECT_EQ(f.start(), first);
  EXPECT_EQ(f.uuidCalls, 1);
  EXPECT_EQ(f.console.str(), "3 Failed to save device ID to Keychain: -25308\n"
                             "3 Failed to save device ID to Keychain: -25308\n");
  // A keyring that appears later takes the same id over.
  f.keychain.failAlways(std::nullopt);
  EXPECT_EQ(f.start(), first);
  EXPECT_EQ(f.keychain.item(kKey)->value, first);
}

TEST(DeviceId, TheKeychainsIdIsCopiedToTheFileAndWinsOverIt) {
  DeviceIdWithFileFixture f;
  f.keychain.set(kKey, "ABCDEF01-2345-4678-9ABC-DEF012345678", KeychainAccessibility::AfterFirstUnlockThisDeviceOnly,
                 false);
  EXPECT_EQ(f.start(), "abcdef01-2345-4678-9abc-def012345678");
  EXPECT_EQ(f.fileText(), "abcdef01-2345-4678-9abc-def012345678");
  // A start with the keyring locked keeps the same id.
  f.keychain.failAlways(keychain_status::kInteractionNotAllowed);
  EXPECT_EQ(f.start(), "abcdef01-2345-4678-9abc-def012345678");
  f.keychain.failAlways(std::nullopt);
  // The keychain's item rules when the two disagree; the file follows it.
  std::filesystem::create_directories(f.file.parent_path());
  std::ofstream(f.file) << "11111111-2222-4333-8444-555555555555";
  EXPECT_EQ(f.start(), "abcdef01-2345-4678-9abc-def012345678");
  EXPECT_EQ(f.fileText(), "abcdef01-2345-4678-9abc-def012345678");
  EXPECT_EQ(f.uuidCalls, 0);
}

TEST(DeviceId, ADamagedFileIsReplaced) {
  for (const std::string& damaged : {std::string(""), std::string("\xFF\xFE"), std::string(4096, 'x'),
                                    std::string("two\nlines")}) {
    DeviceIdWithFileFixture f;
    f.keychain.failAlways(keychain_status::kInteractionNotAllowed);
    std::filesystem::create_directories(f.file.parent_path());
    std::ofstream(f.file, std::ios::binary) << damaged;
    EXPECT_EQ(f.start(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    EXPECT_EQ(f.fileText(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  }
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
