#pragma once
// A read-only look at an app container's update state, for people who debug updates on a device:
// the registry pointers, every stored bundle record and whether its folder is usable, the
// pending-delete list, the last failed bundle and the size of the bundle folders. It opens the
// defaults database read-only and never creates, moves or deletes anything, so it can run against a
// container that a running shell is using.
#include <string>

#include "platform/app_package.h"
#include "platform/json.h"

namespace lumorel::plugin {

// Absent database: the state of a container that never ran (builtin, nothing stored). A database
// that exists but cannot be opened: {"error": description}.
Json inspectState(const AppPackage& package, const AppContainer& container);

}  // namespace lumorel::plugin
