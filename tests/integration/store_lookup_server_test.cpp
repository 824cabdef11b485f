// Store update information end to end: the plug-in (libcurl) asks lumorel-server's /lookup, which
// answers from the store table of its releases folder; a dead store endpoint rejects at once.
#include <gtest/gtest.h>

#include "platform/linux/curl_http_client.h"
#include "support/closed_port.h"
#include "support/plugin_fixture.h"
#include "support/temp_dir.h"
#include "support/test_server_files.h"
#include "support/test_server_process.h"

namespace lumorel {
namespace {

namespace fs = std::filesystem;

// Checks the plug-in's store calls against a lookup address each test chooses: one uses the
// running server, the other a port where nothing answers. The constructor writes a table with one
// app before it starts the server. launch() then loads the plug-in with that address, and run()
// makes a call and drains the dispatcher, so its outcome can be read on return. Both tests end by
// opening the store page, whose address depends on what the lookup learned.
class StoreLookupServer : public ::testing::Test {
 protected:
  StoreLookupServer() {
    f.httpClient = &http;
    const fs::path releases = dir / "releases";
    test::writeServerFile(releases / "store.json", R"({"apps": {
        "com.example.hello": {"trackId": 1234567890, "version": "1.10.0", "minimumOsVersion": "12",
                              "currentVersionReleaseDate": "2026-11-02T08:00:00Z", "countries": ["US", "DE"]}}})");
    server = std::make_unique<test::TestServerProcess>(releases.string(), (dir / "server.sqlite").string());
  }
  // Takes the plug-in down while the server, the HTTP client and the folder still exist, since
  // members are destroyed after this body.
  ~StoreLookupServer() override { f.destroyPlugin(); }

  void launch(const std::string& lookupUrl) {
    f.load({{"autoUpdate", false}, {"statsUrl", ""}, {"storeLookupUrl", lookupUrl},
            {"storePageUrl", "https://store.example/"}});
    f.finishCleanup();
    f.dispatcher.runUntilIdle();
  }
  std::shared_ptr<FakePluginCall> run(const std::string& method, Json options = Json::object()) {
    auto call = f.call(method, std::move(options));
    f.dispatcher.runUntilIdle();
    return call;
  }

  TempDir dir;
  // Declared before `f`, which keeps its address, and so destroyed after it.
  CurlHttpClient http;
  testing::PluginFixture f;
  std::unique_ptr<test::TestServerProcess> server;
};

TEST_F(StoreLookupServer, TheStoreTableAnswersByAppAndCountry) {
  launch(server->baseUrl());
  auto found = run("getAppUpdateInfo", {{"country", "DE"}});
  ASSERT_TRUE(found->wasResolved()) << found->rejectMessage().value_or("");
  // The parts must be compared as numbers, 10 against 2; as text, "1.10.0" would sort before
  // "1.2.3".
  EXPECT_EQ(found->result()->at("updateAvailability"), 2);  // 1.2.3 < 1.10.0
  EXPECT_EQ(found->result()->at("availableVersionName"), "1.10.0");
  EXPECT_EQ(found->result()->at("minimumOsVersion"), "12");

  auto elsewhere = run("getAppUpdateInfo", {{"country", "FR"}});
  ASSERT_TRUE(elsewhere->wasResolved());
  // FR is not among the table's countries. The whole object is compared, so a leftover store field
  // would fail here.
  EXPECT_EQ(*elsewhere->result(),
            (Json{{"currentVersionName", "1.2.3"}, {"currentVersionCode", "42"}, {"updateAvailability", 1}}));

  // Without a store id from the page, the store's own id names the page.
  ASSERT_TRUE(run("openAppStore")->wasResolved());
  EXPECT_EQ(f.host.recordingUi().openedUrls(), std::vector<std::string>{"https://store.example/app/id1234567890"});
}

TEST_F(StoreLookupServer, ADeadEndpointRejectsWithTheTransferError) {
  launch("http://127.0.0.1:" + std::to_string(test::closedPort()));
  auto call = run("getAppUpdateInfo");
  ASSERT_TRUE(call->wasRejected());
  EXPECT_TRUE(call->rejectMessage()->starts_with("App Store lookup failed: ")) << *call->rejectMessage();
  // The page still opens, by the app id.
  ASSERT_TRUE(run("openAppStore")->wasResolved());
  // The failed lookup gave no trackId, so the address ends in the app id without the "id" prefix.
  EXPECT_EQ(f.host.recordingUi().openedUrls(), std::vector<std::string>{"https://store.example/app/com.example.hello"});
}

}  // namespace
}  // namespace lumorel
