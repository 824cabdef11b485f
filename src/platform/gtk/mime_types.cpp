/*
 * Finds a Content-Type by lower-casing a path's extension and scanning a fixed table for an exact
 * match. Only the name is looked at; the file is not opened and need not exist.
 */
#include "platform/gtk/mime_types.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace lumorel::gtk {
namespace {

// One row of the table. The extension includes its dot and must be lower case, because the lookup
// lowers only the path's side.
struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

// Web bundles need a fixed, predictable table: the desktop's shared MIME database differs between
// machines and guesses from content, which breaks module scripts served as text/plain.
constexpr MimeEntry kTable[] = {
    {".html", "text/html; charset=utf-8"},        {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},    {".mjs", "text/javascript; charset=utf-8"},
    {".cjs", "text/javascript; charset=utf-8"},   {".css", "text/css; charset=utf-8"},
    {".json", "application/json; charset=utf-8"}, {".map", "application/json; charset=utf-8"},
    {".webmanifest", "application/manifest+json; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},        {".xml", "application/xml; charset=utf-8"},
    {".svg", "image/svg+xml"},                    {".png", "image/png"},
    {".jpg", "image/jpeg"},                       {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},                        {".webp", "image/webp"},
    {".avif", "image/avif"},                      {".ico", "image/x-icon"},
    {".bmp", "image/bmp"},                        {".woff", "font/woff"},
    {".woff2", "font/woff2"},                     {".ttf", "font/ttf"},
    {".otf", "font/otf"},                         {".wasm", "application/wasm"},
    {".mp4", "video/mp4"},                        {".m4v", "video/mp4"},
    {".webm", "video/webm"},                      {".ogv", "video/ogg"},
    {".mp3", "audio/mpeg"},                       {".m4a", "audio/mp4"},
    {".ogg", "audio/ogg"},                        {".oga", "audio/ogg"},
    {".opus", "audio/ogg"},                       {".wav", "audio/wav"},
    {".flac", "audio/flac"},                      {".pdf", "application/pdf"},
    {".zip", "application/zip"},
};

}  // namespace

// Only the last extension counts: "app.min.JS" gives ".js" and so text/javascript, while
// "data.tar.gz" gives ".gz", which is not in the table. A name such as ".html" has no extension
// for std::filesystem and gets the fallback.
std::string mimeTypeForPath(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& entry : kTable) {
    if (entry.extension == ext) return std::string(entry.type);
  }
  return "application/octet-stream";
}

}  // namespace lumorel::gtk
