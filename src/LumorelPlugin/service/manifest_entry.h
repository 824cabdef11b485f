#pragma once
// One file of a manifest download as the update service lists it.
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace lumorel {

struct ManifestEntry {
  std::optional<std::string> file_name;     // path inside the bundle; ".br" marks a Brotli download
  std::optional<std::string> file_hash;     // SHA-256 of the stored file (signed when encrypted)
  std::optional<std::string> download_url;

  // The JavaScript and wire form: the three keys, absent values left out.
  Json toJson() const;
  // Absent when the value is not an object or a present key (other than null) is not a text.
  static std::optional<ManifestEntry> fromJson(const Json& value);
};

Json manifestToJson(const std::vector<ManifestEntry>& entries);

}  // namespace lumorel
