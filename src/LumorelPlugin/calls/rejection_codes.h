#pragma once
// The `code` of every rejection of the live-update plug-in's methods. A page tells failures apart by
// these, never by the message texts; web/lumorel.d.ts lists them (LumorelErrorCode) with the channel
// codes, the store's NOT_SUPPORTED and the host's own UNIMPLEMENTED and UNAVAILABLE.
//
// They say what became of the call; a Status from below says what failed inside it. The two meet
// where the failure is the call's own: kInvalidArgument of an option is INVALID_ARGUMENT, kNotFound
// of the bundle or preview named is NOT_FOUND, kPermissionDenied by the configuration is NOT_ALLOWED,
// kFailedPrecondition of that bundle is REFUSED, kUnavailable and kUnimplemented of the plug-in are
// UNAVAILABLE and UNIMPLEMENTED. Any other failure, and any of these from a step inside the call (a
// release statement that does not parse while a preview is updated), is the call's failure: the
// code of its method (DOWNLOAD_FAILED, PREVIEW_FAILED...). So a call names its code itself rather
// than passing one on from a lower Status.
namespace lumorel::plugin::code {

// An option is missing or has the wrong kind of value.
inline constexpr const char* kInvalidArgument = "INVALID_ARGUMENT";
// The plug-in configuration does not allow the method or option (allowModifyUrl, allowPreview...).
inline constexpr const char* kNotAllowed = "NOT_ALLOWED";
// No bundle or preview with that id is kept on the device.
inline constexpr const char* kNotFound = "NOT_FOUND";
// The bundle exists but may not take this (the current, next or builtin bundle; the active preview).
inline constexpr const char* kRefused = "REFUSED";
// The web view could not be pointed at the bundle.
inline constexpr const char* kReloadFailed = "RELOAD_FAILED";
// A download, its checksum or its unpacking failed.
inline constexpr const char* kDownloadFailed = "DOWNLOAD_FAILED";
// The update service could not be asked or answered with a failure.
inline constexpr const char* kUpdateCheckFailed = "UPDATE_CHECK_FAILED";
// State the method keeps on the device could not be written or changed.
inline constexpr const char* kStorageFailed = "STORAGE_FAILED";
// A preview session could not be started, applied, left or updated.
inline constexpr const char* kPreviewFailed = "PREVIEW_FAILED";
// The store lookup or opening the store page failed.
inline constexpr const char* kStoreFailed = "STORE_FAILED";
// Not available on this platform.
inline constexpr const char* kNotSupported = "NOT_SUPPORTED";
// The plug-in cannot answer now: it did not start, is not loaded yet or no longer is.
inline constexpr const char* kUnavailable = "UNAVAILABLE";
// The plug-in has no such method.
inline constexpr const char* kUnimplemented = "UNIMPLEMENTED";

}  // namespace lumorel::plugin::code
