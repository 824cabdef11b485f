// One suite for both Keychain implementations: the in-memory fake and the Secret Service. The real
// half needs a session bus; it starts its own keyring daemon on it (unlocked with a password fed on
// standard input, keyrings kept in a temporary folder) unless a Secret Service already answers there.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/linux/secret_service_keychain.h"
#include "support/memory_keychain.h"
#include "support/secure_storage_caller.h"

// libsecret keeps a few bytes per item proxy it creates for a search (inside its asynchronous
// initialisation, never handed to us); the leak checker is told to ignore allocations made under
// libsecret, which needs full stacks at allocation time to see that frame.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsecret-1.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace lumorel {
namespace {

// Asks the bus daemon whether the name has an owner. NameHasOwner does not start a service, so
// this only reports what is already running. A failed call, or one that takes longer than two
// seconds, counts as no.
bool secretServiceOnBus(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      nullptr);
  if (!reply) return false;
  // A gboolean is as wide as an int, and g_variant_get writes that width for "b"; passing the
  // address of a C++ bool would overwrite its neighbours.
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Empty when a Secret Service is ready; otherwise why the real half cannot run.
std::string prepareSecretService() {
  // The static is initialised once per process, so the daemon is started at most once, and a later
  // call returns the same reason without trying again.
  static std::string reason = [] () -> std::string {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return "no D-Bus session bus (run the tests under dbus-run-session)";
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      // The message is copied into the string before g_error_free releases the memory it lives in.
      std::string text = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return "cannot connect to the session bus: " + text;
    }
    // A service that already answers is used as it is, with its own keyrings. That is why the
    // tests use service names of their own and remove their items afterwards.
    if (!secretServiceOnBus(bus)) {
      // The process id in the folder name keeps two test runs on one machine from sharing keyring
      // files.
      const auto home = std::filesystem::temp_directory_path() / ("keyring-" + std::to_string(::getpid()));
      std::filesystem::create_directories(home);
      // printf '%s' sends the password without a line end, which would otherwise be read as part
      // of it. The XDG_DATA_HOME assignment stands directly before the daemon, so it applies to
      // that process and not to the tests. The pipeline's exit status is the daemon's, being its
      // last command.
      const std::string command = "printf '%s' lumorel-test-password | XDG_DATA_HOME='" + home.string() +
                                  "' gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1";
      if (std::system(command.c_str()) != 0) {
        g_object_unref(bus);
        return "gnome-keyring-daemon could not be started";
      }
      // The command can return before the daemon has claimed its name on the bus, so the name is
      // polled: 100 rounds of 50 ms, about five seconds of sleeping at most.
      for (int i = 0; i < 100 && !secretServiceOnBus(bus); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The loop above ends both on success and when its rounds run out, so the owner is asked for
    // once more to tell the two apart.
    const bool ready = secretServiceOnBus(bus);
    g_object_unref(bus);
    return ready ? "" : "no Secret Service appeared on the session bus";
  }();
  return reason;
}

// Each TEST_P below runs once per parameter, and SetUp turns the parameter into one of the two
// implementations. The test bodies see only the Keychain interface, so an expectation added here
// has to hold for both.
class KeychainContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "secret_service") {
      const std::string reason = prepareSecretService();
      // GTEST_SKIP returns from SetUp at once, so keychain_ stays null and the test body does not
      // run. TearDown still does, hence its null check.
      if (!reason.empty()) GTEST_SKIP() << reason;
      keychain_ = std::make_unique<SecretServiceKeychain>();
    } else {
      keychain_ = std::make_unique<test::MemoryKeychain>();
    }
    // The process id and the test name make a service name of its own for each test. The name
    // includes the parameter, for example
    // "dev.lumorel.test.4242.RemoveDeletesOnlyThatItem/secret_service", so leftovers of one test
    // cannot show up in the listings of another.
    service_ = "dev.lumorel.test." + std::to_string(::getpid()) + "." +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    if (!keychain_) return;
    // Covers each service name a test can have written to: the plain one, its ".other" sibling,
    // and the names SecureStorage derives from those two. A test that writes under a further name
    // has to add it here, or its items stay in a keyring that outlives the run.
    for (const std::string& service : {service_, service_ + ".other", SecureStorage::serviceFor(service_),
                                       SecureStorage::serviceFor(service_ + ".other")}) {
      // Neither call passes a synchronisable flag, so both kinds of item are listed and both are
      // removed.
      for (const auto& account : keychain_->accounts(service)) keychain_->remove({service, account});
    }
  }

  std::unique_ptr<Keychain> keychain_;
  std::string service_;
};

TEST_P(KeychainContract, StoredValuesReadBackExactly) {
  const std::vector<std::string> values = {"plain", "ünïcødé ✨ \"quoted\" 'single'", std::string(4096, 'x'),
                                           "line\nbreak"};
  for (size_t i = 0; i < values.size(); ++i) {
    // Each value gets its own account, so a wrong read cannot be hidden by the value stored just
    // before it.
    const KeychainItemKey key{service_, "account" + std::to_string(i)};
    ASSERT_TRUE(keychain_->set(key, values[i], KeychainAccessibility::AfterFirstUnlockThisDeviceOnly, false));
    EXPECT_EQ(keychain_->lastStatus(), keychain_status::kSuccess);
    EXPECT_EQ(keychain_->get(key), values[i]);
    EXPECT_EQ(keychain_->lastStatus(), keychain_status::kSuccess);
  }
}

TEST_P(KeychainContract, SettingAgainReplacesTheItemEvenWithAnotherAccessibility) {
  // Accessibility is not part of an item's identity. If it were, the second set would add an item
  // beside the first, and accounts() or get() below would show it.
  const KeychainItemKey key{service_, "deviceId"};
  ASSERT_TRUE(keychain_->set(key, "first", KeychainAccessibility::WhenUnlocked, false));
  ASSERT_TRUE(keychain_->set(key, "second", KeychainAccessibility::AfterFirstUnlockThisDeviceOnly, false));
  EXPECT_EQ(keychain_->get(key), "second");
  EXPECT_EQ(keychain_->accounts(service_), std::vector<std::string>{"deviceId"});
}

// A replacement stopped between its steps (a kill, or the service failing part-way) leaves the old text
// or the new one readable, never nothing, and the key listed once; the next set or remove tidies up.
TEST_P(KeychainContract, AnInterruptedReplacementKeepsTheOldOrTheNewText) {
  const KeychainItemKey key{service_, "token"};
  for (const auto second : {KeychainAccessibility::WhenUnlocked, KeychainAccessibility::AfterFirstUnlock}) {
    ASSERT_TRUE(keychain_->set(key, "old", KeychainAccessibility::WhenUnlocked, false));
    ASSERT_TRUE(keychain_->set(key, "synced", KeychainAccessibility::WhenUnlocked, true));
    keychain_->setBetweenReplaceSteps([] { return false; });
    EXPECT_FALSE(keychain_->set(key, "new", second, false));
    keychain_->setBetweenReplaceSteps(nullptr);
    const auto read = keychain_->get(key, false);
    EXPECT_TRUE(read == "old" || read == "new") << (read ? *read : "no item");
    EXPECT_EQ(keychain_->accounts(service_, false), std::vector<std::string>{"token"});
    EXPECT_EQ(keychain_->get(key, true), "synced");

    ASSERT_TRUE(keychain_->set(key, "third", KeychainAccessibility::AfterFirstUnlockThisDeviceOnly, false));
    EXPECT_EQ(keychain_->get(key, false), "third");
    EXPECT_TRUE(keychain_->remove(key, false));
    EXPECT_EQ(keychain_->get(key, false), std::nullopt);
    EXPECT_EQ(keychain_->get(key, true), "synced");
    EXPECT_TRUE(keychain_->remove(key));
  }
}

TEST_P(KeychainContract, TheSynchronisableFlagKeepsTwoItemsOfOneKeyApart) {
  const KeychainItemKey key{service_, "token"};
  ASSERT_TRUE(keychain_->set(key, "synced", KeychainAccessibility::WhenUnlocked, true));
  ASSERT_TRUE(keychain_->set(key, "local", KeychainAccessibility::WhenUnlocked, false));
  // This account exists only as a synchronisable item, so the lookup with false further down has
  // to miss instead of falling back to the other kind.
  ASSERT_TRUE(keychain_->set({service_, "only-synced"}, "s", KeychainAccessibility::WhenUnlocked, true));
  EXPECT_EQ(keychain_->get(key, true), "synced");
  EXPECT_EQ(keychain_->get(key, false), "local");
  EXPECT_EQ(keychain_->get({service_, "only-synced"}, false), std::nullopt);
  EXPECT_EQ(keychain_->lastStatus(), keychain_status::kItemNotFound);
  EXPECT_EQ(keychain_->accounts(service_, false), std::vector<std::string>{"token"});
  auto synced = keychain_->accounts(service_, true);
  // The order of accounts() is not part of the contract, so the list is sorted before it is
  // compared.
  std::sort(synced.begin(), synced.end());
  EXPECT_EQ(synced, (std::vector<std::string>{"only-synced", "token"}));
  // Both kinds when no flag is asked for; a key held twice is listed once.
  EXPECT_EQ(keychain_->accounts(service_).size(), 2u);
  // Removing one kind leaves the other; removing without a flag takes both.
  EXPECT_TRUE(keychain_->remove(key, true));
  EXPECT_EQ(keychain_->get(key, true), std::nullopt);
  EXPECT_EQ(keychain_->get(key, false), "local");
  // The local item of the same key still exists, yet a removal that asks for the synchronised kind
  // has to report that nothing was found.
  EXPECT_FALSE(keychain_->remove(key, true));
  EXPECT_EQ(keychain_->lastStatus(), keychain_status::kItemNotFound);
  // Puts the synchronised copy back beside the local one, so that the removal without a flag has
  // two items to take. The get without a flag after it would find either one if it were left
  // behind.
  ASSERT_TRUE(keychain_->set(key, "synced again", KeychainAccessibility::WhenUnlocked, true));
  EXPECT_TRUE(keychain_->remove(key));
  EXPECT_EQ(keychain_->get(key), std::nullopt);
}

TEST_P(KeychainContract, AbsentItemsReportItemNotFound) {
  const KeychainItemKey key{service_, "missing"};
  EXPECT_EQ(keychain_->get(key), std::nullopt);
  EXPECT_EQ(keychain_->lastStatus(), keychain_status::kItemNotFound);
  EXPECT_FALSE(keychain_->remove(key));
  // lastStatus() describes the latest operation, so it is checked after the get and again after
  // the remove.
  EXPECT_EQ(keychain_->lastStatus(), keychain_status::kItemNotFound);
}

TEST_P(KeychainContract, RemoveDeletesOnlyThatItem) {
  ASSERT_TRUE(keychain_->set({service_, "a"}, "1", KeychainAccessibility::WhenUnlocked, false));
  ASSERT_TRUE(keychain_->set({service_, "b"}, "2", KeychainAccessibility::WhenUnlocked, false));
  EXPECT_TRUE(keychain_->remove({service_, "a"}));
  EXPECT_EQ(keychain_->lastStatus(), keychain_status::kSuccess);
  EXPECT_EQ(keychain_->get({service_, "a"}), std::nullopt);
  EXPECT_EQ(keychain_->get({service_, "b"}), "2");
}

TEST_P(KeychainContract, AccountsListsOneServiceOnly) {
  ASSERT_TRUE(keychain_->set({service_, "x"}, "1", KeychainAccessibility::WhenUnlocked, false));
  ASSERT_TRUE(keychain_->set({service_, "y"}, "2", KeychainAccessibility::WhenUnlocked, false));
  ASSERT_TRUE(keychain_->set({service_ + ".other", "z"}, "3", KeychainAccessibility::WhenUnlocked, false));
  auto accounts = keychain_->accounts(service_);
  std::sort(accounts.begin(), accounts.end());
  EXPECT_EQ(accounts, (std::vector<std::string>{"x", "y"}));
  // Same account name under two services: two items.
  ASSERT_TRUE(keychain_->set({service_ + ".other", "x"}, "4", KeychainAccessibility::WhenUnlocked, false));
  EXPECT_EQ(keychain_->get({service_, "x"}), "1");
  EXPECT_EQ(keychain_->get({service_ + ".other", "x"}), "4");
}

// The SecureStorage plug-in's calls, answered alike on both keychains.
TEST_P(KeychainContract, SecureStorageCallsAnswerAlike) {
  // Both callers work on the same keychain and differ only in the service name, so whatever keeps
  // the two apart has to come from that name.
  test::SecureStorageCaller storage(*keychain_, service_);
  test::SecureStorageCaller otherApp(*keychain_, service_ + ".other");
  using V = std::vector<std::string>;

  for (const std::string key : {"app_a", "app_b", "other"}) {
    storage.answer("internalSetItem", {{"prefixedKey", key}, {"data", "value of " + key}, {"access", 3}});
  }
  // A stored empty value must stay distinct from an absent one: the reads below expect "" for
  // app_empty and null for a key that was not set.
  storage.answer("internalSetItem", {{"prefixedKey", "app_empty"}, {"data", ""}});
  storage.answer("internalSetItem", {{"prefixedKey", "app_synced"}, {"data", "s"}, {"sync", true}});
  EXPECT_EQ(storage.answer("internalGetItem", {{"prefixedKey", "app_a"}}), (Json{{"data", "value of app_a"}}));
  EXPECT_EQ(storage.answer("internalGetItem", {{"prefixedKey", "app_empty"}}), (Json{{"data", ""}}));
  EXPECT_EQ(storage.answer("internalGetItem", {{"prefixedKey", "absent"}}), (Json{{"data", nullptr}}));
  // The synchronised app_synced matches the prefix but is left out, because a call without "sync"
  // deals only with items that are not synchronised.
  EXPECT_EQ(storage.keys({{"prefix", "app_"}}), (V{"app_a", "app_b", "app_empty"}));
  EXPECT_EQ(storage.keys({{"sync", true}}), V{"app_synced"});

  // The length is given because the key holds a NUL byte: four characters, the NUL and the x make
  // six. Built from the bare literal, the string would end at the NUL and become the acceptable
  // key "app_".
  const auto refused = storage.call("internalSetItem", {{"prefixedKey", std::string("app_\0x", 6)}, {"data", "v"}});
  EXPECT_EQ(refused->rejectCode(), "invalidData");
  EXPECT_EQ(otherApp.keys(), V{});
  EXPECT_EQ(otherApp.answer("internalGetItem", {{"prefixedKey", "app_a"}}), (Json{{"data", nullptr}}));

  EXPECT_EQ(storage.answer("internalRemoveItem", {{"prefixedKey", "app_b"}}), (Json{{"success", true}}));
  // Removing an absent key is an ordinary answer with success false, not a rejection.
  EXPECT_EQ(storage.answer("internalRemoveItem", {{"prefixedKey", "app_b"}}), (Json{{"success", false}}));
  // Without "sync" this takes app_a and app_empty, app_b being gone already. "other" lacks the
  // prefix and app_synced is of the other kind, so both remain.
  storage.answer("clearItemsWithPrefix", {{"prefix", "app_"}});
  EXPECT_EQ(storage.keys(), V{"other"});
  EXPECT_EQ(storage.keys({{"sync", true}}), V{"app_synced"});
  // Without a prefix the call clears the whole synchronised kind, and "other" has to survive it.
  storage.answer("clearItemsWithPrefix", {{"sync", true}});
  EXPECT_EQ(storage.keys({{"sync", true}}), V{});
  EXPECT_EQ(storage.answer("internalGetItem", {{"prefixedKey", "other"}}), (Json{{"data", "value of other"}}));
}

// SetUp compares against these exact strings, and anything but "secret_service" gets the in-memory
// keychain. They also become part of the test names, where googletest accepts only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Both, KeychainContract, ::testing::Values("memory", "secret_service"),
                         [](const auto& info) { return info.param; });

// The fake's injected failures, which unit tests use to reach the callers' error paths.
TEST(MemoryKeychainFailures, InjectedStatusFailsTheNextOperationAndChangesNothing) {
  test::MemoryKeychain keychain;
  const KeychainItemKey key{"svc", "acc"};
  ASSERT_TRUE(keychain.set(key, "kept", KeychainAccessibility::WhenUnlocked, false));
  keychain.failNext(keychain_status::kInteractionNotAllowed);
  EXPECT_FALSE(keychain.set(key, "lost", KeychainAccessibility::WhenUnlocked, false));
  EXPECT_EQ(keychain.lastStatus(), keychain_status::kInteractionNotAllowed);
  // Shows two things at once: the refused set did not overwrite the value, and failNext was used
  // up by that one call.
  EXPECT_EQ(keychain.get(key), "kept");

  // Unlike failNext, this status stays in force for every call until it is cleared with nullopt.
  // The read after clearing it shows that the refused remove deleted nothing.
  keychain.failAlways(keychain_status::kDuplicateItem);
  EXPECT_EQ(keychain.get(key), std::nullopt);
  EXPECT_FALSE(keychain.remove(key));
  EXPECT_EQ(keychain.lastStatus(), keychain_status::kDuplicateItem);
  keychain.failAlways(std::nullopt);
  EXPECT_EQ(keychain.get(key), "kept");
}

}  // namespace
}  // namespace lumorel

namespace lumorel {
namespace {

// On a session bus whose keyring was never unlocked, the Secret Service would put a password prompt
// on the display and block the caller (the plug-in reads the device id on the main thread at load).
// The real keychain must fail at once instead. Runs itself again on a fresh bus and display so that
// the keyring of the other tests is out of the way.
TEST(SecretServiceWithoutUnlockedKeyring, FailsAtOnceInsteadOfPrompting) {
  // The test plays two roles. With the variable set it is the inner run on the fresh bus and makes
  // the real checks; without it, it only starts that inner run and judges its exit code.
  if (std::getenv("LUMOREL_KEYCHAIN_FRESH_BUS")) {
    SecretServiceKeychain keychain;
    const KeychainItemKey key{"dev.lumorel.test.fresh", "deviceId"};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(keychain.set(key, "id", KeychainAccessibility::AfterFirstUnlockThisDeviceOnly, false));
    EXPECT_EQ(keychain.lastStatus(), keychain_status::kInteractionNotAllowed);
    EXPECT_EQ(keychain.get(key), std::nullopt);
    // A locked keyring must not look like a missing item, or a caller would take the value for
    // never stored and might create a new one.
    EXPECT_EQ(keychain.lastStatus(), keychain_status::kInteractionNotAllowed);
    test::SecureStorageCaller storage(keychain, "dev.lumorel.test.fresh");
    const auto set = storage.call("internalSetItem", {{"prefixedKey", "k"}, {"data", "v"}});
    EXPECT_EQ(set->rejectCode(), "osError");
    EXPECT_EQ(set->rejectMessage(), "An OS error occurred (-25308)");
    // The limit covers the set, the get and the plug-in call together, and lies well below the 60
    // seconds after which the outer run gives up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    return;
  }
  if (std::system("command -v dbus-run-session >/dev/null && command -v xvfb-run >/dev/null") != 0) {
    GTEST_SKIP() << "dbus-run-session and xvfb-run are needed";
  }
  // The link gives the absolute path of the running test binary, whatever the working directory or
  // the way it was started.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // timeout stands outermost so that a blocked prompt ends as exit code 124 instead of hanging the
  // suite. env sets the marker for the inner test process, and the filter keeps that process to
  // this one test.
  const std::string command =
      "timeout 60 dbus-run-session -- xvfb-run -a env LUMOREL_KEYCHAIN_FRESH_BUS=1 '" + self +
      "' --gtest_filter=SecretServiceWithoutUnlockedKeyring.FailsAtOnceInsteadOfPrompting >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  // std::system returns a wait status, not an exit code, and WEXITSTATUS means something only
  // after a normal exit. The inner run's output is discarded, so this code is all that reports a
  // failed expectation there.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "124 means the keychain blocked on a prompt";
}

}  // namespace
}  // namespace lumorel

namespace lumorel {
namespace {

// The Secret Service half killed with SIGKILL in the middle of replacing an item: at the step boundary
// (after the new item is stored, before the older one is removed) and at random moments while it
// replaces one item over and over with changing accessibility. The child is this program started
// again (a fork alone would inherit a D-Bus connection whose worker thread is gone). After every kill
// a read must give one of the texts written, never nothing. LUMOREL_KEYCHAIN_KILLS sets the number of
// random kills (default 20).
constexpr const char* kCrashChild = "LUMOREL_KEYCHAIN_CRASH_CHILD";
constexpr KeychainAccessibility kClasses[] = {KeychainAccessibility::WhenUnlocked,
                                              KeychainAccessibility::AfterFirstUnlock,
                                              KeychainAccessibility::AfterFirstUnlockThisDeviceOnly};

pid_t startCrashChild(const std::string& mode, const std::string& service) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=SecretServiceCrash.AKillWhileReplacingLeavesTheOldOrTheNewText";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kCrashChild, (mode + ":" + service).c_str(), 1);
    ::execl(self.c_str(), self.c_str(), filter.c_str(), "--gtest_brief=1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The child's part: "boundary" stores one text and is killed between the steps; "loop" replaces until
// the parent kills it.
void runCrashChild(const std::string& request) {
  const std::string mode = request.substr(0, request.find(':'));
  const KeychainItemKey key{request.substr(request.find(':') + 1), "token"};
  SecretServiceKeychain keychain;
  if (mode == "boundary") {
    keychain.setBetweenReplaceSteps([] {
      ::raise(SIGKILL);
      return true;
    });
    keychain.set(key, "new", KeychainAccessibility::AfterFirstUnlock, false);
    ::_exit(4);  // the kill did not come
  }
  for (unsigned i = 1;; ++i) keychain.set(key, "v" + std::to_string(i), kClasses[i % 3], false);
}

TEST(SecretServiceCrash, AKillWhileReplacingLeavesTheOldOrTheNewText) {
  if (const char* child = std::getenv(kCrashChild)) runCrashChild(child);
  const std::string reason = prepareSecretService();
  if (!reason.empty()) GTEST_SKIP() << reason;
  const std::string service = "dev.lumorel.test.crash." + std::to_string(::getpid());
  const KeychainItemKey key{service, "token"};
  SecretServiceKeychain keychain;

  ASSERT_TRUE(keychain.set(key, "old", KeychainAccessibility::WhenUnlocked, false));
  int status = 0;
  ASSERT_EQ(::waitpid(startCrashChild("boundary", service), &status, 0) > 0, true);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  const auto afterBoundary = keychain.get(key);
  EXPECT_TRUE(afterBoundary == "old" || afterBoundary == "new") << (afterBoundary ? *afterBoundary : "no item");

  const char* setting = std::getenv("LUMOREL_KEYCHAIN_KILLS");
  const int kills = setting ? std::atoi(setting) : 20;
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  int broken = 0;
  for (int k = 0; k < kills; ++k) {
    const pid_t pid = startCrashChild("loop", service);
    // Some kills land before the child's first store (it is still starting): the text then stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 600)(random)));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const auto read = keychain.get(key);
    const bool written = read && (*read == "old" || *read == "new" || (read->size() > 1 && (*read)[0] == 'v'));
    if (!written) {
      ++broken;
      ADD_FAILURE() << "after kill " << k << ": " << (read ? "\"" + *read + "\"" : "no item");
    }
  }
  EXPECT_EQ(broken, 0);
  keychain.remove(key);
}

}  // namespace
}  // namespace lumorel
