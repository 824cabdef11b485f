#pragma once
// The engine's statistics as the plug-in's own reporters (the health tracker, the page's error
// reporter) send them: those sit below the engine and are handed this and the current bundle.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/service/stats_reporter.h"

namespace lumorel::plugin {

class EngineStatsReporter final : public StatsReporter {
 public:
  explicit EngineStatsReporter(OveloUpdater& engine) : engine_(engine) {}
  void sendStats(const std::string& action, const std::optional<std::string>& versionName,
                 const std::optional<std::string>& oldVersionName, const std::optional<StatsMetadata>& metadata,
                 std::function<void()> onSent) override {
    engine_.sendStats(action, versionName, oldVersionName, metadata, std::move(onSent));
  }
  // The bundle the engine shows now, as a callback.
  std::function<BundleInfo()> currentBundle() const {
    return [&engine = engine_] { return engine.getCurrentBundle(); };
  }

 private:
  OveloUpdater& engine_;
};

}  // namespace lumorel::plugin
