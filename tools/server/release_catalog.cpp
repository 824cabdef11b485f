#include "release_catalog.h"

#include "LumorelPlugin/crypto/crypto_encoding.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <tuple>

#include "bounded_json.h"

namespace lumorel::server {

namespace {

std::optional<Json> readJson(const fs::path& file, std::vector<std::string>& problems) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  Json parsed = parseBoundedJson(text.str());
  if (parsed.is_discarded() || !parsed.is_object()) {
    problems.push_back(file.string() + " is not a JSON object");
    return std::nullopt;
  }
  return parsed;
}

std::string trimmed(std::string text) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
  text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
  return text;
}

void loadCurrentRelease(Channel& channel, std::vector<std::string>& problems) {
  std::error_code ec;
  if (fs::exists(channel.folder / "release.json", ec)) {
    channel.release = readJson(channel.folder / "release.json", problems);
    return;
  }
  if (channel.current.empty()) {
    std::ifstream in(channel.folder / "CURRENT");
    std::stringstream text;
    if (in) text << in.rdbuf();
    channel.current = trimmed(text.str());
  }
  if (!channel.current.empty()) {
    if (!isValidChannelName(channel.current)) {
      problems.push_back("channel " + channel.name + ": current release " + channel.current + " is not a folder name");
      return;
    }
    channel.release = readJson(channel.folder / channel.current / "release.json", problems);
    if (channel.release) channel.releasePrefix = channel.current + "/";
    return;
  }
  std::string bestCreated, bestName;
  for (const auto& item : fs::directory_iterator(channel.folder, ec)) {
    auto name = item.path().filename().string();
    if (!item.is_directory(ec) || !isValidChannelName(name)) continue;
    auto release = readJson(item.path() / "release.json", problems);
    if (!release) continue;
    std::string created = release->value("created_at", std::string());
    if (!channel.release || std::tie(created, name) > std::tie(bestCreated, bestName)) {
      channel.release = std::move(release);
      bestCreated = created;
      bestName = name;
    }
  }
  if (channel.release) channel.releasePrefix = bestName + "/";
}

void loadCurrentReleaseWithStatement(Channel& channel, std::vector<std::string>& problems) {
  loadCurrentRelease(channel, problems);
  if (channel.release) attachStatement(*channel.release, channel.folder / channel.releasePrefix);
}

}  // namespace

// A signed release statement beside release.json (statement.json and its raw signature statement.sig,
// written by lumorel-bundle) is handed to devices as two optional fields of the answer: the exact
// statement text, since its bytes are what the signature covers, and the signature in base64.
void attachStatement(Json& release, const fs::path& folder) {
  std::ifstream text(folder / "statement.json", std::ios::binary), signature(folder / "statement.sig", std::ios::binary);
  if (!text || !signature) return;
  std::stringstream t, sig;
  t << text.rdbuf();
  sig << signature.rdbuf();
  const std::string raw = sig.str();
  if (t.str().empty() || t.str().size() > 4096 || raw.empty() || raw.size() > 1024) return;
  release["statement"] = t.str();
  release["statement_signature"] =
      crypto_encoding::base64Encode(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

bool isValidChannelName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-';
  });
}

const Channel* Catalog::find(const std::string& name) const {
  for (const auto& channel : channels)
    if (channel.name == name) return &channel;
  return nullptr;
}

const Channel* Catalog::assignedTo(const std::string& deviceId) const {
  if (deviceId.empty()) return nullptr;
  for (const auto& channel : channels)
    if (std::find(channel.devices.begin(), channel.devices.end(), deviceId) != channel.devices.end()) return &channel;
  return nullptr;
}

Catalog loadCatalog(const fs::path& root, const std::string& defaultChannelOption) {
  Catalog catalog;
  std::error_code ec;
  auto settings = readJson(root / "channels.json", catalog.problems);
  if (settings && settings->contains("channels") && (*settings)["channels"].is_array()) {
    int nextId = 1;
    for (const auto& entry : (*settings)["channels"]) {
      if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
        catalog.problems.push_back("channels.json: a channel without a name is ignored");
        continue;
      }
      Channel channel;
      channel.name = entry["name"].get<std::string>();
      if (!isValidChannelName(channel.name)) {
        catalog.problems.push_back("channels.json: channel name " + channel.name + " is not usable as a folder name");
        continue;
      }
      channel.id = entry.value("id", nextId);
      nextId = std::max(nextId, channel.id) + 1;
      channel.isPublic = entry.value("public", true);
      channel.allowSelfSet = entry.value("allow_self_set", true);
      if (entry.contains("devices") && entry["devices"].is_array())
        for (const auto& device : entry["devices"])
          if (device.is_string()) channel.devices.push_back(device.get<std::string>());
      channel.folder = root / channel.name;
      if (entry.contains("current") && entry["current"].is_string()) channel.current = entry["current"];
      catalog.channels.push_back(std::move(channel));
    }
  } else {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(root, ec)) {
      auto name = item.path().filename().string();
      if (item.is_directory(ec) && isValidChannelName(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    int id = 1;
    for (const auto& name : names) {
      Channel channel;
      channel.id = id++;
      channel.name = name;
      channel.folder = root / name;
      catalog.channels.push_back(std::move(channel));
    }
  }
  for (auto& channel : catalog.channels) loadCurrentReleaseWithStatement(channel, catalog.problems);

  if (!defaultChannelOption.empty()) {
    catalog.defaultChannel = defaultChannelOption;
  } else if (settings && settings->contains("default") && (*settings)["default"].is_string()) {
    catalog.defaultChannel = (*settings)["default"].get<std::string>();
  } else if (catalog.find("production")) {
    catalog.defaultChannel = "production";
  } else if (catalog.channels.size() == 1) {
    catalog.defaultChannel = catalog.channels.front().name;
  }
  return catalog;
}

}  // namespace lumorel::server
