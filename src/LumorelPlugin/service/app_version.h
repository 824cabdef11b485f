#pragma once
// The answer of the update check: which bundle this device should run, or why there is none.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "LumorelPlugin/service/manifest_entry.h"
#include "platform/json.h"

namespace lumorel {

class AppVersion {
 public:
  std::string version;
  std::string checksum;
  std::string url;
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::optional<std::string> kind;
  std::optional<std::string> sessionKey;
  std::optional<bool> major;
  std::optional<bool> breaking;
  std::optional<std::map<std::string, std::string>> data;
  std::optional<std::vector<ManifestEntry>> manifest;
  // The publisher's signature of the manifest ("manifest_signature", see crypto/manifest_binding.h).
  std::optional<std::string> manifestSignature;
  std::optional<Json> missing;       // filled by the missing-files query
  std::optional<Json> downloadSize;  // filled when the caller asks for the bundle size
  std::optional<std::string> link;
  std::optional<std::string> comment;
  // A signed release statement and its signature (base64), passed on by services that know them;
  // ignored unless the device checks statements.
  std::optional<std::string> statement;
  std::optional<std::string> statementSignature;
  int statusCode = 0;

  // Every field under its name, in declaration order; an absent one is left out.
  Json toJSON() const;

  // Copies every key of a service answer that is present into this record. False, with nothing
  // changed, when the body is not a JSON object or a present key has the wrong type (null counts as
  // absent).
  bool applyServiceAnswer(const std::string& body);
};

}  // namespace lumorel
