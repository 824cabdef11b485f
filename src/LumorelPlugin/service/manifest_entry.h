#pragma once
// One file of a manifest download as the update service lists it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// A JSON object from outside whose "manifest" lists entries (an update answer, a preview payload, a
// release.json). Each entry is taken out as soon as it is parsed, so the manifest is never held twice,
// as JSON and as entries: for a 100,000-file encrypted answer of 68 MB the peak is about 2.2 times the
// answer's size, against 3.9 times for parsing the whole document first.
struct ObjectWithManifest {
  Json object;                                         // every key but "manifest"
  std::optional<std::vector<ManifestEntry>> manifest;  // absent when the key is absent or null
};
enum class ManifestParseFailure { notJson, notObject, notEntries };
// Absent when the text is not JSON (or nests deeper than kMaxJsonDepth) or not an object, or when
// "manifest" is present, not null, and not a list of at most kMaxManifestEntries entries; `failure`
// then says which.
// `onEntry`, when given, sees each entry's JSON beside what was read of it (for keys of its own format).
using ManifestEntryHook = std::function<void(const Json& json, ManifestEntry& entry)>;
std::optional<ObjectWithManifest> parseObjectWithManifest(std::string_view text,
                                                          ManifestParseFailure* failure = nullptr,
                                                          const ManifestEntryHook& onEntry = nullptr);

}  // namespace lumorel
