#include "LumorelPlugin/calls/rejection_codes.h"
#include "LumorelPlugin/calls/bundle_state_calls.h"

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/cycle/update_cycle.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/startup/plugin_context.h"

namespace lumorel::plugin {

namespace {

void rejectLogged(PluginContext& context, const PluginCallPtr& call, const std::string& message, const char* code) {
  context.logger().error(message);
  call->reject(message, std::string(code));
}

}  // namespace

void handleDelete(PluginContext& context, const PluginCallPtr& call) {
  Logger& logger = context.logger();
  const auto id = call->getString("id");
  if (!id) {
    logger.error("Delete called without version");
    call->reject("Delete called without id", std::string(code::kInvalidArgument));
    return;
  }
  if (!context.engine().deleteBundle(*id, true)) {
    logger.error("Delete failed, id " + *id +
                 " doesn't exist or it cannot be deleted (perhaps it is the 'next' bundle)");
    call->reject("Delete failed, id " + *id +
                 " does not exist or it cannot be deleted (perhaps it is the 'next' bundle)",
                 std::string(*id == BundleInfo::ID_BUILTIN || context.engine().hasBundleInfo(*id) ? code::kRefused
                                                                                        : code::kNotFound));
    return;
  }
  call->resolve();
}

void handleSetBundleError(PluginContext& context, UpdateCycle& cycle, const PluginCallPtr& call) {
  Logger& logger = context.logger();
  OveloUpdater& engine = context.engine();
  if (!context.settings().allowManualBundleError) {
    logger.error("setBundleError called without allowManualBundleError");
    call->reject(
        "setBundleError not allowed. Set allowManualBundleError to true in your config to enable it.",
        std::string(code::kNotAllowed));
    return;
  }
  const auto id = call->getString("id");
  if (!id) return rejectLogged(context, call, "setBundleError called without id", code::kInvalidArgument);
  const bool builtin = *id == BundleInfo::ID_BUILTIN;
  if (!builtin && !engine.hasBundleInfo(*id)) {
    logger.error("setBundleError called with unknown bundle " + *id);
    call->reject("Bundle " + *id + " does not exist", std::string(code::kNotFound));
    return;
  }
  if (builtin) {
    logger.error("setBundleError called on builtin bundle");
    call->reject("Cannot set builtin bundle to error state", std::string(code::kRefused));
    return;
  }
  if (cycle.autoUpdateEnabled())
    logger.warn("setBundleError used while autoUpdate is enabled; this method is intended for manual mode");
  engine.setBundleStatus(*id, BundleStatus::ERROR);
  call->resolve(Json{{"bundle", engine.getBundleInfo(*id).toJSON()}});
}

void handleGetNextBundle(PluginContext& context, const PluginCallPtr& call) {
  const BundleInfo next = context.engine().getNextBundle();
  // The engine returns a record with this id, not a null, when there is no next bundle.
  if (next.getId() == "unknown") {
    call->resolve(Json());  // nothing: the page gets undefined, as declared
    return;
  }
  call->resolve(next.toJSON());
}

}  // namespace lumorel::plugin
