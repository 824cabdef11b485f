#pragma once
// The plug-ins the shell loads, in loading order. Adding a plug-in is one line in the .cpp.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace lumorel {
class RemoteBlock;
}  // namespace lumorel

namespace lumorel::shell {

struct CatalogueOptions {
  std::string testProbeFile;  // non-empty only for browser tests
  std::string appId;          // whose SecureStorage items the page sees
  // SecureStorage's own keychain (its status codes are not mixed with the device id's); the
  // platform's when null.
  Keychain* secureStorageKeychain = nullptr;
  // The remote block of the process, which the live-update engine shares (owned by the shell).
  std::shared_ptr<RemoteBlock> remoteBlock;
};

// Plug-ins a test build of the shell loads after the product's own (the browser tests' probe). The
// product's programs register none; a test program registers its own before the shell starts.
using ExtraPlugins = std::function<std::vector<std::unique_ptr<Plugin>>(const Platform&, const CatalogueOptions&)>;
void registerExtraPlugins(ExtraPlugins extra);

std::vector<std::unique_ptr<Plugin>> createPlugins(const Platform& platform, const CatalogueOptions& options);

}  // namespace lumorel::shell
