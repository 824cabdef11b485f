// Kills a child process in the middle of a real archive download (curl against a local server that
// stops sending half-way) and checks what it leaves behind against the start-up passes, on the real
// SQLite defaults store and the real disk: while the leftovers are younger than an hour a resumed
// download may still need them and every file stays, while the record, which no resumption needs,
// goes at once; an hour later the body file and the working files go too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "LumorelPlugin/OveloUpdater.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/libzip_zip_reader.h"
#include "platform/linux/local_file_system.h"
#include "platform/linux/sqlite_defaults_store.h"
#include "platform/linux/system_clock.h"
#include "support/manual_dispatcher.h"
#include "support/temp_dir.h"
#include "support/test_server_local.h"

namespace lumorel {
namespace {

namespace fs = std::filesystem;

constexpr size_t kAnnouncedBytes = 1 << 20;
constexpr size_t kSentBytes = 64 * 1024;

std::unique_ptr<SqliteDefaultsStore> openStore(const AppContainer& container) {
  return SqliteDefaultsStore::open(container.defaultsDatabase(), SqliteDefaultsStore::Mode::ReadWrite).value();
}

Platform platformOn(const AppContainer& container, Clock& clock, Dispatcher& dispatcher, DefaultsStore& store,
                    FileSystem& files) {
  Platform p;
  p.clock = &clock;
  p.dispatcher = &dispatcher;
  p.defaults = &store;
  p.files = &files;
  p.container = &container;
  return p;
}

// Runs in the child: one download of `url`, until it is killed.
[[noreturn]] void downloadUntilKilled(const AppContainer& container, const std::string& url) {
  SystemClock clock;
  ManualDispatcher dispatcher;
  LocalFileSystem disk;
  CurlHttpClient http;
  LibzipZipReader zip;
  auto store = openStore(container);
  Platform p = platformOn(container, clock, dispatcher, *store, disk);
  p.http = &http;
  p.zipReader = &zip;
  OveloUpdater engine(p);
  try {
    engine.download(url, "2.0.0", "");
  } catch (...) {
  }
  ::_exit(3);  // the download must not end before the kill
}

std::vector<fs::path> filesIn(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path());
  return out;
}

TEST(CleanupAfterKilledDownload, TheRecordGoesAtOnceAndTheFilesAfterAnHour) {
  TempDir dir{"lumorel-cleanup-crash"};
  AppContainer container(dir.path() / "container");
  ASSERT_TRUE(container.createFolders().ok());

  std::atomic<bool> release{false};
  test::LocalTestServer server;
  server.server().Get("/bundle.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kAnnouncedBytes, "application/zip",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 const std::string head(kSentBytes, 'x');
                                 return sink.write(head.data(), head.size());
                               }
                               while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               return false;
                             });
  });
  const std::string url = server.bind() + "/bundle.zip";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) downloadUntilKilled(container, url);
  server.serve();  // only once the child is forked: see LocalTestServer::bind

  // Kill it once the client has written part of the body.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool bodyStarted = false;
  while (!bodyStarted && std::chrono::steady_clock::now() < deadline) {
    // The body goes straight into the download's partial file, so a later attempt can resume it.
    for (const fs::path& body : filesIn(container.documents())) {
      if (body.filename().string().rfind("package_", 0) != 0) continue;
      std::error_code ec;
      bodyStarted |= fs::file_size(body, ec) >= kSentBytes;
    }
    if (!bodyStarted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  release = true;
  server.stop();
  ASSERT_TRUE(bodyStarted) << "the download never wrote its body";
  ASSERT_TRUE(WIFSIGNALED(status));

  // A later start of the app, first within the hour, then two hours on.
  const int64_t killedAt =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ManualClock clock(killedAt);
  ManualDispatcher dispatcher(clock);
  LocalFileSystem disk;
  auto store = openStore(container);
  OveloUpdater engine(platformOn(container, clock, dispatcher, *store, disk));
  const auto startUpPasses = [&] {
    engine.storage().cleanupOrphanedTempFolders();
    engine.storage().cleanupAbandonedDownloadRecords();
  };

  const std::vector<BundleInfo> records = engine.list(true);
  ASSERT_EQ(records.size(), 1u);
  const std::string id = records[0].getId();
  EXPECT_EQ(records[0].getStatus(), "downloading");
  std::error_code ec;
  EXPECT_GE(fs::file_size(*engine.layout().partialDownloadFile(id), ec), kSentBytes);
  EXPECT_TRUE(fs::exists(*engine.layout().downloadProgressFile(id)));

  // The download runs no more: its record goes at once (a later attempt resumes from the files alone).
  startUpPasses();
  EXPECT_GE(fs::file_size(*engine.layout().partialDownloadFile(id), ec), kSentBytes);
  EXPECT_FALSE(engine.hasBundleInfo(id));
  EXPECT_TRUE(fs::exists(*engine.layout().downloadProgressFile(id)));

  clock.setWallMs(killedAt + 2 * 3600 * 1000);
  startUpPasses();
  EXPECT_TRUE(filesIn(container.tmp()).empty());
  EXPECT_TRUE(filesIn(container.documents()).empty());
  EXPECT_FALSE(engine.hasBundleInfo(id));
  EXPECT_TRUE(engine.list(true).empty());
}

}  // namespace
}  // namespace lumorel
