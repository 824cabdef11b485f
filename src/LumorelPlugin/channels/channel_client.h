#pragma once
// The channel endpoint of the update service as the engine speaks it: POST sets the device's channel,
// PUT asks which channel the service assigns, GET lists the channels. The override the device chose
// is kept in the engine's defaultChannel and under a user-defaults key. Every outcome becomes a result
// record; nothing throws. Blocking; background queues only.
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
  ChannelClient(ServiceSession& session, DefaultsStore& defaults, ChannelSettings& settings)
      : session_(session), defaults_(defaults), settings_(settings) {}

  SetChannel setChannel(const std::string& channel, const std::string& defaultChannelKey,
                        bool allowSetDefaultChannel, const std::string& configDefaultChannel);
  // Local only: no request is made.
  SetChannel unsetChannel(const std::string& defaultChannelKey, const std::string& configDefaultChannel);
  GetChannel getChannel(const std::string& defaultChannelKey);
  ListChannels listChannels();
  // Takes a channel the service reported as the override, unless it is blank or "builtin".
  void syncDefaultChannel(const std::optional<std::string>& channel, const std::optional<std::string>& defaultChannelKey);

 private:
  ServiceSession& session_;
  DefaultsStore& defaults_;
  ChannelSettings& settings_;
};

}  // namespace lumorel
