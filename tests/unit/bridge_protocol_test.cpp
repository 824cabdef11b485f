// The checks a bridge message passes before a plug-in sees it, the messages sent back to the page,
// and the retained-event bookkeeping.
#include <gtest/gtest.h>

#include "platform/gtk/bridge_message.h"
#include "platform/gtk/bridge_script.h"
#include "platform/gtk/listener_registry.h"

namespace lumorel::gtk {
namespace {

// 32 lower-case hex digits, the same shape that newBridgeToken() is checked for further down.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// The token is spliced into the JSON from the same constant that is passed as the expected value,
// so the two cannot drift apart. The call must come back with its options as parsed JSON, and the
// listener message with its event name.
TEST(BridgeMessageTest, AcceptsCallsAndListenerMessagesWithTheToken) {
  auto call = parseBridgeMessage(
      R"({"type":"call","plugin":"Lumorel","method":"set","callbackId":"7","options":{"id":"abc"},"token":")" + kToken +
          "\"}",
      kToken);
  ASSERT_TRUE(call.ok()) << call.status().message();
  const auto& m = *call;
  EXPECT_EQ(m.type, BridgeMessage::Type::Call);
  EXPECT_EQ(m.plugin, "Lumorel");
  EXPECT_EQ(m.method, "set");
  EXPECT_EQ(m.callbackId, "7");
  EXPECT_EQ(m.options, Json::parse(R"({"id":"abc"})"));

  auto listen = parseBridgeMessage(R"({"type":"addListener","plugin":"Lumorel","event":"appReady","token":")" +
                                       kToken + "\"}",
                                   kToken);
  ASSERT_TRUE(listen.ok()) << listen.status().message();
  EXPECT_EQ(listen->type, BridgeMessage::Type::AddListener);
  EXPECT_EQ(listen->event, "appReady");
}
// A console message carries no plug-in name and is still accepted, so the plug-in check that the
// refusal cases apply to calls must not reach this type.
TEST(BridgeMessageTest, AcceptsConsoleLinesWithLevelTextAndSource) {
  auto parsed = parseBridgeMessage(
      R"({"type":"console","level":"warn","text":"blank?","source":"app://localhost/main.js:3","token":")" +
          kToken + "\"}",
      kToken);
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  const auto& message = *parsed;
  EXPECT_EQ(message.type, BridgeMessage::Type::Console);
  EXPECT_EQ(message.level, "warn");
  EXPECT_EQ(message.text, "blank?");
  EXPECT_EQ(message.source, "app://localhost/main.js:3");
}


// Each row pairs a message with the exact reason it must be refused for. The row with the empty
// plug-in name also lacks a method and a callback id, which pins that the name is checked before
// them.
TEST(BridgeMessageTest, RefusesWithAReason) {
  // Starts with a comma because it is appended to an object that is still open; each row adds the
  // closing brace itself. Rows about a missing or wrong token leave it out.
  const std::string t = ",\"token\":\"" + kToken + "\"";
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"not json", "not a JSON object"},
      {"[1,2]", "not a JSON object"},
      {R"({"type":"call","plugin":"P","method":"m","callbackId":"1"})", "missing or wrong bridge token"},
      {R"({"type":"call","plugin":"P","method":"m","callbackId":"1","token":"guessed"})", "missing or wrong bridge token"},
      {R"({"type":"call","plugin":"P","method":"m","callbackId":"1","token":7})", "missing or wrong bridge token"},
      {R"({"plugin":"P")" + t + "}", "no type or plug-in name"},
      {R"({"type":"call","plugin":"")" + t + "}", "no type or plug-in name"},
      {R"({"type":"call","plugin":"P","callbackId":"1")" + t + "}", "a call without method or callback id"},
      {R"({"type":"call","plugin":"P","method":"m")" + t + "}", "a call without method or callback id"},
      {R"({"type":"call","plugin":"P","method":"m","callbackId":"1","options":[1])" + t + "}",
       "call options are not an object"},
      {R"({"type":"addListener","plugin":"P")" + t + "}", "a listener message without event name"},
      {R"({"type":"eval","plugin":"P")" + t + "}", "unknown message type"},
      {R"({"type":"console","level":"fatal","text":"x")" + t + "}", "a console message without a known level"},
      {R"({"type":"console","text":"x")" + t + "}", "a console message without a known level"},
      {R"({"type":"console","level":"warn","text":"x","token":"guessed"})", "missing or wrong bridge token"},
      // A page's options nested 200,000 deep: copying them into the call recursed once per level.
      {R"({"type":"call","plugin":"P","method":"m","callbackId":"1","options":{"a":)" + std::string(200000, '[') +
           std::string(200000, ']') + "}" + t + "}",
       "not a JSON object"},
  };
  for (const auto& c : cases) {
    auto parsed = parseBridgeMessage(c.text, kToken);
    // Stops at the first message that is wrongly accepted, since there would be no refusal to
    // compare below. The text is printed to identify the row.
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.status().message(), c.reason) << c.text;
    // The token is what keeps other pages out: its refusal is told apart from a malformed message.
    const bool tokenRefused = c.reason == "missing or wrong bridge token";
    EXPECT_EQ(parsed.code(), tokenRefused ? StatusCode::kPermissionDenied : StatusCode::kInvalidArgument) << c.text;
  }
  // An empty expected token accepts nothing, not an empty sent token.
  EXPECT_FALSE(parseBridgeMessage(R"({"type":"call","plugin":"P","method":"m","callbackId":"1","token":""})", "").ok());
}

// An origin is the scheme and host in lower case plus any port that is not the default, with path
// and query dropped. URLs without a host, and the empty string, give nullopt rather than an empty
// origin.
TEST(BridgeMessageTest, OriginsCompareSchemeHostAndPort) {
  EXPECT_EQ(originOfUrl("app://localhost/index.html?x=1"), "app://localhost");
  EXPECT_EQ(originOfUrl("APP://LocalHost/"), "app://localhost");
  EXPECT_EQ(originOfUrl("http://127.0.0.1:5173/src/main.ts"), "http://127.0.0.1:5173");
  EXPECT_EQ(originOfUrl("about:blank"), std::nullopt);
  EXPECT_EQ(originOfUrl("data:text/html,hi"), std::nullopt);
  EXPECT_EQ(originOfUrl(""), std::nullopt);
  // A host that merely begins with the app's host is a different origin, so a prefix comparison
  // would not be enough.
  EXPECT_NE(originOfUrl("app://localhost.evil.example/"), originOfUrl("app://localhost/"));
  // As location.origin has it: the default port is no part of the origin, any other port is.
  EXPECT_EQ(originOfUrl("http://localhost:80/"), "http://localhost");
  EXPECT_EQ(originOfUrl("https://example.com:443/app/"), "https://example.com");
  // The default port depends on the scheme: 443 is dropped under https, but 80 is the default of
  // http only and stays here.
  EXPECT_EQ(originOfUrl("https://example.com:80/"), "https://example.com:80");
  // The colons inside the brackets belong to the IPv6 address; only the one after the closing
  // bracket introduces a port.
  EXPECT_EQ(originOfUrl("http://[::1]:5173/"), "http://[::1]:5173");
}

// The pattern keeps scheme and host and ends in a wildcard path. Pages on two ports of one host
// therefore share a pattern, and the port has to be compared elsewhere.
TEST(BridgeMessageTest, UserScriptPatternsLeaveThePortToThePageScript) {
  EXPECT_EQ(userScriptPatternFor("app://localhost"), "app://localhost/*");
  EXPECT_EQ(userScriptPatternFor("http://localhost:5173"), "http://localhost/*");
  EXPECT_EQ(userScriptPatternFor("http://[::1]:5173"), "http://[::1]/*");
  // With no port, the last colon lies inside the address, so cutting there would leave a broken
  // host. Hence the bracketed form is tried both with and without a port.
  EXPECT_EQ(userScriptPatternFor("http://[::1]"), "http://[::1]/*");
}

TEST(BridgeMessageTest, DeliveryScriptEmbedsTextsOnlyAsEscapedJson) {
  // The text tries to close the string and the call, and adds a closing script tag, a non-ASCII
  // letter and U+2028, which older JavaScript engines treat as a line end inside a string literal.
  Json hostile = {{"text", "\"); alert(1); (\"\u2028</script>é"}};
  std::string script = deliveryScript(eventMessage("Lumorel", "set", hostile));
  // With a start position of 0, rfind can match only at the beginning, so this is a prefix check.
  // The typeof guard lets the script do nothing on a page that has not defined the function.
  EXPECT_EQ(script.rfind("if (typeof window.__lumorelNative === 'function') window.__lumorelNative(", 0), 0u);
  // Every non-ASCII character is escaped and quotes stay inside the JSON string.
  for (unsigned char c : script) EXPECT_LT(c, 0x80);
  // The searched text is 16 characters long, so adding 16 lands on the first character of the JSON
  // argument. The earlier mention in the typeof guard has no parenthesis after the name and is not
  // matched.
  std::string literal = script.substr(script.find("__lumorelNative(") + 16);
  literal.resize(literal.size() - 2);  // ");"
  Json back = Json::parse(literal);
  // Parsing the argument back must give the original text, so escaping may change how it is
  // written but not its value.
  EXPECT_EQ(back["data"], hostile);
  EXPECT_EQ(back["plugin"], "Lumorel");
  EXPECT_EQ(back["event"], "set");
}

TEST(BridgeMessageTest, RejectionsCarryMessageCodeAndDataOnlyWhenGiven) {
  EXPECT_EQ(rejectMessage("3", "No channel", std::string("SETCHANNEL_FAILED"), Json{{"channel", "beta"}}),
            Json::parse(R"({"type":"reject","callbackId":"3","error":{"message":"No channel","code":"SETCHANNEL_FAILED","data":{"channel":"beta"}}})"));
  // Whole objects are compared, so an absent code or data must leave its key out; a null value
  // would fail here.
  EXPECT_EQ(rejectMessage("4", "Failed", std::nullopt, std::nullopt),
            Json::parse(R"({"type":"reject","callbackId":"4","error":{"message":"Failed"}})"));
  EXPECT_EQ(resolveMessage("5", Json{{"bundle", {{"id", "builtin"}}}}),
            Json::parse(R"({"type":"resolve","callbackId":"5","data":{"bundle":{"id":"builtin"}}})"));
}

TEST(BridgeScriptTest, NewTokensAreLongAndDistinct) {
  std::string a = newBridgeToken();
  std::string b = newBridgeToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // npos means that no character outside the hex digits was found.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// shouldDeliver() tells whether to send an event now and, with the last argument true, keeps it
// when nobody listens. add() hands a kept event to the new listener and forgets it. Here n 1 is
// replaced by n 2, which the first matching add returns and the second no longer finds.
TEST(ListenerRegistryTest, RetainedEventWaitsForTheFirstListenerOnly) {
  ListenerRegistry registry;
  EXPECT_FALSE(registry.shouldDeliver("Lumorel", "appReady", Json{{"n", 1}}, true));
  EXPECT_FALSE(registry.shouldDeliver("Lumorel", "appReady", Json{{"n", 2}}, true));  // the latest wins
  EXPECT_FALSE(registry.shouldDeliver("Lumorel", "download", Json{{"percent", 10}}, false));
  EXPECT_EQ(registry.add("Lumorel", "download"), std::nullopt);  // plain events are not kept
  EXPECT_EQ(registry.add("Other", "appReady"), std::nullopt);    // per plug-in
  EXPECT_EQ(registry.add("Lumorel", "appReady"), (Json{{"n", 2}}));
  EXPECT_EQ(registry.add("Lumorel", "appReady"), std::nullopt);  // consumed
  EXPECT_TRUE(registry.shouldDeliver("Lumorel", "appReady", Json{{"n", 3}}, true));
  EXPECT_EQ(registry.add("Lumorel", "appReady"), std::nullopt);  // delivered, so not kept
}

// Registrations are counted per plug-in and event, so after two adds and one remove the event is
// still delivered. Only the second remove brings the count to 0.
TEST(ListenerRegistryTest, CountsRegistrationsAndForgetsThemWithThePage) {
  ListenerRegistry registry;
  registry.add("Lumorel", "set");
  registry.add("Lumorel", "set");
  registry.remove("Lumorel", "set");
  EXPECT_EQ(registry.listenerCount("Lumorel", "set"), 1);
  EXPECT_TRUE(registry.shouldDeliver("Lumorel", "set", Json::object(), false));
  registry.remove("Lumorel", "set");
  registry.remove("Lumorel", "set");  // more removes than adds do not go negative
  EXPECT_EQ(registry.listenerCount("Lumorel", "set"), 0);

  registry.add("Lumorel", "set");
  // The listener added just above belonged to the old page. Once it is forgotten, the retained
  // event finds nobody, is kept, and goes to the next add.
  registry.pageChanged();
  EXPECT_FALSE(registry.shouldDeliver("Lumorel", "set", Json{{"n", 1}}, true));  // kept for the new page
  EXPECT_EQ(registry.add("Lumorel", "set"), (Json{{"n", 1}}));
}

}  // namespace
}  // namespace lumorel::gtk
