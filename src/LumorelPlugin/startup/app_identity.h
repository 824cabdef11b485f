#pragma once
// The app id, resolved the one way that the plug-in, the shell's window, --inspect and --install all
// use, so that they agree on which app (and which container) they work on.
#include <optional>
#include <string>

namespace lumorel::plugin {

// The package identifier, replaced by the host configuration's "appId" when that is a text, replaced
// in turn by the plug-in configuration's "appId" when that is a text. Empty when none is given.
std::string resolveAppId(const std::optional<std::string>& packageIdentifier,
                         const std::optional<std::string>& hostConfigAppId,
                         const std::optional<std::string>& pluginConfigAppId);

// The app id names the app's container, a folder of its own under the data home. An id that could
// name another place (a path separator, "..", a lone ".", control characters) is refused; the message
// says why. Nothing for an id that is safe (the empty id is the caller's to refuse).
std::optional<std::string> unsafeAppIdMessage(const std::string& appId);

}  // namespace lumorel::plugin
