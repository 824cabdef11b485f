// Kills a child process in the middle of a preview session's life — starting it, switching between
// previews, leaving it — with SIGKILL before each write to the real SQLite defaults store in turn and
// at seeded random moments. A fresh plug-in on the same store and disk then starts either inside the
// session on a usable bundle or outside it on the bundle the session began on, never on a deleted or
// unusable bundle; and leaving a session found at start-up returns to that bundle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "LumorelPlugin/LumorelPlugin.h"
#include "LumorelPlugin/preview/preview_keys.h"
#include "platform/linux/local_file_system.h"
#include "platform/linux/sqlite_defaults_store.h"
#include "support/killable_child.h"
#include "support/manual_dispatcher.h"
#include "support/memory_keychain.h"
#include "support/recording_host.h"
#include "support/scripted_http_client.h"
#include "support/temp_dir.h"

namespace lumorel {
namespace {

namespace fs = std::filesystem;

// Each run plays on its own copy of a prepared app root: a child process loads a plug-in there,
// arms a hook on its writes and plays a fixed story until it ends or is killed. The parent then
// loads a new plug-in on the same folder and checks what it finds. Besides that folder, a pipe
// carries back the write count of a story that ran to its end. That count sets how many
// single-write kills follow, and the time of the unkilled run bounds the random delays.
constexpr const char* kLive = "A1b2C3d4E5";  // current when the session starts
constexpr const char* kFirst = "B1b2C3d4E5";
constexpr const char* kSecond = "C1b2C3d4E5";
constexpr const char* kAppId = "com.example.crash";
constexpr int kRandomKills = 120;

// Every write reaches the store only after the hook: a kill at write k leaves the first k-1 writes.
class SteppedDefaults final : public DefaultsStore {
 public:
  // Keeps a reference to inner, so the wrapped store must outlive this object. Only set and remove
  // run the step; reads and synchronize pass straight through and are not counted.
  SteppedDefaults(DefaultsStore& inner, std::function<void()> step) : step_(std::move(step)), inner_(inner) {}
  std::optional<DefaultsValue> get(const std::string& key) const override { return inner_.get(key); }
  // SIGKILL cannot be caught, so a step that raises it never reaches inner_.set. An empty step_ is
  // skipped, which leaves start-up writes uncounted.
  bool set(const std::string& key, const DefaultsValue& value) override {
    if (step_) step_();
    return inner_.set(key, value);
  }
  bool remove(const std::string& key) override {
    if (step_) step_();
    return inner_.remove(key);
  }
  std::vector<std::string> keys() const override { return inner_.keys(); }
  bool synchronize() override { return inner_.synchronize(); }
  std::function<void()> step_;

 private:
  DefaultsStore& inner_;
};

// A plug-in on the real store and disk of one app root.
struct Rig {
  explicit Rig(const fs::path& root)
      : package(root / "package", Json{{"versionName", "1.0.0"}, {"buildNumber", "1"}, {"identifier", kAppId}},
                Json::object()),
        container(root / "container") {
    store = SqliteDefaultsStore::open(container.defaultsDatabase(), SqliteDefaultsStore::Mode::ReadWrite).value();
    stepped = std::make_unique<SteppedDefaults>(*store, nullptr);
  }
  // Waits for the start-up clean-up before destroying the plug-in, then drains the dispatcher
  // while it and the host still exist.
  ~Rig() {
    if (plugin) plugin->startupCleanup().join();
    plugin.reset();
    dispatcher.runUntilIdle();
  }
  fs::path folder(const std::string& id) const { return container.library() / "ZoDevoz" / "bundles" / id; }
  // Writes both halves of a bundle, its folder and its stored record. The record goes to the store
  // directly, past the stepping wrapper, and has to be there before load() for start-up to see it.
  void install(const std::string& id, const std::string& version) {
    fs::create_directories(folder(id));
    std::ofstream(folder(id) / "index.html") << "<html>" << id << "</html>";
    const std::string encoded = BundleInfo(id, version, BundleStatus::SUCCESS, "2024-01-01T00:00:00.000Z", "00")
                                    .encodeStored();
    store->set(id + "_info", Bytes(encoded.begin(), encoded.end()));
    store->synchronize();
  }
  // The platform holds raw pointers into this Rig, so the Rig must outlive the plug-in. defaults
  // points at the stepping wrapper, which is how the plug-in's writes meet the hook. Waiting for
  // the clean-up and draining the dispatcher keeps start-up work from being counted as part of the
  // story.
  LumorelPlugin& load() {
    Platform p;
    p.clock = &clock;
    p.dispatcher = &dispatcher;
    p.defaults = stepped.get();
    p.files = &disk;
    p.package = &package;
    p.container = &container;
    p.http = &http;
    p.keychain = &keychain;
    plugin = std::make_unique<LumorelPlugin>(p, LumorelPlugin::Options{{}, [](LogLevel, const std::string&) {}, nullptr});
    plugin->attach(&host, Json{{"allowPreview", true}, {"autoUpdate", false}});
    plugin->load();
    plugin->startupCleanup().join();
    dispatcher.runUntilIdle();
    return *plugin;
  }
  std::shared_ptr<FakePluginCall> call(const std::string& method, Json options = Json::object()) {
    auto c = FakePluginCall::make(method, std::move(options));
    plugin->handleCall(c);
    dispatcher.runUntilIdle();
    return c;
  }
  bool whole(const std::string& id) const { return fs::exists(folder(id) / "index.html"); }

  AppPackage package;
  AppContainer container;
  ManualClock clock;
  ManualDispatcher dispatcher{clock};
  LocalFileSystem disk;
  test::ScriptedHttpClient http;
  test::MemoryKeychain keychain;
  RecordingHost host{&dispatcher};
  std::unique_ptr<SqliteDefaultsStore> store;
  std::unique_ptr<SteppedDefaults> stepped;
  std::unique_ptr<LumorelPlugin> plugin;
};

// Start a session, show two previews in it, switch back to the first stored one, leave.
void previewStory(Rig& rig) {
  // Throws rather than using EXPECT, because a failure recorded in the child process would stay
  // there. The exception skips the write to the pipe, so the parent's count stays 0 and its
  // minimum of 20 writes fails.
  auto expect = [](const std::shared_ptr<FakePluginCall>& c) {
    if (!c->wasResolved()) throw std::runtime_error(c->methodName() + ": " + c->rejectMessage().value_or("?"));
  };
  expect(rig.call("startPreviewSession", Json{{"appId", "com.example.preview"}, {"name", "crash"}}));
  expect(rig.call("set", Json{{"id", kFirst}}));
  expect(rig.call("set", Json{{"id", kSecond}}));
  expect(rig.call("setPreview", Json{{"id", kFirst}}));
  expect(rig.call("resetPreview"));
}

class PreviewCrashSafety : public ::testing::Test {
 protected:
  // The Rig ends with this function, so its plug-in and store are gone before freshCopy copies the
  // folder.
  void SetUp() override {
    templ_ = dir_.path() / "template";
    Rig rig(templ_);
    fs::create_directories(rig.package.builtinBundleFolder());
    std::ofstream(rig.package.builtinBundleFolder() / "index.html") << "<html>builtin</html>";
    EXPECT_TRUE(rig.container.createFolders().ok());
    rig.install(kLive, "1.1.0");
    rig.install(kFirst, "2.0.0-preview.1");
    rig.install(kSecond, "2.0.0-preview.2");
    rig.load();
    if (!rig.plugin->implementation().set(kLive)) throw std::runtime_error("cannot set the live bundle");
  }
  fs::path freshCopy() {
    const fs::path root = dir_.path() / "run";
    fs::remove_all(root);
    fs::copy(templ_, root, fs::copy_options::recursive);
    return root;
  }
  // Returns whether the child was killed; `writes` receives how many writes an unkilled child made.
  bool runChild(const fs::path& root, int killAt, std::optional<std::chrono::microseconds> killAfter,
                int* writes = nullptr) {
    int counted[2];
    if (::pipe(counted) != 0) throw std::runtime_error("pipe");
    const bool killed = testing::runKillableChild(
        [&](const std::function<void()>&) {
          ::close(counted[0]);
          int seen = 0;
          Rig rig(root);
          rig.load();
          // Armed after load(), so only the story's writes count. With killAt 3, two writes are
          // stored and the third step kills; killAt 0 never matches, since seen is already 1 at
          // the first comparison.
          rig.stepped->step_ = [&] {
            if (++seen == killAt) ::raise(SIGKILL);
          };
          previewStory(rig);
          // Cleared so that writes during the Rig's tear-down neither count nor kill.
          rig.stepped->step_ = nullptr;
          (void)!::write(counted[1], &seen, sizeof seen);
        },
        testing::KillTiming{killAfter, false});
    ::close(counted[1]);
    int seen = 0;
    // A child killed before reporting leaves the pipe empty; read then returns 0 and writes keeps
    // its value. This works only because the parent closed its own write end first, as otherwise
    // read would wait forever.
    if (::read(counted[0], &seen, sizeof seen) == sizeof seen && writes) *writes = seen;
    ::close(counted[0]);
    return killed;
  }

  void checkInvariants(const fs::path& root, const std::string& context) {
    SCOPED_TRACE(context);
    Rig rig(root);
    LumorelPlugin& plugin = rig.load();
    OveloUpdater& engine = plugin.implementation();
    for (const char* id : {kLive, kFirst, kSecond}) EXPECT_TRUE(rig.whole(id)) << id << " lost files";
    const std::string current = engine.getCurrentBundleId();
    const BundleInfo info = engine.getBundleInfo(current);
    EXPECT_FALSE(info.isErrorStatus() || info.isDeleted()) << "current " << current << " is unusable";
    EXPECT_TRUE(current == "builtin" || rig.whole(current)) << "current " << current << " has no folder";
    const bool active = plugin.previewSession().sessionEnabled();
    // An unkilled story should end here, since it finishes with resetPreview. The session ran
    // under another appId, so finding kAppId shows that it was put back.
    if (!active) {
      EXPECT_EQ(current, kLive) << "outside the session the app runs the bundle the session began on";
      EXPECT_EQ(engine.settings().appId, kAppId);
      return;
    }
    // kLive is allowed because a kill can fall after the session starts but before the first set
    // moves to a preview.
    EXPECT_TRUE(current == kLive || current == kFirst || current == kSecond) << current;
    if (auto fallback = engine.getPreviewFallbackBundle()) {
      EXPECT_EQ(fallback->getId(), kLive);
    }
    auto reset = rig.call("resetPreview");
    EXPECT_TRUE(reset->wasResolved()) << reset->rejectMessage().value_or("");
    EXPECT_EQ(engine.getCurrentBundleId(), kLive);
    EXPECT_EQ(engine.settings().appId, kAppId);
    EXPECT_FALSE(plugin.previewSession().sessionEnabled());
    EXPECT_FALSE(rig.store->contains(plugin::kPreviewSessionKey));
    EXPECT_FALSE(rig.store->contains(std::string(OveloUpdater::PREVIEW_FALLBACK_VERSION)));
  }

  TempDir dir_;
  fs::path templ_;
};

TEST_F(PreviewCrashSafety, KilledBeforeEveryWriteAndAtSeededRandomMoments) {
  int writes = 0;
  {
    const fs::path root = freshCopy();
    // The copy is made before the clock starts, but loading the plug-in is inside the span, so
    // random kills can also land during start-up.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runChild(root, 0, std::nullopt, &writes));
    const auto span = std::chrono::steady_clock::now() - start;
    checkInvariants(root, "not killed");
    // Also stops the test when no count arrived: with writes at 0 the loop below would run nothing
    // and pass.
    ASSERT_GE(writes, 20) << "the story writes the store at each of its steps";
    int runs = 0;
    for (int k = 1; k <= writes; ++k) {
      const fs::path run = freshCopy();
      EXPECT_TRUE(runChild(run, k, std::nullopt)) << "write " << k;
      checkInvariants(run, "killed before write " + std::to_string(k));
      ++runs;
      if (HasFailure()) return;
    }
    std::mt19937 random(20261215);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
    std::uniform_int_distribution<int64_t> delay(0, std::max<int64_t>(1, micros));
    int killed = 0;
    for (int i = 0; i < kRandomKills; ++i) {
      const fs::path run = freshCopy();
      const std::chrono::microseconds after(delay(random));
      // killAt 0 turns the write hook off. A child that finishes before its delay is not counted
      // as killed, and the invariants must hold for it as well.
      killed += runChild(run, 0, after) ? 1 : 0;
      checkInvariants(run, "killed after " + std::to_string(after.count()) + " us");
      ++runs;
      if (HasFailure()) return;
    }
    std::cout << "[ crash ] preview: " << writes << " write boundaries, " << runs << " runs, " << killed
              << " random kills landed\n";
  }
}

}  // namespace
}  // namespace lumorel
