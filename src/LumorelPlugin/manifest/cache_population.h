#pragma once
// Fills the file cache from bundles installed as archives, in the background and one bundle at a
// time, so that later manifests can take those files instead of downloading them. A bundle is
// written down in the defaults store (under "deltaCachePopulationIds") before its population is
// queued and struck off when the population has ended, so a population cut short by a quit or a kill,
// or left to the app by a program that installs and exits, is taken up again by resume().
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "LumorelPlugin/bundle/engine_environment.h"
#include "LumorelPlugin/bundle/stored_id_set.h"
#include "platform/dispatch.h"

namespace lumorel {

class ManifestDownload;

class CachePopulation {
 public:
  static constexpr std::string_view DELTA_CACHE_POPULATION_IDS = "deltaCachePopulationIds";

  // The download object is held weakly by each queued population: one gone meanwhile skips it, and
  // the bundle stays written down for the next resume().
  CachePopulation(std::shared_ptr<EngineEnvironment> env, std::weak_ptr<ManifestDownload> manifest,
                  Dispatcher& dispatcher);

  // Writes the bundle down and, unless populations are deferred, queues its population.
  void schedule(const std::string& id);
  // From now on bundles are only written down: for a program that ends right after installing,
  // whose app fills the cache when it next starts.
  void defer();
  // Queues the population of every bundle written down (those whose folder is gone are struck off
  // by their population).
  void resume();
  std::set<std::string> waiting() const { return waiting_->ids(); }

 private:
  void queue(const std::string& id);

  std::shared_ptr<StoredIdSet> waiting_;
  std::weak_ptr<ManifestDownload> manifest_;
  OperationQueuePtr queue_;
  std::atomic<bool> deferred_{false};
};

}  // namespace lumorel
