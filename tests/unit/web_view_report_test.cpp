// Page reports as statistics: the type → action table, URL scrubbing and the field bounds.
#include <gtest/gtest.h>

#include "LumorelPlugin/stats/web_view_error_script.h"
#include "LumorelPlugin/stats/web_view_report.h"
#include "support/plugin_fixture.h"

namespace lumorel::plugin {
namespace {

TEST(WebViewReport, TypeMapsToAction) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"unhandled_rejection", "webview_unhandled_rejection"},
      {"resource_error", "webview_resource_error"},
      {"security_policy_violation", "webview_security_policy_violation"},
      {"webview_unclean_restart", "webview_unclean_restart"},
      {"render_process_gone", "webview_render_process_gone"},
      {"web_content_process_terminated", "webview_content_process_terminated"},
      {"webview_dom_content_loaded", "webview_dom_content_loaded"},
      {"webview_page_loaded", "webview_page_loaded"},
      {"javascript_error", "webview_javascript_error"},
      {std::nullopt, "webview_javascript_error"},
      {"made_up", "webview_javascript_error"},
  };
  for (const auto& [type, action] : cases) EXPECT_EQ(webViewStatsAction(type), action) << type.value_or("(absent)");
}

TEST(WebViewReport, UrlsLoseUserInfoQueryFragmentAndIdLikeSegments) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:secret@example.com/users/123456/a1b2c3d4e5f6a7b8c9d0?token=abc#me",
       "https://example.com/users/redacted/redacted"},
      {"app://localhost/index.html?x=1", "app://localhost/index.html"},
      {"http://h:8080/a/550e8400-E29B-41d4-a716-446655440000/12345/deadbeef", "http://h:8080/a/redacted/12345/deadbeef"},
      {"http://h//x/", "http://h//x/"},
      {"https://example.com", "https://example.com"},
      {"http://[::1]:9/p/1234567", "http://[::1]:9/p/redacted"},
      {"about:blank#frag", "about:blank"},
      {"file:///home/me/secret.html?q", "file:///home/me/secret.html"},
      {"/relative/123456?q#f", "/relative/123456"},
      {"plain#text?x", "plain"},
      {"", ""},
  };
  for (const auto& [url, clean] : cases) EXPECT_EQ(cleanReportedUrl(url), clean) << url;
}

TEST(WebViewReport, MetadataIsBoundedCleanedAndTextOnly) {
  const std::string longMessage(5000, 'm');
  std::string accented;
  for (int i = 0; i < 3000; ++i) accented += "é";
  Json report = {{"type", "made_up"},
                 {"message", longMessage},
                 {"stack", accented},
                 {"lineno", "12"},
                 {"colno", "7"},
                 {"line", 99},  // not a text: ignored, so "lineno" fills it
                 {"href", "https://example.com/a?secret=1"},
                 {"source", ""},
                 {"tag_name", Json::object()},
                 {"session_id", std::string(300, 's')},
                 {"previous_href", "app://localhost/#/orders/12345678"}};
  StatsMetadata m = webViewReportMetadata(report);
  EXPECT_EQ(m.at("error_type"), "made_up");
  EXPECT_EQ(m.at("message"), std::string(1024, 'm'));
  EXPECT_EQ(m.at("stack").size(), 2048u * 2) << "2048 characters, none split";
  EXPECT_EQ(m.at("line"), "12");
  EXPECT_EQ(m.at("column"), "7");
  EXPECT_EQ(m.at("href"), "https://example.com/a");
  EXPECT_EQ(m.at("session_id"), std::string(128, 's'));
  EXPECT_EQ(m.at("previous_href"), "app://localhost/");
  EXPECT_FALSE(m.contains("source")) << "empty after cleaning";
  EXPECT_FALSE(m.contains("tag_name"));
  EXPECT_FALSE(m.contains("user_agent"));

  EXPECT_EQ(webViewReportMetadata(Json::object()), (StatsMetadata{{"error_type", "javascript_error"}}));
  EXPECT_EQ(webViewReportMetadata(Json::array()), (StatsMetadata{{"error_type", "javascript_error"}}));
}

// At load the page script is added once for every later page (document start, main frame) and run
// once in the page already there; the page's reports arrive through reportWebViewError.
TEST(WebViewReport, PluginInstallsThePageScriptOnceAndQueuesReports) {
  testing::PluginFixture f;
  f.load();
  f.finishCleanup();
  f.dispatcher.runUntilIdle();
  const std::string pageScript = f.plugin().webViewStatsReporter()->script();
  int added = 0;
  for (const auto& script : f.host.fakeWebView().userScripts()) {
    if (script.source != pageScript) continue;
    ++added;
    EXPECT_TRUE(script.mainFrameOnly);
  }
  EXPECT_EQ(added, 1);
  const auto evaluated = f.host.fakeWebView().evaluatedScripts();
  EXPECT_EQ(std::count(evaluated.begin(), evaluated.end(), pageScript), 1);
  EXPECT_TRUE(f.plugin().webViewStatsReporter()->installed());
  const size_t scriptsBefore = f.host.fakeWebView().userScripts().size();
  f.plugin().webViewStatsReporter()->install(&f.host.fakeWebView());
  EXPECT_EQ(f.host.fakeWebView().userScripts().size(), scriptsBefore) << "installed once for the plug-in's life";

  auto call = f.call("reportWebViewError", Json{{"type", "resource_error"},
                                                {"message", "Resource failed to load"},
                                                {"source", "app://localhost/img/a.png?sig=1"},
                                                {"tag_name", "IMG"}});
  EXPECT_TRUE(call->wasResolved());
  auto sent = f.stats->sentNamed("webview_resource_error");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].metadata->at("source"), "app://localhost/img/a.png");
  EXPECT_EQ(sent[0].metadata->at("tag_name"), "IMG");
  EXPECT_EQ(sent[0].versionName, f.engine().getCurrentBundle().getVersionName());
}

}  // namespace
}  // namespace lumorel::plugin
