/*
 * Builds a ServiceSession whose HTTP answers, time and queued work a test controls by hand.
 * dependencies() hands the session pointers to the fixture's members plus two callbacks: one reads
 * `fields` afresh at each call, the other appends to `lines`, which logged() and linesAt() search.
 * Both callbacks and both readers take the same mutex.
 */
#pragma once
// A ServiceSession on fakes: scripted HTTP, a manual clock and dispatcher, its own remote block and
// a log that records every line with its level.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "LumorelPlugin/service/service_session.h"
#include "platform/linux/local_file_system.h"
#include "support/manual_dispatcher.h"
#include "support/scripted_http_client.h"
#include "support/temp_dir.h"
#include "support/sample_engine_fields.h"

namespace lumorel::test {

struct ServiceFixture {
  ServiceFixture() {
    // This body runs after `session` is built. The session still sees these values because it gets
    // `fields` through the callback.
    fields = sampleEngineFields("0f8fad5b-d9cb-469f-a165-70867728950e");
    fields.defaultChannel = "production";
    fields.statsUrl = "http://stats.test/stats";
  }

  ServiceSession::Dependencies dependencies() {
    ServiceSession::Dependencies deps;
    deps.http = &http;
    deps.clock = &clock;
    deps.dispatcher = &dispatcher;
    deps.remoteBlock = &block;
    deps.files = &files;
    deps.temporaryDirectory = tmp.path();
    deps.fields = [this] {
      std::lock_guard lock(mutex);
      return fields;
    };
    deps.provenance = provenance;
    deps.log = [this](LogLevel level, const std::string& message) {
      std::lock_guard lock(mutex);
      lines.emplace_back(level, message);
    };
    return deps;
  }

  bool logged(LogLevel level, const std::string& message) {
    std::lock_guard lock(mutex);
    return std::find(lines.begin(), lines.end(), std::make_pair(level, message)) != lines.end();
  }
  std::vector<std::string> linesAt(LogLevel level) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [l, m] : lines)
      if (l == level) out.push_back(m);
    return out;
  }

  std::mutex mutex;
  EngineFields fields;
  PackageProvenance provenance;
  std::vector<std::pair<LogLevel, std::string>> lines;
  ManualClock clock;
  ManualDispatcher dispatcher{clock};
  ScriptedHttpClient http;
  RemoteBlock block;
  LocalFileSystem files;
  TempDir tmp{"lumorel-service"};
  // Must stay the last member: dependencies() takes addresses of the members above and calls
  // tmp.path(). `provenance` is read at this moment, so a later change to it does not pass through
  // a callback.
  ServiceSession session{dependencies()};
};

}  // namespace lumorel::test
