// Fills a server database with a fleet's month of statistics through the server's own storage path
// (ServerDatabase::appendEvents, roll-ups included), then times a plain SELECT count(*) over the
// statistics table as the yardstick the dashboard's pages are measured against (bench/dashboard.sh).
//
//   dashboard_bench --db sqlite:PATH|postgresql:CONNINFO [--rows N] [--devices N] [--days N]
//
// The story: release 1.0.0 from the first day, 1.1.0 from a third of the way and 2.0.0 (under a
// 50 % rollout) from two thirds; each device moves to a release a few days after it came out, with
// its download, install and confirmation; it reports launches, moves to the fore- and background,
// web-view errors (from 40 messages), crashes, and now and then a failed update and a rollback.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dashboard_store.h"
#include "release_store.h"
#include "server_database.h"

namespace {

using lumorel::Json;
using namespace lumorel::server;
using Clock = std::chrono::steady_clock;

constexpr int64_t kHour = 3600 * 1000, kDay = 24 * kHour;
const char* kVersions[] = {"1.0.0", "1.1.0", "2.0.0"};

struct Device {
  int64_t adoptAt[3];
  int running = -1;  // index into kVersions; -1 before its first event
};

double medianMs(const std::function<void()>& work, int runs = 7) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string location;
  int64_t rows = 50000, devices = 1000, days = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--db")) location = argv[i + 1];
    else if (!std::strcmp(argv[i], "--rows")) rows = std::stoll(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--devices")) devices = std::stoll(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--days")) days = std::stoll(argv[i + 1]);
  }
  if (location.empty() || rows < 1 || devices < 1 || days < 3) {
    std::fprintf(stderr, "usage: dashboard_bench --db LOCATION [--rows N] [--devices N] [--days N]\n");
    return 2;
  }
  auto database = openServerDatabase(location);
  ReleaseStore releases(*database);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t start = (now / kDay - days) * kDay;
  const int64_t published[3] = {start, start + days / 3 * kDay, start + 2 * days / 3 * kDay};
  for (int v = 0; v < 3; ++v)
    releases.publish("bench", "publish", StoredRelease{"production", kVersions[v], std::string(kVersions[v]) + "/", 0, 0, "live"},
                     v == 2 ? 5000 : 10000, std::nullopt, published[v]);

  std::mt19937_64 random(1);
  std::exponential_distribution<double> lag(1.0 / (2.0 * kDay));
  std::vector<Device> fleet(static_cast<size_t>(devices));
  for (auto& device : fleet)
    for (int v = 0; v < 3; ++v) device.adoptAt[v] = published[v] + (v == 0 ? 0 : static_cast<int64_t>(lag(random)));

  StatsAllowance unbounded;
  unbounded.events = 1LL << 40;
  unbounded.bytes = 1LL << 50;
  const int64_t hours = days * 24;
  int64_t stored = 0, batches = 0;
  const auto filling = Clock::now();
  Json batch = Json::array();
  auto flush = [&](int64_t at) {
    if (batch.empty()) return;
    if (database->appendEvents(batch, at, std::nullopt, unbounded).outcome != AppendOutcome::Stored) {
      std::fprintf(stderr, "dashboard_bench: a batch was not stored\n");
      std::exit(1);
    }
    stored += static_cast<int64_t>(batch.size());
    ++batches;
    batch = Json::array();
  };
  for (int64_t hour = 0; hour < hours && stored < rows; ++hour) {
    const int64_t at = start + hour * kHour;
    const int64_t target = rows * (hour + 1) / hours;
    while (stored + static_cast<int64_t>(batch.size()) < target) {
      const size_t index = static_cast<size_t>(random() % static_cast<uint64_t>(devices));
      Device& device = fleet[index];
      const std::string id = "bench-device-" + std::to_string(index);
      auto event = [&](const char* action, int version, const std::string& old = "") {
        Json e{{"platform", "linux"}, {"device_id", id}, {"app_id", "com.example.bench"}, {"custom_id", ""},
               {"version_name", version < 0 ? "builtin" : kVersions[version]}, {"version_build", "41"},
               {"version_code", "41"}, {"version_os", "12"}, {"plugin_version", "1.4.0"}, {"is_emulator", false},
               {"is_prod", true}, {"action", action}, {"old_version_name", old}, {"timestamp", at + 1234}};
        return e;
      };
      int next = device.running;
      while (next < 2 && device.adoptAt[next + 1] <= at) ++next;
      if (next != device.running) {
        const std::string old = device.running < 0 ? "builtin" : kVersions[device.running];
        batch.push_back(event("download_complete", next));
        if (next == 2 && random() % 200 == 0) {
          // A failed update: rolled back to what it ran.
          batch.push_back(event("update_fail", next));
          batch.push_back(event("reset", device.running, kVersions[next]));
          device.adoptAt[2] = at + kDay;  // it tries again a day later
        } else {
          batch.push_back(event("set", next, old));
          batch.push_back(event("app_launch_ready", next));
          device.running = next;
        }
        continue;
      }
      const uint64_t pick = random() % 1000;
      const int v = device.running;
      if (pick < 300) batch.push_back(event("app_moved_to_foreground", v));
      else if (pick < 500) batch.push_back(event("app_moved_to_background", v));
      else if (pick < 700) batch.push_back(event("app_launch_start", v));
      else if (pick < 900) batch.push_back(event("app_launch_ready", v));
      else if (pick < 990) {
        Json e = event("webview_javascript_error", v);
        const int message = static_cast<int>(random() % 40);
        e["metadata"] = Json{{"error_type", "error"},
                             {"message", "TypeError: cannot read properties of undefined (reading 'item" + std::to_string(message) + "')"},
                             {"source", "app://localhost/assets/index-" + std::to_string(message % 7) + ".js"},
                             {"line", std::to_string(100 + message)}};
        batch.push_back(std::move(e));
      } else {
        batch.push_back(event("app_crash", v));
      }
      if (batch.size() >= 500) flush(at);
    }
    flush(at);
  }
  const double fillSeconds = std::chrono::duration<double>(Clock::now() - filling).count();
  int64_t counted = 0;
  const double countMs = medianMs([&] {
    database->read([&](SqlRunner& sql) {
      SqlRows result;
      if (!sql.run("SELECT count(*) FROM stats", {}, &result) || result.empty()) return false;
      counted = std::stoll(result[0][0]);
      return true;
    });
  });
  // The halt rule's figures of the release under rollout, which every statistics batch of a rollout
  // asks for (from the per-device roll-up; the storage contract holds them to the rows).
  FailureFigures figures;
  const double haltMs = medianMs([&] { figures = releases.failureFigures("2.0.0", published[2]); });
  std::printf("rows %lld devices %lld days %lld batches %lld fill_s %.1f count %lld count_ms %.2f"
              " halt_figures_ms %.2f (%lld of %lld failed)\n",
              static_cast<long long>(stored), static_cast<long long>(devices), static_cast<long long>(days),
              static_cast<long long>(batches), fillSeconds, static_cast<long long>(counted), countMs, haltMs,
              static_cast<long long>(figures.failed), static_cast<long long>(figures.installed));
  return counted == stored ? 0 : 1;
}
