// Channels end to end: the real plug-in (libcurl, real disk) against lumorel-server on 127.0.0.1.
// A device chooses "beta", gets the beta release at its next check, lists the channels, goes back to
// the public release, and keeps its choice across a restart, and across a reinstall only when the
// configuration says so. Going back to the default reaches the service, and learning the default
// from getChannel makes no override.
#include <gtest/gtest.h>

#include "LumorelPlugin/channels/default_channel_persistence.h"
#include "LumorelPlugin/service/device_id_helper.h"
#include "platform/linux/curl_http_client.h"
#include "support/plugin_fixture.h"
#include "support/temp_dir.h"
#include "support/test_server_files.h"
#include "support/test_server_process.h"

namespace lumorel {
namespace {

using testing::PluginFixture;
namespace fs = std::filesystem;

class ChannelServer : public ::testing::Test {
 protected:
  // The release files are written before the server starts on them. The three channels differ in
  // kind: production is the default, beta is private but may be chosen by a device, and internal
  // is private and may not. Each has its own version, so the version offered tells which channel
  // answered.
  ChannelServer() {
    f.httpClient = &http;
    const fs::path releases = dir / "releases";
    test::writeServerFile(releases / "channels.json", R"({"default": "production", "channels": [
        {"name": "production"},
        {"name": "beta", "public": false, "allow_self_set": true},
        {"name": "internal", "public": false, "allow_self_set": false}]})");
    test::writeServerFile(releases / "production" / "release.json",
                          R"({"format": 1, "version": "1.1.0", "archive": {"path": "bundle.zip"}})");
    test::writeServerFile(releases / "beta" / "release.json",
                          R"({"format": 1, "version": "2.0.0-beta.1", "archive": {"path": "bundle.zip"}})");
    test::writeServerFile(releases / "internal" / "release.json",
                          R"({"format": 1, "version": "9.0.0", "archive": {"path": "bundle.zip"}})");
    server = std::make_unique<test::TestServerProcess>(releases.string(), (dir / "server.sqlite").string());
  }
  // The plug-in goes first, while the HTTP client it was given and the server are still alive; the
  // members are destroyed only after this body.
  ~ChannelServer() override { f.destroyPlugin(); }

  // Starts the plug-in against the running server. Keys in extra replace the defaults of the same
  // name. Calling it again after destroyPlugin acts as a restart, since the fixture, folder and
  // server stay.
  void launch(Json extra = Json::object()) {
    Json config = {{"autoUpdate", false},
                   {"updateUrl", server->baseUrl() + "/updates"},
                   {"channelUrl", server->baseUrl() + "/channel_self"},
                   {"statsUrl", ""}};
    config.update(extra);
    f.load(config);
    f.finishCleanup();
    f.dispatcher.runUntilIdle();
  }
  // Drains the dispatcher before returning, so callers can look at the result or rejection
  // straight away.
  std::shared_ptr<FakePluginCall> run(const std::string& method, Json options = Json::object()) {
    auto call = f.call(method, std::move(options));
    f.dispatcher.runUntilIdle();
    return call;
  }
  // The version the next update check offers this device.
  std::string offered() {
    auto call = run("getLatest");
    // A rejection becomes part of the returned text, so a failed comparison of versions also shows
    // its reason.
    if (!call->result()) return "rejected: " + call->rejectMessage().value_or("");
    return call->result()->value("version", "");
  }

  // The order matters: members are destroyed in reverse, so the client outlives the fixture
  // holding its address, and the server goes before the folder its files lie in.
  TempDir dir{"lumorel-channels"};
  CurlHttpClient http;
  PluginFixture f;
  std::unique_ptr<test::TestServerProcess> server;
};

TEST_F(ChannelServer, ChooseBetaListUnsetAndKeepTheChoiceAcrossARestart) {
  launch();
  EXPECT_EQ(offered(), "1.1.0");

  auto set = run("setChannel", {{"channel", "beta"}});
  ASSERT_TRUE(set->result()) << set->rejectMessage().value_or("");
  EXPECT_EQ((*set->result())["status"], "ok");
  EXPECT_EQ(offered(), "2.0.0-beta.1");

  auto get = run("getChannel");
  ASSERT_TRUE(get->result()) << get->rejectMessage().value_or("");
  EXPECT_EQ((*get->result())["channel"], "beta");
  EXPECT_EQ((*get->result())["allowSet"], true);

  auto list = run("listChannels");
  ASSERT_TRUE(list->result()) << list->rejectMessage().value_or("");
  std::vector<std::string> names;
  const Json channels = list->result()->value("channels", Json::array());
  for (const Json& channel : channels) names.push_back(channel["name"]);
  // The private channel devices cannot choose is not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"production", "beta"}));

  auto refused = run("setChannel", {{"channel", "internal"}});
  EXPECT_EQ(refused->rejectCode(), "SETCHANNEL_FAILED");
  EXPECT_EQ(refused->rejectData().value_or(Json::object()).value("error", ""), "channel_private");
  EXPECT_TRUE(f.host.lastEvent("channelPrivate").has_value());
  // The refusal must leave the earlier choice alone. Had internal been taken, 9.0.0 would be
  // offered here.
  EXPECT_EQ(offered(), "2.0.0-beta.1");

  // A restart keeps the choice.
  f.destroyPlugin();
  launch();
  // Looks at the device's own setting, while the next line checks what the server offers for it.
  EXPECT_EQ(f.engine().settings().defaultChannel, "beta");
  EXPECT_EQ(offered(), "2.0.0-beta.1");

  auto unset = run("unsetChannel");
  ASSERT_TRUE(unset->result());
  EXPECT_EQ(offered(), "1.1.0");
  // A second restart shows that unsetting lasts too, and that beta does not come back from
  // storage.
  f.destroyPlugin();
  launch();
  EXPECT_EQ(offered(), "1.1.0");
}

// Without a configured default: getChannel reports the service's default and pins nothing; after a
// choice and an unset the service no longer holds the choice, so getChannel does not bring it back,
// and the device keeps getting the default's releases, across a restart too.
TEST_F(ChannelServer, UnsetReachesTheServiceAndTheDefaultIsNeverPinned) {
  launch();
  const auto channelOf = [this] {
    auto get = run("getChannel");
    if (!get->result()) return "rejected: " + get->rejectMessage().value_or("");
    return (*get->result())["channel"].get<std::string>() + "/" + (*get->result())["status"].get<std::string>();
  };
  EXPECT_EQ(channelOf(), "production/default");
  EXPECT_FALSE(f.defaults.contains(plugin::kDefaultChannelDefaultsKey)) << "the default is no override";
  EXPECT_EQ(f.engine().settings().defaultChannel, "");

  ASSERT_TRUE(run("setChannel", {{"channel", "beta"}})->result());
  EXPECT_EQ(offered(), "2.0.0-beta.1");
  ASSERT_TRUE(run("unsetChannel")->result());
  EXPECT_TRUE(f.logged(LogLevel::info, "Channel override removed on the service: production"));
  EXPECT_EQ(channelOf(), "production/default");
  EXPECT_FALSE(f.defaults.contains(plugin::kDefaultChannelDefaultsKey));
  EXPECT_EQ(offered(), "1.1.0");
  f.destroyPlugin();
  launch();
  EXPECT_EQ(channelOf(), "production/default");
  EXPECT_EQ(offered(), "1.1.0");
}

TEST_F(ChannelServer, AReinstallKeepsTheChoiceOnlyWhenConfiguredTo) {
  // Both rounds share one fixture and server, so each ends by unsetting the channel and destroying
  // the plug-in before the next launch.
  for (bool persist : {true, false}) {
    SCOPED_TRACE(persist);
    const Json config = {{"persistDefaultChannelOnReinstall", persist}};
    launch(config);
    auto set = run("setChannel", {{"channel", "beta"}});
    ASSERT_TRUE(set->result()) << set->rejectMessage().value_or("");
    // The marker is removed while no plug-in runs, so the next launch is the first to find it
    // gone.
    f.destroyPlugin();
    // A reinstall restores the backed-up defaults but not the install marker.
    fs::remove(f.container.applicationSupport() / plugin::kDefaultChannelInstallMarkerFile);
    launch(config);
    EXPECT_EQ(offered(), persist ? "2.0.0-beta.1" : "1.1.0");
    run("unsetChannel");
    f.destroyPlugin();
  }
}

// A reset keychain gives the device a new id, which the service knows no choice of: its answer to
// getChannel is its default, which must not replace the channel the device kept. With the container's
// copy of the id the device keeps its id as well.
TEST_F(ChannelServer, AResetKeychainKeepsTheChosenChannel) {
  const KeychainItemKey idKey{DeviceIdHelper::kKeychainService, DeviceIdHelper::kKeychainAccount};
  const fs::path idFile = f.container.applicationSupport() / DeviceIdHelper::kFileName;
  for (bool idFileKept : {true, false}) {
    SCOPED_TRACE(idFileKept);
    launch();
    const std::string firstId = f.engine().settings().deviceID;
    auto set = run("setChannel", {{"channel", "beta"}});
    ASSERT_TRUE(set->result()) << set->rejectMessage().value_or("");
    f.destroyPlugin();

    f.keychain.remove(idKey);
    if (!idFileKept) fs::remove(idFile);
    launch();
    EXPECT_EQ(f.engine().settings().deviceID == firstId, idFileKept);
    auto get = run("getChannel");
    ASSERT_TRUE(get->result()) << get->rejectMessage().value_or("");
    EXPECT_EQ((*get->result())["status"], idFileKept ? "override" : "default");
    EXPECT_EQ(f.engine().settings().defaultChannel, "beta");
    EXPECT_EQ(f.defaults.string("Lumorel.defaultChannel"), "beta");
    EXPECT_EQ(offered(), "2.0.0-beta.1");
    f.destroyPlugin();
    launch();
    EXPECT_EQ(offered(), "2.0.0-beta.1");
    run("unsetChannel");
    f.destroyPlugin();
  }
}

}  // namespace
}  // namespace lumorel
