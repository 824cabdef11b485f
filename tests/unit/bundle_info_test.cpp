#include <gtest/gtest.h>

#include "LumorelPlugin/bundle/bundle_id.h"
#include "LumorelPlugin/bundle/bundle_info.h"
#include "LumorelPlugin/bundle/custom_error.h"
#include "LumorelPlugin/bundle/object_savable.h"

namespace lumorel {
namespace {

// Surrounding white space and case are ignored, but the rest must be a whole status word: "succes"
// and "pending x" give no value.
TEST(BundleStatus, LenientParse) {
  const std::vector<std::pair<std::string, std::optional<BundleStatus>>> cases = {
      {"success", BundleStatus::SUCCESS},
      {"SUCCESS", BundleStatus::SUCCESS},
      {" pending \n", BundleStatus::PENDING},
      {"\tDeLeTiNg", BundleStatus::DELETING},
      {"downloading", BundleStatus::DOWNLOADING},
      {"deleted", BundleStatus::DELETED},
      {"", std::nullopt},
      {"succes", std::nullopt},
      {"pending x", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseBundleStatus(text), expected) << '"' << text << '"';
  EXPECT_EQ(bundleStatusCaseName(BundleStatus::PENDING), "PENDING");
}

BundleInfo decoded(const std::string& json) {
  auto result = BundleInfo::decodeStored(json);
  if (!result) {
    ADD_FAILURE() << "decode failed: " << result.status().message();
    return BundleInfo("unknown", "", BundleStatus::ERROR);
  }
  return std::move(result).value();
}

std::string decodeError(const std::string& json) {
  auto result = BundleInfo::decodeStored(json);
  if (result) return "<decoded>";
  EXPECT_EQ(result.code(), StatusCode::kInvalidArgument) << result.status().message();
  return result.status().message();
}

TEST(BundleInfo, StoredFormStatusVariants) {
  // Left open after the checksum, so each case appends its own status and the closing brace.
  const std::string prefix = R"({"downloaded":"2024-01-01T00:00:00.000Z","id":"a1B2c3D4e5","version":"1.0","checksum":"ff",)";
  EXPECT_EQ(decoded(prefix + R"("status":"SUCCESS"})").status(), BundleStatus::SUCCESS);
  EXPECT_EQ(decoded(prefix + R"("status":" pending\n"})").status(), BundleStatus::PENDING);
  // The status may also be an object whose key is the status name; an empty object names none and
  // is refused.
  EXPECT_EQ(decoded(prefix + R"("status":{"deleted":{}}})").status(), BundleStatus::DELETED);
  EXPECT_EQ(decodeError(prefix + R"("status":3})"), "Invalid bundle status");
  EXPECT_EQ(decodeError(prefix + R"("status":"gone"})"), "Invalid bundle status");
  EXPECT_EQ(decodeError(prefix + R"("status":{}})"), "Invalid bundle status");
  // A required key missing, and not JSON at all.
  EXPECT_NE(decodeError(R"({"id":"a1B2c3D4e5","version":"1","status":"success","checksum":""})"), "<decoded>");
  EXPECT_NE(decodeError("not json"), "<decoded>");
}

TEST(BundleInfo, StoredFormRoundTripsAndKeepsKeyOrder) {
  // The date is trimmed on construction. The last argument has no value, and the stored text below
  // has no key for it.
  BundleInfo info("a1B2c3D4e5", "2.0.0", BundleStatus::DOWNLOADING, "  2024-05-06T07:08:09.010Z\n", "abc",
                  std::string("https://example.com"), std::nullopt);
  EXPECT_EQ(info.getDownloaded(), "2024-05-06T07:08:09.010Z");
  EXPECT_EQ(info.encodeStored(),
            R"({"downloaded":"2024-05-06T07:08:09.010Z","id":"a1B2c3D4e5","version":"2.0.0","status":"downloading",)"
            R"("checksum":"abc","link":"https://example.com"})");
  EXPECT_EQ(decoded(info.encodeStored()), info);
}

TEST(BundleInfo, BuiltinIsNormalisedByTheAccessors) {
  // Each of these values is overridden: for the builtin bundle the accessors answer with fixed
  // ones, whatever the record holds.
  BundleInfo builtin("builtin", "", BundleStatus::ERROR, "2024-01-01T00:00:00.000Z", "deadbeef");
  EXPECT_EQ(builtin.getVersionName(), "builtin");
  EXPECT_EQ(builtin.getStatus(), "success");
  EXPECT_EQ(builtin.getDownloaded(), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(builtin.getChecksum(), "");
  EXPECT_FALSE(builtin.isDownloaded());
  EXPECT_EQ(builtin.toString(),
            R"({ "id": "builtin", "version": "builtin", "downloaded": "1970-01-01T00:00:00.000Z", "checksum": "", "status": "success"})");
}

TEST(BundleInfo, JavaScriptFormAndCopies) {
  BundleInfo info("a1B2c3D4e5", "1.0", BundleStatus::PENDING, "2024-01-01T00:00:00.000Z", "ab");
  EXPECT_EQ(info.toJSON().dump(),
            R"({"id":"a1B2c3D4e5","version":"1.0","downloaded":"2024-01-01T00:00:00.000Z","checksum":"ab","status":"pending"})");
  // The setters return changed copies, so they can be chained and their result must be kept.
  const BundleInfo withComment = info.setComment("hello").setLink("l");
  EXPECT_EQ(withComment.toJSON()["comment"], "hello");
  EXPECT_EQ(withComment.toJSON()["link"], "l");
  EXPECT_FALSE(info.toJSON().contains("comment")) << "copies leave the original untouched";

  // Given a text, setStatus returns an optional, empty for an unknown status; given the enum it
  // cannot fail and returns the copy directly.
  EXPECT_FALSE(info.setStatus("not-a-status").has_value());
  EXPECT_EQ(info.setStatus(" Error ")->status(), BundleStatus::ERROR);
  // The argument is milliseconds since 1970: 1717171717 s is 19874 days and 58117 s, which is
  // 16:08:37, and the remaining 123 ms become the fraction.
  EXPECT_EQ(info.setDownloaded(1717171717123).getDownloaded(), "2024-05-31T16:08:37.123Z");
  EXPECT_EQ(formatIso8601Millis(0), "1970-01-01T00:00:00.000Z");

  EXPECT_TRUE(info.isDownloaded());
  EXPECT_FALSE(info.setStatus(BundleStatus::DELETING).isDownloaded());
  EXPECT_FALSE(info.setStatus(BundleStatus::DELETED).isDownloaded());
  // The 1970 date stands for no download, so it outweighs the pending status.
  EXPECT_FALSE(BundleInfo("a1B2c3D4e5", "1", BundleStatus::PENDING, "1970-01-01T00:00:00.000Z").isDownloaded());
}

TEST(BundleId, OnlyTenLettersAndDigitsOrTheSynthesisedIds) {
  for (const char* ok : {"a1B2c3D4e5", "ZZZZZZZZZZ", "0123456789"}) EXPECT_TRUE(isDownloadedBundleId(ok)) << ok;
  // Several of these are exactly ten bytes long, such as "../../Docu" and the one ending in a
  // two-byte "é", so only the check of each character can turn them down.
  for (const char* bad : {"", "abc", "a1B2c3D4e5f", "../../Docu", "a1B2c3D4e/", "a1B2c3D4é", "../../Documents",
                          "a1B2c3D4e\n", "builtin"}) {
    EXPECT_FALSE(isDownloadedBundleId(bad)) << bad;
  }
  // The wider check also takes the two fixed ids, which the downloaded check above refuses for
  // "builtin".
  EXPECT_TRUE(isSafeBundleId("builtin"));
  EXPECT_TRUE(isSafeBundleId("unknown"));
  EXPECT_FALSE(isSafeBundleId(".."));
}

TEST(EngineErrors, DescriptionsAndCodes) {
  EXPECT_EQ(CustomError(CustomError::Kind::cannotUnzip).description(), "The file cannot be unzip");
  EXPECT_EQ(CustomError(CustomError::Kind::insufficientDiskSpace).description(), "Insufficient disk space for download");
  const CustomError unexpected = CustomError::unexpected(77);
  EXPECT_EQ(unexpected.code(), 77);
  EXPECT_EQ(unexpected.domain(), "CustomError");
  EXPECT_STREQ(unexpected.what(), "An unexpected error occurred.");
  try {
    throw CustomError(CustomError::Kind::cannotDecryptSessionKey);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Decrypting the session key failed");
  }
  EXPECT_EQ(objectSavableErrorDescription(ObjectSavableError::noValue), "No data object found for the given key");
  EXPECT_EQ(objectSavableErrorDescription(ObjectSavableError::checksum), "Checksum failed");
}

}  // namespace
}  // namespace lumorel
