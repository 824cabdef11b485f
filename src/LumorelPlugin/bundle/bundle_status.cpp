/*
 * Converts bundle statuses to and from text. The switch in bundleStatusRawValue() holds the
 * spellings, and both the upper-case name and the parser derive from it, so a new status needs a
 * case there and an entry in kAllStatuses, or parsing will not find it.
 */
#include "LumorelPlugin/bundle/bundle_status.h"

#include <array>
#include <cctype>

namespace lumorel {
namespace {

constexpr std::array<BundleStatus, 6> kAllStatuses = {BundleStatus::SUCCESS, BundleStatus::ERROR,
                                                      BundleStatus::PENDING, BundleStatus::DELETED,
                                                      BundleStatus::DELETING, BundleStatus::DOWNLOADING};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string bundleStatusRawValue(BundleStatus status) {
  switch (status) {
    case BundleStatus::SUCCESS: return "success";
    case BundleStatus::ERROR: return "error";
    case BundleStatus::PENDING: return "pending";
    case BundleStatus::DELETED: return "deleted";
    case BundleStatus::DELETING: return "deleting";
    case BundleStatus::DOWNLOADING: return "downloading";
  }
  // Reached only by a value outside the enum, which then reads as an error.
  return "error";
}

std::string bundleStatusCaseName(BundleStatus status) {
  std::string name = bundleStatusRawValue(status);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::optional<BundleStatus> parseBundleStatus(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  for (BundleStatus s : kAllStatuses) {
    if (text == bundleStatusRawValue(s)) return s;
  }
  // Second pass, for text in another case: " Success\n" is trimmed to "Success", misses the exact
  // pass and matches here. Blank text matches nothing and gives nullopt.
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (BundleStatus s : kAllStatuses) {
    if (lower == bundleStatusRawValue(s)) return s;
  }
  return std::nullopt;
}

}  // namespace lumorel
