#pragma once
// The ids whose deletion must be retried, kept in the defaults store under "pendingDeleteIds" as the
// ids sorted ascending and joined with ","; empty parts are ignored when reading and the key is
// removed when the set becomes empty. Each change is a read-modify-write followed by a flush,
// serialised by a lock of its own.
#include <memory>
#include <set>
#include <string>

#include "LumorelPlugin/bundle/engine_environment.h"
#include "platform/thread_annotations.h"

namespace lumorel {

class PendingDeletes {
 public:
  static constexpr std::string_view PENDING_DELETE_IDS = "pendingDeleteIds";

  explicit PendingDeletes(std::shared_ptr<EngineEnvironment> env);

  std::set<std::string> ids() const;
  // False when the list could not be written and flushed (the id is then not durably queued).
  bool add(const std::string& id);
  bool remove(const std::string& id);

 private:
  std::set<std::string> read() const LUMOREL_REQUIRES(mutex_);
  bool write(const std::set<std::string>& ids) LUMOREL_REQUIRES(mutex_);

  std::shared_ptr<EngineEnvironment> env_;
  // Serialises the read-modify-write of the stored list (the list itself lives in the defaults store).
  mutable Mutex mutex_;
};

}  // namespace lumorel
