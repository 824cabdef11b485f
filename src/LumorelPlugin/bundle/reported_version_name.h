#pragma once
// How statistics, events and log lines name a bundle's version: the record's version name, or
// "builtin" when it has none.
#include <string>

#include "LumorelPlugin/bundle/bundle_info.h"

namespace lumorel::plugin {

std::string reportedVersionName(const BundleInfo& bundle);

}  // namespace lumorel::plugin
