#include "LumorelPlugin/calls/channel_calls.h"

#include <functional>
#include <stdexcept>

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/calls/saved_call.h"
#include "LumorelPlugin/channels/default_channel_persistence.h"
#include "LumorelPlugin/cycle/update_cycle.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/service/identity_limits.h"
#include "LumorelPlugin/startup/plugin_context.h"

namespace lumorel::plugin {

namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Both codes are looked for as substrings, so they are still recognised inside a longer message.
bool isPrivateChannelError(const std::string& error) {
  return contains(error, "cannot_update_via_private_channel") || contains(error, "channel_self_set_not_allowed");
}

// The data of a failed call: the message again and a kind a page can branch on.
Json failureData(const std::string& error, bool privateKnown) {
  // The kind when nothing more specific matches; with privateKnown false, a private-channel code
  // ends up here as well.
  std::string kind = "request_failed";
  // Tested first, so an error that mentions the channel URL is missing_config even if it also
  // holds a private-channel code.
  if (contains(error, "Channel URL")) {
    kind = "missing_config";
  } else if (privateKnown && isPrivateChannelError(error)) {
    kind = "channel_private";
  }
  return Json{{"message", error}, {"error", kind}};
}

bool persistState(PluginContext& context) {
  // No persistence object counts as a failed save, so callers reject instead of resolving a change
  // that was not stored.
  DefaultChannelPersistence* persistence = context.defaultChannelPersistence();
  return persistence && persistence->persistDefaultChannelState();
}

// Starts the automatic cycle's check with download after a channel change, when asked and allowed.
void triggerAutoUpdate(PluginContext& context, UpdateCycle& cycle, bool requested) {
  if (!requested || !cycle.autoUpdateEnabled()) return;
  context.logger().info("Calling autoupdater after channel change!");
  cycle.startBackgroundDownload();
}

// Runs `work` on a utility queue with the call kept; a call made without an HTTP client fails with
// the method's failure code.
void onUtilityQueue(PluginContext& context, const PluginCallPtr& call, const char* failedCode,
                    std::function<void(const SavedCall&)> work) {
  const Platform& platform = context.platform();
  SavedCall saved(call, platform.host, *platform.dispatcher);
  // failedCode is kept as a bare pointer until the work runs, so callers must pass text that
  // outlives the queue, as the string literals here do.
  platform.dispatcher->global(QoS::Utility).async([saved, failedCode, work = std::move(work)] {
    try {
      work(saved);
    } catch (const std::logic_error& e) {
      saved.rejectOnMain(e.what(), failedCode, failureData(e.what(), false));
    }
  });
}

}  // namespace

void handleSetChannel(PluginContext& context, UpdateCycle& cycle, const PluginCallPtr& call) {
  const auto channel = call->getString("channel");
  if (!channel) {
    const std::string message = "setChannel called without channel";
    context.logger().error(message);
    call->reject(message, std::string("SETCHANNEL_INVALID_PARAMS"),
                 Json{{"message", message}, {"error", "missing_parameter"}});
    return;
  }
  if (channel->size() > kMaxChannelBytes) {
    const std::string message =
        "setChannel called with a channel longer than " + std::to_string(kMaxChannelBytes) + " bytes";
    context.logger().error(message);
    call->reject(message, std::string("SETCHANNEL_INVALID_PARAMS"),
                 Json{{"message", message}, {"error", "invalid_channel"}});
    return;
  }
  const bool trigger = call->getBool("triggerAutoUpdate").value_or(false);
  onUtilityQueue(context, call, "SETCHANNEL_FAILED", [&context, &cycle, channel = *channel, trigger](const SavedCall& saved) {
    const PluginSettings& settings = context.settings();
    SetChannel res = context.engine().setChannel(channel, kDefaultChannelDefaultsKey, settings.allowSetDefaultChannel,
                                                 settings.defaultChannel.value_or(""));
    if (!res.error.empty()) {
      if (isPrivateChannelError(res.error)) {
        context.notify("channelPrivate", Json{{"channel", channel}, {"message", res.error}});
      }
      return saved.rejectOnMain(res.error, "SETCHANNEL_FAILED", failureData(res.error, true));
    }
    if (!persistState(context)) {
      return saved.rejectOnMain("Channel changed but local persistence failed", "SETCHANNEL_PERSISTENCE_FAILED",
                          std::nullopt);
    }
    triggerAutoUpdate(context, cycle, trigger);
    saved.resolveOnMain(res.toJson());
  });
}

void handleUnsetChannel(PluginContext& context, UpdateCycle& cycle, const PluginCallPtr& call) {
  const bool trigger = call->getBool("triggerAutoUpdate").value_or(false);
  onUtilityQueue(context, call, "UNSETCHANNEL_FAILED", [&context, &cycle, trigger](const SavedCall& saved) {
    SetChannel res =
        context.engine().unsetChannel(kDefaultChannelDefaultsKey, context.settings().defaultChannel.value_or(""));
    if (!res.error.empty()) return saved.rejectOnMain(res.error, "UNSETCHANNEL_FAILED", failureData(res.error, false));
    if (!persistState(context)) {
      return saved.rejectOnMain("Channel override removed but local persistence failed",
                          "UNSETCHANNEL_PERSISTENCE_FAILED", std::nullopt);
    }
    triggerAutoUpdate(context, cycle, trigger);
    saved.resolveOnMain(res.toJson());
  });
}

void handleGetChannel(PluginContext& context, const PluginCallPtr& call) {
  onUtilityQueue(context, call, "GETCHANNEL_FAILED", [&context](const SavedCall& saved) {
    GetChannel res = context.engine().getChannel(kDefaultChannelDefaultsKey);
    if (!res.error.empty()) return saved.rejectOnMain(res.error, "GETCHANNEL_FAILED", failureData(res.error, false));
    // Reading also goes through the save, so a channel that was fetched but could not be stored is
    // rejected rather than returned.
    if (!persistState(context)) {
      return saved.rejectOnMain("Channel synchronized but local persistence failed", "GETCHANNEL_PERSISTENCE_FAILED",
                          std::nullopt);
    }
    saved.resolveOnMain(res.toJson());
  });
}

void handleListChannels(PluginContext& context, const PluginCallPtr& call) {
  onUtilityQueue(context, call, "LISTCHANNELS_FAILED", [&context](const SavedCall& saved) {
    ListChannels res = context.engine().listChannels();
    if (!res.error.empty()) {
      return saved.rejectOnMain(res.error, "LISTCHANNELS_FAILED", failureData(res.error, false));
    }
    saved.resolveOnMain(Json{{"channels", res.channels}});
  });
}

}  // namespace lumorel::plugin
