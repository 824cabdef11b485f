#pragma once
// `verify`: checks a release archive the way a device does, with the engine's own code, on a copy
// (the input is never modified).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "LumorelPlugin/service/manifest_entry.h"

namespace lumorel::bundle_tool {

struct VerifyOptions {
  std::optional<std::filesystem::path> publicKey;  // absent: a device without a configured key
  std::string checksum;                            // as announced by the service
  std::optional<std::string> sessionKey;
  std::filesystem::path archive;
  // From a release.json with a manifest: checked as a device with the key checks it.
  std::optional<std::vector<ManifestEntry>> manifest;
  std::optional<std::string> manifestSignature;
  bool verbose = false;
};

struct VerifyResult {
  bool accepted = false;
  std::string sha256;  // of the (decrypted) archive, when computed
  std::string error;   // the engine's error when not accepted
};

VerifyResult verify(const VerifyOptions& options);

}  // namespace lumorel::bundle_tool
