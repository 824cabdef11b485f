/*
 * Turns the callbacks of one cache tidying pass into log lines: foreign entries are reported
 * singly, evictions summed up.
 */
#include "LumorelPlugin/manifest/cache_tidying.h"

namespace lumorel {

void logUntrustedCacheEntry(const EngineEnvironment& env, const std::string& detail) {
  env.warn("Removed an untrusted file cache entry");
  env.debug(detail);
}

std::optional<std::unordered_set<std::string>> tidyCache(const EngineEnvironment& env, const ManifestCache& cache,
                                                         std::stop_token stop) {
  int evicted = 0;
  int64_t bytes = 0;
  ManifestCache::Tidying tell;
  tell.foreign = [&](const std::string& name) { logUntrustedCacheEntry(env, "File: " + name); };
  // Runs only after a successful removal; an unreadable size adds 0 bytes.
  tell.evicted = [&](const std::string&, int64_t size) {
    ++evicted;
    bytes += size;
    env.faultPoint("cache.evicted");
  };
  auto others = cache.tidy(env.clock().wallMs(), tell, std::move(stop));
  // A pass stopped half-way returns nothing, yet what it evicted before the stop is still logged.
  if (evicted > 0) {
    env.info("Evicted unused file cache entries");
    env.debug("Files: " + std::to_string(evicted) + ", Bytes: " + std::to_string(bytes));
  }
  return others;
}

}  // namespace lumorel
