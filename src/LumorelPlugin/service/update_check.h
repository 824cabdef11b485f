#pragma once
// The update check: asks the update service which bundle this device should run. Every outcome — an
// answer, a refusal, a transport failure, a time-out, a rate limit, an unreadable body — becomes one
// AppVersion; it never throws. Blocking; called on background queues only.
#include <optional>
#include <string>

#include "LumorelPlugin/service/app_version.h"
#include "LumorelPlugin/service/service_session.h"

namespace lumorel {

class UpdateCheck {
 public:
  explicit UpdateCheck(ServiceSession& session) : session_(session) {}

  // A given channel is sent as "defaultChannel" (the request then asks for that channel's bundle).
  AppVersion getLatest(const std::string& url, const std::optional<std::string>& channel,
                       const std::optional<std::string>& appIdOverride);

 private:
  ServiceSession& session_;
};

}  // namespace lumorel
