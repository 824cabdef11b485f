#pragma once
// What the service answers, decided from the catalog and the device's request; no HTTP here.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/json.h"
#include "release_catalog.h"

namespace lumorel::server {

struct Answer {
  Answer(int status = 200, Json body = Json::object()) : status(status), body(std::move(body)) {}
  int status;
  Json body;
  std::shared_ptr<const std::string> text;  // the body already serialised, when set (then `body` is not)
};

// Where the bundle files of a channel are served: base URL + "/files/" + channel + "/" + path.
std::string fileUrl(const std::string& baseUrl, const std::string& channel, const std::string& relativePath);

// Whether an update check's answer depends on the channel the device chose through /channel_self:
// only for a device that sends no "defaultChannel" (one that does keeps its own choice).
bool usesStoredChoice(const Json& device);

// The serialised offer of a channel's release, which is the same for every device offered it: the
// caller's kept text for this catalog, or `build`'s, kept.
using OfferText =
    std::function<std::shared_ptr<const std::string>(const Channel& channel, const std::function<Json()>& build)>;

// The update check (/updates). `chosen` is the channel the device picked through the channel endpoint.
Answer answerUpdateCheck(const Catalog& catalog, const Json& device, const std::optional<std::string>& chosen,
                         const std::string& baseUrl, const OfferText& offerText = nullptr);

// A preview payload (/preview/<channel>): the channel's current release as a tester's app reads it
// from a preview link — "version", "url", "checksum", "sessionKey", "manifest".
Answer answerPreviewPayload(const Catalog& catalog, const std::string& channelName, const std::string& baseUrl);
// The size of a manifest download (/updates/manifest_size).
Answer answerManifestSize(const Catalog& catalog, const Json& request);

// The channel endpoint. Set answers carry the decision the caller stores: `storeChoice` (a channel)
// or `removeChoice`.
struct SetChannelAnswer {
  Answer answer;
  std::optional<std::string> storeChoice;
  bool removeChoice = false;
};
SetChannelAnswer answerSetChannel(const Catalog& catalog, const Json& device);
Answer answerGetChannel(const Catalog& catalog, const Json& device, const std::optional<std::string>& chosen);
Answer answerListChannels(const Catalog& catalog);

// A text field of a device request, empty when absent or not a text.
std::string deviceText(const Json& device, const char* key);

}  // namespace lumorel::server
