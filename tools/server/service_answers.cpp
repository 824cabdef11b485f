/*
 * Works out the answers of the service endpoints from the catalog and the JSON a device sent, as a
 * status and a body, without sending anything itself. Stored state stays outside: a device's
 * earlier channel choice comes in as `chosen`, and a new one goes out in SetChannelAnswer for the
 * caller to store or remove. The update check first settles the channel, then whether the device
 * may use it, then what its release says. The preview shares the release helpers with it, and
 * refusals are built by failure(). Only the manifest size query touches the disk.
 */
#include "service_answers.h"

#include <cstdio>
#include <filesystem>

namespace lumorel::server {

namespace {

// `withKind` is true for the update check, whose refusals carry "kind": "failed"; the other
// endpoints answer without that key.
Answer failure(int status, const std::string& error, const std::string& message, bool withKind) {
  Answer answer;
  answer.status = status;
  answer.body["error"] = error;
  if (withKind) answer.body["kind"] = "failed";
  answer.body["message"] = message;
  return answer;
}

// A name a device sends is checked before anything looks it up or stores it: no publisher could have
// made a channel of it, and "does not exist" would hide that the name itself is wrong.
Answer invalidChannel(bool withKind) {
  return failure(400, "invalid_channel",
                 "A channel name is 1 to 128 letters, digits, '.', '_' or '-' and does not start with '.'", withKind);
}

// Encodes byte by byte and keeps '/', so a path keeps its folders: "a b/é.js" in UTF-8 becomes
// "a%20b/%C3%A9.js". A '%' becomes "%25", so the function must be applied once only.
std::string percentEncodePath(const std::string& path) {
  std::string out;
  // The bytes have to be unsigned: isalnum is undefined for negative values, and a sign-extended
  // byte would not fit two hex digits.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      // Room for '%', two hex digits and the terminating zero.
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

// Copies key from the release into the answer when present with the given JSON kind.
void copyIf(const Json& release, Json& body, const char* key, bool (Json::*is)() const noexcept) {
  // `is` points to one of Json's type tests. A value of another kind is left out rather than
  // passed on: "major": "yes" does not reach the device when is_boolean is asked for.
  auto it = release.find(key);
  if (it != release.end() && ((*it).*is)()) body[key] = *it;
}

// Builds each entry anew from named fields, so that other keys of the release's manifest, such as
// "path" and "size", stay on the server. A download_url given by the release wins over one made
// from "path"; an entry with neither is still listed, without a URL.
Json manifestForDevice(const Json& entries, const std::string& baseUrl, const Channel& channel) {
  Json manifest = Json::array();
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    Json out = Json::object();
    if (entry.contains("file_name")) out["file_name"] = entry["file_name"];
    if (entry.contains("file_hash")) out["file_hash"] = entry["file_hash"];
    // The stored size bounds what a device inflates a compressed file to.
    if (entry.contains("file_size") && entry["file_size"].is_number_unsigned()) out["file_size"] = entry["file_size"];
    if (entry.contains("download_url")) {
      out["download_url"] = entry["download_url"];
    } else if (entry.contains("path") && entry["path"].is_string()) {
      // The prefix and the path are joined as they are, so the prefix must bring its own slash:
      // "1.2/" and "a.js" give ".../1.2/a.js".
      out["download_url"] = fileUrl(baseUrl, channel.name, channel.releasePrefix + entry["path"].get<std::string>());
    }
    manifest.push_back(std::move(out));
  }
  return manifest;
}

// The archive's download URL: where the publisher put it, else this server's copy.
std::optional<std::string> archiveUrl(const Json& release, const std::string& baseUrl, const Channel& channel) {
  // A plain text is a path within the release. An object may hold a "url", which is used
  // unchanged, or a "path"; when both are texts the url wins. With anything else there is no URL,
  // and the callers leave the key out.
  auto archive = release.find("archive");
  if (archive == release.end()) return std::nullopt;
  if (archive->is_string()) return fileUrl(baseUrl, channel.name, channel.releasePrefix + archive->get<std::string>());
  if (!archive->is_object()) return std::nullopt;
  if (archive->contains("url") && (*archive)["url"].is_string()) return (*archive)["url"].get<std::string>();
  if (archive->contains("path") && (*archive)["path"].is_string())
    return fileUrl(baseUrl, channel.name, channel.releasePrefix + (*archive)["path"].get<std::string>());
  return std::nullopt;
}

constexpr int kKnownReleaseFormat = 1;

// The release's version: a non-empty text, else absent.
std::optional<std::string> releaseVersion(const Json& release) {
  // A version written as the JSON number 3 counts as absent, just like an empty text.
  auto version = release.find("version");
  if (version == release.end() || !version->is_string() || version->get<std::string>().empty()) return std::nullopt;
  return version->get<std::string>();
}

}  // namespace

// A missing key and a value that is not text both come back as "", so callers need one test only:
// a device_id sent as the number 42 is treated as not sent.
std::string deviceText(const Json& device, const char* key) {
  auto it = device.find(key);
  if (it == device.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string fileUrl(const std::string& baseUrl, const std::string& channel, const std::string& relativePath) {
  return baseUrl + "/files/" + percentEncodePath(channel) + "/" + percentEncodePath(relativePath);
}

// An empty defaultChannel still counts as sent, while null or a number does not. answerUpdateCheck
// reads `chosen` only when this is true.
bool usesStoredChoice(const Json& device) {
  return device.is_object() && !(device.contains("defaultChannel") && device["defaultChannel"].is_string());
}

// The order of the checks decides which refusal a device sees: the request, the channel's name,
// its existence, access to it, and only then its release.
Answer answerUpdateCheck(const Catalog& catalog, const Json& device, const std::optional<std::string>& chosen,
                         const std::string& baseUrl, const OfferText& offerText) {
  if (!device.is_object()) return failure(400, "invalid_request", "The request body must be a JSON object", true);

  const std::string asked = deviceText(device, "defaultChannel");
  if (!asked.empty() && !isValidChannelName(asked)) return invalidChannel(true);
  const Channel* assigned = catalog.assignedTo(deviceText(device, "device_id"));
  // A device that sends "defaultChannel" (even empty) keeps its own choice and can forget it locally;
  // the stored choice then only speaks for devices that send none, or it would outlive an unset.
  std::string assignedName = assigned ? assigned->name : usesStoredChoice(device) ? chosen.value_or("") : "";
  // The channel the device asks for comes first, then its assignment or stored choice, then the
  // default. A device assigned to "qa" that asks for "beta" is therefore checked against "beta".
  std::string name = !asked.empty() ? asked : !assignedName.empty() ? assignedName : catalog.defaultChannel;
  if (name.empty()) return failure(400, "channel_not_found", "No channel is configured for this app", true);
  const Channel* channel = catalog.find(name);
  if (!channel) return failure(400, "channel_not_found", "Channel " + name + " does not exist", true);
  // A private channel is open to a device that is assigned to it or has it as its stored choice,
  // since assignedName holds either, and to others only when it allows self-setting.
  if (!channel->isPublic && assignedName != name && !channel->allowSelfSet)
    return failure(400, "cannot_update_via_private_channel", "Channel " + name + " is private", true);

  // Has the body of a refusal but status 200: the request was answered, there is just nothing to
  // install.
  if (!channel->release) return failure(200, "no_bundle", "Channel " + name + " has no release", true);
  const Json& release = *channel->release;

  // A release can dictate the answer as a whole: a refusal, an outage, a malformed body for a test.
  if (auto it = release.find("answer"); it != release.end() && it->is_object()) {
    Answer answer;
    answer.body = *it;
    // An integer status becomes the HTTP status and leaves the body: {"status": 503, "error": "x"}
    // is answered as 503 with {"error": "x"}. This comes before the format and version checks, so
    // such a release needs neither key.
    if (answer.body.contains("status") && answer.body["status"].is_number_integer()) {
      answer.status = answer.body["status"].get<int>();
      answer.body.erase("status");
    }
    return answer;
  }

  // A release without a format is accepted. Format 2 is refused, and so is the text "1", before
  // other fields are read by rules this server does not know.
  if (release.contains("format") && (!release["format"].is_number_integer() ||
                                     release["format"].get<int>() > kKnownReleaseFormat))
    return failure(500, "invalid_release", "release.json of channel " + name + " has an unknown format", true);

  auto version = releaseVersion(release);
  if (!version) return failure(500, "invalid_release", "release.json of channel " + name + " has no version", true);
  Answer answer;
  answer.body["version"] = *version;
  // "builtin" is answered with the version alone, without a URL or checksum. Testing it before the
  // device's version gives a device that already reports "builtin" the same answer.
  if (*version == "builtin") return answer;
  // Versions are compared as text for equality, not by order: a device on 2.0 is offered 1.9 when
  // that is the channel's release, which is how a channel goes back.
  if (deviceText(device, "version_name") == *version) {
    answer.body["error"] = "no_new_version_available";
    answer.body["kind"] = "up_to_date";
    answer.body["message"] = "No new version available";
    return answer;
  }
  // From here on the answer depends on the release alone.
  const auto offer = [&] {
    Json body{{"version", *version}};
    if (auto url = archiveUrl(release, baseUrl, *channel)) body["url"] = *url;
    // Unlike the URL, the checksum key is present in every offer, as an empty text when the
    // release has none.
    body["checksum"] = release.value("checksum", std::string());
    if (release.contains("session_key") && release["session_key"].is_string() &&
        !release["session_key"].get<std::string>().empty())
      body["session_key"] = release["session_key"];
    copyIf(release, body, "major", &Json::is_boolean);
    copyIf(release, body, "breaking", &Json::is_boolean);
    copyIf(release, body, "data", &Json::is_object);
    copyIf(release, body, "link", &Json::is_string);
    copyIf(release, body, "comment", &Json::is_string);
    copyIf(release, body, "statement", &Json::is_string);
    copyIf(release, body, "statement_signature", &Json::is_string);
    if (release.contains("manifest") && release["manifest"].is_array())
      body["manifest"] = manifestForDevice(release["manifest"], baseUrl, *channel);
    copyIf(release, body, "manifest_signature", &Json::is_string);
    return body;
  };
  // offerText gets the builder rather than a finished body, so it decides whether the offer is
  // built at all. The builder refers to locals of this call, so it must be run before offerText
  // returns and must not be kept. Its text then replaces the body, which is emptied.
  if (offerText) {
    answer.text = offerText(*channel, offer);
    answer.body = Json();
  } else {
    answer.body = offer();
  }
  return answer;
}

// Gives much the same content as an update offer, but with keys such as sessionKey and
// manifestSignature in camel case, and with 404 instead of 400 for an unknown channel. A missing
// checksum is left out here.
Answer answerPreviewPayload(const Catalog& catalog, const std::string& channelName, const std::string& baseUrl) {
  const Channel* channel = catalog.find(channelName);
  if (!channel) return failure(404, "not_found", "No preview " + channelName, false);
  if (!channel->release) return failure(404, "no_bundle", "Preview " + channelName + " has no release", false);
  const Json& release = *channel->release;
  auto version = releaseVersion(release);
  if (!version) return failure(500, "invalid_release", "release.json of channel " + channelName + " has no version", false);
  Answer answer;
  answer.body["version"] = *version;
  if (*version == "builtin") return answer;
  if (auto url = archiveUrl(release, baseUrl, *channel)) answer.body["url"] = *url;
  if (release.contains("checksum") && release["checksum"].is_string()) answer.body["checksum"] = release["checksum"];
  if (release.contains("session_key") && release["session_key"].is_string() &&
      !release["session_key"].get<std::string>().empty())
    answer.body["sessionKey"] = release["session_key"];
  copyIf(release, answer.body, "statement", &Json::is_string);
  // copyIf keeps the key it looks up, so the renamed keys are copied by hand.
  if (release.contains("statement_signature") && release["statement_signature"].is_string())
    answer.body["statementSignature"] = release["statement_signature"];
  if (release.contains("manifest") && release["manifest"].is_array())
    answer.body["manifest"] = manifestForDevice(release["manifest"], baseUrl, *channel);
  if (release.contains("manifest_signature") && release["manifest_signature"].is_string())
    answer.body["manifestSignature"] = release["manifest_signature"];
  return answer;
}

Answer answerManifestSize(const Catalog& catalog, const Json& request) {
  if (!request.is_object() || !request.contains("manifest") || !request["manifest"].is_array())
    return failure(400, "invalid_request", "The request needs a manifest array", false);
  const std::string version = deviceText(request, "version");

  // Prefer the release of the asked version; otherwise any release that lists the same file.
  std::vector<const Channel*> order;
  // Two passes keep the catalog's order within each group: with A at 1.0, B at 2.0 and C at 1.0,
  // asking for 1.0 searches A, C, B. The pointers refer into the catalog, which outlives this
  // call.
  for (const auto& channel : catalog.channels)
    if (channel.release && channel.release->value("version", std::string()) == version) order.push_back(&channel);
  for (const auto& channel : catalog.channels)
    if (channel.release && channel.release->value("version", std::string()) != version) order.push_back(&channel);

  // Both hash and name have to match. An entry that matches but yields no size does not end the
  // search; a later entry or another release may still give one.
  auto sizeOf = [&](const Json& wanted) -> std::optional<int64_t> {
    const std::string hash = deviceText(wanted, "file_hash");
    const std::string name = deviceText(wanted, "file_name");
    for (const Channel* channel : order) {
      const Json& release = *channel->release;
      if (!release.contains("manifest") || !release["manifest"].is_array()) continue;
      for (const auto& entry : release["manifest"]) {
        if (!entry.is_object() || deviceText(entry, "file_hash") != hash || deviceText(entry, "file_name") != name)
          continue;
        // A size recorded in the manifest is taken without looking at the disk.
        if (entry.contains("size") && entry["size"].is_number_integer()) return entry["size"].get<int64_t>();
        const std::string path = deviceText(entry, "path");
        if (path.empty()) continue;
        std::error_code ec;
        // The error_code form does not throw, so a file that is gone merely sends the search on.
        auto size = std::filesystem::file_size(channel->folder / (channel->releasePrefix + path), ec);
        if (!ec) return static_cast<int64_t>(size);
      }
    }
    return std::nullopt;
  };

  Answer answer;
  int64_t total = 0;
  int known = 0, unknown = 0;
  Json files = Json::array();
  for (const auto& wanted : request["manifest"]) {
    // Entries that are not objects appear in neither count nor in the list; a file asked for twice
    // is counted twice.
    if (!wanted.is_object()) continue;
    Json file = Json::object();
    file["file_name"] = deviceText(wanted, "file_name");
    file["file_hash"] = deviceText(wanted, "file_hash");
    if (auto size = sizeOf(wanted)) {
      file["size"] = *size;
      total += *size;
      ++known;
    } else {
      ++unknown;
    }
    files.push_back(std::move(file));
  }
  // The total covers known files only. Files of 100 and 250 bytes plus one not found give 350,
  // with 2 known and 1 unknown, and the unknown one is listed without a size.
  answer.body["totalSize"] = total;
  answer.body["knownFiles"] = known;
  answer.body["unknownFiles"] = unknown;
  answer.body["files"] = std::move(files);
  return answer;
}

// Only decides: the caller has to carry out storeChoice or removeChoice, and a refusal sets
// neither of them.
SetChannelAnswer answerSetChannel(const Catalog& catalog, const Json& device) {
  SetChannelAnswer result;
  if (!device.is_object()) {
    result.answer = failure(400, "invalid_request", "The request body must be a JSON object", false);
    return result;
  }
  const std::string name = deviceText(device, "channel");
  if (name.empty()) {
    result.answer = failure(400, "missing_channel", "A channel is required", false);
    return result;
  }
  if (!isValidChannelName(name)) {
    result.answer = invalidChannel(false);
    return result;
  }
  if (deviceText(device, "device_id").empty()) {
    result.answer = failure(400, "missing_device_id", "A device id is required", false);
    return result;
  }
  const Channel* channel = catalog.find(name);
  if (!channel) {
    result.answer = failure(400, "channel_not_found", "Channel " + name + " does not exist", false);
    return result;
  }
  if (!channel->allowSelfSet) {
    result.answer = failure(400, "channel_self_set_not_allowed",
                            "Channel " + name + " cannot be chosen by devices", false);
    return result;
  }
  result.answer.body["status"] = "ok";
  // Choosing a public default removes the stored choice instead of storing its name, so the device
  // follows the default if that later changes. A private default is stored like any other channel.
  if (name == catalog.defaultChannel && channel->isPublic) {
    result.answer.body["unset"] = true;
    result.removeChoice = true;
  } else {
    result.storeChoice = name;
  }
  return result;
}

Answer answerGetChannel(const Catalog& catalog, const Json& device, const std::optional<std::string>& chosen) {
  if (!device.is_object()) return failure(400, "invalid_request", "The request body must be a JSON object", false);
  Answer answer;
  // An assignment outranks a stored choice in answerUpdateCheck too, so the device is told that it
  // cannot set one.
  if (const Channel* assigned = catalog.assignedTo(deviceText(device, "device_id"))) {
    answer.body["channel"] = assigned->name;
    answer.body["status"] = "override";
    answer.body["allowSet"] = false;
    return answer;
  }
  // A stored choice whose channel no longer exists is passed over, and the default is reported.
  if (chosen && catalog.find(*chosen)) {
    answer.body["channel"] = *chosen;
    answer.body["status"] = "override";
    answer.body["allowSet"] = true;
    return answer;
  }
  if (catalog.defaultChannel.empty() || !catalog.find(catalog.defaultChannel))
    return failure(400, "channel_not_found", "No channel is configured for this app", false);
  answer.body["channel"] = catalog.defaultChannel;
  answer.body["status"] = "default";
  answer.body["allowSet"] = true;
  return answer;
}

Answer answerListChannels(const Catalog& catalog) {
  Answer answer;
  Json channels = Json::array();
  for (const auto& channel : catalog.channels) {
    // A private channel is listed only if devices may choose it. A public one is listed either
    // way, and its allow_self_set tells whether answerSetChannel would accept it.
    if (!channel.isPublic && !channel.allowSelfSet) continue;
    channels.push_back(Json{{"id", channel.id},
                            {"name", channel.name},
                            {"public", channel.isPublic},
                            {"allow_self_set", channel.allowSelfSet}});
  }
  answer.body["channels"] = std::move(channels);
  return answer;
}

}  // namespace lumorel::server
