#pragma once
// The channel endpoint of the update service as the engine speaks it: POST sets the device's channel,
// PUT asks which channel the service assigns, GET lists the channels. The override the device chose
// is kept in the engine's defaultChannel and under a user-defaults key. Every outcome becomes a result
// record; nothing throws. Blocking; background queues only.
//
// Going back to the default reaches the service too: a service keeps a device's own choice, and would
// hand it back through getChannel. unsetChannel therefore sets the default channel there (a service
// answers that with "unset"), named by the configured default or, without one, by the default the
// service reported itself (kept under kServiceDefaultChannelKey). Until the service has taken it (no
// answer, no name known yet), kUnsetPendingKey holds the configured default of the unset (possibly
// empty), getChannel sends it again first when it can, and a choice the service still reports is not
// taken back as an override.
#include <optional>
#include <string>

#include "LumorelPlugin/channels/channel_results.h"
#include "LumorelPlugin/service/service_session.h"
#include "platform/defaults_store.h"

namespace lumorel {

// The engine values the channel calls read and the one they change.
class ChannelSettings {
 public:
  virtual ~ChannelSettings() = default;
  virtual std::string channelUrl() const = 0;
  virtual std::string defaultChannel() const = 0;
  virtual void setDefaultChannel(std::string channel) = 0;
};

class ChannelClient {
 public:
  static constexpr const char* kServiceDefaultChannelKey = "Lumorel.serviceDefaultChannel";
  static constexpr const char* kUnsetPendingKey = "Lumorel.defaultChannelUnsetPending";

  ChannelClient(ServiceSession& session, DefaultsStore& defaults, ChannelSettings& settings)
      : session_(session), defaults_(defaults), settings_(settings) {}

  SetChannel setChannel(const std::string& channel, const std::string& defaultChannelKey,
                        bool allowSetDefaultChannel, const std::string& configDefaultChannel);
  // Removes the override locally at once (also without a channel URL or a network), then tells the
  // service; a failure there leaves the unset pending and does not fail the call.
  SetChannel unsetChannel(const std::string& defaultChannelKey, const std::string& configDefaultChannel);
  GetChannel getChannel(const std::string& defaultChannelKey);
  ListChannels listChannels();
  // Takes a channel the service reported as the override, unless it is blank or "builtin".
  void syncDefaultChannel(const std::optional<std::string>& channel, const std::optional<std::string>& defaultChannelKey);

 private:
  // Sets the default channel on the service for an unset; true once the service has taken it.
  // `configDefaultChannel` names the channel; when it is empty, the service's own default does.
  bool sendUnset(const std::string& configDefaultChannel);
  void learnServiceDefault(const std::string& channel);

  ServiceSession& session_;
  DefaultsStore& defaults_;
  ChannelSettings& settings_;
};

}  // namespace lumorel
