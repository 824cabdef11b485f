/*
 * Confirms a bundle in a fixed order: store its status, decide whether the old fallback can go,
 * mark that one DELETING, move the fallback pointer, then delete in the background. The registry
 * holds the records and pointers, the pending list catches a mark that was not stored, and the
 * storage removes the files.
 */
#include "LumorelPlugin/bundle/bundle_confirmation.h"

namespace lumorel {

BundleConfirmation::BundleConfirmation(std::shared_ptr<EngineEnvironment> env, std::shared_ptr<BundleRegistry> registry,
                                       std::shared_ptr<PendingDeletes> pending, std::shared_ptr<BundleStorage> storage)
    : env_(std::move(env)), registry_(std::move(registry)), pending_(std::move(pending)), storage_(std::move(storage)) {}

void BundleConfirmation::setSuccess(const BundleInfo& bundle, bool autoDeletePrevious) {
  registry_->setBundleStatus(bundle.getId(), BundleStatus::SUCCESS);
  env_->faultPoint("setSuccess.status_set");
  // Read before the pointer moves; afterwards this would return the newly confirmed bundle.
  const BundleInfo fallback = registry_->getFallbackBundle();
  const auto previewFallback = registry_->getPreviewFallbackBundle();
  env_->info("Fallback bundle is: " + fallback.toString());
  env_->info("Version successfully loaded: " + bundle.toString());

  // With no next bundle set, the registry returns its "unknown" record with status ERROR, so
  // nextIsLive is false.
  const BundleInfo next = registry_->getNextBundle();
  const bool nextIsLive = next.status() != BundleStatus::ERROR && next.status() != BundleStatus::DELETED &&
                          next.status() != BundleStatus::DELETING;
  const bool stillNeeded = (previewFallback && previewFallback->getId() == fallback.getId()) ||
                           (next.getId() == fallback.getId() && nextIsLive);

  if (!autoDeletePrevious || fallback.isBuiltin() || fallback.getId() == bundle.getId() || stillNeeded) {
    registry_->setFallbackBundle(bundle);
    return;
  }

  const std::string fallbackId = fallback.getId();
  const bool marked = registry_->saveBundleInfo(fallbackId, fallback.setStatus(BundleStatus::DELETING));
  // The flush runs even when the mark was refused, and either failure queues the id.
  const bool flushed = env_->defaults().synchronize();
  if (!marked || !flushed) {
    env_->error("Failed to persist DELETING for previous bundle; queueing durable retry");
    env_->debug("Bundle ID: " + fallbackId);
    pending_->add(fallbackId);
  }
  env_->faultPoint("setSuccess.previous_marked");
  registry_->setFallbackBundle(bundle);
  env_->faultPoint("setSuccess.fallback_moved");

  // The task captures shared pointers and not this, so it may outlive the object.
  auto env = env_;
  auto storage = storage_;
  env_->platform().dispatcher->global(QoS::Utility).async([env, storage, fallbackId] {
    if (storage->deleteBundle(fallbackId, true)) {
      env->info("Deleted previous bundle");
    } else {
      env->info("Previous bundle delete incomplete, will retry");
    }
    env->debug("Bundle ID: " + fallbackId);
  });
}

}  // namespace lumorel
