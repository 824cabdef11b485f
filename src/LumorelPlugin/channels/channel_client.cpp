#include "LumorelPlugin/channels/channel_client.h"

#include <cctype>

#include "LumorelPlugin/service/url_text.h"
#include "platform/status.h"

namespace lumorel {

namespace {

// Which call is speaking: its request label and the words of its log lines.
struct CallWords {
  const char* label;      // "setChannel"
  const char* failedLog;  // "Error setting channel"
};
constexpr CallWords kSetWords{"setChannel", "Error setting channel"};
constexpr CallWords kGetWords{"getChannel", "Error getting channel"};
constexpr CallWords kListWords{"listChannels", "Error listing channels"};

std::string trimmed(const std::string& text) {
  const auto isBlank = [](unsigned char c) { return std::isspace(c) != 0; };
  size_t begin = 0, end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// An answer that passed the common steps: its status (0 without a response) and its decoded object.
struct Answer {
  int status = 0;
  bool hasResponse = false;
  Json body;
};

// Status 0, used when there was no response, falls outside the range and so counts as failure.
bool isSuccess(int status) { return status >= 200 && status < 300; }

bool isText(const Json& value) { return value.is_string(); }

// The answer's object when every known key holds its kind of value (absent or null keys are fine).
// `kinds` pairs each key with a predicate on its value.
template <size_t N>
std::optional<Json> decodeObject(const std::string& body,
                                 const std::pair<const char*, bool (*)(const Json&)> (&kinds)[N]) {
  Json json = parseExternalJson(body);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  for (const auto& [key, valid] : kinds) {
    auto it = json.find(key);
    if (it != json.end() && !it->is_null() && !valid(*it)) return std::nullopt;
  }
  return json;
}

// Missing, null and non-text values all give nullopt, so callers can put their default in
// value_or.
std::optional<std::string> textField(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An answer's "error", when it names one: an empty text would read as success in a result whose empty
// error means success, although the service said nothing of the kind.
std::optional<std::string> errorField(const Json& json) {
  auto error = textField(json, "error");
  if (error && error->empty()) return std::nullopt;
  return error;
}

std::optional<bool> boolField(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Only "id" is required, and it must be an integer; the other fields may be absent or null.
// channelObject relies on this when it reads the id with at(), which would throw on a missing key.
bool isChannelInfo(const Json& value) {
  if (!value.is_object()) return false;
  auto id = value.find("id");
  if (id == value.end() || !id->is_number_integer()) return false;
  auto name = value.find("name");
  if (name != value.end() && !name->is_null() && !name->is_string()) return false;
  for (const char* key : {"public", "allow_self_set"}) {
    auto flag = value.find(key);
    if (flag != value.end() && !flag->is_null() && !flag->is_boolean()) return false;
  }
  return true;
}

// A single bad item refuses the entire list; an empty array is valid.
bool isChannelList(const Json& value) {
  if (!value.is_array()) return false;
  for (const Json& item : value)
    if (!isChannelInfo(item)) return false;
  return true;
}

// Gives the page all four fields whatever the service left out: {"id": 7} becomes id 7, name "",
// public false, allow_self_set false.
Json channelObject(const Json& info) {
  return Json{{"id", info.at("id")},
              {"name", textField(info, "name").value_or("")},
              {"public", boolField(info, "public").value_or(false)},
              {"allow_self_set", boolField(info, "allow_self_set").value_or(false)}};
}

const std::pair<const char*, bool (*)(const Json&)> kSetKinds[] = {
    {"status", isText}, {"error", isText}, {"message", isText}, {"unset", [](const Json& v) { return v.is_boolean(); }}};
const std::pair<const char*, bool (*)(const Json&)> kGetKinds[] = {
    {"channel", isText}, {"status", isText},  {"error", isText},
    {"message", isText}, {"allowSet", [](const Json& v) { return v.is_boolean(); }}};
const std::pair<const char*, bool (*)(const Json&)> kListKinds[] = {{"channels", isChannelList}, {"error", isText}};

// The URL with the device fields appended after its own query items (a fragment stays at the end).
std::string withQueryItems(const std::string& url, const std::vector<std::pair<std::string, std::string>>& items) {
  // The fragment is cut off first and put back last, because anything appended after '#' would not
  // be part of the query.
  const size_t hash = url.find('#');
  std::string base = url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  // Chooses what goes before the first item: '?' when there is no query, nothing when the text
  // already ends in '?' or '&', otherwise '&'. Adding a=b turns "/c" into "/c?a=b", "/c?" into
  // "/c?a=b" and "/c?x=1#top" into "/c?x=1&a=b#top". Later items are joined with '&'.
  char separator = base.find('?') == std::string::npos ? '?' : (base.back() == '?' || base.back() == '&' ? 0 : '&');
  for (const auto& [name, value] : items) {
    if (separator) base += separator;
    base += plugin::percentEncoded(name) + "=" + plugin::percentEncoded(value);
    separator = '&';
  }
  return base + fragment;
}

// One call's exchange with the service. A failure is a Status whose message is the result's error
// text ("missing_config", "Request timed out"...); the result's message, where the call has one, is
// kept beside it, as is an answer whose body did not decode (for getChannel's plain-text fallback).
class ChannelExchange {
 public:
  ChannelExchange(ServiceSession& session, const CallWords& words) : session_(session), words_(words) {}

  // Remote block, missing and invalid URL: steps that need no request. `listTexts` picks the list
  // call's texts, which have no message.
  Status precheck(const std::string& url, bool listTexts) {
    if (session_.isRemoteBlocked()) {
      auto [error, message] = session_.currentBlock();
      session_.log(LogLevel::debug, std::string("Skipping ") + words_.label + " due to remote block (" + error + ").");
      return fail(StatusCode::kPermissionDenied, error, listTexts ? "" : message);
    }
    if (url.empty()) {
      session_.log(LogLevel::error, "Channel URL is not set");
      if (listTexts) return fail(StatusCode::kFailedPrecondition, "Channel URL is not set");
      return fail(StatusCode::kFailedPrecondition, "missing_config", "Channel URL is not set");
    }
    if (!plugin::parsesAsUrl(url)) {
      session_.log(LogLevel::error, "Invalid channel URL");
      if (listTexts) return fail(StatusCode::kInvalidArgument, "Invalid channel URL");
      return fail(StatusCode::kInvalidArgument, "invalid_config", "Channel URL is invalid");
    }
    return Status::success();
  }

  // Sending and the failures after it, then decoding with `kinds`.
  template <size_t N>
  StatusOr<Answer> exchange(const std::optional<HttpRequest>& request,
                            const std::pair<const char*, bool (*)(const Json&)> (&kinds)[N], bool listTexts) {
    if (!request) return fail(StatusCode::kInvalidArgument, "Request failed: invalid request");
    RequestResult result = session_.performRequest(*request, words_.label);
    const int status = result.response ? result.response->status : 0;
    RateLimitResult limit = session_.handleRateLimit(status, !result.response, result.data, result.response);
    if (limit.rateLimited) return fail(StatusCode::kResourceExhausted, limit.error, listTexts ? "" : limit.message);
    if (result.timedOut) return fail(StatusCode::kDeadlineExceeded, "Request timed out");
    if (result.error) {
      session_.log(LogLevel::error, words_.failedLog);
      session_.log(LogLevel::debug, "Error: " + result.error->description);
      return fail(StatusCode::kUnavailable, "Request failed: " + result.error->description);
    }
    if (!result.data || result.data->empty()) return fail(StatusCode::kUnavailable, "Request failed: empty response");
    auto body = decodeObject(*result.data, kinds);
    if (!body) {
      undecodedStatus_ = status;
      undecodedBody_ = *result.data;
      return fail(StatusCode::kDataLoss, "decode_error");
    }
    return Answer{status, result.response.has_value(), std::move(*body)};
  }

  // The result's message for the last failure; empty where the call leaves it.
  const std::string& failureMessage() const { return failureMessage_; }
  // The HTTP status and body of the last answer that did not decode.
  int undecodedStatus() const { return undecodedStatus_; }
  const std::string& undecodedBody() const { return undecodedBody_; }

  // The result of a call that stops on `failure`, with this exchange's message for it.
  template <typename Result>
  Result failedWith(const Status& failure) const {
    Result result;
    if constexpr (requires { result.message; }) result.message = failureMessage_;
    result.error = failure.message();
    return result;
  }

 private:
  Status fail(StatusCode code, std::string error, std::string message = "") {
    failureMessage_ = std::move(message);
    return Status(code, std::move(error));
  }

  ServiceSession& session_;
  const CallWords& words_;
  std::string failureMessage_;
  int undecodedStatus_ = 0;
  std::string undecodedBody_;
};

// The set request: the device with the channel it asks for.
StatusOr<Answer> postChannel(ChannelExchange& exchange, ServiceSession& session, const std::string& url,
                             const std::string& channel) {
  if (Status checked = exchange.precheck(url, false); !checked.ok()) return checked;
  InfoObject info = session.createInfoObject(std::nullopt);
  info.channel = channel;
  return exchange.exchange(session.makeRequest(url, "POST", info.toJson(), false), kSetKinds, false);
}

}  // namespace

SetChannel ChannelClient::setChannel(const std::string& channel, const std::string& defaultChannelKey,
                                     bool allowSetDefaultChannel, const std::string& configDefaultChannel) {
  if (!allowSetDefaultChannel) {
    session_.log(LogLevel::error, "setChannel is disabled by allowSetDefaultChannel config");
    SetChannel result;
    result.message = "setChannel is disabled by configuration";
    result.error = "disabled_by_config";
    return result;
  }
  ChannelExchange exchange(session_, kSetWords);
  StatusOr<Answer> outcome = postChannel(exchange, session_, settings_.channelUrl(), channel);
  if (!outcome.ok()) return exchange.failedWith<SetChannel>(outcome.status());
  const Answer& answer = *outcome;

  SetChannel result;
  if (!isSuccess(answer.status)) {
    result.message = textField(answer.body, "message").value_or("Server error: " + std::to_string(answer.status));
    result.error = errorField(answer.body).value_or("response_error");
    return result;
  }
  if (auto error = errorField(answer.body)) {
    result.error = *error;
    return result;
  }
  // An explicit choice replaces whatever an earlier unset still had to tell the service.
  defaults_.remove(kUnsetPendingKey);
  if (boolField(answer.body, "unset").value_or(false)) {
    learnServiceDefault(channel);
    defaults_.remove(defaultChannelKey);
    defaults_.synchronize();
    settings_.setDefaultChannel(configDefaultChannel);
    session_.log(LogLevel::info, "Public channel requested, channel override removed");
    result.status = textField(answer.body, "status").value_or("ok");
    result.message = textField(answer.body, "message")
                         .value_or("Public channel requested, channel override removed. Device will use public "
                                   "channel automatically.");
    return result;
  }
  settings_.setDefaultChannel(channel);
  defaults_.setString(defaultChannelKey, channel);
  defaults_.synchronize();
  session_.log(LogLevel::info, "defaultChannel persisted locally: " + channel);
  result.status = textField(answer.body, "status").value_or("");
  result.message = textField(answer.body, "message").value_or("");
  return result;
}

SetChannel ChannelClient::unsetChannel(const std::string& defaultChannelKey, const std::string& configDefaultChannel) {
  defaults_.remove(defaultChannelKey);
  defaults_.synchronize();
  settings_.setDefaultChannel(configDefaultChannel);
  session_.log(LogLevel::info, "Persisted defaultChannel cleared, reverted to config value: " + configDefaultChannel);
  // What the service is to be told, kept until it has taken it: the configured default now, as a later
  // retry may run while a preview has the engine asking for another channel.
  defaults_.setString(kUnsetPendingKey, trimmed(configDefaultChannel));
  defaults_.synchronize();
  sendUnset(configDefaultChannel);
  SetChannel result;
  result.status = "ok";
  result.message = "Channel override removed";
  return result;
}

bool ChannelClient::sendUnset(const std::string& configDefaultChannel) {
  std::string name = trimmed(configDefaultChannel);
  if (name.empty()) name = trimmed(defaults_.string(kServiceDefaultChannelKey).value_or(""));
  if (name.empty()) {
    session_.log(LogLevel::warn,
                 "Channel override removed locally; the service's default channel is not known yet, so the "
                 "service is told at a later getChannel()");
    return false;
  }
  ChannelExchange exchange(session_, kSetWords);
  StatusOr<Answer> outcome = postChannel(exchange, session_, settings_.channelUrl(), name);
  std::string problem;
  if (!outcome.ok()) {
    problem = outcome.status().message();
  } else if (const Answer& answer = *outcome; !isSuccess(answer.status)) {
    problem = errorField(answer.body).value_or("Server error: " + std::to_string(answer.status));
  } else if (auto error = errorField(answer.body)) {
    problem = *error;
  }
  if (!problem.empty()) {
    session_.log(LogLevel::warn, "Channel override removed locally; the service keeps the earlier choice for now: " +
                                     problem);
    return false;
  }
  defaults_.remove(kUnsetPendingKey);
  defaults_.synchronize();
  session_.log(LogLevel::info, "Channel override removed on the service: " + name);
  return true;
}

void ChannelClient::learnServiceDefault(const std::string& channel) {
  const std::string name = trimmed(channel);
  if (name.empty() || name == "builtin" || defaults_.string(kServiceDefaultChannelKey) == name) return;
  defaults_.setString(kServiceDefaultChannelKey, name);
  defaults_.synchronize();
}

GetChannel ChannelClient::getChannel(const std::string& defaultChannelKey) {
  ChannelExchange exchange(session_, kGetWords);
  const std::string url = settings_.channelUrl();
  if (Status checked = exchange.precheck(url, false); !checked.ok()) return exchange.failedWith<GetChannel>(checked);
  // An unset the service has not taken yet goes first, so that the answer below is the service's own.
  const std::optional<std::string> pendingUnset = defaults_.string(kUnsetPendingKey);
  bool unsetPending = pendingUnset.has_value();
  if (unsetPending && sendUnset(*pendingUnset)) unsetPending = false;
  StatusOr<Answer> outcome = exchange.exchange(
      session_.makeRequest(url, "PUT", session_.createInfoObject(std::nullopt).toJson(), false), kGetKinds, false);
  // The service knows no channel for this device: the one it asks for is the answer.
  const auto notFound = [this] {
    GetChannel fallback;
    fallback.channel = settings_.defaultChannel();
    fallback.status = "default";
    return fallback;
  };
  if (!outcome.ok()) {
    // The same refusal in plain text.
    if (outcome.code() == StatusCode::kDataLoss && exchange.undecodedStatus() == 400 &&
        exchange.undecodedBody().find("channel_not_found") != std::string::npos && !settings_.defaultChannel().empty())
      return notFound();
    return exchange.failedWith<GetChannel>(outcome.status());
  }
  const Answer& answer = *outcome;

  GetChannel result;
  if (auto error = errorField(answer.body)) {
    if (*error == "channel_not_found" && answer.status == 400 && !settings_.defaultChannel().empty())
      return notFound();
    result.error = *error;
    result.message = textField(answer.body, "message").value_or("");
    return result;
  }
  if (!isSuccess(answer.status)) {
    result.message = textField(answer.body, "message").value_or("Server error: " + std::to_string(answer.status));
    result.error = "response_error";
    return result;
  }
  result.status = textField(answer.body, "status").value_or("");
  result.message = textField(answer.body, "message").value_or("");
  result.channel = textField(answer.body, "channel").value_or("");
  result.allowSet = boolField(answer.body, "allowSet").value_or(true);
  // Only a choice the device made itself becomes its override: the service's default is followed
  // without one (an override would pin the device to it), a channel the service assigns (allowSet
  // false) must stay movable by the service, and a choice that an unset removed is not taken back.
  // Nor does the service's default replace a choice the device kept: the device may only have come
  // back under a new id (its keychain was reset), and every update check still asks for that channel.
  if (result.status == "default") {
    learnServiceDefault(result.channel);
    if (unsetPending) {
      defaults_.remove(kUnsetPendingKey);
      defaults_.synchronize();
    }
    if (const auto kept = defaults_.string(defaultChannelKey); kept && !kept->empty())
      session_.log(LogLevel::info, "defaultChannel kept over the service's default: " + *kept);
  } else if (!unsetPending && result.allowSet) {
    syncDefaultChannel(result.channel, defaultChannelKey);
  }
  return result;
}

ListChannels ChannelClient::listChannels() {
  ChannelExchange exchange(session_, kListWords);
  const std::string url = settings_.channelUrl();
  if (Status checked = exchange.precheck(url, true); !checked.ok()) return exchange.failedWith<ListChannels>(checked);
  const std::string withDevice = withQueryItems(url, session_.createInfoObject(std::nullopt).queryItems());
  ListChannels result;
  if (!plugin::parsesAsUrl(withDevice)) {
    result.error = "Invalid channel URL";
    return result;
  }
  StatusOr<Answer> outcome =
      exchange.exchange(session_.makeRequest(withDevice, "GET", std::nullopt, true), kListKinds, true);
  if (!outcome.ok()) return exchange.failedWith<ListChannels>(outcome.status());
  const Answer& answer = *outcome;
  if (auto error = errorField(answer.body)) {
    result.error = *error;
    return result;
  }
  if (!answer.hasResponse || !isSuccess(answer.status)) {
    result.error = "response_error";
    return result;
  }
  auto channels = answer.body.find("channels");
  if (channels != answer.body.end() && channels->is_array()) {
    for (const Json& info : *channels) result.channels.push_back(channelObject(info));
  }
  return result;
}

void ChannelClient::syncDefaultChannel(const std::optional<std::string>& channel,
                                       const std::optional<std::string>& defaultChannelKey) {
  if (!channel) return;
  const std::string name = trimmed(*channel);
  if (name.empty() || name == "builtin") return;
  settings_.setDefaultChannel(name);
  if (defaultChannelKey && !defaultChannelKey->empty()) {
    defaults_.setString(*defaultChannelKey, name);
    defaults_.synchronize();
  }
  session_.log(LogLevel::info, "defaultChannel synchronized from getChannel(): " + name);
}

}  // namespace lumorel
