/*
 * Looks at the version name alone, so any record with an empty one is reported as "builtin".
 */
#include "LumorelPlugin/bundle/reported_version_name.h"

namespace lumorel::plugin {

std::string reportedVersionName(const BundleInfo& bundle) {
  std::string name = bundle.getVersionName();
  return name.empty() ? "builtin" : name;
}

}  // namespace lumorel::plugin
