#pragma once
// One file of a manifest download as the update service lists it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace lumorel {

struct ManifestEntry {
  std::optional<std::string> file_name;     // path inside the bundle; ".br" marks a Brotli download
  std::optional<std::string> file_hash;     // SHA-256 of the stored file (signed when encrypted)
  std::optional<std::string> download_url;
  // Bytes of the stored file (after Brotli decoding), when the release gives it: a file may not
  // grow past it. A value that is not a whole number of zero or more reads as absent.
  std::optional<int64_t> file_size = std::nullopt;

  // The JavaScript and wire form: the keys above, absent values left out.
  Json toJson() const;
  // Absent when the value is not an object or a present key (other than null) is not a text.
  static std::optional<ManifestEntry> fromJson(const Json& value);
};

Json manifestToJson(const std::vector<ManifestEntry>& entries);

}  // namespace lumorel
