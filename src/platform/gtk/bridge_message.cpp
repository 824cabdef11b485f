#include "platform/gtk/bridge_message.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace lumorel::gtk {
namespace {

// A field of the wrong type counts as absent, so callers need no type checks of their own.
std::optional<std::string> textField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

StatusOr<BridgeMessage> parseBridgeMessage(const std::string& text, const std::string& token) {
  Json j = parseExternalJson(text);
  if (j.is_discarded() || !j.is_object()) return invalidArgumentError("not a JSON object");
  auto sentToken = textField(j, "token");
  if (!sentToken || token.empty() || *sentToken != token) return permissionDeniedError("missing or wrong bridge token");
  auto type = textField(j, "type");
  auto plugin = textField(j, "plugin");
  if (type && *type == "console") {
    auto level = textField(j, "level");
    static const char* const kLevels[] = {"log", "info", "warn", "error", "debug"};
    if (!level ||
        std::none_of(std::begin(kLevels), std::end(kLevels), [&](const char* l) { return *level == l; })) {
      return invalidArgumentError("a console message without a known level");
    }
    BridgeMessage message;
    message.type = BridgeMessage::Type::Console;
    message.level = *level;
    message.text = textField(j, "text").value_or("");
    message.source = textField(j, "source").value_or("");
    return message;
  }
  if (!type || !plugin || plugin->empty()) return invalidArgumentError("no type or plug-in name");

  BridgeMessage message;
  message.plugin = *plugin;
  if (*type == "call") {
    auto method = textField(j, "method");
    auto callbackId = textField(j, "callbackId");
    if (!method || method->empty() || !callbackId || callbackId->empty()) {
      return invalidArgumentError("a call without method or callback id");
    }
    message.type = BridgeMessage::Type::Call;
    message.method = *method;
    message.callbackId = *callbackId;
    auto options = j.find("options");
    if (options != j.end() && !options->is_null()) {
      if (!options->is_object()) return invalidArgumentError("call options are not an object");
      message.options = *options;
    }
    return message;
  }
  if (*type == "addListener" || *type == "removeListener") {
    auto event = textField(j, "event");
    if (!event || event->empty()) return invalidArgumentError("a listener message without event name");
    message.type = *type == "addListener" ? BridgeMessage::Type::AddListener : BridgeMessage::Type::RemoveListener;
    message.event = *event;
    return message;
  }
  return invalidArgumentError("unknown message type");
}

std::optional<std::string> originOfUrl(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  std::optional<std::string> origin;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if (scheme && host && *host) {
    std::string name = lower(host);
    if (name.find(':') != std::string::npos) name = "[" + name + "]";  // IPv6, as location.host writes it
    origin = lower(scheme) + "://" + name;
    // GLib reports -1 when the URL names no port, hence the test for a positive one below.
    int port = g_uri_get_port(uri);
    bool defaultPort = (port == 80 && lower(scheme) == "http") || (port == 443 && lower(scheme) == "https");
    if (port > 0 && !defaultPort) origin->append(":" + std::to_string(port));
  }
  g_uri_unref(uri);
  return origin;
}

std::string userScriptPatternFor(const std::string& origin) {
  size_t hostStart = origin.find("://");
  size_t colon = origin.rfind(':');
  // An IPv6 host ends with "]"; only a colon after it starts a port.
  if (hostStart != std::string::npos && colon > hostStart + 2 &&
      origin.find(']', colon) == std::string::npos) {
    return origin.substr(0, colon) + "/*";
  }
  return origin + "/*";
}

Json resolveMessage(const std::string& callbackId, const Json& data) {
  return Json{{"type", "resolve"}, {"callbackId", callbackId}, {"data", data}};
}

Json rejectMessage(const std::string& callbackId, const std::string& message, const std::optional<std::string>& code,
                   const std::optional<Json>& data) {
  // Code and data appear only when given, so the page sees absent keys rather than nulls.
  Json error{{"message", message}};
  if (code) error["code"] = *code;
  if (data) error["data"] = *data;
  return Json{{"type", "reject"}, {"callbackId", callbackId}, {"error", error}};
}

Json eventMessage(const std::string& plugin, const std::string& event, const Json& data) {
  return Json{{"type", "event"}, {"plugin", plugin}, {"event", event}, {"data", data}};
}

std::string deliveryScript(const Json& message) {
  // JSON becomes a script literal here. Escaping to ASCII keeps line separators such as U+2028 out
  // of the source, and `replace` substitutes invalid UTF-8, where dump would otherwise throw.
  std::string literal = message.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
  return "if (typeof window.__lumorelNative === 'function') window.__lumorelNative(" + literal + ");";
}

}  // namespace lumorel::gtk
