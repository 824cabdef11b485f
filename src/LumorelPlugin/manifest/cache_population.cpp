#include "LumorelPlugin/manifest/cache_population.h"

#include "LumorelPlugin/manifest/manifest_download.h"

namespace lumorel {

CachePopulation::CachePopulation(std::shared_ptr<EngineEnvironment> env, std::weak_ptr<ManifestDownload> manifest,
                                 Dispatcher& dispatcher)
    // Not flushed: the store's commit keeps the change, and were one lost, only that bundle's files
    // would miss the cache.
    : waiting_(std::make_shared<StoredIdSet>(std::move(env), std::string(DELTA_CACHE_POPULATION_IDS),
                                             StoredIdSet::Flush::No)),
      manifest_(std::move(manifest)),
      queue_(dispatcher.makeOperationQueue("delta cache population", 1, QoS::Utility)) {}

void CachePopulation::schedule(const std::string& id) {
  // Not written down (a full disk): the population still runs now, it only cannot be resumed.
  (void)waiting_->add(id);
  if (!deferred_) queue(id);
}

void CachePopulation::defer() { deferred_ = true; }

void CachePopulation::resume() {
  for (const std::string& id : waiting_->ids()) queue(id);
}


void CachePopulation::queue(const std::string& id) {
  queue_->addOperation([manifest = manifest_, waiting = waiting_, id] {
    const std::shared_ptr<ManifestDownload> download = manifest.lock();
    if (!download) return;
    // Archive installations give no manifest: every file is hashed from the disk.
    download->populateCache(id, std::nullopt);
    (void)waiting->remove(id);
  });
}

}  // namespace lumorel
