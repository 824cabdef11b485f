#include "platform/gtk/app_scheme.h"

#include <gio/gio.h>

#include <optional>
#include <string>

#include "platform/gtk/byte_range.h"
#include "platform/gtk/mime_types.h"
#include "platform/gtk/served_path.h"

namespace lumorel::gtk {
namespace {

void finishWithStatus(WebKitURISchemeRequest* request, guint status, const char* reason) {
  std::string body = std::to_string(status) + " " + reason + "\n";
  // The stream outlives `body`, so it gets its own copy and frees that with g_free.
  GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(body.c_str()), static_cast<gssize>(body.size()), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response holds its own reference to the stream, and WebKit keeps what it still needs, so
  // the local references can go.
  g_object_unref(response);
  g_object_unref(stream);
}

// Gives nullopt both when the request has no headers and when this one is absent. The value is
// copied because the text belongs to the header list.
std::optional<std::string> requestHeader(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return std::nullopt;
  const char* value = soup_message_headers_get_one(headers, name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// A served file open for reading, with its size.
struct OpenedFile {
  GFileInputStream* stream = nullptr;  // owned by the caller
  uint64_t size = 0;
};

std::optional<OpenedFile> openServed(WebKitURISchemeRequest* request, const std::filesystem::path& path,
                                     const AppScheme::LogSink& log) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  GFileInputStream* stream = g_file_read(file, nullptr, &error);
  GFileInfo* info = stream ? g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, &error) : nullptr;
  g_object_unref(file);
  if (!stream || !info) {
    log(std::string("Could not read ") + path.string() + ": " + (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    if (stream) g_object_unref(stream);
    finishWithStatus(request, 404, "Not Found");
    return std::nullopt;
  }
  auto size = static_cast<uint64_t>(g_file_info_get_size(info));
  g_object_unref(info);
  return OpenedFile{stream, size};
}

// A failure once the file is open: logged, the file and headers let go, and answered 500.
void failOpened(WebKitURISchemeRequest* request, const OpenedFile& opened, SoupMessageHeaders* headers,
                const AppScheme::LogSink& log, const std::string& line, GError* error) {
  log(line + (error ? error->message : ""));
  if (error) g_error_free(error);
  g_object_unref(opened.stream);
  soup_message_headers_unref(headers);
  finishWithStatus(request, 500, "Internal Server Error");
}

// Answers with the file, or the requested range of it.
void respond(WebKitURISchemeRequest* request, const std::filesystem::path& path, const OpenedFile& opened,
             const AppScheme::LogSink& log) {
  const uint64_t size = opened.size;
  RangeRequest range = parseRangeHeader(requestHeader(request, "Range"), size);
  if (range.kind == RangeRequest::Kind::Unsatisfiable) {
    g_object_unref(opened.stream);
    finishWithStatus(request, 416, "Range Not Satisfiable");
    return;
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  guint status = 200;
  const char* reason = "OK";
  gint64 length = static_cast<gint64>(size);
  GInputStream* body = G_INPUT_STREAM(opened.stream);
  GError* error = nullptr;
  if (range.kind == RangeRequest::Kind::Partial) {
    if (!g_seekable_seek(G_SEEKABLE(opened.stream), static_cast<goffset>(range.range.first), G_SEEK_SET, nullptr,
                         &error)) {
      return failOpened(request, opened, headers, log, "Could not seek in " + path.string() + ": ", error);
    }
    status = 206;
    reason = "Partial Content";
    length = static_cast<gint64>(range.range.length());
    std::string contentRange = "bytes " + std::to_string(range.range.first) + "-" + std::to_string(range.range.last) +
                               "/" + std::to_string(size);
    soup_message_headers_append(headers, "Content-Range", contentRange.c_str());
  }
  soup_message_headers_append(headers, "Content-Length", std::to_string(length).c_str());
  std::string contentType = mimeTypeForPath(path);
  soup_message_headers_append(headers, "Content-Type", contentType.c_str());

  // A bounded range is read into memory (media elements ask for modest windows); a range that runs
  // to the end of the file streams from the seek position like a whole file does.
  GInputStream* boundedBody = nullptr;
  if (range.kind == RangeRequest::Kind::Partial && range.range.last + 1 < size) {
    GBytes* bytes = g_input_stream_read_bytes(body, static_cast<gsize>(length), nullptr, &error);
    if (!bytes) return failOpened(request, opened, headers, log, "Could not read " + path.string() + ": ", error);
    length = static_cast<gint64>(g_bytes_get_size(bytes));
    boundedBody = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    body = boundedBody;
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  if (boundedBody) g_object_unref(boundedBody);
  g_object_unref(opened.stream);
}

}  // namespace

AppScheme::AppScheme(FolderSource folder, LogSink log) : folder_(std::move(folder)), log_(std::move(log)) {}

void AppScheme::registerOn(WebKitWebContext* context) {
  // The raw `this` is registered without a destroy callback, so the object has to live as long as
  // the context may deliver requests for the scheme.
  webkit_web_context_register_uri_scheme(context, kAppScheme, &AppScheme::handle, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

void AppScheme::handle(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<AppScheme*>(self)->serve(request);
}

void AppScheme::serve(WebKitURISchemeRequest* request) {
  const std::optional<std::filesystem::path> file = servedFile(request);
  if (!file) return;
  const std::optional<OpenedFile> opened = openServed(request, *file, log_);
  if (opened) respond(request, *file, *opened, log_);
}

std::optional<std::filesystem::path> AppScheme::servedFile(WebKitURISchemeRequest* request) {
  const char* uriText = webkit_uri_scheme_request_get_uri(request);
  std::string uri = uriText ? uriText : "";
  // Only the app's own host is served; app://anything-else/ is another origin.
  const std::string prefix = std::string(kAppOrigin) + "/";
  if (uri.compare(0, prefix.size(), prefix) != 0 && uri != kAppOrigin) {
    log_("Refused app scheme request for another host: " + uri);
    finishWithStatus(request, 403, "Forbidden");
    return std::nullopt;
  }
  std::string rawPath = uri.size() > std::string(kAppOrigin).size() ? uri.substr(std::string(kAppOrigin).size()) : "/";

  ServedPath served =
      resolveServedPath(folder_(), rawPath, requestKindFromAccept(requestHeader(request, "Accept")));
  if (served.kind == ServedPath::Kind::Refused) {
    log_("Refused app scheme path outside the served folder: " + rawPath);
    finishWithStatus(request, 403, "Forbidden");
    return std::nullopt;
  }
  if (served.kind == ServedPath::Kind::NotFound) {
    // The usual cause is a build made for another base path: the page stays blank without this line.
    log_("No file in the served folder for " + rawPath + ", answered 404");
    finishWithStatus(request, 404, "Not Found");
    return std::nullopt;
  }
  return served.file;
}

}  // namespace lumorel::gtk
