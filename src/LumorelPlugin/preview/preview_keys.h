#pragma once
// What a preview session keeps in the defaults store between launches.
namespace lumorel::plugin {

inline constexpr const char* kPreviewSessionKey = "Lumorel.previewSession";
inline constexpr const char* kPreviewPreviousShakeMenuKey = "Lumorel.previewPreviousShakeMenu";
inline constexpr const char* kPreviewPreviousShakeChannelSelectorKey = "Lumorel.previewPreviousShakeChannelSelector";
inline constexpr const char* kPreviewPreviousNextBundleKey = "Lumorel.previewPreviousNextBundle";
inline constexpr const char* kPreviewPreviousAppIdKey = "Lumorel.previewPreviousAppId";
// The two previous-default-channel keys live with the channel persistence, which migrates them.
inline constexpr const char* kPreviewAppIdKey = "Lumorel.previewAppId";
inline constexpr const char* kPreviewPayloadUrlKey = "Lumorel.previewPayloadUrl";
inline constexpr const char* kPreviewNameKey = "Lumorel.previewName";
inline constexpr const char* kPreviewSourceKey = "Lumorel.previewSource";
inline constexpr const char* kPreviewSessionsKey = "Lumorel.previewSessions";
inline constexpr const char* kPreviewSessionAlertPendingKey = "Lumorel.previewSessionAlertPending";

}  // namespace lumorel::plugin
