// Preview payloads and links: the payload document's decoding (a present key of the wrong JSON type
// fails), the texts a failed payload request gives, the payload-URL rule, the deep-link table, and
// checkPreviewUpdate / updatePreview before any download.
#include <gtest/gtest.h>

#include "LumorelPlugin/preview/preview_link.h"
#include "LumorelPlugin/preview/preview_payload.h"
#include "support/plugin_fixture.h"

namespace lumorel::testing {
namespace {

using plugin::PreviewPayload;

// The fixture below starts its preview session with this URL too, so a response scripted for it
// answers both the direct fetches and the plug-in's own payload requests.
const char* kPayloadUrl = "https://previews.example/p/42.json";

// Decoding has three gates, each with its own text: the body must parse, the root must be an
// object, and each known key that is present must have its type. Only the last gate names the key
// at fault.
TEST(PreviewPayloadTest, DecodingAcceptsAbsentNullAndUnknownKeysAndRefusesWrongTypes) {
  // Holds every known key plus "extra", which decoding passes over without failing.
  auto full = PreviewPayload::decode(
      R"({"version":"2.0.0","url":"https://x/b.zip","checksum":"ab","sessionKey":"k:v","message":"m","error":"e",
          "manifest":[{"file_name":"index.html","file_hash":"00","download_url":"https://x/i"}],"extra":{"a":1},
          "manifestSignature":"5f"})");
  ASSERT_TRUE(full.ok()) << full.status().message();
  EXPECT_EQ(full->version, "2.0.0");
  EXPECT_EQ(full->url, "https://x/b.zip");
  ASSERT_TRUE(full->manifest);
  EXPECT_EQ(full->manifest->at(0).file_name, "index.html");
  EXPECT_EQ(full->manifestSignature, "5f");
  // A null counts as absent rather than as a wrong type, so decoding succeeds and both optionals
  // stay empty.
  auto empty = PreviewPayload::decode(R"({"version":null,"manifest":null})");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->version);
  EXPECT_FALSE(empty->manifest);

  // Each pair is a body and the exact text it must fail with. The manifest row with 200 extra
  // brackets on each side is balanced, so it is refused for its nesting depth and not for its
  // syntax. A list whose entries have the wrong shape gives the same text as a manifest that is no
  // list.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "Preview payload is not valid JSON"},
      {"<html>502</html>", "Preview payload is not valid JSON"},
      {R"({"version":"1")", "Preview payload is not valid JSON"},
      {R"(["version"])", "Preview payload is not a JSON object"},
      {R"("2.0.0")", "Preview payload is not a JSON object"},
      {R"({"version":2})", "Preview payload \"version\" is not a text"},
      {R"({"url":["https://x"]})", "Preview payload \"url\" is not a text"},
      {R"({"checksum":true})", "Preview payload \"checksum\" is not a text"},
      {R"({"sessionKey":{}})", "Preview payload \"sessionKey\" is not a text"},
      {R"({"manifestSignature":7})", "Preview payload \"manifestSignature\" is not a text"},
      {R"({"version":"2.0.0","manifest":[)" + std::string(200, '[') + std::string(200, ']') + "]}",
       "Preview payload is not valid JSON"},
      {R"({"message":1})", "Preview payload \"message\" is not a text"},
      {R"({"error":false})", "Preview payload \"error\" is not a text"},
      {R"({"manifest":{"file_name":"a"}})", "Preview payload \"manifest\" is not a list of entries"},
      {R"({"manifest":["a"]})", "Preview payload \"manifest\" is not a list of entries"},
      {R"({"manifest":[{"file_name":3}]})", "Preview payload \"manifest\" is not a list of entries"},
  };
  // The assertion on ok() comes first because there is a failure text to compare only when
  // decoding failed.
  for (const auto& [body, message] : refused) {
    auto decoded = PreviewPayload::decode(body);
    ASSERT_FALSE(decoded.ok()) << body;
    EXPECT_EQ(decoded.status().message(), message) << body;
  }
}

// The text for a failed request is chosen in order: the payload's "message", then its "error",
// then the raw body when it does not decode but is UTF-8, and last a sentence with the HTTP
// status.
TEST(PreviewPayloadTest, FailedRequestsGiveTheServerTextOrTheStatus) {
  test::ScriptedHttpClient http;
  // The length is given explicitly: 2 bytes that cannot occur in UTF-8, then 9 characters of plain
  // text, 11 in all.
  const std::string nonUtf8 = std::string("\xff\xfe not text", 11);
  // Each row is status, body and expected text. {"other":1} decodes but offers no text, so the
  // status sentence is used, while "Preview gone" does not decode and is passed on as it is. By
  // the same rule an empty 500 body gives an empty text, not the status sentence.
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {404, R"({"message":"No such preview","error":"not_found"})", "No such preview"},
      {404, R"({"error":"not_found"})", "not_found"},
      {404, R"({"other":1})", "Preview payload request failed with HTTP 404"},
      {404, "Preview gone", "Preview gone"},
      {500, "", ""},
      {404, nonUtf8, "Preview payload request failed with HTTP 404"},
      {403, R"({"message":7})", "{\"message\":7}"},  // not decodable, but UTF-8 text
  };
  for (const auto& [status, body, message] : cases) {
    http.clear();
    http.respond(kPayloadUrl, status, body);
    auto fetched = plugin::fetchPreviewPayload(http, kPayloadUrl);
    ASSERT_FALSE(fetched.ok()) << body;
    EXPECT_EQ(fetched.status().message(), message) << body;
  }
  // The last request is the one of the 403 row. A fetch sends the same method, header and
  // one-minute limit whatever the answer turns out to be.
  const HttpRequest sent = http.requests().back();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.headers.at("Accept"), "application/json");
  EXPECT_EQ(sent.timeout, Millis(60000));

  http.clear();
  // A transport error carries no status or body, so the text comes from the error code: kTimedOut
  // has a sentence of its own.
  http.fail(kPayloadUrl, http_error_code::kTimedOut, "timed out");
  EXPECT_EQ(plugin::fetchPreviewPayload(http, kPayloadUrl).status().message(), "Preview payload request timed out");
  http.clear();
  // The version value alone is kMaxPreviewPayloadBytes long, and the 12 bytes before it and 2
  // after it take the body 14 bytes over the limit. The body is valid JSON with a 200 status, so
  // only its size can make the fetch fail.
  http.respond(kPayloadUrl, 200, R"({"version":")" + std::string(plugin::kMaxPreviewPayloadBytes, 'x') + R"("})");
  EXPECT_EQ(plugin::fetchPreviewPayload(http, kPayloadUrl).status().message(),
            "Preview payload is larger than 134217728 bytes");
  http.clear();
  http.respond(kPayloadUrl, 200, R"({"version":"2.0.0"})");
  EXPECT_EQ(plugin::fetchPreviewPayload(http, kPayloadUrl)->version, "2.0.0");
}

TEST(PreviewLinkTest, OnlyLowerCaseHttpAndHttpsPayloadUrlsAreValid) {
  // The first member is the option as given and the second the accepted URL, with nullopt for a
  // refusal. Blank and absent input are refused here, so a caller that treats them as "no URL"
  // must sort them out beforehand.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {" \thttps://x.example/p.json\n", "https://x.example/p.json"},
      {"http://127.0.0.1:8080/p", "http://127.0.0.1:8080/p"},
      {"HTTPS://x.example/p", std::nullopt},
      {"hTTp://x.example/p", std::nullopt},
      {"ovelo://preview/bundle", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"https://", std::nullopt},
      {"https:x.example", std::nullopt},
      {"https://x.example/a b", std::nullopt},
      {"https://x.example/%zz", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(plugin::validatedPayloadUrl(text), expected) << text.value_or("<absent>");
  }
}

// For the app's own scheme the host and path are read as one list of segments with the empty ones
// dropped, and the list must be exactly "preview" and then "bundle" or "channel". A web link is
// held to its exact path, so an extra or trailing slash that passes in the first form fails in the
// second.
TEST(PreviewLinkTest, DeepLinksAreClassifiedByTheirNormalizedPath) {
  // Splits into three segments, "preview", the 20000 letters and "bundle", so it must be refused
  // although both ends look right.
  const std::string longPath = "ovelo://preview/" + std::string(20000, 'a') + "/bundle";
  // 5000 slashes in a row leave only empty segments between the two names, so the link still
  // counts as preview/bundle.
  std::string manySlashes = "ovelo://preview";
  for (int i = 0; i < 5000; ++i) manySlashes += "/";
  manySlashes += "bundle";
  // Query and fragment play no part in the match. Segments are compared as written: an escaped
  // letter or slash is not decoded first, and both scheme and segments are case-sensitive.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ovelo://preview/bundle", true},
      {"ovelo://preview/channel", true},
      {"ovelo:///preview/bundle", true},
      {"ovelo://preview//bundle/", true},
      {"ovelo://preview/channel?name=beta#top", true},
      {"ovelo:preview/bundle", true},
      {manySlashes, true},
      {"https://app.example/preview/bundle", true},
      {"http://app.example/preview/channel?x=1", true},
      {"ovelo://preview/other", false},
      {"ovelo://preview/bundle/extra", false},
      {"ovelo://preview", false},
      {"ovelo://", false},
      {"ovelo://bundle/preview", false},
      {"OVELO://preview/bundle", false},
      {"ovelo://Preview/bundle", false},
      {"ovelo://preview%2Fbundle", false},
      {"ovelo://preview/%62undle", false},
      {"ovelo://preview/bundle%2F", false},
      {"https://app.example/app/preview/bundle", false},
      {"https://app.example/preview/bundle/", false},
      {"https://app.example//preview/bundle", false},
      {"other://preview/bundle", false},
      {"ovelo://preview/bun dle", false},
      {longPath, false},
      {"", false},
  };
  for (const auto& [url, expected] : cases) {
    // The cut keeps a failure message readable for the two links that are thousands of characters
    // long.
    EXPECT_EQ(plugin::isPreviewDeepLink(url), expected) << url.substr(0, 80);
  }
}

// A link gives a target only when its path is a preview path and its payloadUrl passes the web URL
// rule. The origin is a separate check, made here with sameOrigin.
TEST(PreviewLinkTest, ALinkNamesItsPayloadOnlyByAWebUrlAndOnlyOnTheServicesOrigin) {
  const std::string payload = "https://updates.example/preview/beta";
  // Each row is link, expected payload URL and expected name. Query values are percent-decoded and
  // "+" becomes a space, so "Beta+build" reads "Beta build". The row ending in "%2" has an
  // incomplete escape and yields no target, as does a link with a name alone.
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>> cases = {
      {"ovelo://preview/channel?payloadUrl=https%3A%2F%2Fupdates.example%2Fpreview%2Fbeta", payload, std::nullopt},
      {"ovelo://preview/bundle?name=Beta+build&payloadUrl=" + payload, payload, "Beta build"},
      {"ovelo://preview/channel?payloadUrl=ftp%3A%2F%2Fupdates.example%2Fp", std::nullopt, std::nullopt},
      {"ovelo://preview/channel?payloadUrl=https%3A%2", std::nullopt, std::nullopt},
      {"ovelo://preview/channel?name=beta", std::nullopt, std::nullopt},
      {"ovelo://preview/other?payloadUrl=" + payload, std::nullopt, std::nullopt},
  };
  for (const auto& [link, url, name] : cases) {
    auto target = plugin::previewLinkTarget(link);
    // A missing target is mapped to nullopt, so one table can hold both links with a payload and
    // links without one.
    EXPECT_EQ(target ? std::optional(target->payloadUrl) : std::nullopt, url) << link;
    EXPECT_EQ(target ? target->name : std::nullopt, name) << link;
  }
  // Scheme and host are compared without regard to case and the path is ignored, so these two
  // match. Each of the next three lines changes one part: the port, the scheme, then the host,
  // which must match in full and not just at its start.
  EXPECT_TRUE(plugin::sameOrigin(payload, "HTTPS://Updates.Example/updates"));
  EXPECT_FALSE(plugin::sameOrigin(payload, "https://updates.example:8443/updates"));
  EXPECT_FALSE(plugin::sameOrigin(payload, "http://updates.example/updates"));
  EXPECT_FALSE(plugin::sameOrigin(payload, "https://updates.example.evil/updates"));
}

// Leaves each test inside a running preview session: A is the normal bundle to fall back to, B at
// version 2.0.0 is shown, and kPayloadUrl is the session's payload.
class PreviewUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.installBundle(kA, "1.0.0", BundleStatus::SUCCESS);
    f.installBundle(kB, "2.0.0", BundleStatus::SUCCESS);
    f.make(Json{{"allowPreview", true}});
    // A is made current on a first instance, and the second make() then starts from that stored
    // state, so the session below finds A running and keeps it as the fallback.
    ASSERT_TRUE(f.engine().set(kA));
    f.make(Json{{"allowPreview", true}});
    f.plugin().load();
    f.finishCleanup();
    f.dispatcher.runUntilIdle();
    // The session has to start before B is set: B is then recorded as a preview with this payload
    // URL, which the update methods look up by its id.
    ASSERT_TRUE(run("startPreviewSession", Json{{"payloadUrl", kPayloadUrl}})->wasResolved());
    ASSERT_TRUE(run("set", Json{{"id", kB}})->wasResolved());
  }
  // The calls answer through queued work, so the queues are drained before the call is returned
  // and its outcome can be read at once.
  std::shared_ptr<FakePluginCall> run(const std::string& method, Json options = Json::object()) {
    auto c = f.call(method, std::move(options));
    f.dispatcher.runUntilIdle();
    return c;
  }
  const char* kA = "A1b2C3d4E5";
  const char* kB = "B1b2C3d4E5";
  PluginFixture f;
};

// A check compares the payload's version with that of the bundle named by id, here 2.1.0 against
// 2.0.0, and only reports the difference.
TEST_F(PreviewUpdateTest, CheckReportsANewerVersionWithoutDownloading) {
  f.http.respond(kPayloadUrl, 200, R"({"version":"2.1.0","url":"https://cdn.example/b.zip"})");
  auto c = run("checkPreviewUpdate", Json{{"id", kB}});
  ASSERT_TRUE(c->wasResolved()) << c->rejectMessage().value_or("");
  // The empty-object fallback avoids reading through an empty optional.
  const Json result = c->result().value_or(Json::object());
  EXPECT_EQ(result["latestVersion"], "2.1.0") << result.dump();
  EXPECT_EQ(result["upToDate"], false);
  EXPECT_EQ(result["updated"], false);
  EXPECT_EQ(result["bundle"]["id"], kB);
  EXPECT_EQ(result["preview"]["payloadUrl"], kPayloadUrl);
  EXPECT_TRUE(f.http.requestsTo("https://cdn.example/b.zip").empty());

  f.http.clear();
  // Equal versions settle the matter before download information is looked for, so this payload
  // resolves as up to date without a url or manifest.
  f.http.respond(kPayloadUrl, 200, R"({"version":"2.0.0"})");
  auto same = run("updatePreview", Json{{"id", kB}});
  ASSERT_TRUE(same->wasResolved()) << same->rejectMessage().value_or("");
  const Json sameResult = same->result().value_or(Json::object());
  EXPECT_EQ(sameResult["upToDate"], true);
  EXPECT_EQ(sameResult["updated"], false);
}

// Each fault must surface twice with the same text, in the rejection and in the error log, and
// must not switch bundles or end the session.
TEST_F(PreviewUpdateTest, PayloadFaultsRejectWithTheirTextAndLeaveTheSessionAlone) {
  // The version is checked before the download information. 3.0.0 differs from B's 2.0.0, so a url
  // or a non-empty manifest is needed and an empty list counts as none. In the last row 0xC3 opens
  // a two-byte character that 0x28 cannot continue, so the body is not UTF-8 and the status is
  // reported.
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {200, R"({"url":"https://cdn.example/b.zip"})", "Preview payload is missing a version"},
      {200, R"({"version":""})", "Preview payload is missing a version"},
      {200, R"({"version":"3.0.0"})", "Preview payload is missing download information"},
      {200, R"({"version":"3.0.0","manifest":[]})", "Preview payload is missing download information"},
      {200, R"({"version":3})", "Preview payload \"version\" is not a text"},
      {404, R"({"message":"No such preview"})", "No such preview"},
      {404, "gone", "gone"},
      {404, std::string("\xc3\x28", 2), "Preview payload request failed with HTTP 404"},
  };
  for (const auto& [status, body, description] : cases) {
    f.http.clear();
    f.http.respond(kPayloadUrl, status, body);
    auto c = run("updatePreview", Json{{"id", kB}});
    EXPECT_EQ(c->rejectMessage(), "Could not update preview: " + description) << body;
    EXPECT_TRUE(f.logged(LogLevel::error, "Could not update preview: " + description)) << body;
  }
  // Checked once after the loop, so it covers all eight faults in a row.
  EXPECT_EQ(f.engine().getCurrentBundleId(), kB);
  EXPECT_TRUE(f.plugin().previewSession().sessionEnabled());

  // A was the running bundle when the session began and was not previewed, so no payload URL is
  // recorded for it. This rejection comes without the "Could not update preview" prefix.
  EXPECT_EQ(run("checkPreviewUpdate", Json{{"id", kA}})->rejectMessage(),
            "Preview " + std::string(kA) + " has no payloadUrl to update from");
  // Without an id the session's own payload is read; outside a session there is none.
  ASSERT_TRUE(run("resetPreview")->wasResolved());
  EXPECT_EQ(run("updatePreview")->rejectMessage(), "Preview update called without id");
}

TEST_F(PreviewUpdateTest, WithoutAnIdTheSessionsPayloadIsCheckedBeforeAnyPreviewBundleExists) {
  // A fresh session on the normal bundle: nothing previewed yet, so no id exists.
  ASSERT_TRUE(run("resetPreview")->wasResolved());
  // Leaving keeps a transition open until the page reports ready, so it is confirmed before the
  // next session starts.
  ASSERT_TRUE(run("notifyAppReady")->wasResolved());
  ASSERT_TRUE(run("startPreviewSession", Json{{"payloadUrl", kPayloadUrl}})->wasResolved());
  f.http.respond(kPayloadUrl, 200, R"({"version":"2.1.0","url":"https://cdn.example/b.zip"})");
  auto c = run("checkPreviewUpdate");
  ASSERT_TRUE(c->wasResolved()) << c->rejectMessage().value_or("");
  const Json result = c->result().value_or(Json::object());
  EXPECT_EQ(result["latestVersion"], "2.1.0");
  EXPECT_EQ(result["upToDate"], false);
  // No preview has been set in this session, so the version compared is that of A, the bundle
  // still running.
  EXPECT_EQ(result["bundle"]["id"], kA);
  EXPECT_FALSE(result.contains("preview")) << "the normal bundle is no preview";
  EXPECT_TRUE(f.http.requestsTo("https://cdn.example/b.zip").empty());
  // updatePreview goes on to the download (which these fakes cannot do; the browser test installs
  // one), and its failure leaves the normal bundle shown.
  auto update = run("updatePreview");
  EXPECT_EQ(update->rejectMessage(), "Could not update preview: downloads need an HTTP client and a ZIP reader");
  EXPECT_EQ(f.engine().getCurrentBundleId(), kA);
}

TEST_F(PreviewUpdateTest, APreviewLinkToAPayloadOffTheUpdateServiceIsRefusedUnread) {
  f.http.clear();
  // The session itself was started with this very URL through the JavaScript method, yet as a link
  // it is refused: a link's payload must share the update service's origin. The refusal comes
  // before any request is made.
  f.host.post(AppEvent::OpenURL,
              Json{{"url", std::string("ovelo://preview/channel?payloadUrl=") + kPayloadUrl}});
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(f.logged(LogLevel::error,
                       "Could not open preview link: the payload URL is not served by the update service"));
  EXPECT_TRUE(f.http.requestsTo(kPayloadUrl).empty());
  EXPECT_EQ(f.engine().getCurrentBundleId(), kB);
  EXPECT_TRUE(f.plugin().previewSession().sessionEnabled()) << "nor does it leave the running preview";
}

// The refresh answers true when the preview is reloaded or replaced without a fault and false when
// it fails, and a failure has to take down the cover it put over the page.
TEST_F(PreviewUpdateTest, TheMenuRefreshReloadsAnUnchangedPreviewAndHidesTheCoverOnAFault) {
  // The version equals B's, so the url is left unused and the current bundle is reloaded in its
  // place.
  f.http.respond(kPayloadUrl, 200, R"({"version":"2.0.0","url":"https://cdn.example/b.zip"})");
  // Cleared so that the single appReloaded event counted below can only come from the refresh.
  f.host.clearEvents();
  EXPECT_TRUE(f.plugin().previewUpdate().refreshPreviewSession());
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(f.logged(LogLevel::info, "Preview payload unchanged, reloading current bundle"));
  EXPECT_EQ(f.host.eventsNamed("appReloaded").size(), 1u);
  EXPECT_TRUE(f.http.requestsTo("https://cdn.example/b.zip").empty());

  f.http.clear();
  // A newer version with nothing to download fails after the cover is up, which is the path where
  // a cover could be left behind.
  f.http.respond(kPayloadUrl, 200, R"({"version":"3.0.0"})");
  EXPECT_FALSE(f.plugin().previewUpdate().refreshPreviewSession());
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(f.logged(LogLevel::error,
                       "Could not refresh preview session: Preview payload is missing download information"));
  EXPECT_TRUE(f.logged(LogLevel::info, "Preview transition loader hidden: reload-preview-session-failed"));
  EXPECT_EQ(f.host.recordingUi().visibleOverlayCount(), 0);
  EXPECT_EQ(f.engine().getCurrentBundleId(), kB);
}

}  // namespace
}  // namespace lumorel::testing
