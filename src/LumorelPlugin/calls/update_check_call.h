#pragma once
// The JavaScript getLatest: asks the update service on a background queue and settles the call on
// the main queue with the service's own texts, announcing breaking updates on the way.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/preview/preview_text.h"
#include "platform/host.h"
#include "platform/platform.h"

namespace lumorel::plugin {

class PluginContext;

class UpdateCheckCall {
 public:
  explicit UpdateCheckCall(PluginContext& context);
  ~UpdateCheckCall();
  void handleGetLatest(const PluginCallPtr& call);

 private:
  Platform platform_;
  OveloUpdater& engine_;
  Logger& logger_;
  PluginContext& context_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumorel::plugin
