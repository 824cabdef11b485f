// lumorel-server: a reference update service for development, tests, demos and small fleets.
#include <httplib.h>

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <thread>

#include "guarded_server.h"
#include "import_command.h"
#include "server_database.h"
#include "server_options.h"
#include "stats_report.h"
#include "update_service.h"

namespace {

// Every held connection is a descriptor: take what the system allows and keep some for the
// database, the releases being read and the listening socket.
lumorel::server::ConnectionLimits connectionLimits() {
  lumorel::server::ConnectionLimits limits;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      setrlimit(RLIMIT_NOFILE, &files);
      getrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur != RLIM_INFINITY)
      limits.maxConnections = std::min<size_t>(limits.maxConnections, files.rlim_cur > 128 ? files.rlim_cur - 64 : 64);
  }
  return limits;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumorel::server;
  if (argc > 1 && std::string_view(argv[1]) == "stats") return runStatsReport(argc - 1, argv + 1, std::cout, std::cerr);
  if (argc > 1 && std::string_view(argv[1]) == "import") return runImport(argc - 1, argv + 1, std::cout, std::cerr);
  auto parsed = parseCommandLine(argc, argv);
  if (parsed.help) {
    std::cout << usageText();
    return 0;
  }
  if (!parsed.options) {
    std::cerr << "lumorel-server: " << parsed.error << "\n\n" << usageText();
    return 2;
  }
  ServerOptions options = *parsed.options;
  std::error_code ec;
  if (!std::filesystem::is_directory(options.releasesFolder, ec)) {
    std::cerr << "lumorel-server: releases folder " << options.releasesFolder << " is not a folder\n";
    return 2;
  }
  try {
    auto database = openServerDatabase(options.databasePath);
    // The delay knob sleeps in every handler: then nothing may run on the loops.
    AnsweredInline answeredInline;
    if (options.knobs.delayMs == 0) answeredInline = answeredWithoutWaiting;
    GuardedServer server(connectionLimits(), requestBodyLimit, answeredInline);
    int port = options.port == 0 ? server.bind_to_any_port(options.host)
                                 : (server.bind_to_port(options.host, options.port) ? options.port : -1);
    if (port <= 0) {
      std::cerr << "lumorel-server: cannot listen on " << options.host << ":" << options.port << "\n";
      return 1;
    }
    std::string baseUrl = options.baseUrl.empty() ? "http://" + options.host + ":" + std::to_string(port)
                                                   : options.baseUrl;
    UpdateService service(options, *database);
    service.install(server, baseUrl);
    // SIGINT and SIGTERM stop the server cleanly: they are taken by a waiting thread rather than a
    // handler, so stopping runs as ordinary code.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A signal that arrives between the "listening" line and the start of the accept loop finds the
    // server not yet running, and a single stop() would be lost: keep stopping until listen returns.
    std::atomic<bool> listenReturned{false};
    std::thread signalWaiter([&server, &listenReturned, stopSignals] {
      int signal = 0;
      sigwait(&stopSignals, &signal);
      while (!listenReturned.load()) {
        server.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    std::cout << "lumorel-server listening on " << baseUrl << std::endl;
    bool ok = server.serve();
    listenReturned = true;
    // Wake the waiter when the server ended for another reason.
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
    return ok ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "lumorel-server: " << error.what() << "\n";
    return 1;
  }
}
