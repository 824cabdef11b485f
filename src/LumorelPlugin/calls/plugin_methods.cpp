#include "LumorelPlugin/calls/plugin_methods.h"

namespace lumorel::plugin {

const std::vector<PluginMethod>& lumorelPluginMethods() {
  static const std::vector<PluginMethod> methods = [] {
    const char* names[] = {
        "download", "setUpdateUrl", "setStatsUrl", "setChannelUrl", "set", "startPreviewSession", "listPreviews",
        "setPreview", "resetPreview", "deletePreview", "checkPreviewUpdate", "updatePreview", "list", "delete",
        "setBundleError", "reset", "current", "reload", "notifyAppReady", "setMultiDelay", "cancelDelay",
        "getLatest", "getMissingBundleFiles", "getBundleDownloadSize", "triggerUpdateCheck", "setChannel",
        "unsetChannel", "reportWebViewError", "getChannel", "listChannels", "setCustomId", "getDeviceId",
        "getPluginVersion", "next", "isAutoUpdateEnabled", "getBuiltinVersion", "isAutoUpdateAvailable",
        "getNextBundle", "getFailedUpdate", "setShakeMenu", "isShakeMenuEnabled", "setShakeChannelSelector",
        "isShakeChannelSelectorEnabled", "getAppId", "setAppId", "getAppUpdateInfo", "openAppStore",
        "performImmediateUpdate", "startFlexibleUpdate", "completeFlexibleUpdate"};
    std::vector<PluginMethod> v;
    for (const char* n : names) v.push_back(PluginMethod{n, "promise"});
    return v;
  }();
  return methods;
}

}  // namespace lumorel::plugin
