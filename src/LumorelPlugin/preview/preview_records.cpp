#include "LumorelPlugin/preview/preview_records.h"

#include <algorithm>

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/bundle/reported_version_name.h"
#include "LumorelPlugin/preview/preview_keys.h"
#include "LumorelPlugin/preview/preview_text.h"

namespace lumorel::plugin {

namespace {

// The record keys copied from the live preview context, with the defaults key each comes from.
constexpr std::pair<const char*, const char*> kContextKeys[] = {
    {"appId", kPreviewAppIdKey}, {"payloadUrl", kPreviewPayloadUrlKey}, {"name", kPreviewNameKey}};

std::optional<std::string> textOf(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

PreviewRecords::PreviewRecords(DefaultsStore& defaults, OveloUpdater& engine, const Clock& clock)
    : defaults_(defaults), engine_(engine), clock_(clock) {}

std::string PreviewRecords::now() const { return formatIso8601Millis(clock_.wallMs()); }

Json PreviewRecords::load() const {
  Json records = Json::object();
  auto stored = defaults_.dictionary(kPreviewSessionsKey);
  if (!stored || !stored->is_object()) return records;
  for (auto& [id, record] : stored->items()) {
    if (record.is_object()) records[id] = record;
  }
  return records;
}

void PreviewRecords::storeLocked(const Json& records) {
  defaults_.setDictionary(kPreviewSessionsKey, records);
  defaults_.synchronize();
}

bool PreviewRecords::remove(const std::string& id) {
  MutexLock lock(mutex_);
  Json records = load();
  const bool removed = records.erase(id) > 0;
  storeLocked(records);
  return removed;
}

std::vector<std::string> PreviewRecords::installedIds() const {
  std::vector<std::string> ids;
  for (const BundleInfo& info : engine_.list(false)) ids.push_back(info.getId());
  return ids;
}

std::optional<Json> PreviewRecords::build(const std::string& id, const Json& record,
                                          const std::vector<std::string>& installedIds, const std::string& currentId,
                                          bool sessionEnabled) const {
  const BundleInfo info = engine_.getBundleInfo(id);
  // The builtin bundle counts as present without being looked up among the installed ids.
  const bool present = info.isBuiltin() || std::find(installedIds.begin(), installedIds.end(), id) != installedIds.end();
  if (!present || info.isErrorStatus() || info.isDeleted()) return std::nullopt;
  const std::string stamp = now();
  Json entry = {{"id", id}, {"bundle", info.toJSON()}};
  for (const char* key : {"createdAt", "updatedAt", "lastUsed"}) {
    auto value = normalizedPreviewText(textOf(record, key));
    // The current time fills the entry only, not the stored record. A record without "lastUsed"
    // therefore reads as used just now each time it is built.
    entry[key] = value.value_or(stamp);
  }
  entry["isActive"] = sessionEnabled && currentId == id;
  for (const char* key : {"name", "source", "appId", "payloadUrl"}) {
    if (auto value = normalizedPreviewText(textOf(record, key))) entry[key] = *value;
  }
  return entry;
}

std::vector<Json> PreviewRecords::entries(bool sessionEnabled) {
  const std::vector<std::string> installed = installedIds();
  const std::string currentId = engine_.getCurrentBundleId();
  MutexLock lock(mutex_);
  Json records = load();
  std::vector<Json> result;
  std::vector<std::string> stale;
  for (auto& [id, record] : records.items()) {
    if (auto entry = build(id, record, installed, currentId, sessionEnabled)) {
      result.push_back(std::move(*entry));
    } else {
      stale.push_back(id);
    }
  }
  if (!stale.empty()) {
    for (const std::string& id : stale) records.erase(id);
    storeLocked(records);
  }
  // The fixed-width time texts order as the times they name.
  std::stable_sort(result.begin(), result.end(), [](const Json& a, const Json& b) {
    return a["lastUsed"].get<std::string>() > b["lastUsed"].get<std::string>();
  });
  return result;
}

// Unlike entries(), this leaves an unusable record in the store and just returns nothing for it.
std::optional<Json> PreviewRecords::find(const std::string& id, bool sessionEnabled) const {
  const Json records = load();
  auto it = records.find(id);
  if (it == records.end()) return std::nullopt;
  return build(id, *it, installedIds(), engine_.getCurrentBundleId(), sessionEnabled);
}

Json PreviewRecords::upsert(const BundleInfo& bundle, const std::optional<std::string>& previousId,
                            bool sessionEnabled) {
  const std::string stamp = now();
  const std::string id = bundle.getId();
  {
    MutexLock lock(mutex_);
    Json records = load();
    const bool replacing = previousId && *previousId != id;
    Json record = Json::object();
    if (records.contains(id)) {
      record = records[id];
    } else if (replacing && records.contains(*previousId)) {
      record = records[*previousId];
    }
    if (!record.contains("createdAt")) record["createdAt"] = stamp;
    record["updatedAt"] = stamp;
    if (!record.contains("lastUsed") || engine_.getCurrentBundleId() == id) record["lastUsed"] = stamp;
    // The builtin bundle is recorded by its id: its version name is the native app's, which says
    // nothing about which web bundle was previewed.
    const std::string version =
        bundle.isBuiltin() ? std::string(BundleInfo::ID_BUILTIN) : reportedVersionName(bundle);
    record["version"] = version;
    if (!replacing) {
      for (auto [key, defaultsKey] : kContextKeys) {
        if (auto value = normalizedPreviewText(defaults_.string(defaultsKey))) {
          record[key] = *value;
        } else {
          record.erase(key);
        }
      }
    }
    if (!normalizedPreviewText(textOf(record, "name"))) record["name"] = version;
    if (!replacing) {
      if (auto source = normalizedPreviewText(defaults_.string(kPreviewSourceKey))) {
        record["source"] = *source;
      } else {
        record.erase("source");
      }
    }
    if (replacing) records.erase(*previousId);
    records[id] = record;
    storeLocked(records);
  }
  if (auto entry = find(id, sessionEnabled)) return *entry;
  return Json{{"id", id},           {"bundle", bundle.toJSON()},
              {"createdAt", stamp}, {"updatedAt", stamp},
              {"lastUsed", stamp},  {"isActive", sessionEnabled && engine_.getCurrentBundleId() == id}};
}

}  // namespace lumorel::plugin
