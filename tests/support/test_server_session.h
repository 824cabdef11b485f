#pragma once
// A ServiceSession on the real platform (libcurl, system clock, thread dispatcher) for tests against
// a server on 127.0.0.1, with its own remote block and a log that records every line.
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "LumorelPlugin/service/service_session.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/local_file_system.h"
#include "platform/linux/system_clock.h"
#include "platform/linux/thread_dispatcher.h"
#include "support/temp_dir.h"

namespace lumorel::test {

struct ServerSessionHarness {
  explicit ServerSessionHarness(EngineFields initial) : fields(std::move(initial)) {}

  bool logged(LogLevel level, const std::string& message) {
    std::lock_guard lock(mutex);
    return std::find(lines.begin(), lines.end(), std::make_pair(level, message)) != lines.end();
  }
  EngineFields current() {
    std::lock_guard lock(mutex);
    return fields;
  }

  std::mutex mutex;
  EngineFields fields;
  std::vector<std::pair<LogLevel, std::string>> lines;
  CurlHttpClient http;
  SystemClock clock;
  RemoteBlock block;
  LocalFileSystem files;
  TempDir tmp{"lumorel-session"};
  // Declared after everything its queued work touches, so it is destroyed (and joined) first.
  ThreadDispatcher dispatcher;
  ServiceSession session{ServiceSession::Dependencies{
      &http, &clock, &dispatcher, &block, &files, tmp.path(), [this] { return current(); }, PackageProvenance{},
      [this](LogLevel level, const std::string& message) {
        std::lock_guard lock(mutex);
        lines.emplace_back(level, message);
      }}};
};

}  // namespace lumorel::test
