#include "support/engine_fixture.h"

#include <fstream>
#include <stdexcept>

namespace lumorel {

// The completion callback is left unnamed and not called, so code that waits for it does not
// continue here.
void RecordingStatsReporter::sendStats(const std::string& action, const std::optional<std::string>& versionName,
                                       const std::optional<std::string>& oldVersionName,
                                       const std::optional<StatsMetadata>& metadata, std::function<void()>) {
  std::lock_guard lock(mutex_);
  sent_.push_back({action, versionName, oldVersionName, metadata});
}

void RecordingStatsReporter::shutdown() {
  std::lock_guard lock(mutex_);
  shutDown_ = true;
}

std::vector<SentStats> RecordingStatsReporter::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<std::string> RecordingStatsReporter::actions() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& s : sent_) out.push_back(s.action);
  return out;
}

bool RecordingStatsReporter::isShutDown() const {
  std::lock_guard lock(mutex_);
  return shutDown_;
}

void LogCapture::attach(Logger& logger) {
  logger.setOutputSink([this](LogLevel level, const std::string& line) {
    // Cuts at the first "]: ", so a later one stays in the message: in "x [test]: ready" it is
    // found at 7, and substr(10) gives "ready". A line without the mark is kept whole.
    const auto cut = line.find("]: ");
    std::lock_guard lock(mutex_);
    lines_.push_back({level, cut == std::string::npos ? line : line.substr(cut + 3)});
  });
}

std::vector<LoggedLine> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& l : lines_) out.push_back(l.message);
  return out;
}

bool LogCapture::contains(LogLevel level, const std::string& message) const {
  std::lock_guard lock(mutex_);
  for (const auto& l : lines_) {
    if (l.level == level && l.message == message) return true;
  }
  return false;
}

int LogCapture::count(const std::string& message) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& l : lines_) n += l.message == message ? 1 : 0;
  return n;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

EngineFixture::EngineFixture()
    : dir("lumorel-engine"),
      container(dir / "container"),
      package(dir / "package", Json{{"versionName", "1.2.3"}, {"buildNumber", "42"}}, Json::object()),
      dispatcher(clock) {
  if (Status made = container.createFolders(); !made.ok()) throw std::runtime_error(made.message());
  std::filesystem::create_directories(package.builtinBundleFolder());
  LoggerOptions options;
  options.level = LogLevel::debug;
  logger = std::make_shared<Logger>("test", nullptr, options);
  log.attach(*logger);
  stats = std::make_shared<RecordingStatsReporter>();
  engine = std::make_unique<OveloUpdater>(platform());
  engine->setLogger(logger);
  engine->setStatsReporter(stats);
  engine->setVersionBuild("1.2.3");
  engine->setNotifyListeners([this](const std::string& event, const Json& payload) { events.emplace_back(event, payload); });
  engine->setDeletePause([this](double seconds) { pauses.push_back(seconds); });
}

EngineFixture::~EngineFixture() {
  // Work the engine posted (a previous-bundle delete) must not outlive the engine it captured.
  dispatcher.runUntilIdle();
  engine.reset();
}

Platform EngineFixture::platform() const {
  Platform p;
  // The casts let this const method hand out writable stores, so the fixture object itself must
  // not be declared const. The pointers are valid only as long as the fixture.
  p.clock = const_cast<ManualClock*>(&clock);
  p.dispatcher = const_cast<ManualDispatcher*>(&dispatcher);
  p.defaults = const_cast<MemoryDefaultsStore*>(&defaults);
  p.files = const_cast<FaultyFileSystem*>(&files);
  p.package = &package;
  p.container = &container;
  return p;
}

std::unique_ptr<OveloUpdater> EngineFixture::makeDownloadingEngine(HttpClient& http, ZipReader& zip,
                                                                  const std::string& downloadId) {
  Platform p = platform();
  // Both are held by pointer, so the caller keeps them alive as long as the engine. No listener or
  // delete pause is set, so events and pauses keep only what the first engine does.
  p.http = &http;
  p.zipReader = &zip;
  auto downloading = std::make_unique<OveloUpdater>(p);
  downloading->setLogger(logger);
  downloading->setStatsReporter(stats);
  downloading->setDownloadIdSource([downloadId] { return downloadId; });
  return downloading;
}

std::filesystem::path EngineFixture::bundleRoot() const { return container.library() / "ZoDevoz" / "bundles"; }

std::filesystem::path EngineFixture::folderOf(const std::string& id) const { return bundleRoot() / id; }

void EngineFixture::installBundle(const std::string& id, const std::string& version,
                                  std::optional<BundleStatus> status, bool withIndex) {
  const auto folder = folderOf(id);
  std::filesystem::create_directories(folder / "assets");
  std::ofstream(folder / "assets" / "app.js") << "console.log('" << id << "');\n";
  if (withIndex) std::ofstream(folder / "index.html") << "<html>" << id << "</html>\n";
  // Without a status the folder exists but has no record; with one, id "b1" is stored under
  // "b1_info", the key storedRecord() reads.
  if (status) {
    BundleInfo info(id, version, *status, "2024-01-01T00:00:00.000Z", "abc123");
    const std::string encoded = info.encodeStored();
    defaults.set(id + "_info", Bytes(encoded.begin(), encoded.end()));
  }
}

// Sets only the stored path and does not check that the folder exists.
void EngineFixture::makeCurrent(const std::string& id) {
  defaults.set("serverBasePath", folderOf(id).string());
}

std::optional<Json> EngineFixture::storedRecord(const std::string& id) const {
  auto data = defaults.data(id + "_info");
  if (!data) return std::nullopt;
  return Json::parse(data->begin(), data->end());
}

}  // namespace lumorel
