/*
 * Turns one free-space reading into three outcomes: no value when it cannot be read, the figure
 * when it suffices, an exception when it does not.
 */
#include "LumorelPlugin/bundle/disk_space.h"

#include <string>

#include "LumorelPlugin/bundle/custom_error.h"

namespace lumorel {

std::optional<int64_t> checkDiskSpace(const EngineEnvironment& env, const std::filesystem::path& documents,
                                      int64_t required) {
  std::string error;
  const std::optional<int64_t> free = env.files().freeSpace(documents, &error);
  if (!free) {
    if (!error.empty()) {
      env.warn("Error checking disk space: " + error);
    } else {
      env.warn("Could not determine free disk space, proceeding with download");
    }
    return std::nullopt;
  }
  const int64_t needed = 2 * required;
  // The limit itself passes: for a required size of 100, 200 bytes free is enough and 199 throws.
  if (*free >= needed) return free;
  env.error("Insufficient disk space. Available: " + std::to_string(*free) +
            ", Required: " + std::to_string(needed));
  // Exceptions from the reporter are swallowed in sendStats, so the caller still receives the
  // disk-space error.
  env.sendStats("insufficient_disk_space", std::nullopt);
  throw CustomError(CustomError::Kind::insufficientDiskSpace);
}

}  // namespace lumorel
