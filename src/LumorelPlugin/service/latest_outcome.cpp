/*
 * Decides how an update-check answer settles. A non-empty error is looked at first, then a
 * non-empty kind, then a non-empty message; an answer with none of them resolves unchanged. In the
 * first two cases the normalised kind picks between rejecting and resolving.
 */
#include "LumorelPlugin/service/latest_outcome.h"

namespace lumorel {

namespace {

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// An absent or unfamiliar kind counts as "failed", so an error without a kind rejects.
std::string knownKind(const std::optional<std::string>& kind) {
  if (kind && (*kind == "up_to_date" || *kind == "blocked" || *kind == "failed")) return *kind;
  return "failed";
}

}  // namespace

bool isBreakingUpdate(const AppVersion& latest) {
  return latest.breaking.value_or(false) || latest.error == std::optional<std::string>("disable_auto_update_to_major") ||
         latest.message == std::optional<std::string>("store_update_required");
}

LatestOutcome settleLatest(AppVersion latest, const std::string& currentVersionName) {
  LatestOutcome outcome;
  const std::string current = currentVersionName.empty() ? "builtin" : currentVersionName;
  auto announceBreaking = [&] {
    if (isBreakingUpdate(latest)) outcome.breakingVersion = latest.version.empty() ? current : latest.version;
  };
  // A resolved answer without a version reports the running one: kind "up_to_date" with an empty
  // version and no current name gives "builtin".
  auto resolveFilled = [&] {
    if (latest.version.empty()) latest.version = current;
    outcome.resolve = true;
  };

  if (nonEmpty(latest.error)) {
    latest.kind = knownKind(latest.kind);
    announceBreaking();
    if (*latest.kind == "failed") {
      outcome.rejectMessage = *latest.error;
    } else {
      resolveFilled();
    }
  } else if (nonEmpty(latest.kind)) {
    latest.kind = knownKind(latest.kind);
    announceBreaking();
    if (*latest.kind == "failed") {
      outcome.rejectMessage = latest.message ? *latest.message : "server did not provide a message";
    } else {
      resolveFilled();
    }
  } else if (nonEmpty(latest.message)) {
    announceBreaking();
    outcome.rejectMessage = *latest.message;
  } else {
    outcome.resolve = true;
  }
  // Serialised last, because the branches above may rewrite kind and version in the record.
  outcome.result = latest.toJSON();
  return outcome;
}

}  // namespace lumorel
