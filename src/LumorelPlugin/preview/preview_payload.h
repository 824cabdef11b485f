#pragma once
// The small JSON document a preview's payload URL answers with: the newest bundle of the preview
// and where to get it.
#include <optional>
#include <string>
#include <vector>

#include "LumorelPlugin/service/manifest_entry.h"
#include "LumorelPlugin/service/manifest_limits.h"
#include "platform/http_client.h"
#include "platform/status.h"

namespace lumorel::plugin {

// A payload may carry the manifest of the largest release; anything past it is refused before it is parsed.
inline constexpr int64_t kMaxPreviewPayloadBytes = kMaxManifestAnswerBytes;
inline constexpr Millis kPreviewPayloadTimeout{60000};

struct PreviewPayload {
  std::optional<std::string> version;
  std::optional<std::string> url;
  std::optional<std::string> checksum;
  std::optional<std::string> sessionKey;
  std::optional<std::vector<ManifestEntry>> manifest;
  std::optional<std::string> manifestSignature;  // see crypto/manifest_binding.h
  std::optional<std::string> statement;           // see crypto/release_statement.h
  std::optional<std::string> statementSignature;
  std::optional<std::string> message;
  std::optional<std::string> error;

  // Every key is optional and unknown keys are ignored; null counts as absent; a present key of the
  // wrong JSON type, a body that is not JSON or not an object fails.
  static StatusOr<PreviewPayload> decode(const std::string& body);
};

// GET with "Accept: application/json", 60 s, the body bounded. A non-2xx answer fails with the
// payload's "message", else its "error", else the body as text when it is UTF-8, else
// "Preview payload request failed with HTTP " + status.
StatusOr<PreviewPayload> fetchPreviewPayload(HttpClient& http, const std::string& url);

}  // namespace lumorel::plugin
