#pragma once
// The plug-in's version and the defaults keys of the identity and endpoint settings the page can
// change. The plug-in class names them too (LumorelPlugin::kPluginVersion, ...); they live here so
// that the calls that set them need not include the plug-in class above them.

namespace lumorel::plugin {

inline constexpr const char* kPluginVersion = "8.51.14";
inline constexpr const char* kCustomIdDefaultsKey = "Lumorel.customId";
inline constexpr const char* kUpdateUrlDefaultsKey = "Lumorel.updateUrl";
inline constexpr const char* kStatsUrlDefaultsKey = "Lumorel.statsUrl";
inline constexpr const char* kChannelUrlDefaultsKey = "Lumorel.channelUrl";

}  // namespace lumorel::plugin
