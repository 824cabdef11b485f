// The defaults database on a real disk, across processes: what a process synchronised survives its
// being killed, another process (a second shell, a state inspector) can read it while the writer still
// runs, and a read-only inspector changes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/linux/sqlite_defaults_store.h"
#include "support/temp_dir.h"

namespace lumorel {
namespace {

namespace fs = std::filesystem;
using Mode = SqliteDefaultsStore::Mode;

// One list serves the forked writer and the checks in the parent, so both sides compare against
// the same data. It mixes strings with quotes, JSON, a bool, a 64-bit integer and raw bytes
// including 0 and 255. Keys must stay distinct, because the kill test expects the number of stored
// keys to equal the size of this list.
const std::vector<std::pair<std::string, DefaultsValue>>& sampleValues() {
  static const std::vector<std::pair<std::string, DefaultsValue>> values = {
      {"serverBasePath", std::string("/data/versions/AbCdE12345")},
      {"AbCdE12345_info", Json::parse(R"({"id":"AbCdE12345","version":"1.2.3","status":"pending"})")},
      {"Lumorel.customId", std::string("it's a \"custom\" id")},
      {"Lumorel.appReadyFailed", true},
      {"Lumorel.lastLaunch", int64_t{1704067200123}},
      {"sessionKeyCheck", Bytes{0, 1, 2, 254, 255}},
  };
  return values;
}

std::unique_ptr<SqliteDefaultsStore> openOrFail(const fs::path& file, Mode mode) {
  auto store = SqliteDefaultsStore::open(file, mode);
  if (!store) ADD_FAILURE() << store.status().message();
  return store ? std::move(store).value() : nullptr;
}

// Waits for the child's one-byte signal with a deadline.
bool readSignal(int fd, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  char byte = 0;
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = ::read(fd, &byte, 1);
    // The child sends 'k' when every write succeeded and 'f' otherwise, so a reported failure ends
    // the wait at once instead of using up the deadline.
    if (n == 1) return byte == 'k';
    if (n == 0) return false;  // the child died before signalling
    if (errno != EAGAIN && errno != EINTR) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Runs `write` on a store of `file` in a child process that then signals and waits; a state
// inspector reads the sample values while it still runs, then the child is killed. The values must
// be readable afterwards, whatever the child did not get to do.
void writeThenGetKilled(const fs::path& file, const std::function<bool(SqliteDefaultsStore&)>& write) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_EQ(::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    auto opened = SqliteDefaultsStore::open(file);
    const bool ok = opened.ok() && write(*opened.value());
    if (::write(pipeFds[1], ok ? "k" : "f", 1) != 1) ::_exit(2);
    // Stay alive, store open, until killed.
    for (;;) ::pause();
  }
  ::close(pipeFds[1]);
  const bool signalled = readSignal(pipeFds[0], std::chrono::seconds(30));
  ::close(pipeFds[0]);

  if (signalled) {
    // A state inspector reads the container while the writer still has it open.
    auto inspector = openOrFail(file, Mode::ReadOnly);
    ASSERT_NE(inspector, nullptr);
    for (const auto& [key, value] : sampleValues()) EXPECT_EQ(inspector->get(key), value) << key;
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(signalled) << "the writer did not report its writes as done";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  auto fresh = openOrFail(file, Mode::ReadWrite);
  ASSERT_NE(fresh, nullptr);
  for (const auto& [key, value] : sampleValues()) {
    auto read = fresh->get(key);
    ASSERT_TRUE(read.has_value()) << key;
    EXPECT_EQ(*read, value) << key;
  }
  EXPECT_FALSE(fresh->contains("removedBeforeKill"));
  EXPECT_EQ(fresh->keys().size(), sampleValues().size());
}

TEST(DefaultsDurability, SynchronisedWritesSurviveSigkillAndAreReadableWhileTheWriterRuns) {
  TempDir dir;
  writeThenGetKilled(dir / "Library/Preferences/defaults.sqlite", [](SqliteDefaultsStore& store) {
    bool ok = true;
    for (const auto& [key, value] : sampleValues()) ok = ok && store.set(key, value);
    ok = ok && store.set("removedBeforeKill", std::string("x")) && store.remove("removedBeforeKill");
    return ok && store.synchronize();
  });
}

// Values written together are one commit, durable when setAll returns: no synchronize() follows.
TEST(DefaultsDurability, ValuesWrittenTogetherSurviveSigkillWithoutASynchronise) {
  TempDir dir;
  writeThenGetKilled(dir / "Library/Preferences/defaults.sqlite",
                     [](SqliteDefaultsStore& store) { return store.setAll(sampleValues()); });
}

TEST(DefaultsDurability, ValuesWrittenTogetherLandAllOrNone) {
  TempDir dir;
  const fs::path file = dir / "defaults.sqlite";
  auto store = openOrFail(file, Mode::ReadWrite);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->setString("kept", "before"));
  {
    // Another writer on the file refuses one key: the write of that key fails inside the transaction.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON defaults WHEN NEW.key = 'refused' "
                           "BEGIN SELECT RAISE(ABORT, 'this key is refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  EXPECT_FALSE(store->setAll({{"kept", DefaultsValue(std::string("after"))},
                              {"added", DefaultsValue(int64_t{7})},
                              {"refused", DefaultsValue(true)}}));
  EXPECT_EQ(store->lastError(), "this key is refused");
  EXPECT_EQ(store->string("kept"), "before");
  EXPECT_FALSE(store->contains("added"));
  // The store is usable afterwards: no transaction was left open.
  EXPECT_TRUE(store->setAll({{"kept", DefaultsValue(std::string("after"))}, {"added", DefaultsValue(int64_t{7})}}));
  auto other = openOrFail(file, Mode::ReadOnly);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->string("kept"), "after");
  EXPECT_EQ(other->integer("added"), 7);

  auto inspector = openOrFail(file, Mode::ReadOnly);
  EXPECT_FALSE(inspector->setAll({{"kept", DefaultsValue(std::string("elsewhere"))}}));
  EXPECT_EQ(store->string("kept"), "after");
}

TEST(DefaultsDurability, TwoStoresOnOneFileSeeEachOthersWrites) {
  TempDir dir;
  const fs::path file = dir / "defaults.sqlite";
  auto shell = openOrFail(file, Mode::ReadWrite);
  auto second = openOrFail(file, Mode::ReadWrite);
  ASSERT_TRUE(shell && second);
  ASSERT_TRUE(shell->set("nextVersion", std::string("AbCdE12345")));
  ASSERT_TRUE(shell->synchronize());
  // The second store was opened before this write, so it must read the current database and not a
  // copy taken at opening.
  EXPECT_EQ(second->string("nextVersion"), "AbCdE12345");
  ASSERT_TRUE(second->remove("nextVersion"));
  ASSERT_TRUE(second->set("pastVersion", std::string("builtin")));
  // The second store did not call synchronize, yet its removal and its new value must already be
  // visible here.
  EXPECT_FALSE(shell->contains("nextVersion"));
  EXPECT_EQ(shell->string("pastVersion"), "builtin");
}

TEST(DefaultsDurability, ReadOnlyInspectorReadsButNeverChangesTheDatabase) {
  TempDir dir;
  const fs::path file = dir / "defaults.sqlite";
  {
    auto refused = SqliteDefaultsStore::open(file, Mode::ReadOnly);
    ASSERT_FALSE(refused.ok());
    const std::string& error = refused.status().message();
    EXPECT_NE(error.find("cannot open defaults database " + file.string()), std::string::npos) << error;
    EXPECT_NE(refused.code(), StatusCode::kDataLoss) << "an absent file is not a damaged one";
    EXPECT_FALSE(fs::exists(file)) << "a read-only open must not create the database";
  }
  auto shell = openOrFail(file, Mode::ReadWrite);
  ASSERT_TRUE(shell->set("serverBasePath", std::string("")));
  ASSERT_TRUE(shell->synchronize());

  auto inspector = openOrFail(file, Mode::ReadOnly);
  ASSERT_NE(inspector, nullptr);
  EXPECT_TRUE(inspector->isReadOnly());
  EXPECT_EQ(inspector->keys(), std::vector<std::string>{"serverBasePath"});
  EXPECT_FALSE(inspector->set("serverBasePath", std::string("/elsewhere")));
  EXPECT_FALSE(inspector->remove("serverBasePath"));
  EXPECT_EQ(inspector->lastError(), "the defaults database is open read-only");
  EXPECT_TRUE(inspector->synchronize());
  EXPECT_EQ(shell->string("serverBasePath"), "");

  // An inspector opened on a database whose writer has gone reads it all the same.
  shell.reset();
  auto later = openOrFail(file, Mode::ReadOnly);
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->string("serverBasePath"), "");
}

TEST(DefaultsDurability, NotADatabaseIsAnOpenError) {
  TempDir dir;
  const fs::path file = dir / "defaults.sqlite";
  std::ofstream(file) << "this is not an SQLite database, just some text long enough to have a header";
  for (Mode mode : {Mode::ReadWrite, Mode::ReadOnly}) {
    auto refused = SqliteDefaultsStore::open(file, mode);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.code(), StatusCode::kDataLoss);
    EXPECT_NE(refused.status().message().find("file is not a database"), std::string::npos) << refused.status().message();
  }
}

}  // namespace
}  // namespace lumorel
