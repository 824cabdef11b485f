#pragma once
// The free-space rule every bundle download applies before its first request: twice the expected size
// must be free on the Documents volume. When the figures cannot be read the download goes ahead.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "LumorelPlugin/bundle/engine_environment.h"

namespace lumorel {

// Throws CustomError::insufficientDiskSpace (after the log line and the "insufficient_disk_space"
// statistic) when less than 2 x required is free; returns the free space when it could be read.
std::optional<int64_t> checkDiskSpace(const EngineEnvironment& env, const std::filesystem::path& documents,
                                      int64_t required);

}  // namespace lumorel
