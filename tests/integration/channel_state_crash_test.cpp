// Kills a child process with SIGKILL while it writes the chosen channel's state file and the preview
// snapshot — a choice, a preview that starts, borrows the device and ends, a clean-up — at every
// file-system and defaults boundary in turn and at seeded random moments (which land inside the
// atomic writes themselves), on the real disk and the real SQLite defaults. Each restart must read
// a consistent state: every file holds the content before or after one of the writes, never a torn
// or empty one, a pending snapshot is restored, and no temporary of a killed write is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/channels/default_channel_persistence.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "platform/linux/local_file_system.h"
#include "platform/linux/system_clock.h"
#include "support/killable_child.h"
#include "support/manual_dispatcher.h"
#include "support/real_device.h"

namespace lumorel {
namespace {

namespace fs = std::filesystem;
using plugin::DefaultChannelPersistence;
using plugin::kDefaultChannelDefaultsKey;
using plugin::kDefaultChannelSnapshotFile;
using plugin::kDefaultChannelStateFile;

constexpr const char* kConfigured = "production";
constexpr int kRandomKills = 150;

// The real disk, with a hook before and after every operation that changes or reads a file.
class SteppedFileSystem final : public LocalFileSystem {
 public:
  std::function<void()> step = [] {};
  Status createDirectories(const fs::path& p) override {
    return around([&] { return LocalFileSystem::createDirectories(p); });
  }
  Status removeAll(const fs::path& p) override {
    return around([&] { return LocalFileSystem::removeAll(p); });
  }
  Status writeAtomically(const fs::path& p, std::string_view contents) override {
    return around([&] { return LocalFileSystem::writeAtomically(p, contents); });
  }

 private:
  Status around(const std::function<Status()>& f) {
    step();
    Status result = f();
    step();
    return result;
  }
};

// One plug-in's view of the channel files: the real store and disk of a container.
struct Rig {
  explicit Rig(const fs::path& root) : device(root, dispatcher, clock, &files) {
    device.makeEngine("");
    DefaultChannelPersistence::Dependencies deps;
    deps.files = &files;
    deps.defaults = &device.defaults();
    deps.logger = &logger;
    deps.setEngineDefaultChannel = [engine = &device.engine()](std::string channel) {
      engine->setDefaultChannel(std::move(channel));
    };
    deps.directory = device.container().applicationSupport();
    deps.configuredDefault = kConfigured;
    persistence = std::make_unique<DefaultChannelPersistence>(std::move(deps));
  }
  ~Rig() { dispatcher.runUntilIdle(); }
  // What setChannel leaves behind: the override in the defaults, then in the state file.
  void choose(const std::string& channel) {
    files.step();
    device.defaults().setString(kDefaultChannelDefaultsKey, channel);
    device.defaults().synchronize();
    files.step();
    persistence->persistDefaultChannelState();
  }
  fs::path file(const char* name) const { return device.container().applicationSupport() / name; }
  OveloUpdater& engine() { return device.engine(); }

  SteppedFileSystem files;
  SystemClock clock;
  ManualDispatcher dispatcher;
  Logger logger{"channel-crash"};
  test::RealDevice device;
  std::unique_ptr<DefaultChannelPersistence> persistence;
};

// A device that chose beta, is borrowed by a preview that picks another channel, gets beta back when
// the preview ends, and is then cleaned up as after a reinstall.
void work(Rig& r) {
  r.choose("beta");
  r.persistence->writePreviewSnapshot("beta");
  r.choose("preview-pick");
  r.persistence->restoreDefaultChannelFromPreviewSnapshot();
  r.persistence->clearPersistedDefaultChannel();
}

const std::string kCleared(1, '\0');
const std::string kPendingBeta = std::string(1, '\2') + "beta";
// The (state file, snapshot) pairs between and within the steps of `work`: each write replaced one
// whole file, so nothing else can be on disk.
const std::set<std::pair<std::string, std::string>> kConsistent = {
    {"production", kCleared}, {"beta", kCleared}, {"beta", kPendingBeta}, {"preview-pick", kPendingBeta},
    {"", kCleared}};

class ChannelStateCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    // /dev/shm when there is one: a kill loses nothing that reached the page cache, and hundreds of
    // runs fit in seconds.
    std::error_code ec;
    const fs::path parent = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                                ? fs::path("/dev/shm")
                                : fs::temp_directory_path();
    std::string pattern = (parent / "lumorel-channel-crash-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    templ = dir / "template";
    EXPECT_TRUE(AppContainer(templ).createFolders().ok());
    Rig rig(templ);
    rig.choose("production");
    rig.persistence->clearPersistedDefaultChannel();
    rig.choose("production");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path freshCopy() {
    const fs::path root = dir / "run";
    fs::remove_all(root);
    fs::copy(templ, root, fs::copy_options::recursive);
    return root;
  }

  // Forks a child that runs `work` `rounds` times; it kills itself at boundary `killAt` (1-based; 0:
  // never), or the parent kills it `killAfter` after it reported being ready. True when it died by SIGKILL.
  bool runChild(const fs::path& root, int killAt, std::optional<std::chrono::microseconds> killAfter, int rounds = 1) {
    return testing::runKillableChild(
        [&](const std::function<void()>& ready) {
          Rig rig(root);
          int seen = 0;
          rig.files.step = [&] {
            if (++seen == killAt) ::raise(SIGKILL);
          };
          ready();
          for (int i = 0; i < rounds; ++i) work(rig);
        },
        testing::KillTiming{killAfter, true});
  }

  static std::string read(const fs::path& file) {
    LocalFileSystem disk;
    return disk.readWhole(file).value_or("<missing>");
  }

  // What the next start finds and makes of it.
  void checkRestart(const fs::path& root, const std::string& context) {
    SCOPED_TRACE(context);
    const AppContainer c(root);
    const std::string state = read(c.applicationSupport() / kDefaultChannelStateFile);
    const std::string snapshot = read(c.applicationSupport() / kDefaultChannelSnapshotFile);
    EXPECT_TRUE(kConsistent.contains({state, snapshot}))
        << "state file \"" << state << "\", snapshot of " << snapshot.size() << " bytes";

    Rig rig(root);
    rig.persistence->applyAtStartup(/*nativeBuildChanged=*/false, /*previewActive=*/false);
    // A snapshot still pending means the preview never ended: its channel comes back.
    const std::string expected = snapshot == kPendingBeta ? "beta" : state.empty() ? kConfigured : state;
    EXPECT_EQ(rig.engine().settings().defaultChannel, expected);
    EXPECT_EQ(read(rig.file(kDefaultChannelStateFile)), snapshot == kPendingBeta ? "beta" : state);
    EXPECT_EQ(read(rig.file(kDefaultChannelSnapshotFile)), kCleared);
    EXPECT_EQ(rig.device.defaults().string(kDefaultChannelDefaultsKey),
              expected == kConfigured && state.empty() ? std::nullopt : std::optional<std::string>(expected));
    for (const auto& entry : fs::directory_iterator(c.applicationSupport())) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
          << "a killed write's temporary is left: " << entry.path().filename();
    }
  }

  fs::path dir;
  fs::path templ;
};

TEST_F(ChannelStateCrash, EveryRestartReadsTheOldOrTheNewChoiceWhereverTheWriterDied) {
  // The boundaries of an uninterrupted run.
  int boundaries = 0;
  {
    Rig rig(freshCopy());
    rig.files.step = [&] { ++boundaries; };
    work(rig);
  }
  ASSERT_GE(boundaries, 20);
  RecordProperty("boundaries", boundaries);
  int runs = 0;
  for (int k = 1; k <= boundaries; ++k) {
    const fs::path root = freshCopy();
    EXPECT_TRUE(runChild(root, k, std::nullopt)) << "boundary " << k;
    checkRestart(root, "killed at boundary " + std::to_string(k));
    ++runs;
  }
  {
    const fs::path root = freshCopy();
    EXPECT_FALSE(runChild(root, 0, std::nullopt));
    checkRestart(root, "not killed");
    EXPECT_EQ(read(AppContainer(root).applicationSupport() / kDefaultChannelStateFile), "");
  }

  // Moments inside the writes: the child repeats the steps (a round ends in a state the next round
  // starts from consistently) and is killed at a seeded moment spread over a few rounds.
  std::chrono::microseconds span{};
  {
    Rig rig(freshCopy());
    const auto begin = std::chrono::steady_clock::now();
    work(rig);
    span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin);
  }
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int64_t> moment(0, std::max<int64_t>(3 * span.count(), 1));
  int killed = 0;
  for (int i = 0; i < kRandomKills; ++i) {
    const fs::path root = freshCopy();
    const auto after = std::chrono::microseconds(moment(random));
    killed += runChild(root, 0, after, /*rounds=*/1000);
    checkRestart(root, "killed " + std::to_string(after.count()) + " us into the run");
    ++runs;
  }
  EXPECT_GE(runs, 50);
  EXPECT_EQ(killed, kRandomKills) << "a child finished its rounds before the kill";
}

}  // namespace
}  // namespace lumorel
