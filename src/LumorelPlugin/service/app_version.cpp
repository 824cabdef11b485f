#include "LumorelPlugin/service/app_version.h"

#include "LumorelPlugin/service/identity_limits.h"

namespace lumorel {

namespace {

template <typename T>
Json orNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Reads key when present and not null; false when its type is wrong.
bool readText(const Json& body, const char* key, std::optional<std::string>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readBool(const Json& body, const char* key, std::optional<bool>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool readData(const Json& body, std::optional<std::map<std::string, std::string>>& out) {
  auto it = body.find("data");
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  std::map<std::string, std::string> data;
  for (const auto& [key, value] : it->items()) {
    if (!value.is_string()) return false;
    data[key] = value.get<std::string>();
  }
  out = std::move(data);
  return true;
}

}  // namespace

Json AppVersion::toJSON() const {
  Json json = Json::object();
  json["version"] = version;
  json["checksum"] = checksum;
  json["url"] = url;
  json["message"] = orNull(message);
  json["error"] = orNull(error);
  json["kind"] = orNull(kind);
  json["sessionKey"] = orNull(sessionKey);
  json["major"] = orNull(major);
  json["breaking"] = orNull(breaking);
  json["data"] = data ? Json(*data) : Json(nullptr);
  json["manifest"] = manifest ? manifestToJson(*manifest) : Json(nullptr);
  json["manifestSignature"] = orNull(manifestSignature);
  json["missing"] = orNull(missing);
  json["downloadSize"] = orNull(downloadSize);
  json["link"] = orNull(link);
  json["comment"] = orNull(comment);
  json["statusCode"] = statusCode;
  return json;
}

bool AppVersion::applyServiceAnswer(const std::string& text) {
  std::optional<ObjectWithManifest> parsed = parseObjectWithManifest(text);
  if (!parsed) return false;
  const Json& body = parsed->object;
  std::optional<std::string> newVersion, newChecksum, newUrl, newMessage, newError, newKind, newSessionKey, newLink,
      newComment, newManifestSignature;
  std::optional<bool> newMajor, newBreaking;
  std::optional<std::map<std::string, std::string>> newData;
  std::optional<std::vector<ManifestEntry>> newManifest = std::move(parsed->manifest);
  bool ok = readText(body, "version", newVersion) && readText(body, "checksum", newChecksum) &&
            readText(body, "url", newUrl) && readText(body, "message", newMessage) &&
            readText(body, "error", newError) && readText(body, "kind", newKind) &&
            readText(body, "session_key", newSessionKey) && readBool(body, "major", newMajor) &&
            readBool(body, "breaking", newBreaking) && readData(body, newData) &&
            readText(body, "manifest_signature", newManifestSignature) &&
            readText(body, "link", newLink) && readText(body, "comment", newComment);
  if (!ok) return false;
  // The version becomes the bundle's name, sent with every later request: one past the bound would
  // make each of them too large for the service.
  if (newVersion && newVersion->size() > kMaxVersionNameBytes) return false;
  if (newUrl) url = *newUrl;
  if (newChecksum) checksum = *newChecksum;
  if (newVersion) version = *newVersion;
  if (newMajor) major = newMajor;
  if (newBreaking) breaking = newBreaking;
  if (newError) error = newError;
  if (newKind) kind = newKind;
  if (newMessage) message = newMessage;
  if (newSessionKey) sessionKey = newSessionKey;
  if (newData) data = std::move(newData);
  if (newManifest) manifest = std::move(newManifest);
  if (newManifestSignature) manifestSignature = newManifestSignature;
  if (newLink) link = newLink;
  if (newComment) comment = newComment;
  return true;
}

}  // namespace lumorel
