// The device information record: which keys go on the wire, in which order, and what fills them.
#include <gtest/gtest.h>

#include "LumorelPlugin/service/info_object.h"
#include "LumorelPlugin/service/package_provenance.h"
#include "platform/app_package.h"
#include "support/sample_engine_fields.h"

namespace lumorel {
namespace {

EngineFields sampleFields() { return test::sampleEngineFields("device-1"); }

// Keeps the order in which Json lists its keys. The expected lists below are not alphabetical, so
// comparing whole vectors checks the order on the wire as well as the set of keys.
std::vector<std::string> keysOf(const Json& json) {
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  return keys;
}

TEST(InfoObject, WithoutKeyOrSourceLeavesThemOutButSendsEmptyCustomIdAndChannel) {
  // A default PackageProvenance counts as production, hence is_prod true below. install_source and
  // key_id have no value here and must be missing from the key list.
  Json json = createInfoObject(sampleFields(), PackageProvenance{}, std::nullopt).toJson();
  EXPECT_EQ(keysOf(json), (std::vector<std::string>{"platform", "device_id", "app_id", "custom_id", "version_build",
                                                    "version_code", "version_os", "version_name", "plugin_version",
                                                    "is_emulator", "is_prod", "defaultChannel"}));
  EXPECT_EQ(json["custom_id"], "");
  EXPECT_EQ(json["defaultChannel"], "");
  EXPECT_EQ(json["version_name"], "builtin");
  EXPECT_EQ(json["platform"], "linux");
  EXPECT_EQ(json["is_emulator"], false);
  EXPECT_EQ(json["is_prod"], true);
  // An absent optional has to drop its key rather than be written as null. The search covers the
  // whole text, so it needs no list of the optional keys.
  EXPECT_FALSE(json.dump().find("null") != std::string::npos);
}

// A service that only knows phone platforms can be told one of its names instead.
TEST(InfoObject, SendsTheConfiguredPlatform) {
  EngineFields f = sampleFields();
  f.platform = "ios";
  EXPECT_EQ(createInfoObject(f, PackageProvenance{}, std::nullopt).toJson()["platform"], "ios");
}

TEST(InfoObject, FillsEveryConfiguredValueUnderItsWireKey) {
  EngineFields f = sampleFields();
  f.customId = "user-42";
  f.defaultChannel = "beta";
  f.keyId = "MIIBCgKCAQEAwJ2lQ1Cj";
  f.currentVersionName = "1.4.0";
  // The third argument takes the place of the app id in the fields: app_id below is
  // "com.preview.app".
  InfoObject info = createInfoObject(f, PackageProvenance{true, "app_store"}, std::string("com.preview.app"));
  info.action = "set";
  info.channel = "beta";
  // Set but empty is not the same as unset: the key is sent with "", while the first test, which
  // leaves it unset, has no old_version_name at all.
  info.old_version_name = "";
  Json json = info.toJson();
  EXPECT_EQ(keysOf(json), (std::vector<std::string>{"platform", "device_id", "app_id", "custom_id", "version_build",
                                                    "version_code", "version_os", "version_name", "old_version_name",
                                                    "plugin_version", "is_emulator", "is_prod", "install_source",
                                                    "action", "channel", "defaultChannel", "key_id"}));
  EXPECT_EQ(json["app_id"], "com.preview.app");
  EXPECT_EQ(json["install_source"], "app_store");
  EXPECT_EQ(json["key_id"], "MIIBCgKCAQEAwJ2lQ1Cj");
  EXPECT_EQ(json["version_name"], "1.4.0");
  EXPECT_EQ(json["old_version_name"], "");
}

TEST(InfoObject, QueryItemsWriteBooleansAsText) {
  auto items = createInfoObject(sampleFields(), PackageProvenance{false, std::nullopt}, std::nullopt).queryItems();
  // Returns nullopt for a missing key, so that custom_id, present with an empty value, can be told
  // from install_source and key_id, which are not in the list.
  auto find = [&](const std::string& key) -> std::optional<std::string> {
    for (const auto& [k, v] : items)
      if (k == key) return v;
    return std::nullopt;
  };
  EXPECT_EQ(find("is_prod"), "false");
  EXPECT_EQ(find("is_emulator"), "false");
  EXPECT_EQ(find("custom_id"), "");
  EXPECT_EQ(find("install_source"), std::nullopt);
  EXPECT_EQ(find("key_id"), std::nullopt);
}

TEST(PackageProvenance, ReadsProductionAndInstallSourceFromTheAppInfo) {
  struct Case {
    Json info;
    bool production;
    std::optional<std::string> source;
  };
  // Production holds unless the package says false as a real boolean. An empty source counts as
  // none, and a package that is not production loses its source even when it names one, as the
  // fourth row shows.
  const Case cases[] = {
      {Json::object(), true, std::nullopt},
      {Json{{"installSource", "app_store"}}, true, "app_store"},
      {Json{{"installSource", ""}}, true, std::nullopt},
      {Json{{"production", false}, {"installSource", "app_store"}}, false, std::nullopt},
      {Json{{"production", "no"}}, true, std::nullopt},  // not a boolean: ignored
  };
  for (const auto& c : cases) {
    AppPackage package("/nonexistent", c.info, Json::object());
    auto provenance = PackageProvenance::fromPackage(&package);
    EXPECT_EQ(provenance.isProduction, c.production) << c.info.dump();
    EXPECT_EQ(provenance.installSource, c.source) << c.info.dump();
  }
  // Without a package the answer is the same default as for empty information: production.
  EXPECT_TRUE(PackageProvenance::fromPackage(nullptr).isProduction);
}

}  // namespace
}  // namespace lumorel
