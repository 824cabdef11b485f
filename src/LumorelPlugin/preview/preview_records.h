#pragma once
// One stored record per previewed bundle (when it was first and last used, its version, the app id,
// payload URL, name and source it was previewed with) and the entries JavaScript and the menu see.
// Records whose bundle is no longer usable are pruned when the entries are built.
#include <optional>
#include <string>
#include <vector>

#include "LumorelPlugin/bundle/bundle_info.h"
#include "platform/clock.h"
#include "platform/defaults_store.h"
#include "platform/json.h"
#include "platform/thread_annotations.h"

namespace lumorel {
class OveloUpdater;
}

namespace lumorel::plugin {

class PreviewRecords {
 public:
  PreviewRecords(DefaultsStore& defaults, OveloUpdater& engine, const Clock& clock);

  // The stored dictionary with every value that is not itself a dictionary dropped.
  Json load() const;
  // Removes the record of `id`; true when there was one.
  bool remove(const std::string& id);

  // Sorted by "lastUsed", newest first. sessionEnabled decides "isActive".
  std::vector<Json> entries(bool sessionEnabled);
  std::optional<Json> find(const std::string& id, bool sessionEnabled) const;
  // Stamps the record of `bundle` with the live preview context (unless it moves from previousId,
  // which keeps the moved record's context) and returns its entry.
  Json upsert(const BundleInfo& bundle, const std::optional<std::string>& previousId, bool sessionEnabled);

 private:
  std::string now() const;
  std::optional<Json> build(const std::string& id, const Json& record, const std::vector<std::string>& installedIds,
                            const std::string& currentId, bool sessionEnabled) const;
  std::vector<std::string> installedIds() const;
  void storeLocked(const Json& records) LUMOREL_REQUIRES(mutex_);

  // Every change is a read, a change and a write of one stored dictionary; JavaScript calls, the menu
  // and the preview updates make them from different queues, and one must not undo another's.
  mutable Mutex mutex_;

  DefaultsStore& defaults_;
  OveloUpdater& engine_;
  const Clock& clock_;
};

}  // namespace lumorel::plugin
