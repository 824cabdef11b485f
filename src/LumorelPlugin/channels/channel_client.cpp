#include "LumorelPlugin/channels/channel_client.h"

#include <cctype>
#include <variant>

#include "LumorelPlugin/service/url_text.h"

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

// A common failure: the result's message (empty where the call leaves it) and error. An answer whose
// body did not decode keeps its status and body, for getChannel's plain-text fallback.
struct Failure {
  std::string message;
  std::string error;
  int status = 0;
  std::string body = {};
};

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

using Outcome = std::variant<Failure, Answer>;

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

bool isChannelList(const Json& value) {
  if (!value.is_array()) return false;
  for (const Json& item : value)
    if (!isChannelInfo(item)) return false;
  return true;
}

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
  const size_t hash = url.find('#');
  std::string base = url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  char separator = base.find('?') == std::string::npos ? '?' : (base.back() == '?' || base.back() == '&' ? 0 : '&');
  for (const auto& [name, value] : items) {
    if (separator) base += separator;
    base += plugin::percentEncoded(name) + "=" + plugin::percentEncoded(value);
    separator = '&';
  }
  return base + fragment;
}

class ChannelExchange {
 public:
  ChannelExchange(ServiceSession& session, const CallWords& words) : session_(session), words_(words) {}

  // Remote block, missing and invalid URL: steps that need no request. `listTexts` picks the list
  // call's texts, which have no message.
  std::optional<Failure> precheck(const std::string& url, bool listTexts) {
    if (session_.isRemoteBlocked()) {
      auto [error, message] = session_.currentBlock();
      session_.log(LogLevel::debug, std::string("Skipping ") + words_.label + " due to remote block (" + error + ").");
      return Failure{listTexts ? "" : message, error};
    }
    if (url.empty()) {
      session_.log(LogLevel::error, "Channel URL is not set");
      if (listTexts) return Failure{"", "Channel URL is not set"};
      return Failure{"Channel URL is not set", "missing_config"};
    }
    if (!plugin::parsesAsUrl(url)) {
      session_.log(LogLevel::error, "Invalid channel URL");
      if (listTexts) return Failure{"", "Invalid channel URL"};
      return Failure{"Channel URL is invalid", "invalid_config"};
    }
    return std::nullopt;
  }

  // Sending and the failures after it, then decoding with `kinds`.
  template <size_t N>
  Outcome exchange(const std::optional<HttpRequest>& request,
                   const std::pair<const char*, bool (*)(const Json&)> (&kinds)[N], bool listTexts) {
    if (!request) return Failure{"", "Request failed: invalid request"};
    RequestResult result = session_.performRequest(*request, words_.label);
    const int status = result.response ? result.response->status : 0;
    RateLimitResult limit = session_.handleRateLimit(status, !result.response, result.data, result.response);
    if (limit.rateLimited) return Failure{listTexts ? "" : limit.message, limit.error};
    if (result.timedOut) return Failure{"", "Request timed out"};
    if (result.error) {
      session_.log(LogLevel::error, words_.failedLog);
      session_.log(LogLevel::debug, "Error: " + result.error->description);
      return Failure{"", "Request failed: " + result.error->description};
    }
    if (!result.data || result.data->empty()) return Failure{"", "Request failed: empty response"};
    auto body = decodeObject(*result.data, kinds);
    if (!body) return Failure{"", "decode_error", status, *result.data};
    return Answer{status, result.response.has_value(), std::move(*body)};
  }

 private:
  ServiceSession& session_;
  const CallWords& words_;
};

// The set request: the device with the channel it asks for.
Outcome postChannel(ServiceSession& session, const std::string& url, const std::string& channel) {
  ChannelExchange exchange(session, kSetWords);
  if (auto failure = exchange.precheck(url, false)) return *failure;
  InfoObject info = session.createInfoObject(std::nullopt);
  info.channel = channel;
  return exchange.exchange(session.makeRequest(url, "POST", info.toJson(), false), kSetKinds, false);
}

template <typename Result>
Result failedWith(const Failure& failure) {
  Result result;
  if constexpr (requires { result.message; }) result.message = failure.message;
  result.error = failure.error;
  return result;
}

}  // namespace

SetChannel ChannelClient::setChannel(const std::string& channel, const std::string& defaultChannelKey,
                                     bool allowSetDefaultChannel, const std::string& configDefaultChannel) {
  if (!allowSetDefaultChannel) {
    session_.log(LogLevel::error, "setChannel is disabled by allowSetDefaultChannel config");
    return failedWith<SetChannel>({"setChannel is disabled by configuration", "disabled_by_config"});
  }
  Outcome outcome = postChannel(session_, settings_.channelUrl(), channel);
  if (auto* failure = std::get_if<Failure>(&outcome)) return failedWith<SetChannel>(*failure);
  const Answer& answer = std::get<Answer>(outcome);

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
  Outcome outcome = postChannel(session_, settings_.channelUrl(), name);
  std::string problem;
  if (auto* failure = std::get_if<Failure>(&outcome)) {
    problem = failure->error;
  } else if (const Answer& answer = std::get<Answer>(outcome); !isSuccess(answer.status)) {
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
  if (auto failure = exchange.precheck(url, false)) return failedWith<GetChannel>(*failure);
  // An unset the service has not taken yet goes first, so that the answer below is the service's own.
  const std::optional<std::string> pendingUnset = defaults_.string(kUnsetPendingKey);
  bool unsetPending = pendingUnset.has_value();
  if (unsetPending && sendUnset(*pendingUnset)) unsetPending = false;
  Outcome outcome = exchange.exchange(
      session_.makeRequest(url, "PUT", session_.createInfoObject(std::nullopt).toJson(), false), kGetKinds, false);
  // The service knows no channel for this device: the one it asks for is the answer.
  const auto notFound = [this] {
    GetChannel fallback;
    fallback.channel = settings_.defaultChannel();
    fallback.status = "default";
    return fallback;
  };
  if (auto* failure = std::get_if<Failure>(&outcome)) {
    // The same refusal in plain text.
    if (failure->error == "decode_error" && failure->status == 400 &&
        failure->body.find("channel_not_found") != std::string::npos && !settings_.defaultChannel().empty())
      return notFound();
    return failedWith<GetChannel>(*failure);
  }
  const Answer& answer = std::get<Answer>(outcome);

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
  if (auto failure = exchange.precheck(url, true)) return failedWith<ListChannels>(*failure);
  const std::string withDevice = withQueryItems(url, session_.createInfoObject(std::nullopt).queryItems());
  ListChannels result;
  if (!plugin::parsesAsUrl(withDevice)) {
    result.error = "Invalid channel URL";
    return result;
  }
  Outcome outcome = exchange.exchange(session_.makeRequest(withDevice, "GET", std::nullopt, true), kListKinds, true);
  if (auto* failure = std::get_if<Failure>(&outcome)) return failedWith<ListChannels>(*failure);
  const Answer& answer = std::get<Answer>(outcome);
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
