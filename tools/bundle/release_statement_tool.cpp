/*
 * Makes, renews and checks the signed statements that tie a release's version, archive digest and
 * size to an app, a channel and a sequence number. writeStatement() collects these facts from
 * release.json and the archive, signStatement() adds the times and the key id and signs, and
 * writeSigned() stores the text and its signature side by side. refreshStatement() runs the same
 * path for the channel's current release and then renews the return statement above it.
 * verifyStatement() derives the facts again from the folder and compares them with the statement.
 * New sequence numbers come from the statements found on disk, so runs for one channel must follow
 * one another.
 */
#include "release_statement_tool.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/crypto/release_statement.h"
#include "LumorelPlugin/crypto/rsa_public_key.h"
#include "command_line.h"
#include "platform/crypto.h"
#include "platform/json.h"

namespace fs = std::filesystem;

namespace lumorel::bundle_tool {
namespace {

// Reads in binary because signatures are checked over these exact bytes. An empty file gives an
// empty string, not an error; only a file that cannot be opened throws.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Written beside the final name and renamed over it, so a reader sees the old file or the new one.
void writeAtomically(const fs::path& path, const std::string& bytes) {
  const fs::path staging = path.string() + ".partial";
  {
    std::ofstream out(staging, std::ios::binary | std::ios::trunc);
    out << bytes;
    // The close flushes the last bytes, so a failed write may show only now; the stream is tested
    // after it and before the rename.
    out.close();
    if (!out) throw ToolError("cannot write " + staging.string());
  }
  std::error_code ec;
  fs::rename(staging, path, ec);
  if (ec) throw ToolError("cannot write " + path.string() + ": " + ec.message());
}

// Hashes in pieces of 64 KiB, so a large archive need not fit in memory.
std::string sha256OfFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError("cannot read " + path.string());
  crypto::Sha256 digest;
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and puts the stream in a failed state, yet its bytes
    // count. A file of 100000 bytes gives one read of 65536 and one of 34464, so gcount() decides
    // here and not the stream's state.
    if (in.gcount() > 0) digest.update(buffer.data(), static_cast<size_t>(in.gcount()));
  }
  const crypto::Sha256Digest d = digest.finish();
  return crypto_encoding::hexEncode(d.data(), d.size());
}

// A release.json that is not valid JSON becomes a ToolError naming the file; one that cannot be
// opened already is one from readFile().
Json releaseJson(const fs::path& release) {
  try {
    return Json::parse(readFile(release / "release.json"));
  } catch (const Json::exception& e) {
    throw ToolError((release / "release.json").string() + " is not a release description: " + e.what());
  }
}

// The archive's plain digest, as devices compare it: release.json's checksum unwrapped with the
// public key when it is signed (512 hex digits), else the checksum itself. A plain archive signed with
// another key (a statement key after a rotation) is digested from the file instead.
std::string plainChecksum(const Json& release, const fs::path& folder, const std::string& publicKeyPem) {
  const std::string checksum = release.value("checksum", "");
  // A SHA-256 digest is 32 bytes, so 64 hex digits are a plain checksum; any other length is
  // treated as signed.
  if (checksum.size() == 64) return checksum;
  auto key = RSAPublicKey::load(publicKeyPem);
  auto wrapped = crypto_encoding::hexDecode(checksum);
  std::optional<crypto::Bytes> digest;
  if (key && wrapped) digest = key->decrypt(*wrapped);
  // Unwrapping must give exactly the 32 bytes of a SHA-256 digest. Any other result means this key
  // does not fit the signature, and the cases below take over.
  if (digest && digest->size() == 32) return crypto_encoding::hexEncode(*digest);
  // Works for a plain archive only: for an encrypted one the file holds other bytes than those the
  // checksum covers, so hashing it would give the wrong digest.
  if (!release.contains("session_key")) return sha256OfFile(folder / release.at("archive").at("path").get<std::string>());
  throw ToolError("release.json's checksum was not signed with this key, and the archive is encrypted");
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A missing file is a normal case and gives nullopt, but one that does not parse throws. A damaged
// statement thus stops the choice of the next sequence instead of being passed over, which could
// give out a number already in use.
std::optional<ReleaseStatement> statementIn(const fs::path& release, const char* file = "statement.json") {
  std::error_code ec;
  if (!fs::is_regular_file(release / file, ec)) return std::nullopt;
  StatusOr<ReleaseStatement> parsed = parseReleaseStatement(readFile(release / file));
  if (!parsed.ok()) throw ToolError((release / file).string() + ": " + parsed.status().message());
  return *parsed;
}

// The highest sequence a release folder holds, its return statement's included.
uint64_t highestIn(const fs::path& release) {
  uint64_t highest = 0;
  for (const char* file : {"statement.json", kReturnStatementFile})
    if (auto statement = statementIn(release, file)) highest = std::max(highest, statement->sequence);
  return highest;
}

}  // namespace

// Looks one level down and skips plain files such as CURRENT. A folder that cannot be listed
// counts as having no statements, so the first statement of a channel gets sequence 1.
uint64_t highestSequence(const fs::path& channelFolder) {
  uint64_t highest = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(channelFolder, ec))
    if (entry.is_directory(ec)) highest = std::max(highest, highestIn(entry.path()));
  return highest;
}

// In a folder without a statement the .json appears once its .sig is in place, so a reader who
// finds the text finds a signature too.
void writeSigned(const fs::path& folder, const std::string& name, const SignedStatement& statement) {
  writeAtomically(folder / (name + ".sig"), statement.signature);
  writeAtomically(folder / (name + ".json"), statement.text);
}

// Works on its own copy of `s`. The creation time, expiry and key id are replaced, while the
// sequence and all other fields are signed as the caller set them.
SignedStatement signStatement(ReleaseStatement s, const PublisherKey& key, int64_t lifetimeSeconds) {
  if (lifetimeSeconds <= 0) throw UsageError("the statement's lifetime must be positive");
  s.created = nowSeconds();
  s.expires = s.created + lifetimeSeconds;
  s.keyId = releaseStatementKeyId(key.publicPkcs1Pem()).value_or("");
  // Must follow the three assignments above, since the signature covers this text. The same string
  // is returned, so what gets stored is byte for byte what was signed.
  const std::string text = s.canonicalText();
  const crypto::Bytes signature = key.signSha256(text);
  return {text, std::string(signature.begin(), signature.end())};
}

// Tries the publisher's own key first, then each of `alsoTrusted` in turn; the first match is
// enough. `what` serves only to name the statement in the errors.
ReleaseStatement trustedStatement(const std::string& text, const std::string& signature, const PublisherKey& key,
                                  const std::string& what, const std::vector<std::string>& alsoTrusted) {
  StatusOr<ReleaseStatement> parsed = parseReleaseStatement(text);
  if (!parsed.ok()) throw ToolError(what + ": " + parsed.status().message());
  // The signature comes in raw, as the .sig file holds it, while the check takes it in Base64.
  const std::string base64 =
      crypto_encoding::base64Encode(reinterpret_cast<const uint8_t*>(signature.data()), signature.size());
  if (verifyStatementSignature(text, base64, key.publicPkcs1Pem())) return *parsed;
  for (const std::string& pem : alsoTrusted)
    if (verifyStatementSignature(text, base64, pem)) return *parsed;
  throw ToolError(what + " is not signed with this key");
}

std::string writeStatement(const StatementOptions& o, const PublisherKey& key) {
  if (o.appId.empty() || o.channel.empty()) throw UsageError("a statement needs --app-id and --channel");
  // signStatement() checks this too, but here it fails before the release is read and perhaps
  // hashed.
  if (o.lifetimeSeconds <= 0) throw UsageError("the statement's lifetime must be positive");
  const Json release = releaseJson(o.release);
  const std::string publicPem = key.publicPkcs1Pem();
  ReleaseStatement s;
  s.appId = o.appId;
  s.channel = o.channel;
  s.version = release.value("version", "");
  if (s.version.empty()) throw ToolError("release.json has no version");
  const fs::path archive = o.release / release.at("archive").at("path").get<std::string>();
  // The digest is of the plain archive, while the size below is of the file as shipped, so for an
  // encrypted release the two describe different bytes.
  s.checksum = plainChecksum(release, o.release, publicPem);
  std::error_code ec;
  s.size = fs::file_size(archive, ec);
  if (ec) throw ToolError("cannot read " + archive.string());
  if (release.contains("manifest_sha256") && release["manifest_sha256"].is_string())
    s.manifestSha256 = release["manifest_sha256"].get<std::string>();
  // A sequence given by the caller is used as it is, without comparing it with those on disk.
  // Otherwise the highest found plus one is taken: with a statement at 7 and a return statement at
  // 8, the new one gets 9. fs::absolute() is needed because a relative path such as "1.2.0" has an
  // empty parent.
  s.sequence = o.sequence ? *o.sequence
                           : std::max(highestSequence(fs::absolute(o.release).parent_path()), highestIn(o.release)) + 1;
  const SignedStatement signedStatement = signStatement(s, key, o.lifetimeSeconds);
  writeSigned(o.release, "statement", signedStatement);
  return signedStatement.text;
}

std::string refreshStatement(const fs::path& channelFolder, const PublisherKey& key, int64_t lifetimeSeconds) {
  std::string current = readFile(channelFolder / "CURRENT");
  while (!current.empty() && (current.back() == '\n' || current.back() == '\r' || current.back() == ' ')) current.pop_back();
  // After trailing line ends and spaces are cut, CURRENT must hold a single folder name. A slash,
  // "." or ".." would lead to something other than a release directly below the channel folder.
  if (current.empty() || current.find('/') != std::string::npos || current == "." || current == "..")
    throw ToolError((channelFolder / "CURRENT").string() + " does not name a release folder");
  const fs::path release = channelFolder / current;
  auto existing = statementIn(release);
  if (!existing) throw ToolError(release.string() + " has no statement to refresh; make one with `statement`");
  // The sequence is left unset, so writeStatement() picks the next free one of the channel.
  StatementOptions o;
  o.release = release;
  o.appId = existing->appId;
  o.channel = existing->channel;
  o.lifetimeSeconds = lifetimeSeconds;
  // Must run before the return statement is renewed, because the sequence chosen there builds on
  // the one written here.
  const std::string text = writeStatement(o, key);
  // The return expires as the release's statement does, and must stay above it.
  if (auto back = statementIn(release, kReturnStatementFile)) {
    // highestIn() now sees the statement just written. With the statement at 5 and the return at
    // 6, the refresh writes 7 and the return moves to 8.
    back->sequence = highestIn(release) + 1;
    writeSigned(release, "return_statement", signStatement(*back, key, lifetimeSeconds));
  }
  return text;
}

StatusOr<std::string> verifyStatement(const fs::path& release, const std::string& publicKeyPem) {
  std::string text, signature;
  try {
    text = readFile(release / "statement.json");
    signature = readFile(release / "statement.sig");
  } catch (const ToolError& e) {
    // A missing statement or signature is an answer to the caller's question, so it becomes a
    // status and not an exception.
    return notFoundError(e.what());
  }
  const Json json = releaseJson(release);
  StatementExpectation expected;
  auto parsed = parseReleaseStatement(text);
  if (!parsed.ok()) return parsed.status().message();
  // App and channel are taken from the statement itself, so these two match by construction; the
  // summary returned at the end shows them for the caller to compare. The version comes from
  // release.json.
  expected.appId = parsed->appId;
  expected.channel = parsed->channel;
  expected.version = json.value("version", "");
  try {
    expected.checksum = plainChecksum(json, release, publicKeyPem);
    // An encrypted archive's digest is of its plain bytes, which the device checks after decrypting;
    // a plain archive is compared with the file here as well.
    if (!json.contains("session_key") &&
        sha256OfFile(release / json.at("archive").at("path").get<std::string>()) != *expected.checksum)
      return dataLossError("bundle.zip is not the archive release.json describes");
  } catch (const ToolError& e) {
    return failedPreconditionError(e.what());
  }
  if (json.contains("manifest_sha256") && json["manifest_sha256"].is_string())
    expected.manifestSha256 = json["manifest_sha256"].get<std::string>();
  expected.nowSeconds = nowSeconds();
  auto keyId = releaseStatementKeyId(publicKeyPem);
  if (!keyId) return invalidArgumentError("the public key is not an RSA public key");
  // The only key on offer is the caller's, listed under the id derived from it.
  const std::vector<StatementKey> keys{{*keyId, publicKeyPem}};
  StatusOr<ReleaseStatement> checked = checkReleaseStatement(
      text, crypto_encoding::base64Encode(reinterpret_cast<const uint8_t*>(signature.data()), signature.size()), keys, expected);
  if (!checked.ok()) return checked.status();
  // Compares with the file as shipped, encrypted or not, just as writeStatement() measured it.
  if (checked->size != fs::file_size(release / json.at("archive").at("path").get<std::string>()))
    return dataLossError("Release statement size does not match bundle.zip");
  return "statement: app " + checked->appId + ", channel " + checked->channel + ", version " + checked->version +
         ", sequence " + std::to_string(checked->sequence) + ", expires " + std::to_string(checked->expires);
}

// The last character decides: a digit means plain seconds, anything else is cut off as the unit.
// "30d" gives 30 * 86400 = 2592000 and "90m" gives 5400.
int64_t parseLifetime(const std::string& text) {
  if (text.empty()) throw UsageError("empty lifetime");
  char unit = text.back();
  std::string digits = std::isdigit(static_cast<unsigned char>(unit)) ? text : text.substr(0, text.size() - 1);
  // Nine digits at most keep the product far inside 64 bits: 999999999 days are about 8.6e13
  // seconds. A lone "d" leaves no digits and is refused, as is a minus sign. Zero passes here and
  // is refused when a statement is signed.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError("a lifetime is a number of days (30d), hours (12h), minutes (90m) or seconds");
  const int64_t n = std::stoll(digits);
  switch (unit) {
    case 'd': return n * 86400;
    case 'h': return n * 3600;
    case 'm': return n * 60;
    case 's': return n;
    default:
      // A number without a unit, such as "3600", lands here because its last digit matches none of
      // the letters.
      if (std::isdigit(static_cast<unsigned char>(unit))) return n;
      throw UsageError("a lifetime is a number of days (30d), hours (12h), minutes (90m) or seconds");
  }
}

}  // namespace lumorel::bundle_tool
