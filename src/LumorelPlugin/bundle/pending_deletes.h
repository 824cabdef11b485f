#pragma once
// The ids whose deletion must be retried, kept in the defaults store under "pendingDeleteIds".
#include <memory>
#include <string>
#include <string_view>

#include "LumorelPlugin/bundle/stored_id_set.h"

namespace lumorel {

class PendingDeletes : public StoredIdSet {
 public:
  static constexpr std::string_view PENDING_DELETE_IDS = "pendingDeleteIds";

  explicit PendingDeletes(std::shared_ptr<EngineEnvironment> env)
      : StoredIdSet(std::move(env), std::string(PENDING_DELETE_IDS)) {}
};

}  // namespace lumorel
