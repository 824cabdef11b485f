#include "LumorelPlugin/bundle/disk_space.h"

#include <string>

#include "LumorelPlugin/bundle/custom_error.h"

namespace lumorel {

std::optional<int64_t> checkDiskSpace(const EngineEnvironment& env, const std::filesystem::path& documents,
                                      int64_t required) {
  const StatusOr<int64_t> free = env.files().freeSpace(documents);
  if (!free) {
    if (!free.status().message().empty()) {
      env.warn("Error checking disk space: " + free.status().message());
    } else {
      env.warn("Could not determine free disk space, proceeding with download");
    }
    return std::nullopt;
  }
  const int64_t needed = 2 * required;
  if (*free >= needed) return *free;
  env.error("Insufficient disk space. Available: " + std::to_string(*free) +
            ", Required: " + std::to_string(needed));
  env.sendStats("insufficient_disk_space", std::nullopt);
  throw CustomError(CustomError::Kind::insufficientDiskSpace);
}

}  // namespace lumorel
