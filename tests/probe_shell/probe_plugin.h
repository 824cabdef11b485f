#pragma once
// A plug-in for the browser tests and the demo's story only, loaded by the test build of the shell
// (lumorel-shell-probe) when it is started with --test-probe <file>.
// It answers calls in every way the bridge supports and writes what it sees (reports from the test
// page, life-cycle and URL notifications) to the file, one line each, for the test script to check.
//   echo(options)               resolves with {"echo": options}
//   fail({message, code, data}) rejects with them
//   emit({event, data, retain}) sends an event to the page's listeners, then resolves
//   later({delayMs, value})     keeps the call, resolves after the delay, releases it
//   report(anything)            writes "report <json>" to the file
// With "startupError" in its configuration it stops its start-up with that message instead.
#include <fstream>
#include <mutex>

#include "platform/platform.h"

namespace lumorel::test {

class ProbePlugin final : public Plugin {
 public:
  ProbePlugin(const Platform& platform, const std::string& resultsFile);
  ~ProbePlugin() override;
  std::string identifier() const override { return "ProbePlugin"; }
  std::string jsName() const override { return "Probe"; }
  std::vector<PluginMethod> pluginMethods() const override;
  void load() override;
  void handleCall(const PluginCallPtr& call) override;

 private:
  void write(const std::string& line);

  Platform platform_;
  std::mutex mutex_;
  std::ofstream out_;
  std::vector<ObserverId> observers_;
};

}  // namespace lumorel::test
