#pragma once
// The file cache's tidying as the engine runs it, at the start of each manifest download and in the
// start-up clean-up: what the pass removes is logged, and each eviction is a step a crash test can
// stop the process at.
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>

#include "LumorelPlugin/bundle/engine_environment.h"
#include "LumorelPlugin/manifest/manifest_cache.h"

namespace lumorel {

// ManifestCache::tidy with its removals logged: warn "Removed an untrusted file cache entry" (debug
// "File: <name>") for each entry that was not a plain file, and for the unused entries one info
// "Evicted unused file cache entries" (debug "Files: <count>, Bytes: <total>").
std::optional<std::unordered_set<std::string>> tidyCache(const EngineEnvironment& env, const ManifestCache& cache,
                                                         std::stop_token stop = {});

// The warn line of an untrusted entry, with its detail line.
void logUntrustedCacheEntry(const EngineEnvironment& env, const std::string& detail);

}  // namespace lumorel
