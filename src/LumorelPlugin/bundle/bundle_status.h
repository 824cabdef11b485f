#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace lumorel {

// Order matters: parsing tries the cases in this order.
enum class BundleStatus { SUCCESS, ERROR, PENDING, DELETED, DELETING, DOWNLOADING };

// "success", "error", "pending", "deleted", "deleting", "downloading".
std::string bundleStatusRawValue(BundleStatus status);
// "SUCCESS", "ERROR", ... as the registry logs it.
std::string bundleStatusCaseName(BundleStatus status);
// Lenient: trimmed of white space and line breaks, compared exactly, then lower-cased.
std::optional<BundleStatus> parseBundleStatus(std::string_view text);

}  // namespace lumorel
