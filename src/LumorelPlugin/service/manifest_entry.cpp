#include "LumorelPlugin/service/manifest_entry.h"

namespace lumorel {

namespace {

bool readText(const Json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

Json ManifestEntry::toJson() const {
  Json json = Json::object();
  if (file_name) json["file_name"] = *file_name;
  if (file_hash) json["file_hash"] = *file_hash;
  if (download_url) json["download_url"] = *download_url;
  if (file_size) json["file_size"] = *file_size;
  return json;
}

std::optional<ManifestEntry> ManifestEntry::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ManifestEntry entry;
  if (!readText(value, "file_name", entry.file_name) || !readText(value, "file_hash", entry.file_hash) ||
      !readText(value, "download_url", entry.download_url))
    return std::nullopt;
  // Older services send no size; a wrong one only loses the bound, which the checksum backs up.
  if (const auto size = value.find("file_size");
      size != value.end() && size->is_number_integer() && size->get<int64_t>() >= 0) {
    entry.file_size = size->get<int64_t>();
  }
  return entry;
}

Json manifestToJson(const std::vector<ManifestEntry>& entries) {
  Json list = Json::array();
  for (const auto& entry : entries) list.push_back(entry.toJson());
  return list;
}

}  // namespace lumorel
