#include "LumorelPlugin/service/manifest_entry.h"

#include "LumorelPlugin/service/manifest_limits.h"

namespace lumorel {

namespace {

// False means that the key holds something other than text; a missing or null key succeeds and
// leaves out untouched.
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

std::optional<ObjectWithManifest> parseObjectWithManifest(std::string_view text, ManifestParseFailure* failure,
                                                          const ManifestEntryHook& onEntry) {
  using Event = Json::parse_event_t;
  ObjectWithManifest result;
  std::vector<ManifestEntry> entries;
  bool inManifest = false;  // the last key of the top object was "manifest"
  bool listed = false;      // ... and its value is a list
  bool valid = true;
  // Depth 1 is the top object's keys and values, depth 2 the manifest's elements.
  Json parsed = parseExternalJson(text, [&](int depth, Event event, Json& value) {
    if (depth == 1 && event == Event::key) {
      inManifest = value == "manifest";
      if (inManifest) {
        entries.clear();
        listed = false;
        result.manifest.reset();
      }
      return true;
    }
    if (!valid) return false;  // nothing more is kept of a refused document
    if (!inManifest) return true;
    if (depth == 1) {
      if (event == Event::array_start) {
        listed = true;
      } else if (event == Event::array_end) {
        result.manifest = std::move(entries);
        entries = {};
        inManifest = false;
        return false;  // the entries are kept apart; the emptied list goes
      } else if (event == Event::value && !value.is_null()) {
        valid = false;  // a manifest that is not a list
      } else if (event == Event::object_end) {
        valid = false;
      }
      return event != Event::value;  // a null manifest is no manifest
    }
    if (depth == 2 && listed) {
      if (event == Event::object_end) {
        std::optional<ManifestEntry> entry = ManifestEntry::fromJson(value);
        if (!entry || entries.size() >= kMaxManifestEntries) {
          valid = false;
        } else {
          if (onEntry) onEntry(value, *entry);
          entries.push_back(std::move(*entry));
        }
        return false;
      }
      if (event == Event::value || event == Event::array_end) valid = false;
    }
    return true;
  });
  if (!valid || !parsed.is_object()) {
    if (failure) {
      *failure = !valid                 ? ManifestParseFailure::notEntries
                 : parsed.is_discarded() ? ManifestParseFailure::notJson
                                         : ManifestParseFailure::notObject;
    }
    return std::nullopt;
  }
  result.object = std::move(parsed);
  return result;
}

}  // namespace lumorel
