#pragma once
// The bundle record. Immutable: every change returns a new record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "LumorelPlugin/bundle/bundle_status.h"
#include "platform/json.h"
#include "platform/status.h"

namespace lumorel {

// UTC, three fraction digits, "Z": 1970-01-01T00:00:00.000Z.
std::string formatIso8601Millis(int64_t msSince1970);
// Reads that form back (the fraction may be absent); absent for any other text.
std::optional<int64_t> parseIso8601Millis(std::string_view text);

class BundleInfo {
 public:
  static constexpr std::string_view ID_BUILTIN = "builtin";
  static constexpr std::string_view VERSION_UNKNOWN = "unknown";
  static constexpr std::string_view DOWNLOADED_BUILTIN = "1970-01-01T00:00:00.000Z";

  BundleInfo(std::string id, std::string version, BundleStatus status, std::string downloaded = "",
             std::string checksum = "", std::optional<std::string> link = std::nullopt,
             std::optional<std::string> comment = std::nullopt);

  std::string getId() const;
  std::string getVersionName() const;
  std::string getDownloaded() const;
  std::string getChecksum() const;
  std::string getStatus() const;
  const std::optional<std::string>& getLink() const { return link_; }
  const std::optional<std::string>& getComment() const { return comment_; }
  // The stored fields as they are, without builtin normalisation.
  const std::string& rawId() const { return id_; }
  const std::string& rawVersion() const { return version_; }
  const std::string& rawDownloaded() const { return downloaded_; }
  BundleStatus status() const { return status_; }

  bool isBuiltin() const { return id_ == ID_BUILTIN; }
  bool isUnknown() const { return id_ == VERSION_UNKNOWN; }
  bool isErrorStatus() const { return status_ == BundleStatus::ERROR; }
  bool isDeleted() const { return status_ == BundleStatus::DELETED; }
  bool isDeleting() const { return status_ == BundleStatus::DELETING; }
  bool isDownloaded() const;

  BundleInfo setId(std::string id) const;
  BundleInfo setVersionName(std::string version) const;
  BundleInfo setChecksum(std::string checksum) const;
  BundleInfo setLink(std::optional<std::string> link) const;
  BundleInfo setComment(std::optional<std::string> comment) const;
  // Absent when the text is not a status name (the record is then left as it is).
  std::optional<BundleInfo> setStatus(std::string_view statusName) const;
  BundleInfo setStatus(BundleStatus status) const;
  BundleInfo setDownloaded(int64_t msSince1970) const;

  // The bundle object of JavaScript results and events; every value is a text.
  Json toJSON() const;
  // { "id": "...", "version": "...", "downloaded": "...", "checksum": "...", "status": "..."}
  std::string toString() const;

  // The stored form: UTF-8 JSON with keys downloaded, id, version, status, checksum[, link, comment].
  std::string encodeStored() const;
  // The record, or kInvalidArgument with the description of why the data is not one ("Invalid bundle
  // status", ...).
  static StatusOr<BundleInfo> decodeStored(std::string_view data);

  bool operator==(const BundleInfo&) const = default;

 private:
  std::string downloaded_;
  std::string id_;
  std::string version_;
  std::string checksum_;
  BundleStatus status_;
  std::optional<std::string> link_;
  std::optional<std::string> comment_;
};

}  // namespace lumorel
