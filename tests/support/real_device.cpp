/*
 * Assembles an engine on a real container, SQLite store and HTTP client, and takes it down on the
 * right thread. The constructor creates the folders before opening the database kept in them.
 */
#include "support/real_device.h"

#include <future>
#include <stdexcept>

namespace lumorel::test {

RealDevice::RealDevice(const std::filesystem::path& root, Dispatcher& dispatcher, Clock& clock, FileSystem* files)
    : container_(root), dispatcher_(dispatcher), clock_(clock), files_(files) {
  if (Status made = container_.createFolders(); !made.ok())
    throw std::runtime_error("cannot make the container: " + made.message());
  auto store = SqliteDefaultsStore::open(container_.defaultsDatabase(), SqliteDefaultsStore::Mode::ReadWrite);
  if (!store) throw std::runtime_error("cannot open the defaults store: " + store.status().message());
  store_ = std::move(store).value();
}

RealDevice::~RealDevice() {
  // Without a main-loop thread, the members' reverse order is enough: engine_ goes before the
  // store and client it points to.
  if (!threaded_) return;
  std::promise<void> gone;
  threaded_->main().async([&] {
    engine_.reset();
    gone.set_value();
  });
  // The loop must still be running here, or the queued task would never destroy the engine and
  // this wait would not end. Only then is it stopped and joined.
  gone.get_future().wait();
  threaded_->stopMainLoop();
  mainThread_.join();
}

OveloUpdater& RealDevice::makeEngine(const std::string& statsUrl) {
  Platform platform;
  platform.clock = &clock_;
  platform.dispatcher = &dispatcher_;
  platform.defaults = store_.get();
  platform.files = &files();
  platform.container = &container_;
  platform.http = &http_;
  engine_ = std::make_unique<OveloUpdater>(platform);
  engine_->setAppId("com.example.device");
  engine_->setTimeout(2);
  engine_->updateSettings([](EngineSettings& s) { s.deviceID = "d6a7f1c2-0000-4000-8000-00000000000a"; });
  engine_->setStatsUrl(statsUrl);
  return *engine_;
}

// Call at most once, since assigning over a running std::thread terminates the program. The
// dispatcher must outlive this device, whose destructor uses it.
void RealDevice::runMainLoop(ThreadDispatcher& threaded) {
  threaded_ = &threaded;
  mainThread_ = std::thread([&threaded] { threaded.runMainLoop(); });
}

}  // namespace lumorel::test
