// The SecureStorage plug-in on the in-memory keychain: its six methods, the exact error texts, the
// per-call sync scope, prefixes, access classes, bounds and the separation of app ids.
#include <gtest/gtest.h>

#include "secure_storage/SecureStorage.h"
#include "secure_storage/keychain_error.h"
#include "support/memory_keychain.h"
#include "support/secure_storage_caller.h"

namespace lumorel {
namespace {

using secure_storage::ErrorKind;
using secure_storage::KeychainError;

// Status handed to the fake keychain to make it fail; it shows up in the rejection message as
// -25308.
constexpr int kLocked = keychain_status::kInteractionNotAllowed;
using V = std::vector<std::string>;

// The keychain is declared before the caller because the caller is built on it, and members are
// constructed in the order of declaration. Each test gets a new fixture and so starts with an
// empty keychain.
struct SecureStorageTest : ::testing::Test {
  test::MemoryKeychain keychain;
  test::SecureStorageCaller storage{keychain, "com.example.one"};
  // Builds the key under which the plug-in files an item, with the service name derived from the
  // app id. Tests use it to look at or plant items directly, without going through the plug-in.
  KeychainItemKey item(const std::string& key) { return {SecureStorage::serviceFor("com.example.one"), key}; }
};

// The ASSERT ends just this helper, not the calling test, and it keeps the code and message from
// being read on a call that was not rejected. A rejection must carry no extra data.
void expectRejected(const FakePluginCall& call, const std::string& code, const std::string& message) {
  ASSERT_TRUE(call.wasRejected()) << call.methodName();
  EXPECT_EQ(call.rejectCode(), code) << call.methodName();
  EXPECT_EQ(call.rejectMessage(), message) << call.methodName();
  EXPECT_EQ(call.rejectData(), std::nullopt);
}

// The OS error text includes the status as a signed decimal number. 2147483647, the largest 32-bit
// value, must be printed in full just like a negative status.
TEST(KeychainErrorTest, KindsCarryTheirCodeAndMessage) {
  const std::vector<std::tuple<KeychainError, std::string, std::string>> cases = {
      {KeychainError(ErrorKind::missingKey), "missingKey", "Empty key"},
      {KeychainError(ErrorKind::invalidData), "invalidData", "The data is in an invalid format"},
      {KeychainError(ErrorKind::osError, -25308), "osError", "An OS error occurred (-25308)"},
      {KeychainError(ErrorKind::osError, 2147483647), "osError", "An OS error occurred (2147483647)"},
      {KeychainError(ErrorKind::unknownError), "unknownError", "An unknown error occurred"},
  };
  for (const auto& [error, code, message] : cases) {
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.message, message);
  }
}

// The names are compared as a vector, so a changed order fails the test as much as a missing or
// additional method.
TEST_F(SecureStorageTest, TheSixMethodsInOrderAllPromises) {
  std::vector<std::string> names;
  for (const auto& m : storage.plugin.pluginMethods()) {
    names.push_back(m.name);
    EXPECT_EQ(m.returnType, "promise");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"setSynchronizeKeychain", "internalSetItem", "internalGetItem",
                                              "internalRemoveItem", "clearItemsWithPrefix", "getPrefixedKeys"}));
  EXPECT_EQ(storage.plugin.jsName(), "SecureStorage");
}

TEST_F(SecureStorageTest, StoresReadsAndRemovesTexts) {
  auto set = storage.call("internalSetItem", {{"prefixedKey", "app_token"}, {"data", "s3cr3t ✨"}});
  EXPECT_TRUE(set->wasResolved());
  // Looking into the keychain itself proves that the text with its non-ASCII character is stored
  // unchanged. The read through the plug-in alone could hide an encoding that is undone on the way
  // back.
  EXPECT_EQ(keychain.item(item("app_token"))->value, "s3cr3t ✨");
  EXPECT_EQ(storage.data("app_token"), "s3cr3t ✨");

  // An empty text is data, not absence.
  storage.call("internalSetItem", {{"prefixedKey", "app_empty"}, {"data", ""}});
  EXPECT_EQ(storage.data("app_empty"), "");
  // A key that was never set reads as null, which callers can tell apart from the empty string
  // just read.
  EXPECT_EQ(storage.data("app_never_set"), nullptr);

  EXPECT_EQ(storage.call("internalRemoveItem", {{"prefixedKey", "app_token"}})->result(), (Json{{"success", true}}));
  EXPECT_EQ(storage.data("app_token"), nullptr);
  // Removing what is not there resolves with false.
  auto again = storage.call("internalRemoveItem", {{"prefixedKey", "app_token"}});
  EXPECT_EQ(again->result(), (Json{{"success", false}}));
}

// A key that is absent, empty or not a string gives the same error. Valid data is passed in each
// case, so the rejection can come from the key alone, and the final size check shows that nothing
// was written first.
TEST_F(SecureStorageTest, AMissingOrEmptyKeyRejectsEveryKeyedMethod) {
  for (const std::string method : {"internalSetItem", "internalGetItem", "internalRemoveItem"}) {
    for (const Json& options : {Json{{"data", "x"}}, Json{{"prefixedKey", ""}, {"data", "x"}},
                                Json{{"prefixedKey", 42}, {"data", "x"}}}) {
      expectRejected(*storage.call(method, options), "missingKey", "Empty key");
    }
  }
  EXPECT_EQ(keychain.size(), 0u);
}

// The key is valid in each case, so the rejection comes from the data: absent, null, a number, an
// object, or one byte above the limit. Numbers and objects are refused, not converted to text.
TEST_F(SecureStorageTest, DataThatIsAbsentNotTextOrTooLargeIsInvalid) {
  const std::vector<Json> refused = {
      Json{{"prefixedKey", "k"}},
      Json{{"prefixedKey", "k"}, {"data", nullptr}},
      Json{{"prefixedKey", "k"}, {"data", 12}},
      Json{{"prefixedKey", "k"}, {"data", {{"nested", "object"}}}},
      Json{{"prefixedKey", "k"}, {"data", std::string(SecureStorage::kMaxDataBytes + 1, 'x')}},
  };
  for (const auto& options : refused) {
    expectRejected(*storage.call("internalSetItem", options), "invalidData", "The data is in an invalid format");
  }
  EXPECT_EQ(keychain.size(), 0u);
  // The bound itself is allowed.
  const std::string largest(SecureStorage::kMaxDataBytes, 'y');
  EXPECT_TRUE(storage.call("internalSetItem", {{"prefixedKey", "k"}, {"data", largest}})->wasResolved());
  EXPECT_EQ(storage.data("k"), largest);
}

TEST_F(SecureStorageTest, KeysWithControlCharactersOrTooLongAreNeverStored) {
  // The explicit length 10 is needed for the first key: built from the bare literal, the string
  // would end at the NUL and become "app". The last key is one byte over the limit.
  const std::vector<std::string> badKeys = {std::string("app\0hidden", 10), "line\nbreak", "tab\tkey",
                                            std::string("del\x7f"), std::string(SecureStorage::kMaxKeyBytes + 1, 'k')};
  for (const auto& key : badKeys) {
    expectRejected(*storage.call("internalSetItem", {{"prefixedKey", key}, {"data", "v"}}), "invalidData",
                   "The data is in an invalid format");
    // Setting such a key is an error, but reading or removing it is not. Both answer as they do
    // for a key that does not exist: null for the read, success false for the removal.
    EXPECT_EQ(storage.data(key), nullptr);
    EXPECT_EQ(storage.call("internalRemoveItem", {{"prefixedKey", key}})->result(), (Json{{"success", false}}));
  }
  EXPECT_EQ(keychain.size(), 0u);
  // The NUL case must not have become the item "app".
  EXPECT_EQ(storage.data("app"), nullptr);
  const std::string longest(SecureStorage::kMaxKeyBytes, 'k');
  EXPECT_TRUE(storage.call("internalSetItem", {{"prefixedKey", longest}, {"data", "v"}})->wasResolved());
}

// Numbers 0 to 4 each select a class. Numbers outside that range, such as 7 and -1, and the text
// "2" do not fail the call but fall back to WhenUnlocked, as does leaving the option out.
TEST_F(SecureStorageTest, AccessOptionPicksTheClassAndOutOfRangeMeansTheDefault) {
  const std::vector<std::pair<Json, KeychainAccessibility>> cases = {
      {0, KeychainAccessibility::WhenUnlocked},
      {1, KeychainAccessibility::WhenUnlockedThisDeviceOnly},
      {2, KeychainAccessibility::AfterFirstUnlock},
      {3, KeychainAccessibility::AfterFirstUnlockThisDeviceOnly},
      {4, KeychainAccessibility::WhenPasscodeSetThisDeviceOnly},
      {7, KeychainAccessibility::WhenUnlocked},
      {-1, KeychainAccessibility::WhenUnlocked},
      {"2", KeychainAccessibility::WhenUnlocked},
      {nullptr, KeychainAccessibility::WhenUnlocked},
  };
  for (const auto& [access, expected] : cases) {
    Json options{{"prefixedKey", "k"}, {"data", "v"}};
    // The null row stands for a call without the option, so nothing is added to the options for
    // it.
    if (!access.is_null()) options["access"] = access;
    // Start from another class so that a kept class cannot pass for the expected one.
    keychain.set(item("k"), "old", KeychainAccessibility::AfterFirstUnlockThisDeviceOnly, false);
    // The item already exists at this point, so this call is an update. An update has to apply the
    // access class too, not just replace the value.
    ASSERT_TRUE(storage.call("internalSetItem", options)->wasResolved());
    EXPECT_EQ(keychain.item(item("k"))->accessibility, expected) << access.dump();
  }
}

TEST_F(SecureStorageTest, ASyncOptionLastsOneCallOnly) {
  ASSERT_TRUE(storage.call("internalSetItem", {{"prefixedKey", "k"}, {"data", "synced"}, {"sync", true}})->wasResolved());
  // The sync state is part of what identifies an item: asking for the same key with true finds it
  // and with false does not.
  EXPECT_TRUE(keychain.item(item("k"), true).has_value());
  EXPECT_FALSE(keychain.item(item("k"), false).has_value());
  // The option of that one call must not leak into the plug-in's own flag, or later calls without
  // the option would address synced items.
  EXPECT_FALSE(storage.plugin.synchronize());
  // The next call without `sync` addresses device-local items again.
  EXPECT_EQ(storage.data("k"), nullptr);
  EXPECT_EQ(storage.keys(), V{});
  EXPECT_EQ(storage.data("k", {{"sync", true}}), "synced");
  EXPECT_EQ(storage.keys({{"sync", true}}), V{"k"});
  // A local item of the same key is a second item.
  storage.call("internalSetItem", {{"prefixedKey", "k"}, {"data", "local"}});
  // Writing the local item left the synced one alone. From here both exist under "k", and the sync
  // setting of each call decides which one is read.
  EXPECT_EQ(storage.data("k"), "local");
  EXPECT_EQ(storage.data("k", {{"sync", true}}), "synced");
  // A non-bool sync is no sync option.
  EXPECT_EQ(storage.data("k", {{"sync", "true"}}), "local");
}

// The flag is the default for calls that bring no sync option of their own. The item is stored as
// synced first, so whether "k" can be read shows which value of the flag is in force.
TEST_F(SecureStorageTest, SetSynchronizeKeychainChangesTheDefaultUntilChangedAgain) {
  storage.call("internalSetItem", {{"prefixedKey", "k"}, {"data", "synced"}, {"sync", true}});
  EXPECT_TRUE(storage.call("setSynchronizeKeychain", {{"sync", true}})->wasResolved());
  EXPECT_EQ(storage.data("k"), "synced");
  // Without `sync` the flag stays as it is.
  EXPECT_TRUE(storage.call("setSynchronizeKeychain")->wasResolved());
  EXPECT_TRUE(storage.plugin.synchronize());
  EXPECT_EQ(storage.data("k"), "synced");
  // A single call can still ask for local items, and leaves the flag on.
  EXPECT_EQ(storage.data("k", {{"sync", false}}), nullptr);
  EXPECT_TRUE(storage.plugin.synchronize());
  storage.call("setSynchronizeKeychain", {{"sync", false}});
  // With the flag off again the read looks for a local item and finds none, although nothing has
  // removed the synced one.
  EXPECT_EQ(storage.data("k"), nullptr);
}

// "appx" and "ap" are near misses for the prefix "app_": one differs in its last character, the
// other is shorter than the prefix. Both must stay out of the listing and survive the clearing.
TEST_F(SecureStorageTest, PrefixesListAndClearOnlyMatchingKeys) {
  for (const std::string key : {"app_a", "app_b", "appx", "other", "ap"}) {
    storage.call("internalSetItem", {{"prefixedKey", key}, {"data", "v"}});
  }
  EXPECT_EQ(storage.keys({{"prefix", "app_"}}), (V{"app_a", "app_b"}));
  // Keys are listed in sorted order, not in the order of storing: "ap" was stored last and comes
  // first, and "app_b" precedes "appx" because the underscore sorts before x.
  EXPECT_EQ(storage.keys(), (V{"ap", "app_a", "app_b", "appx", "other"}));
  // An empty prefix means the same as none, so it lists all keys.
  EXPECT_EQ(storage.keys({{"prefix", ""}}), storage.keys());
  EXPECT_EQ(storage.keys({{"prefix", "nothing"}}), V{});

  EXPECT_TRUE(storage.call("clearItemsWithPrefix", {{"prefix", "app_"}})->wasResolved());
  EXPECT_EQ(storage.keys(), (V{"ap", "appx", "other"}));
  // Clearing nothing is no failure; no prefix clears every key.
  EXPECT_TRUE(storage.call("clearItemsWithPrefix", {{"prefix", "zzz"}})->wasResolved());
  EXPECT_TRUE(storage.call("clearItemsWithPrefix")->wasResolved());
  EXPECT_EQ(keychain.size(), 0u);
}

// A long clear lets the calls behind it run between its turns, and each of them still sees the clear
// as done: the call order is kept although the work interleaves.
TEST_F(SecureStorageTest, ALongClearLetsLaterCallsRunMeanwhileAsIfItWereDone) {
  // app_90... sort last, so the clear reaches them in its last turns.
  const size_t count = 128;
  static_assert(SecureStorage::kClearBatch * 2 < count);
  for (size_t i = 0; i < count; ++i) {
    storage.call("internalSetItem", {{"prefixedKey", "app_" + std::to_string(i)}, {"data", "old"}});
  }
  storage.call("internalSetItem", {{"prefixedKey", "other"}, {"data", "kept"}});
  auto& plugin = storage.plugin;
  auto clear = FakePluginCall::make("clearItemsWithPrefix", {{"prefix", "app_"}});
  auto other = FakePluginCall::make("internalGetItem", {{"prefixedKey", "other"}});
  auto setAgain = FakePluginCall::make("internalSetItem", {{"prefixedKey", "app_90"}, {"data", "new"}});
  auto readCleared = FakePluginCall::make("internalGetItem", {{"prefixedKey", "app_95"}});
  auto removeCleared = FakePluginCall::make("internalRemoveItem", {{"prefixedKey", "app_97"}});
  for (const auto& c : {clear, other, setAgain, readCleared, removeCleared}) plugin.handleCall(c);
  while (!removeCleared->isFinished() && storage.dispatcher.runOne()) {
  }
  EXPECT_FALSE(clear->isFinished()) << "the calls behind the clear waited for all of it";
  EXPECT_EQ(other->result(), (Json{{"data", "kept"}}));
  EXPECT_EQ(readCleared->result(), (Json{{"data", nullptr}}));
  EXPECT_EQ(removeCleared->result(), (Json{{"success", false}}));
  EXPECT_TRUE(setAgain->wasResolved());
  // A listing behind the clear finishes it first.
  EXPECT_EQ(storage.keys(), (V{"app_90", "other"}));
  EXPECT_TRUE(clear->wasResolved());
  EXPECT_EQ(storage.data("app_90"), "new");
  EXPECT_TRUE(plugin.isStopped());
  EXPECT_EQ(storage.host.savedCalls().size(), 0u);
}

// Clearing is not atomic. It deletes key by key and stops at the first failure, so keys removed
// before that stay removed and the caller is told of the error.
TEST_F(SecureStorageTest, AFailedDeleteStopsClearingAndKeepsTheRest) {
  for (const std::string key : {"p1", "p2", "p3"}) storage.call("internalSetItem", {{"prefixedKey", key}, {"data", "v"}});
  // The listing is the first operation and deleting p1 the second, so the failure hits the
  // deletion of p2. That leaves p2 and p3, and the listing afterwards works because the failure
  // was a single one.
  keychain.failNext(-25293, /*after=*/2);  // listing and the first delete succeed
  expectRejected(*storage.call("clearItemsWithPrefix", {{"prefix", "p"}}), "osError", "An OS error occurred (-25293)");
  EXPECT_EQ(storage.keys(), (V{"p2", "p3"}));
}

TEST_F(SecureStorageTest, ALockedKeychainFailsWithItsStatus) {
  storage.call("internalSetItem", {{"prefixedKey", "k"}, {"data", "kept"}});
  keychain.failAlways(kLocked);
  const std::string message = "An OS error occurred (-25308)";
  expectRejected(*storage.call("internalSetItem", {{"prefixedKey", "k"}, {"data", "new"}}), "osError", message);
  expectRejected(*storage.call("internalRemoveItem", {{"prefixedKey", "k"}}), "osError", message);
  expectRejected(*storage.call("clearItemsWithPrefix"), "osError", message);
  // A read that could not reach the keychain is no "no item" (nor an empty list).
  expectRejected(*storage.call("internalGetItem", {{"prefixedKey", "k"}}), "osError", message);
  expectRejected(*storage.call("getPrefixedKeys", {{"prefix", "k"}}), "osError", message);
  expectRejected(*storage.call("getPrefixedKeys"), "osError", message);
  keychain.failAlways(std::nullopt);
  // Absence itself still resolves.
  EXPECT_EQ(storage.data("absent"), nullptr);
  EXPECT_EQ(storage.keys({{"prefix", "zzz"}}), V{});
  EXPECT_EQ(storage.data("k"), "kept");
}

TEST_F(SecureStorageTest, AnotherAppIdSeesNoneOfTheItems) {
  // Both callers work on the same keychain and differ only in the app id, so the separation must
  // come from the service name made out of that id.
  test::SecureStorageCaller other{keychain, "com.example.two"};
  storage.call("internalSetItem", {{"prefixedKey", "shared_name"}, {"data", "one's secret"}});
  EXPECT_EQ(other.data("shared_name"), nullptr);
  EXPECT_EQ(other.keys(), V{});
  EXPECT_EQ(other.call("internalRemoveItem", {{"prefixedKey", "shared_name"}})->result(), (Json{{"success", false}}));
  // Clearing without a prefix removes each key of the caller's own app id. The item of the first
  // app has to survive this, as the reads below confirm.
  other.call("clearItemsWithPrefix");
  other.call("internalSetItem", {{"prefixedKey", "shared_name"}, {"data", "two's secret"}});
  EXPECT_EQ(storage.data("shared_name"), "one's secret");
  EXPECT_EQ(other.data("shared_name"), "two's secret");
}

// Both calls are handed over before the dispatcher runs, so neither can be finished yet. The read
// returning "v" shows that the calls run in the order in which they came in.
TEST_F(SecureStorageTest, CallsRunOffTheCallingThreadOneAtATimeAndAreKeptMeanwhile) {
  auto set = FakePluginCall::make("internalSetItem", {{"prefixedKey", "k"}, {"data", "v"}});
  auto get = FakePluginCall::make("internalGetItem", {{"prefixedKey", "k"}});
  storage.plugin.handleCall(set);
  storage.plugin.handleCall(get);
  EXPECT_FALSE(set->isFinished());
  EXPECT_FALSE(storage.plugin.isStopped());
  // The host holds on to both calls while they wait and lets them go once they are answered.
  // Stopped means that no work is pending: false while calls are queued, true after the queue has
  // drained.
  EXPECT_EQ(storage.host.savedCalls().size(), 2u);
  storage.dispatcher.runUntilIdle();
  EXPECT_EQ(get->result(), (Json{{"data", "v"}}));
  EXPECT_EQ(storage.host.savedCalls().size(), 0u);
  EXPECT_TRUE(storage.plugin.isStopped());
}

}  // namespace
}  // namespace lumorel
