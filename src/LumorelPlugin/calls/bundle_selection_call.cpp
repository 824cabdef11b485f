#include "LumorelPlugin/calls/rejection_codes.h"
#include "LumorelPlugin/calls/bundle_selection_call.h"

#include "LumorelPlugin/readiness/app_readiness.h"
#include "LumorelPlugin/readiness/bundle_reload.h"
#include "LumorelPlugin/startup/plugin_context.h"
namespace lumorel::plugin {

BundleSelectionCall::BundleSelectionCall(PluginContext& context, AppReadiness& readiness)
    : engine_(context.engine()), logger_(context.logger()), readiness_(readiness), context_(context) {}

void BundleSelectionCall::rejectLogged(const PluginCallPtr& call, const std::string& message, const char* code) {
  logger_.error(message);
  call->reject(message, std::string(code));
}

void BundleSelectionCall::handleNext(const PluginCallPtr& call) {
  const auto id = call->getString("id");
  if (!id) return rejectLogged(call, "Next called without id", code::kInvalidArgument);
  logger_.info("Setting next active id " + *id);
  if (!engine_.setNextBundle(*id)) return rejectLogged(call, "Set next version failed. id " + *id + " does not exist.", code::kNotFound);
  call->resolve(engine_.getBundleInfo(*id).toJSON());
}

void BundleSelectionCall::handleSet(const PluginCallPtr& call) {
  const auto id = call->getString("id");
  if (!id) return rejectLogged(call, "Set called without id", code::kInvalidArgument);
  const bool ok = engine_.set(*id);
  logger_.info("Set active bundle: " + *id);
  if (!ok) return rejectLogged(call, "Update failed, id " + *id + " doesn't exist", code::kNotFound);

  const bool preview = context_.previewSessionEnabled();
  // The preview session keeps its own record of which bundle it shows.
  if (preview) context_.recordPreviewSwitch(engine_.getBundleInfo(*id));
  AnswerBeforeReload answerFirst(readiness_.pageReload(), call);
  const bool reloaded = preview ? readiness_.reloadWithoutWait() : readiness_.reload();
  const bool answered = answerFirst.answered();
  if (!reloaded && !answered) {
    return rejectLogged(call, (preview ? "Reload failed after setting preview bundle " : "Reload failed after setting bundle ") + *id,
                        code::kReloadFailed);
  }
  context_.notify("set", Json{{"bundle", engine_.getBundleInfo(*id).toJSON()}}, true);
  context_.schedulePreviewAlert();
  if (!answered) call->resolve();
}

}  // namespace lumorel::plugin
