#pragma once
// The app:// scheme that serves the web bundle: app://localhost/<path> is read from the current
// served folder (the builtin public/ folder when the host has none). Registered as a secure,
// CORS-enabled scheme so the page is a secure context with a real origin.
#include <webkit/webkit.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace lumorel::gtk {

inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppOrigin = "app://localhost";

class AppScheme {
 public:
  using FolderSource = std::function<std::filesystem::path()>;
  using LogSink = std::function<void(const std::string& line)>;
  // `folder` is asked at every request, so a switched bundle is served from the next request on.
  AppScheme(FolderSource folder, LogSink log);
  void registerOn(WebKitWebContext* context);

 private:
  static void handle(WebKitURISchemeRequest* request, gpointer self);
  void serve(WebKitURISchemeRequest* request);
  // The file a request names, or absent once the request was answered with its refusal.
  std::optional<std::filesystem::path> servedFile(WebKitURISchemeRequest* request);

  FolderSource folder_;
  LogSink log_;
};

}  // namespace lumorel::gtk
