// lumorel-fleet: simulated devices driving an update service through the devices' own protocol, for
// fleet tests and load runs. Each device, once per round: an update check, the download of the
// release it is offered (once), a statistics batch of a few events under a batch id of its own, and
// now and then a channel call. Failed requests (no answer, 5xx, 429) are sent again, the same
// batch under the same id, so that a service that stores a batch once stores every event once.
// Prints a JSON report: requests and errors per kind, latency percentiles, events acknowledged.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "platform/thread_annotations.h"

namespace {

using lumorel::Json;
using lumorel::Mutex;
using lumorel::MutexLock;
using Clock = std::chrono::steady_clock;

const char* kUsage = R"(Usage: lumorel-fleet --url BASE [options]

  --url BASE             the service (its /updates, /stats, /channel_self and file URLs)
  --devices N            simulated devices (default 100)
  --rounds N             rounds each device makes (default 1)
  --connections N        devices served at once, each on a kept-alive connection (default 16)
  --events N             statistics events per batch (default 3)
  --channel-every N      a channel call every N-th round of a device, 0 for none (default 2)
  --interval-ms MS       pause of each connection between two devices' rounds (default 0)
  --app-id ID            app id of the devices (default com.example.fleet)
  --run-id TEXT          part of every device id and batch id, so runs do not meet (default "run")
  --retries N            attempts past the first for a failed request (default 20)
  --installs 0|1         1: a device installs what it downloaded, reports "download_complete",
                         "set" and "app_launch_ready" of it, and runs it from then on (default 0)
)";

// The defaults are repeated by hand in the usage text above, so change both together.
struct Options {
  std::string url;
  int devices = 100, rounds = 1, connections = 16, events = 3, channelEvery = 2, intervalMs = 0, retries = 20;
  int installs = 0;
  std::string appId = "com.example.fleet", runId = "run";
};

// One request counts once however often it was sent; `retried` holds the extra sends. Every
// latency is kept until the end because the percentiles need the full list.
struct Kind {
  int64_t requests = 0, failures = 0, retried = 0;
  std::vector<double> latencyMs;
};

// Shared by all connection threads: the maps are guarded by the mutex, and the event count is an
// atomic that needs no lock.
class Report {
 public:
  void record(const std::string& kind, double ms, int attempts, bool ok) {
    MutexLock lock(mutex_);
    Kind& k = kinds_[kind];
    ++k.requests;
    k.latencyMs.push_back(ms);
    // `attempts` includes the first send, so a request answered at once adds 0 and one sent three
    // times adds 2.
    k.retried += attempts - 1;
    if (!ok) ++k.failures;
  }
  void acknowledged(int64_t events) { events_ += events; }
  void offered(const std::string& version) {
    MutexLock lock(mutex_);
    ++versions_[version];
  }

  // Meant for the end of the run: it sorts the latencies in place under the lock. The error and
  // request totals are summed over the kinds and filled in after the loop.
  Json json(double seconds) {
    MutexLock lock(mutex_);
    Json out{{"seconds", seconds}, {"events_acknowledged", events_.load()}, {"errors", 0}, {"kinds", Json::object()}};
    int64_t errors = 0, requests = 0;
    for (auto& entry : kinds_) {
      const std::string& name = entry.first;
      Kind& k = entry.second;  // a named reference: clang 14's lambdas cannot capture a structured binding
      std::sort(k.latencyMs.begin(), k.latencyMs.end());
      // Picks a measured value, without interpolation. Of 10 sorted latencies, 0.50 takes index 5
      // and 0.99 takes index 9; the min() keeps the index inside the list.
      auto at = [&](double q) {
        return k.latencyMs.empty() ? 0.0 : k.latencyMs[std::min(k.latencyMs.size() - 1, size_t(q * k.latencyMs.size()))];
      };
      out["kinds"][name] = {{"requests", k.requests}, {"errors", k.failures}, {"retried", k.retried},
                            {"p50_ms", at(0.50)},     {"p90_ms", at(0.90)},   {"p99_ms", at(0.99)}};
      errors += k.failures;
      requests += k.requests;
    }
    out["errors"] = errors;
    out["requests"] = requests;
    out["requests_per_second"] = seconds > 0 ? requests / seconds : 0;
    out["versions_offered"] = versions_;
    return out;
  }

 private:
  Mutex mutex_;
  std::map<std::string, Kind> kinds_ LUMOREL_GUARDED_BY(mutex_);
  std::map<std::string, int64_t> versions_ LUMOREL_GUARDED_BY(mutex_);
  std::atomic<int64_t> events_{0};
};

// A request sent until it gets an answer that is not a transport failure, a 5xx or a 429.
httplib::Result send(const std::function<httplib::Result()>& request, int retries, int& attempts) {
  // `attempts` is an output: it holds the number of sends when the function returns.
  for (attempts = 1;; ++attempts) {
    httplib::Result result = request();
    const bool again = !result || result->status >= 500 || result->status == 429;
    // `retries` counts sends past the first, so 20 allows 21 in all. The last result is returned
    // even when it is a failure, and the caller judges it.
    if (!again || attempts > retries) return result;
    // The wait grows by 20 ms with each attempt and stops at 500 ms from the 25th on. With the
    // default of 20 retries the waits add up to 4.2 seconds at most.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20 * attempts, 500)));
  }
}

// The version each device runs, for --installs.
struct Running {
  // Successive rounds of one device may run on different connection threads, so the versions are
  // shared and locked.
  Mutex mutex;
  std::map<int, std::string> versions LUMOREL_GUARDED_BY(mutex);
  std::string of(int index) {
    MutexLock lock(mutex);
    auto it = versions.find(index);
    // A device that has not installed anything yet reports "builtin" as its version.
    return it == versions.end() ? "builtin" : it->second;
  }
  void set(int index, const std::string& version) {
    MutexLock lock(mutex);
    versions[index] = version;
  }
};

// One round of one device, in a fixed order: check, download, statistics, then perhaps a channel
// call. A failed step does not end the round; the later ones still run.
void runDevice(httplib::Client& client, const Options& options, int index, int round, std::vector<std::atomic<bool>>& downloaded,
               Report& report, Running& running) {
  const std::string deviceId = options.runId + "-device-" + std::to_string(index);
  // Read once at the start, so the whole round reports the same running version even when a new
  // one is installed during it.
  const std::string runs = running.of(index);
  std::string installed;
  // Serves as the body of the update check and of the channel call, and as the base of each
  // statistics event.
  Json device{{"platform", "linux"},       {"device_id", deviceId}, {"app_id", options.appId},
              {"custom_id", ""},           {"version_name", runs}, {"version_build", "1"},
              {"version_code", "1"},       {"version_os", "12"},    {"plugin_version", "1.0.0"},
              {"is_emulator", false},      {"is_prod", true},       {"defaultChannel", ""}};
  // Wraps a request with its retries and its entry in the report. The latency covers all attempts
  // and the waits between them, so a struggling service shows up in the percentiles.
  auto timed = [&](const std::string& kind, const std::function<httplib::Result()>& request) {
    const auto started = Clock::now();
    int attempts = 0;
    httplib::Result result = send(request, options.retries, attempts);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    // A 4xx other than 429 is not sent again but still counts as an error, and the caller gets no
    // body.
    const bool ok = result && result->status < 400;
    report.record(kind, ms, attempts, ok);
    return ok ? std::optional<std::string>(result->body) : std::nullopt;
  };

  const std::string body = device.dump();
  auto answer = timed("check", [&] { return client.Post("/updates", body, "application/json"); });
  if (answer) {
    // Parsing without exceptions: an answer that is not JSON yields a value that is no object, and
    // the round goes on as if nothing had been offered, counted under "(none)".
    Json offered = Json::parse(*answer, nullptr, false);
    const std::string version = offered.is_object() ? offered.value("version", "") : "";
    const std::string url = offered.is_object() ? offered.value("url", "") : "";
    report.offered(version.empty() ? "(none)" : version);
    // The flag is kept per device, not per version: after its first successful download a device
    // fetches nothing more in this run.
    if (!url.empty() && !downloaded[static_cast<size_t>(index)]) {
      // Files are served by the same base (or a host the answer names): only the path is asked.
      auto scheme = url.find("://");
      auto path = scheme == std::string::npos ? url : url.substr(url.find('/', scheme + 3));
      if (timed("download", [&] { return client.Get(path); })) {
        // Set only on success, so a device whose download failed tries again in its next round.
        downloaded[static_cast<size_t>(index)] = true;
        if (options.installs && !version.empty()) installed = version;
      }
    }
  }

  Json batch = Json::array();
  for (int e = 0; e < options.events; ++e) {
    Json event = device;
    event.erase("defaultChannel");
    // The plain sequence of a launch: start, ready, then "set" for the third event and each one
    // after it.
    event["action"] = e == 0 ? "app_launch_start" : e == 1 ? "app_launch_ready" : "set";
    // In the round of an install the events tell its story instead, under the new version's name;
    // "set" also names the version it replaces. With fewer than three events per batch the later
    // steps are not reported.
    if (!installed.empty()) {
      event["action"] = e == 0 ? "download_complete" : e == 1 ? "set" : "app_launch_ready";
      event["version_name"] = installed;
      if (e == 1) event["old_version_name"] = runs;
    }
    // Run, device, round and position make the id unique within a run, for example
    // "run-device-7-0-2". Two runs with the same run id would produce the same ids again.
    event["event_id"] = deviceId + "-" + std::to_string(round) + "-" + std::to_string(e);
    event["timestamp"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    batch.push_back(event);
  }
  // Turned into text once, outside the request, so each retry sends the same bytes with the same
  // ids and timestamps.
  const std::string batchText = batch.dump();
  // Built from run, device and round, for example "run-7-0", and fixed before the first send, so
  // that the service can recognise a batch it has already stored.
  const httplib::Headers headers{{"X-Lumorel-Batch-Id", options.runId + "-" + std::to_string(index) + "-" +
                                                            std::to_string(round)}};
  if (timed("stats", [&] { return client.Post("/stats", headers, batchText, "application/json"); }))
    report.acknowledged(options.events);
  // Takes effect after the batch is built and sent, whether or not the service accepted it; the
  // next round's check then reports the new version.
  if (!installed.empty()) running.set(index, installed);

  // Adding the device's index spreads the calls over the rounds: with 2, even devices call in even
  // rounds and odd ones in odd rounds, instead of all of them together.
  if (options.channelEvery > 0 && (round + index) % options.channelEvery == 0)
    timed("channel", [&] { return client.Put("/channel_self", body, "application/json"); });
}

// The whole text must be a number from 0 up to what an int holds: "12x", "-1", "+5" and an empty
// string are refused.
bool number(const char* text, int& out) {
  auto end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && ptr == end && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // After the help check, options are read in pairs of name and value. When one is given twice,
  // the last value counts.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "lumorel-fleet: " << arg << " needs a value\n\n" << kUsage;
      return 2;
    }
    const char* value = argv[++i];
    // Cleared by an unknown option as well as by a bad value. Zero is allowed for devices and
    // rounds, but not for connections, as no thread would then do the work.
    bool ok = true;
    if (arg == "--url") options.url = value;
    else if (arg == "--app-id") options.appId = value;
    else if (arg == "--run-id") options.runId = value;
    else if (arg == "--devices") ok = number(value, options.devices);
    else if (arg == "--rounds") ok = number(value, options.rounds);
    else if (arg == "--connections") ok = number(value, options.connections) && options.connections > 0;
    else if (arg == "--events") ok = number(value, options.events);
    else if (arg == "--channel-every") ok = number(value, options.channelEvery);
    else if (arg == "--interval-ms") ok = number(value, options.intervalMs);
    else if (arg == "--retries") ok = number(value, options.retries);
    else if (arg == "--installs") ok = number(value, options.installs) && options.installs <= 1;
    else ok = false;
    if (!ok) {
      std::cerr << "lumorel-fleet: bad option " << arg << " " << value << "\n\n" << kUsage;
      return 2;
    }
  }
  if (options.url.empty()) {
    std::cerr << "lumorel-fleet: --url is needed\n\n" << kUsage;
    return 2;
  }

  Report report;
  // Sized up front because atomics can be neither copied nor moved, so the vector could not grow.
  // All flags start as false.
  std::vector<std::atomic<bool>> downloaded(static_cast<size_t>(options.devices));
  Running running;
  // Hands out the tasks: each fetch_add() gives a number to one thread only, so no round of a
  // device is run twice.
  std::atomic<int> next{0};
  const int total = options.devices * options.rounds;
  const auto started = Clock::now();
  std::vector<std::thread> connections;
  for (int c = 0; c < options.connections; ++c)
    connections.emplace_back([&] {
      // Each thread has its own client, so the kept-alive connection is reused by the devices it
      // serves and shared with no other thread.
      httplib::Client client(options.url);
      client.set_keep_alive(true);
      // As devices' HTTP stacks do: with Nagle's algorithm a POST's body waits for the peer to
      // acknowledge its headers, 40 ms on a kept-alive connection.
      client.set_tcp_nodelay(true);
      // A service that hangs turns into a failed result after these seconds, which send() treats
      // like any other failure and repeats.
      client.set_connection_timeout(5, 0);
      client.set_read_timeout(10, 0);
      client.set_write_timeout(10, 0);
      // Tasks go round by round, device by device: a device's rounds never run at the same time
      // unless there are fewer devices than connections.
      for (int task; (task = next.fetch_add(1)) < total;) {
        // With 100 devices, task 250 is round 2 of device 50. Without devices the total is 0, and
        // this division is not reached.
        const int round = task / options.devices, index = task % options.devices;
        runDevice(client, options, index, round, downloaded, report, running);
        // The pause is part of the measured run time, so it lowers the reported requests per
        // second but not the latencies.
        if (options.intervalMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.intervalMs));
      }
    });
  // The threads use main's local variables by reference, so they must end before the report is
  // read and before main returns.
  for (auto& thread : connections) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  Json out = report.json(seconds);
  out["devices"] = options.devices;
  out["rounds"] = options.rounds;
  std::cout << out.dump(2) << "\n";
  // Exit status 1 means that at least one request failed for good; a request that succeeded on a
  // retry does not count. 2 is kept for bad options.
  return out["errors"].get<int64_t>() == 0 ? 0 : 1;
}
