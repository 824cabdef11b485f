#pragma once
// The plug-in's start-up sequence lives in plugin_startup.cpp (LumorelPlugin::load and its steps).
#include <memory>

#include "LumorelPlugin/diagnostics/logger.h"

namespace lumorel::plugin {

// The plug-in's logger: syslog or standard output, or the sink a test gives.
std::shared_ptr<Logger> makePluginLogger(bool useSyslog, const Logger::OutputSink& sink);

}  // namespace lumorel::plugin
