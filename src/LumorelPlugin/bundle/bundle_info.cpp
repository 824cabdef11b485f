#include "LumorelPlugin/bundle/bundle_info.h"

#include <cstdio>
#include <ctime>

namespace lumorel {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string text) {
  size_t begin = 0;
  while (begin < text.size() && isBlank(text[begin])) ++begin;
  size_t end = text.size();
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

StatusOr<std::string> requiredText(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return invalidArgumentError(std::string("No value associated with key \"") + key + "\"");
  if (!it->is_string()) return invalidArgumentError(std::string("Expected a text for key \"") + key + "\"");
  return it->get<std::string>();
}

StatusOr<std::optional<std::string>> optionalText(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalidArgumentError(std::string("Expected a text for key \"") + key + "\"");
  return std::optional<std::string>(it->get<std::string>());
}

StatusOr<BundleStatus> decodeStatus(const Json& object) {
  auto it = object.find("status");
  if (it == object.end()) return invalidArgumentError("No value associated with key \"status\"");
  std::optional<BundleStatus> status;
  if (it->is_string()) {
    status = parseBundleStatus(it->get_ref<const std::string&>());
  } else if (it->is_object() && !it->empty()) {
    // The keyed form of an enumeration case: {"deleted": {}}.
    status = parseBundleStatus(it->begin().key());
  }
  if (!status) return invalidArgumentError("Invalid bundle status");
  return *status;
}

}  // namespace

std::string formatIso8601Millis(int64_t msSince1970) {
  int64_t seconds = msSince1970 / 1000;
  int64_t millis = msSince1970 % 1000;
  // Division truncates towards zero, so times before 1970 leave a negative remainder. For -1 this
  // turns 0 s and -1 ms into -1 s and 999 ms, giving 1969-12-31T23:59:59.999Z.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return buffer;
}

std::optional<int64_t> parseIso8601Millis(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SS" then ".mmm" or nothing, then "Z".
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  // The shape has 19 characters, so only lengths 20 (with "Z") and 24 (with ".mmm" and "Z") go on.
  // This also keeps the indexing below within the text.
  if (text.size() != shape.size() + 1 && text.size() != shape.size() + 5) return std::nullopt;
  const bool withFraction = text.size() == shape.size() + 5;
  const std::string_view full = withFraction ? "dddd-dd-ddTdd:dd:dd.dddZ" : "dddd-dd-ddTdd:dd:ddZ";
  for (size_t i = 0; i < full.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A "d" in the pattern stands for one digit; every other character must match exactly.
    if (full[i] == 'd' ? !digit : text[i] != full[i]) return std::nullopt;
  }
  // Needs no checks of its own, since the loop above has proved that these positions hold digits.
  const auto number = [&](size_t at, size_t length) {
    int value = 0;
    for (size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  std::tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(5, 2) - 1;
  tm.tm_mday = number(8, 2);
  tm.tm_hour = number(11, 2);
  tm.tm_min = number(14, 2);
  tm.tm_sec = number(17, 2);
  const int millis = withFraction ? number(20, 3) : 0;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  // "1970-01-01T00:00:01.250Z" gives 1 * 1000 + 250 = 1250.
  return static_cast<int64_t>(timegm(&tm)) * 1000 + millis;
}

BundleInfo::BundleInfo(std::string id, std::string version, BundleStatus status, std::string downloaded,
                       std::string checksum, std::optional<std::string> link, std::optional<std::string> comment)
    : downloaded_(trimmed(std::move(downloaded))),
      id_(std::move(id)),
      version_(std::move(version)),
      checksum_(std::move(checksum)),
      status_(status),
      link_(std::move(link)),
      comment_(std::move(comment)) {}

std::string BundleInfo::getId() const { return isBuiltin() ? std::string(ID_BUILTIN) : id_; }
// An empty version reads as "builtin" for any record, not just the builtin one; use rawVersion()
// to tell the two apart.
std::string BundleInfo::getVersionName() const { return version_.empty() ? std::string(ID_BUILTIN) : version_; }
std::string BundleInfo::getDownloaded() const {
  return isBuiltin() ? std::string(DOWNLOADED_BUILTIN) : downloaded_;
}
std::string BundleInfo::getChecksum() const { return isBuiltin() ? "" : checksum_; }
std::string BundleInfo::getStatus() const {
  return isBuiltin() ? bundleStatusRawValue(BundleStatus::SUCCESS) : bundleStatusRawValue(status_);
}

// The 1970 time marks a record that was made up and not downloaded, such as the registry's
// placeholder for a missing one, so it does not count as a download time.
bool BundleInfo::isDownloaded() const {
  return !isBuiltin() && !downloaded_.empty() && downloaded_ != DOWNLOADED_BUILTIN && !isDeleted() &&
         !isDeleting();
}

BundleInfo BundleInfo::setId(std::string id) const {
  BundleInfo copy = *this;
  copy.id_ = std::move(id);
  return copy;
}
BundleInfo BundleInfo::setVersionName(std::string version) const {
  BundleInfo copy = *this;
  copy.version_ = std::move(version);
  return copy;
}
BundleInfo BundleInfo::setChecksum(std::string checksum) const {
  BundleInfo copy = *this;
  copy.checksum_ = std::move(checksum);
  return copy;
}
BundleInfo BundleInfo::setLink(std::optional<std::string> link) const {
  BundleInfo copy = *this;
  copy.link_ = std::move(link);
  return copy;
}
BundleInfo BundleInfo::setComment(std::optional<std::string> comment) const {
  BundleInfo copy = *this;
  copy.comment_ = std::move(comment);
  return copy;
}
// Parses the name, then hands over to the typed overload, so an unknown name gives no record at
// all.
std::optional<BundleInfo> BundleInfo::setStatus(std::string_view statusName) const {
  auto status = parseBundleStatus(statusName);
  if (!status) return std::nullopt;
  return setStatus(*status);
}
BundleInfo BundleInfo::setStatus(BundleStatus status) const {
  BundleInfo copy = *this;
  copy.status_ = status;
  return copy;
}
BundleInfo BundleInfo::setDownloaded(int64_t msSince1970) const {
  BundleInfo copy = *this;
  copy.downloaded_ = formatIso8601Millis(msSince1970);
  return copy;
}

// The link and comment keys appear only when set, while the other five are always present.
Json BundleInfo::toJSON() const {
  Json out = Json::object();
  out["id"] = getId();
  out["version"] = getVersionName();
  out["downloaded"] = getDownloaded();
  out["checksum"] = getChecksum();
  out["status"] = getStatus();
  if (link_) out["link"] = *link_;
  if (comment_) out["comment"] = *comment_;
  return out;
}

std::string BundleInfo::toString() const {
  return "{ \"id\": \"" + getId() + "\", \"version\": \"" + getVersionName() + "\", \"downloaded\": \"" +
         getDownloaded() + "\", \"checksum\": \"" + getChecksum() + "\", \"status\": \"" + getStatus() + "\"}";
}

// Takes the fields and not the getters, so the builtin substitutions are not written into the
// store. Key names must match those decodeStored asks for.
std::string BundleInfo::encodeStored() const {
  Json out = Json::object();
  out["downloaded"] = downloaded_;
  out["id"] = id_;
  out["version"] = version_;
  out["status"] = bundleStatusRawValue(status_);
  out["checksum"] = checksum_;
  if (link_) out["link"] = *link_;
  if (comment_) out["comment"] = *comment_;
  // Replacement keeps a record with malformed UTF-8 from throwing on its way to the store.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

StatusOr<BundleInfo> BundleInfo::decodeStored(std::string_view data) {
  Json object = parseExternalJson(data);
  if (object.is_discarded()) return invalidArgumentError("The given data was not valid JSON.");
  if (!object.is_object()) return invalidArgumentError("Expected to decode a dictionary.");
  // In the order the keys were always checked in, so that a record lacking several names the same one.
  auto downloaded = requiredText(object, "downloaded");
  if (!downloaded) return downloaded.status();
  auto id = requiredText(object, "id");
  if (!id) return id.status();
  auto version = requiredText(object, "version");
  if (!version) return version.status();
  auto status = decodeStatus(object);
  if (!status) return status.status();
  auto checksum = requiredText(object, "checksum");
  if (!checksum) return checksum.status();
  auto link = optionalText(object, "link");
  if (!link) return link.status();
  auto comment = optionalText(object, "comment");
  if (!comment) return comment.status();
  return BundleInfo(std::move(*id), std::move(*version), *status, std::move(*downloaded), std::move(*checksum),
                    std::move(*link), std::move(*comment));
}

}  // namespace lumorel
