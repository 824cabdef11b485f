#pragma once
#include <optional>
#include <string>

namespace lumorel {

// The three registry pointers, captured before a temporary switch and written back afterwards.
struct BundlePointers {
  std::string serverBasePath;         // stored value, or "" for builtin
  std::string fallbackId = "builtin";  // stored value, or "builtin"
  std::optional<std::string> nextId;

  bool operator==(const BundlePointers&) const = default;
};

}  // namespace lumorel
