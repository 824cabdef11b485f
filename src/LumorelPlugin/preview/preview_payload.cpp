#include "LumorelPlugin/preview/preview_payload.h"

#include "LumorelPlugin/bundle/archive_extraction_paths.h"
#include "platform/json.h"

namespace lumorel::plugin {

namespace {

Status textKey(const Json& object, const char* key, std::optional<std::string>& into) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Status::success();
  if (!it->is_string()) return dataLossError(std::string("Preview payload \"") + key + "\" is not a text");
  into = it->get<std::string>();
  return Status::success();
}

}  // namespace

StatusOr<PreviewPayload> PreviewPayload::decode(const std::string& body) {
  ManifestParseFailure failure{};
  std::optional<ObjectWithManifest> parsed = parseObjectWithManifest(body, &failure);
  if (!parsed) {
    switch (failure) {
      case ManifestParseFailure::notJson:
        return dataLossError("Preview payload is not valid JSON");
      case ManifestParseFailure::notObject:
        return dataLossError("Preview payload is not a JSON object");
      case ManifestParseFailure::notEntries:
        break;
    }
    return dataLossError("Preview payload \"manifest\" is not a list of entries");
  }
  const Json& json = parsed->object;
  PreviewPayload p;
  for (auto [key, field] : {std::pair{"version", &p.version}, std::pair{"url", &p.url},
                            std::pair{"checksum", &p.checksum}, std::pair{"sessionKey", &p.sessionKey},
                            std::pair{"manifestSignature", &p.manifestSignature},
                            std::pair{"statement", &p.statement}, std::pair{"statementSignature", &p.statementSignature},
                            std::pair{"message", &p.message}, std::pair{"error", &p.error}}) {
    if (Status s = textKey(json, key, *field); !s) return s;
  }
  p.manifest = std::move(parsed->manifest);
  return p;
}

StatusOr<PreviewPayload> fetchPreviewPayload(HttpClient& http, const std::string& url) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers["Accept"] = "application/json";
  request.timeout = kPreviewPayloadTimeout;
  request.maxBodyBytes = kMaxPreviewPayloadBytes;
  const HttpResponse response = http.perform(request);
  if (response.error) {
    switch (response.error->code) {
      case http_error_code::kTimedOut:
        return deadlineExceededError("Preview payload request timed out");
      case http_error_code::kTooLarge:
        return resourceExhaustedError("Preview payload is larger than " + std::to_string(kMaxPreviewPayloadBytes) +
                               " bytes");
      default:
        return unavailableError(response.error->description);
    }
  }
  if (response.status < 200 || response.status > 299) {
    const std::string fallback = "Preview payload request failed with HTTP " + std::to_string(response.status);
    if (auto payload = PreviewPayload::decode(response.body)) {
      return unavailableError(payload->message.value_or(payload->error.value_or(fallback)));
    }
    return unavailableError(isValidUtf8(response.body) ? response.body : fallback);
  }
  return PreviewPayload::decode(response.body);
}

}  // namespace lumorel::plugin
