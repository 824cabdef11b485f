#pragma once
// A device on the real platform, as the shell builds it minus the window: an app container on disk
// with the SQLite defaults store, libcurl, and a dispatcher the caller picks — the threaded one with
// its main loop on a thread of its own (start()), or a manual one driven by the caller. The engine is
// made, with a fixed identity, by makeEngine().
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "LumorelPlugin/OveloUpdater.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/local_file_system.h"
#include "platform/linux/sqlite_defaults_store.h"
#include "platform/linux/thread_dispatcher.h"

namespace lumorel::test {

class RealDevice {
 public:
  // Throws std::runtime_error when the container or its defaults store cannot be made. `files` is the
  // disk the engine uses (the real one when absent; a test may pass one that watches the real one).
  RealDevice(const std::filesystem::path& root, Dispatcher& dispatcher, Clock& clock, FileSystem* files = nullptr);
  ~RealDevice();

  // An engine for app "com.example.device" whose statistics go to statsUrl.
  OveloUpdater& makeEngine(const std::string& statsUrl);
  OveloUpdater& engine() { return *engine_; }
  // With a ThreadDispatcher: runs its main loop on a thread of its own until destruction, which
  // destroys the engine on that thread first, as the shell does.
  void runMainLoop(ThreadDispatcher& threaded);

  const AppContainer& container() const { return container_; }
  SqliteDefaultsStore& defaults() { return *store_; }
  FileSystem& files() { return files_ ? *files_ : localFiles_; }

 private:
  AppContainer container_;
  Dispatcher& dispatcher_;
  Clock& clock_;
  LocalFileSystem localFiles_;
  FileSystem* files_;
  CurlHttpClient http_;
  std::unique_ptr<SqliteDefaultsStore> store_;
  std::unique_ptr<OveloUpdater> engine_;
  ThreadDispatcher* threaded_ = nullptr;
  std::thread mainThread_;
};

}  // namespace lumorel::test
