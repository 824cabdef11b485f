#pragma once
// The plug-ins the shell loads, in loading order. Adding a plug-in is one line in the .cpp.
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace lumorel::shell {

struct CatalogueOptions {
  std::string testProbeFile;  // non-empty only for browser tests
};

std::vector<std::unique_ptr<Plugin>> createPlugins(const Platform& platform, const CatalogueOptions& options);

}  // namespace lumorel::shell
