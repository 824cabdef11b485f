#include "LumorelPlugin/calls/bundle_selection_call.h"

namespace lumorel::plugin {

BundleSelectionCall::BundleSelectionCall(OveloUpdater& engine, Logger& logger, BundleReload& reload,
                                         BundleSelectionHooks hooks)
    : engine_(engine), logger_(logger), reload_(reload), hooks_(std::move(hooks)) {}

void BundleSelectionCall::rejectLogged(const PluginCallPtr& call, const std::string& message) {
  logger_.error(message);
  call->reject(message);
}

void BundleSelectionCall::handleNext(const PluginCallPtr& call) {
  const auto id = call->getString("id");
  if (!id) return rejectLogged(call, "Next called without id");
  logger_.info("Setting next active id " + *id);
  if (!engine_.setNextBundle(*id)) return rejectLogged(call, "Set next version failed. id " + *id + " does not exist.");
  call->resolve(engine_.getBundleInfo(*id).toJSON());
}

void BundleSelectionCall::handleSet(const PluginCallPtr& call) {
  const auto id = call->getString("id");
  if (!id) return rejectLogged(call, "Set called without id");
  const bool ok = engine_.set(*id);
  logger_.info("Set active bundle: " + *id);
  if (!ok) return rejectLogged(call, "Update failed, id " + *id + " doesn't exist");

  const bool preview = hooks_.previewSessionEnabled && hooks_.previewSessionEnabled();
  if (preview && hooks_.recordPreviewSwitch) hooks_.recordPreviewSwitch(engine_.getBundleInfo(*id));
  const bool reloaded = preview ? reload_.reloadWithoutWait() : reload_.reload();
  if (!reloaded) {
    return rejectLogged(call, (preview ? "Reload failed after setting preview bundle " : "Reload failed after setting bundle ") + *id);
  }
  if (hooks_.notify) hooks_.notify("set", Json{{"bundle", engine_.getBundleInfo(*id).toJSON()}}, true);
  if (hooks_.schedulePreviewAlert) hooks_.schedulePreviewAlert();
  call->resolve();
}

}  // namespace lumorel::plugin
