#pragma once
// Semantic Versioning 2.0.0: MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], parsed strictly and ordered by
// precedence (build metadata does not take part).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumorel::plugin {

struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> prerelease;
  std::vector<std::string> build;

  static std::optional<SemanticVersion> parse(const std::string& text);
  std::string toString() const;
  // <0, 0 or >0 by precedence.
  int compare(const SemanticVersion& other) const;
};

}  // namespace lumorel::plugin
