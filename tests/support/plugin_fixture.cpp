/*
 * Wires a plug-in to fakes owned by the fixture and lets a test drive it and read back what it
 * did. make() passes the plug-in pointers to those members, along with hooks that send log lines,
 * clean-up pauses and statistics events to the fixture. Stores, disk, log lines and recorded
 * events outlive a plug-in, so a second make() behaves like a restart on the same device. Records
 * that background threads may touch are guarded by mutexes and handed out as copies.
 */
#include "support/plugin_fixture.h"

#include <fstream>
#include <stdexcept>

namespace lumorel::testing {

void RecordingStatsReporter::sendStats(const std::string& action, const std::optional<std::string>& versionName,
                                       const std::optional<std::string>& oldVersionName,
                                       const std::optional<StatsMetadata>& metadata, std::function<void()> onSent) {
  std::lock_guard lock(mutex_);
  sent_.push_back(Sent{action, versionName, oldVersionName, metadata});
  // An empty callback is not kept, so acceptAll() can call what it finds without checking.
  if (onSent) pendingOnSent_.push_back(std::move(onSent));
}

void RecordingStatsReporter::shutdown() {
  std::lock_guard lock(mutex_);
  ++shutdowns_;
}

std::vector<RecordingStatsReporter::Sent> RecordingStatsReporter::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<RecordingStatsReporter::Sent> RecordingStatsReporter::sentNamed(const std::string& action) const {
  std::vector<Sent> out;
  for (const Sent& s : sent())
    if (s.action == action) out.push_back(s);
  return out;
}

void RecordingStatsReporter::acceptAll() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    // The callbacks are taken out under the lock but run without it, since one may send another
    // event and sendStats locks the same mutex. Callbacks added meanwhile wait for the next
    // acceptAll().
    callbacks.swap(pendingOnSent_);
  }
  for (auto& cb : callbacks) cb();
}

int RecordingStatsReporter::shutdownCount() const {
  std::lock_guard lock(mutex_);
  return shutdowns_;
}

void CleanupGate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void CleanupGate::open() {
  std::lock_guard lock(mutex_);
  closed_ = false;
  changed_.notify_all();
}

void CleanupGate::pass(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  changed_.notify_all();
  // Returns when the gate opens or a stop is requested, whichever comes first. The result is
  // ignored: the lock is held again either way, and the count must drop in both cases.
  changed_.wait(lock, stop, [this] { return !closed_; });
  --waiting_;
}

int CleanupGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// package and container take their paths from temp, which must therefore stay declared before them
// in the class.
PluginFixture::PluginFixture(Json info)
    : package(temp.path() / "package", std::move(info), Json::object()), container(temp.path() / "container") {
  std::filesystem::create_directories(package.builtinBundleFolder());
  std::ofstream(package.builtinBundleFolder() / "index.html") << "<html>builtin</html>";
  if (Status made = container.createFolders(); !made.ok()) throw std::runtime_error(made.message());
}

// The plug-in must go before the members do: lines_ and its mutex are declared after plugin_, so
// they would be destroyed first while the log sink could still write to them.
PluginFixture::~PluginFixture() { destroyPlugin(); }

void PluginFixture::destroyPlugin() {
  if (!plugin_) return;
  plugin_.reset();
  // Work the plug-in left on the queues finds it gone and does nothing.
  dispatcher.runUntilIdle();
}

LumorelPlugin& PluginFixture::make(Json pluginConfig) {
  // The old plug-in ends before the new one is built, so two never share the stores, host and
  // dispatcher.
  destroyPlugin();
  Platform platform;
  platform.clock = &clock;
  platform.dispatcher = &dispatcher;
  platform.defaults = &defaults;
  platform.files = &files;
  platform.package = &package;
  platform.container = &container;
  platform.http = httpClient ? httpClient : &http;
  platform.keychain = &keychain;
  platform.zipReader = zipReader;
  LumorelPlugin::Options options;
  options.cleanupTiming.firstWait = cleanupFirstWait;
  // The requested length is ignored: with the gate open the pause ends at once, so no real time
  // passes.
  options.cleanupTiming.pause = [this](Millis, std::stop_token stop) { cleanupGate.pass(stop); };
  options.logSink = [this](LogLevel level, const std::string& line) {
    // The sink locks because lines can come from background threads while the test reads them.
    std::lock_guard lock(linesMutex_);
    lines_.push_back(LoggedLine{level, line});
  };
  plugin_ = std::make_unique<LumorelPlugin>(platform, std::move(options));
  plugin_->attach(&host, std::move(pluginConfig));
  // Set before load(), so events sent while loading reach the recorder.
  plugin_->implementation().setStatsReporter(stats);
  plugin_->implementation().setDeletePause([](double) {});
  return *plugin_;
}

LumorelPlugin& PluginFixture::load(Json pluginConfig) {
  make(std::move(pluginConfig)).load();
  return *plugin_;
}

std::filesystem::path PluginFixture::bundleFolder(const std::string& id) {
  return container.library() / std::string(OveloUpdater::bundleDirectory) / id;
}

// Needs no plug-in, so a test can install bundles before make() and have them present at start-up.
// The record for id "abc" is stored under "abc_info", with the manual clock's time as its download
// time.
BundleInfo PluginFixture::installBundle(const std::string& id, const std::string& version, BundleStatus status) {
  std::filesystem::create_directories(bundleFolder(id));
  std::ofstream(bundleFolder(id) / "index.html") << "<html>" << version << "</html>";
  BundleInfo info = BundleInfo(id, version, status).setDownloaded(clock.wallMs());
  std::string encoded = info.encodeStored();
  defaults.set(id + "_info", Bytes(encoded.begin(), encoded.end()));
  defaults.synchronize();
  return info;
}

void PluginFixture::finishCleanup() {
  // Blocks until the thread ends, so a closed cleanupGate has to be opened first if the clean-up
  // is waiting there.
  if (plugin_) plugin_->startupCleanup().join();
}

namespace {
// The message part of a line written with the default labels: "<label> [<tag>]: <message>".
std::string messageOf(const std::string& line) {
  // The first separator counts, so a message that itself contains "]: " stays whole. A line
  // without one is compared in full.
  auto pos = line.find("]: ");
  return pos == std::string::npos ? line : line.substr(pos + 3);
}
}  // namespace

bool PluginFixture::logged(LogLevel level, const std::string& message) const {
  return countLogged(level, message) > 0;
}

int PluginFixture::countLogged(LogLevel level, const std::string& message) const {
  int n = 0;
  for (const LoggedLine& l : lines())
    if (l.level == level && messageOf(l.line) == message) ++n;
  return n;
}

std::vector<LoggedLine> PluginFixture::lines() const {
  std::lock_guard lock(linesMutex_);
  return lines_;
}

void PluginFixture::clearLines() {
  std::lock_guard lock(linesMutex_);
  lines_.clear();
}

// The plug-in must exist. The call may come back unfinished if its answer depends on work still
// queued on the dispatcher.
std::shared_ptr<FakePluginCall> PluginFixture::call(const std::string& method, Json options) {
  auto c = FakePluginCall::make(method, std::move(options));
  plugin_->handleCall(c);
  return c;
}

}  // namespace lumorel::testing
