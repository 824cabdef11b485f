#pragma once
// What the page half of the bridge may send, and the checks a message must pass before any plug-in
// sees it. Pure, so the refusals can be tested without a web view.
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/status.h"

namespace lumorel::gtk {

struct BridgeMessage {
  enum class Type { Call, AddListener, RemoveListener, Console };
  Type type = Type::Call;
  std::string plugin;
  std::string method;      // Call
  std::string callbackId;  // Call
  std::string event;       // AddListener, RemoveListener
  Json options = Json::object();
  // Console: a line the page wrote to its console, or an error it did not catch.
  std::string level;  // "log", "info", "warn", "error" or "debug"
  std::string text;
  std::string source;  // "url:line", empty when the page's engine did not say
};

// Parses a message text. On refusal returns the reason, worded for the log: kPermissionDenied for a
// missing or wrong token, kInvalidArgument for a message of the wrong shape.
StatusOr<BridgeMessage> parseBridgeMessage(const std::string& text, const std::string& token);

// "scheme://host[:port]" of an absolute URL, lower-cased scheme and host, without the default port
// of http and https (as the page's location.origin); absent for URLs without a host (data:,
// about:blank, file:).
std::optional<std::string> originOfUrl(const std::string& url);

// The user-script pattern for the pages of `origin`. WebKit's patterns cannot name a port, so the
// pattern holds scheme and host only and the page script itself checks the exact origin.
std::string userScriptPatternFor(const std::string& origin);

// The script's answer to a call or an event, as the JSON literal handed to window.__lumorelNative.
Json resolveMessage(const std::string& callbackId, const Json& data);
Json rejectMessage(const std::string& callbackId, const std::string& message, const std::optional<std::string>& code,
                   const std::optional<Json>& data);
Json eventMessage(const std::string& plugin, const std::string& event, const Json& data);
// The script that hands one message to the page. The message is embedded as JSON with every
// non-ASCII character escaped, so no text from a plug-in can change what the script does.
std::string deliveryScript(const Json& message);

}  // namespace lumorel::gtk
