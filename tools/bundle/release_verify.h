#pragma once
// `verify`: checks a release archive the way a device does, with the engine's own code, on a copy
// (the input is never modified).
#include <filesystem>
#include <optional>
#include <string>

namespace lumorel::bundle_tool {

struct VerifyOptions {
  std::optional<std::filesystem::path> publicKey;  // absent: a device without a configured key
  std::string checksum;                            // as announced by the service
  std::optional<std::string> sessionKey;
  std::filesystem::path archive;
  bool verbose = false;
};

struct VerifyResult {
  bool accepted = false;
  std::string sha256;  // of the (decrypted) archive, when computed
  std::string error;   // the engine's error when not accepted
};

VerifyResult verify(const VerifyOptions& options);

}  // namespace lumorel::bundle_tool
