#pragma once
#include <filesystem>
#include <string>

namespace lumorel::gtk {

// The Content-Type for a served file, chosen by its extension (case-insensitive). Texts carry
// "; charset=utf-8"; unknown extensions are "application/octet-stream".
std::string mimeTypeForPath(const std::filesystem::path& path);

}  // namespace lumorel::gtk
