#pragma once
// What happens when the web application confirms a bundle: it becomes SUCCESS and the fallback, and
// the previous fallback — unless something still needs it — is marked DELETING before the pointer
// moves and deleted later on a background queue. If the mark cannot be stored the id goes onto the
// pending-delete list instead, so either the record or the list always carries the retry.
#include <memory>

#include "LumorelPlugin/bundle/bundle_registry.h"
#include "LumorelPlugin/bundle/bundle_storage.h"
#include "LumorelPlugin/bundle/pending_deletes.h"

namespace lumorel {

class BundleConfirmation {
 public:
  BundleConfirmation(std::shared_ptr<EngineEnvironment> env, std::shared_ptr<BundleRegistry> registry,
                     std::shared_ptr<PendingDeletes> pending, std::shared_ptr<BundleStorage> storage);

  void setSuccess(const BundleInfo& bundle, bool autoDeletePrevious);

 private:
  std::shared_ptr<EngineEnvironment> env_;
  std::shared_ptr<BundleRegistry> registry_;
  std::shared_ptr<PendingDeletes> pending_;
  std::shared_ptr<BundleStorage> storage_;
};

}  // namespace lumorel
