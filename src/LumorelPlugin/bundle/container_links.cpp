#include "LumorelPlugin/bundle/container_links.h"

#include "LumorelPlugin/bundle/custom_error.h"

namespace lumorel {

std::optional<fs::path> linkOnTheWay(const FileSystem& files, const fs::path& root, const fs::path& target) {
  const fs::path relative = target.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  fs::path step = root;
  for (const fs::path& part : relative) {
    if (part == ".") continue;
    step /= part;
    if (files.isSymbolicLink(step)) return step;
  }
  return std::nullopt;
}

void refuseLinkedFolders(const EngineEnvironment& env, const BundleLayout& layout,
                         std::initializer_list<fs::path> folders) {
  for (const fs::path& folder : folders) {
    if (const auto link = linkOnTheWay(env.files(), layout.root(), folder)) {
      env.error("Refused to write through a symbolic link");
      env.debug("Path: " + link->string());
      throw CustomError(CustomError::Kind::cannotWrite);
    }
  }
}

bool repairCacheFolderLinks(const EngineEnvironment& env, const BundleLayout& layout) {
  FileSystem& files = env.files();
  const fs::path caches = layout.cacheFolder().parent_path();
  if (linkOnTheWay(files, layout.root(), caches.parent_path())) return false;
  // Outermost first: removing a linked Caches folder also takes every link that was reached through it.
  while (const auto link = linkOnTheWay(files, layout.root(), layout.cacheFolder())) {
    const Status removed = files.removeAll(*link);
    if (!removed.ok() || files.isSymbolicLink(*link)) {
      env.error("Refused to write through a symbolic link");
      env.debug("Path: " + link->string() + ", Error: " + removed.message());
      return false;
    }
    env.warn("Replaced a symbolic link on the way to the file cache");
    env.debug("Path: " + link->string());
  }
  return true;
}

}  // namespace lumorel
