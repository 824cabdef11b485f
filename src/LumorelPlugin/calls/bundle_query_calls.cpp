/*
 * Turns the engine's bundle records into JSON replies, holding no state of its own.
 */
#include "LumorelPlugin/calls/bundle_query_calls.h"

namespace lumorel::plugin {

void handleCurrent(const OveloUpdater& engine, const std::string& nativeVersion, const PluginCallPtr& call) {
  call->resolve(Json{{"bundle", engine.getCurrentBundle().toJSON()}, {"native", nativeVersion}});
}

void handleList(const OveloUpdater& engine, const PluginCallPtr& call) {
  // Starts as an array so that an empty list reaches the page as [] rather than null.
  Json bundles = Json::array();
  for (const BundleInfo& bundle : engine.list(call->getBool("raw").value_or(false))) bundles.push_back(bundle.toJSON());
  call->resolve(Json{{"bundles", std::move(bundles)}});
}

}  // namespace lumorel::plugin
