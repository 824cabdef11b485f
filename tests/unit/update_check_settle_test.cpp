// How the JavaScript getLatest settles from a result: resolve or reject, the kind it reports and
// the breaking-update announcement.
#include <gtest/gtest.h>

#include "LumorelPlugin/service/latest_outcome.h"

namespace lumorel {
namespace {

using S = std::optional<std::string>;

AppVersion result(S error, S kind, S message, std::string version = "") {
  AppVersion latest;
  latest.error = std::move(error);
  latest.kind = std::move(kind);
  latest.message = std::move(message);
  latest.version = std::move(version);
  return latest;
}

TEST(SettleLatest, ResolvesOrRejectsByErrorKindAndMessage) {
  struct Case {
    const char* name;
    AppVersion latest;
    bool resolve;
    std::string rejectMessage;
    Json kind;     // the kind in the settled result
    Json version;  // the version in the settled result
  };
  const Case cases[] = {
      {"plain answer", result(S(), S(), S(), "1.4.0"), true, "", nullptr, "1.4.0"},
      {"error, up to date", result(S("no_new_version_available"), S("up_to_date"), S()), true, "", "up_to_date",
       "1.2.0"},
      {"error, blocked", result(S("blocked_by_policy"), S("blocked"), S(), "2.0.0"), true, "", "blocked", "2.0.0"},
      {"error without kind", result(S("no_new_version_available"), S(), S()), false, "no_new_version_available",
       "failed", ""},
      {"error, unknown kind", result(S("oops"), S("weird"), S("text")), false, "oops", "failed", ""},
      {"kind failed without message", result(S(), S("failed"), S()), false, "server did not provide a message",
       "failed", ""},
      {"kind failed with message", result(S(), S("failed"), S("Service down")), false, "Service down", "failed", ""},
      {"unknown kind alone", result(S(), S("later"), S()), false, "server did not provide a message", "failed", ""},
      {"kind up to date alone", result(S(), S("up_to_date"), S()), true, "", "up_to_date", "1.2.0"},
      {"message alone", result(S(), S(), S("Update your app")), false, "Update your app", nullptr, ""},
      {"empty texts count as none", result(S(""), S(""), S(""), "1.4.0"), true, "", "", "1.4.0"},
  };
  for (const auto& c : cases) {
    LatestOutcome outcome = settleLatest(c.latest, "1.2.0");
    EXPECT_EQ(outcome.resolve, c.resolve) << c.name;
    EXPECT_EQ(outcome.rejectMessage, c.rejectMessage) << c.name;
    EXPECT_EQ(outcome.result["kind"], c.kind) << c.name;
    EXPECT_EQ(outcome.result["version"], c.version) << c.name;
  }
}

TEST(SettleLatest, FillsTheVersionWithBuiltinWhenTheCurrentBundleHasNoName) {
  LatestOutcome outcome = settleLatest(result(S("no_new_version_available"), S("up_to_date"), S()), "");
  EXPECT_TRUE(outcome.resolve);
  EXPECT_EQ(outcome.result["version"], "builtin");
}

TEST(SettleLatest, TheResolvedObjectCarriesEveryFieldInOrder) {
  AppVersion latest = result(S(), S(), S(), "1.4.0");
  latest.manifest = std::vector<ManifestEntry>{{std::string("a.js.br"), std::string("h"), std::nullopt}};
  latest.statusCode = 200;
  Json json = settleLatest(latest, "").result;
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "checksum", "url", "message", "error", "kind", "sessionKey",
                                            "major", "breaking", "data", "manifest", "manifestSignature", "missing",
                                            "downloadSize", "link", "comment", "statusCode"}));
  EXPECT_TRUE(json["sessionKey"].is_null());
  EXPECT_TRUE(json["missing"].is_null());
  EXPECT_EQ(json["manifest"], Json::parse(R"([{"file_name":"a.js.br","file_hash":"h"}])"));
  EXPECT_EQ(json["statusCode"], 200);
}

TEST(SettleLatest, AnnouncesBreakingUpdatesWhenTheResultSaysSomething) {
  struct Case {
    const char* name;
    AppVersion latest;
    S breakingVersion;
  };
  AppVersion flagged = result(S(), S("up_to_date"), S(), "3.0.0");
  flagged.breaking = true;
  AppVersion flaggedButSilent = result(S(), S(), S(), "3.0.0");
  flaggedButSilent.breaking = true;
  const Case cases[] = {
      {"breaking flag", flagged, S("3.0.0")},
      {"major refused", result(S("disable_auto_update_to_major"), S("blocked"), S()), S("1.2.0")},
      {"store update", result(S(), S(), S("store_update_required")), S("1.2.0")},
      {"flag without error, kind or message", flaggedButSilent, S()},
      {"ordinary failure", result(S("oops"), S(), S()), S()},
  };
  for (const auto& c : cases) EXPECT_EQ(settleLatest(c.latest, "1.2.0").breakingVersion, c.breakingVersion) << c.name;
}

}  // namespace
}  // namespace lumorel
