#pragma once
// Writes stay inside the app container. The container's root may itself sit behind links (that is
// where the user put it), but a link below it — a folder of ours replaced by a link, by a damaged
// restore or by another program — would carry every file written there to wherever it points.
#include <filesystem>
#include <initializer_list>
#include <optional>

#include "LumorelPlugin/bundle/bundle_layout.h"
#include "LumorelPlugin/bundle/engine_environment.h"
#include "platform/file_system.h"

namespace lumorel {

// The first step below `root`, down to `target` itself, that is a symbolic link. Absent when there
// is none, and for a target outside `root` (nothing of ours).
std::optional<fs::path> linkOnTheWay(const FileSystem& files, const fs::path& root, const fs::path& target);

// Logs error "Refused to write through a symbolic link" (then debug "Path: <link>") and throws
// CustomError cannotWrite when one of `folders` is reached through a link below the container's root.
void refuseLinkedFolders(const EngineEnvironment& env, const BundleLayout& layout,
                         std::initializer_list<fs::path> folders);

// The file cache is ours to throw away: a link on its way at or below the Caches folder is removed
// (the link only, never what it points to), with warn "Replaced a symbolic link on the way to the file
// cache" and debug "Path: <link>", so that the folder is made again as a real one. False when a link
// stays (one above the Caches folder, or one that could not be removed): the cache is then not used.
bool repairCacheFolderLinks(const EngineEnvironment& env, const BundleLayout& layout);

}  // namespace lumorel
