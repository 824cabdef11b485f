#include "LumorelPlugin/service/app_version.h"

#include "LumorelPlugin/service/identity_limits.h"

namespace lumorel {

namespace {

// Reads key when present and not null; false when its type is wrong.
bool readText(const Json& body, const char* key, std::optional<std::string>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Accepts only a JSON boolean: the number 1 or the text "true" makes the whole answer fail.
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
  // Filled locally and moved out at the end, so a bad value leaves the output empty. {"a":"1"} is
  // accepted, {"a":1} is refused.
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
  // An absent value is left out, as on the wire: the page's declarations make these optional, and a
  // null would pass where a text is promised.
  auto put = [&json](const char* key, const auto& value) {
    if (value) json[key] = *value;
  };
  put("message", message);
  put("error", error);
  put("kind", kind);
  put("sessionKey", sessionKey);
  put("major", major);
  put("breaking", breaking);
  if (data) json["data"] = Json(*data);
  if (manifest) json["manifest"] = manifestToJson(*manifest);
  put("manifestSignature", manifestSignature);
  put("missing", missing);
  put("downloadSize", downloadSize);
  put("link", link);
  put("comment", comment);
  put("statement", statement);
  put("statementSignature", statementSignature);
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
  // Optional fields an older device ignores: one of the wrong type is left out rather than failing
  // the whole answer, and a device that requires statements then refuses the release for want of one.
  for (auto [key, field] : {std::pair{"statement", &statement}, std::pair{"statement_signature", &statementSignature}}) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) *field = it->get<std::string>();
  }
  return true;
}

}  // namespace lumorel
