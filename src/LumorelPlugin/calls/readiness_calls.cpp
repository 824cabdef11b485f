/*
 * Turns four page calls into operations on AppReadiness and answers them without a background
 * queue. Reload and reset may replace the page that is waiting, so they create AnswerBeforeReload
 * before asking for the change and afterwards use answered() to avoid answering twice.
 */
#include "LumorelPlugin/calls/rejection_codes.h"
#include "LumorelPlugin/calls/readiness_calls.h"

#include "LumorelPlugin/bundle/bundle_info.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/readiness/app_readiness.h"
#include "LumorelPlugin/readiness/bundle_reload.h"

namespace lumorel::plugin {

void handleNotifyAppReady(AppReadiness& readiness, const PluginCallPtr& call) {
  call->resolve(Json{{"bundle", readiness.confirmAppReady().toJSON()}});
}

void handleReload(AppReadiness& readiness, const PluginCallPtr& call) {
  AnswerBeforeReload answerFirst(readiness.pageReload(), call);
  const auto failure = readiness.reloadApplyingPendingBundle();
  // An answer already given cannot be taken back, so a failure found after it is not reported to
  // the page.
  if (answerFirst.answered()) return;
  if (failure) {
    call->reject(*failure, std::string(code::kReloadFailed));
  } else {
    call->resolve(Json());  // nothing: the page gets undefined
  }
}

void handleReset(AppReadiness& readiness, Logger& logger, const PluginCallPtr& call) {
  const bool toLastSuccessful = call->getBool("toLastSuccessful").value_or(false);
  const bool usePendingBundle = call->getBool("usePendingBundle").value_or(false);
  AnswerBeforeReload answerFirst(readiness.pageReload(), call);
  const bool reset = readiness.resetToLastSuccessful(toLastSuccessful, usePendingBundle, false);
  const bool answered = answerFirst.answered();
  // A reset reported to the page as failed stops here, so the rolled-back bundle is not cleared.
  if (!reset && !answered) {
    logger.error("Reset failed");
    call->reject("Reset failed", std::string(code::kReloadFailed));
    return;
  }
  // A reset asked for by the app starts over: a rolled-back version may be tried again.
  readiness.clearRolledBackBundle();
  if (!answered) call->resolve();
}

void handleGetFailedUpdate(AppReadiness& readiness, const PluginCallPtr& call) {
  if (auto failed = readiness.takeLastFailedBundle()) {
    call->resolve(Json{{"bundle", failed->toJSON()}});
  } else {
    call->resolve(Json());  // nothing: the page gets undefined
  }
}

}  // namespace lumorel::plugin
