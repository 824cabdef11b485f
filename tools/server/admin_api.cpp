/*
 * Answers the HTTP requests under /admin that create and change channels, take in releases, and
 * steer how far a release is rolled out. A guard wraps the routes and resolves the caller's name
 * first, and the handler then checks the path, the body, the store's snapshot and the catalog,
 * refusing before anything is written. What is served lives in two places, release folders under
 * the root and records in the store, and both have to agree. A new release is therefore written to
 * a staging folder, renamed into its channel's folder, and recorded in the store last. Helpers in
 * the unnamed namespace report a problem as a value, and the handlers turn it into the JSON
 * answer.
 */
#include "admin_api.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/crypto/rsa_public_key.h"
#include "bounded_json.h"
#include "platform/crypto.h"
#include "release_tar.h"
#include "rollout.h"

namespace lumorel::server {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJson = "application/json";
// Carries the SHA-256 of the whole request body in hex. The upload route compares it as text with
// hexOf's output, so the letter case has to match too.
constexpr const char* kUploadDigestHeader = "X-Lumorel-Upload-Sha256";
constexpr const char* kChannelNameRule = "A channel name is 1 to 128 letters, digits, '.', '_' or '-' and does not start with '.'";
constexpr const char* kVersionRule = "A version is 1 to 128 letters, digits, '.', '_' or '-' and does not start with '.'";

// Wall-clock time in milliseconds since the epoch, as passed to the store's writes. It follows the
// machine's clock, so a later call can return a smaller number after the clock is set back.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void answer(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), kJson);
}

// Gives errors one shape: "error" is a fixed word a program can test, "message" is text for a
// person. It returns nothing, which lets a handler write "return refuse(...)" and stop there.
void refuse(httplib::Response& res, int status, const std::string& error, const std::string& message) {
  answer(res, status, Json{{"error", error}, {"message", message}});
}

std::string hexOf(const crypto::Sha256Digest& digest) { return crypto_encoding::hexEncode(digest.data(), digest.size()); }

// A rollout share: a number from 0 to 100 with at most two decimals, in basis points.
std::optional<int64_t> basisPointsOf(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double percent = value.get<double>();
  // The range is tested as a negation so that a NaN, for which both comparisons are false, is
  // refused along with numbers outside 0 to 100.
  if (!(percent >= 0 && percent <= 100)) return std::nullopt;
  const double points = percent * 100.0;
  // Two decimals become a whole number of points, give or take floating-point error, which the
  // tolerance absorbs. 12.34 gives about 1234 and passes; 12.345 gives about 1234.5, half a point
  // from the nearest whole number, and is refused.
  if (std::fabs(points - std::round(points)) > 1e-6) return std::nullopt;
  return static_cast<int64_t>(std::llround(points));
}

// Query parameters arrive as text, so the text is parsed as a JSON value and judged by the same
// rule as a body field: 25 becomes 2500 points, while a quoted "25" is a JSON text, not a number,
// and is refused.
std::optional<int64_t> basisPointsOf(const std::string& text) {
  Json parsed = parseBoundedJson(text);
  if (parsed.is_discarded()) return std::nullopt;
  return basisPointsOf(parsed);
}

bool writeFileSynced(const fs::path& path, const std::string& bytes) {
  // O_EXCL makes an existing file an error instead of overwriting it, so a caller must write to a
  // fresh folder or remove an old file first. After a failure later on, the incomplete file stays
  // behind for the caller to clear away.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  // One write may take fewer bytes than offered, so the loop goes on from where the last one
  // stopped. With no bytes to write it is skipped, and an empty file results.
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  const bool synced = ::fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is released even when fsync failed.
  // An error from close counts as a failed write as well, because some filesystems report a lost
  // write only there.
  return ::close(fd) == 0 && synced;
}

// Puts a folder's list of names on disk. fsync on a file covers its contents but not necessarily
// its entry in the folder, so a rename or a new file needs this step to outlast a power cut.
bool syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// A file that cannot be opened reads as empty text, so callers cannot tell it from an empty file.
// Binary mode passes the bytes through unchanged, which copying a release in a promote depends on.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A refusal kept as data, so that a check can run without a response object. The handler passes
// the three fields on to refuse.
struct Refusal {
  int status;
  std::string error, message;
};

// Re-signed statements a request carries (a promote, or a statement for a release already there):
// "statement" with "statement_signature" for the release, and optionally "return_statement" with
// "return_statement_signature", the publisher's statement that sends the channel back from it. The
// server holds no key: it checks only that each names this channel (and the release its own), and
// stores the texts exactly; devices verify them.
struct SignedTexts {
  std::string text;
  // The raw bytes, already decoded from base64; writeStatementFiles puts them in the .sig file in
  // this form.
  crypto::Bytes signature;
};
// Either part may be absent, but after carriedStatements succeeds "back" is set only together with
// "statement".
struct CarriedStatements {
  std::optional<SignedTexts> statement, back;
};

// Returns the text of the problem, or nothing when the body is acceptable. A body without any
// statement is acceptable too, so a caller that needs one must test out.statement itself. After a
// problem, "out" may be half filled and should not be used.
std::optional<std::string> carriedStatements(const Json& body, const std::string& channel, const std::string& version,
                                             CarriedStatements& out) {
  // Checks one pair of text and signature. "own" says which version rule applies: true for the
  // release's own statement, which must name this version, and false for a return statement, which
  // must name another.
  auto one = [&](const char* textKey, const char* signatureKey, bool own,
                 std::optional<SignedTexts>& into) -> std::optional<std::string> {
    // Neither key present means the pair was not sent, which is fine. With just one of the two,
    // the next check refuses the request.
    if (!body.contains(textKey) && !body.contains(signatureKey)) return std::nullopt;
    if (!body.contains(textKey) || !body[textKey].is_string() || !body.contains(signatureKey) || !body[signatureKey].is_string())
      return std::string("Give ") + textKey + " and " + signatureKey + " as texts";
    const std::string text = body[textKey];
    const auto signature = crypto_encoding::base64Decode(body[signatureKey].get<std::string>());
    // The limits are counted in bytes after decoding: a signature of 1 to 1024 bytes and a
    // statement of 1 to 4096. The statement's size is checked before it is parsed.
    if (!signature || signature->empty() || signature->size() > 1024 || text.empty() || text.size() > 4096)
      return std::string(signatureKey) + " must be a signature in base64, " + textKey + " a statement";
    const Json parsed = parseBoundedJson(text);
    if (!parsed.is_object() || parsed.value("channel", std::string()) != channel)
      return std::string(textKey) + " is not a statement for channel " + channel;
    // Comparing the match with "own" covers both rules at once. For version 2.0, a statement
    // naming 2.0 gives true != true and passes, while a return statement naming 2.0 gives true !=
    // false and is refused; one naming 1.9 passes.
    if ((parsed.value("version", std::string()) == version) != own)
      return std::string(textKey) + (own ? " is not a statement for version " : " must be for another version than ") + version;
    // The text is kept as received, not rebuilt from the parsed JSON: the signature belongs to
    // these exact bytes, and a rebuilt text could differ in spacing or key order.
    into = SignedTexts{text, *signature};
    return std::nullopt;
  };
  if (auto problem = one("statement", "statement_signature", true, out.statement)) return problem;
  if (auto problem = one("return_statement", "return_statement_signature", false, out.back)) return problem;
  // A return statement leads away from a release that devices hold by its own statement, and its
  // sequence is later compared with that statement's, so it is not taken alone.
  if (out.back && !out.statement) return "A return statement comes with the release's own statement";
  return std::nullopt;
}

// Each file is written beside its name and renamed over it; the signature first, so that a reader
// meets a statement with its own signature or, for a moment, with the previous one (which devices
// refuse, and take at the next check), never a half-written one.
bool writeStatementFiles(const fs::path& folder, const std::string& name, const SignedTexts& texts) {
  for (const auto& [file, bytes] : {std::pair{name + ".sig", std::string(texts.signature.begin(), texts.signature.end())},
                                    std::pair{name + ".json", texts.text}}) {
    const fs::path partial = folder / (file + ".partial");
    // A write that was cut short may have left a .partial file, and writeFileSynced refuses to
    // open a name that exists. The result of the removal is not needed: if the file is still
    // there, the write below fails.
    std::error_code ec;
    fs::remove(partial, ec);
    // The bytes are synced before the rename, so the final name never points at contents that are
    // not yet on disk. Both names lie in the same folder, where rename replaces the old file in
    // one step.
    if (!writeFileSynced(partial, bytes) || ::rename(partial.c_str(), (folder / file).c_str()) != 0) return false;
  }
  // One sync after both renames is enough, since they changed the same folder.
  return syncFolder(folder);
}

// Writes what a request carried into a release folder. With nothing carried it succeeds and leaves
// the folder as it was, which is what a promote without statements relies on.
bool writeCarried(const fs::path& folder, const CarriedStatements& carried) {
  // The release's statement goes first, and a failure here stops before the return statement is
  // touched.
  if (carried.statement && !writeStatementFiles(folder, "statement", *carried.statement)) return false;
  if (carried.back) return writeStatementFiles(folder, "return_statement", *carried.back);
  // A new statement without a return outranks the return the release had: it could send no device back.
  std::error_code ec;
  if (carried.statement)
    for (const char* file : {"return_statement.json", "return_statement.sig"}) fs::remove(folder / file, ec);
  return true;
}

// Reads the sequence out of a statement file. A missing file, text that is not a JSON object, and
// a sequence that is negative, fractional or not a number give no value, which callers can tell
// apart from a stored 0.
std::optional<uint64_t> sequenceIn(const fs::path& file) {
  const Json statement = parseBoundedJson(readFile(file));
  if (statement.is_object() && statement.contains("sequence") && statement["sequence"].is_number_unsigned())
    return statement["sequence"].get<uint64_t>();
  return std::nullopt;
}

// The highest sequence of every statement and return statement in the channel's release folders,
// those the store never recorded included (releases published by copying folders before the API).
uint64_t highestSequenceIn(const fs::path& channelFolder) {
  std::error_code ec;
  // The channel's own folder is searched as well as its subfolders, so statement files lying
  // directly in it count too.
  std::vector<fs::path> folders{channelFolder};
  // Passing the error code makes a missing channel folder an empty listing instead of an
  // exception; the highest is then 0. Subfolders whose names break the naming rule are left out.
  for (const auto& entry : fs::directory_iterator(channelFolder, ec))
    if (entry.is_directory(ec) && isValidChannelName(entry.path().filename().string())) folders.push_back(entry.path());
  uint64_t highest = 0;
  for (const fs::path& folder : folders)
    for (const char* file : {"statement.json", "return_statement.json"})
      highest = std::max(highest, sequenceIn(folder / file).value_or(0));
  return highest;
}

// A statement at or below the channel's highest would be refused by every device that took the
// newest one, and a return at or below its release's statement by every device on that release:
// refused here (a publisher racing another, or signing by hand), so that nothing is stored in vain.
std::optional<Refusal> sequenceProblem(const std::string& statement, const std::optional<std::string>& back,
                                       uint64_t highest) {
  const Json own = parseBoundedJson(statement);
  // A statement without a sequence counts as 0. Since 0 is never above the highest, it is refused
  // even on a channel that holds no statement yet.
  const uint64_t sequence = own.is_object() ? own.value("sequence", uint64_t{0}) : 0;
  // With a highest of 7, a statement must carry at least 8; 7 itself is refused. The status is 409
  // because the answer depends on what the channel holds now: the same request could have passed
  // earlier.
  if (sequence <= highest)
    return Refusal{409, "statement_outranked",
                   "The statement's sequence " + std::to_string(sequence) + " is not above the channel's highest, " +
                       std::to_string(highest) + ": devices would refuse it"};
  if (back) {
    const Json parsed = parseBoundedJson(*back);
    // Compared with the new statement, not with the channel's highest, which follows by itself:
    // above a highest of 7, statement 8 with return 9 passes, while statement 8 with return 8 does
    // not. This is 400, because the request contradicts itself whatever the channel holds.
    if (!parsed.is_object() || parsed.value("sequence", uint64_t{0}) <= sequence)
      return Refusal{400, "invalid_statement", "The return statement's sequence must be above the release's"};
  }
  return std::nullopt;
}

// The statements an upload holds, checked as those a request carries.
std::optional<Refusal> uploadedStatementsProblem(const std::map<std::string, std::string>& files, const std::string& channel,
                                                 const std::string& version, const fs::path& channelFolder) {
  // The files are put back into the shape of a request body so that carriedStatements applies the
  // same limits and messages to both ways of sending a statement.
  Json body = Json::object();
  for (const char* name : {"statement", "return_statement"}) {
    auto text = files.find(std::string(name) + ".json");
    auto signature = files.find(std::string(name) + ".sig");
    if (text == files.end() && signature == files.end()) continue;
    // When one half of a pair is missing it becomes an empty text, which carriedStatements refuses
    // by its length checks. Leaving the key out would be refused too, but with a message about
    // texts in a body.
    body[name] = text == files.end() ? "" : text->second;
    // The .sig file holds raw bytes, which JSON text cannot carry, so they are encoded here and
    // decoded again by carriedStatements.
    body[std::string(name) + "_signature"] =
        signature == files.end() ? "" : crypto_encoding::base64Encode(reinterpret_cast<const uint8_t*>(signature->second.data()), signature->second.size());
  }
  CarriedStatements carried;
  if (auto problem = carriedStatements(body, channel, version, carried)) return Refusal{400, "invalid_statement", *problem};
  // An upload without statements is allowed. A return statement on its own does not reach this
  // line, because carriedStatements has refused it already.
  if (!carried.statement) return std::nullopt;
  return sequenceProblem(carried.statement->text, carried.back ? std::optional(carried.back->text) : std::nullopt,
                         highestSequenceIn(channelFolder));
}

// The archive digest a release.json names; empty when it names none.
std::string archiveDigestOf(const Json& release) {
  return release.is_object() && release.contains("archive") && release["archive"].is_object()
             ? release["archive"].value("sha256", std::string())
             : std::string();
}

// Whether the release folder in place describes the very archive `sent` describes.
bool sameArchive(const fs::path& folder, const Json& sent) {
  std::error_code ec;
  if (!fs::is_regular_file(folder / "release.json", ec)) return false;
  const std::string there = archiveDigestOf(parseBoundedJson(readFile(folder / "release.json")));
  // Two descriptions that both name no digest do not count as the same archive; otherwise any two
  // such releases would match each other.
  return !there.empty() && there == archiveDigestOf(sent);
}

// A fresh folder under <root>/.staging, which no channel can name (channel names never start with '.').
std::optional<fs::path> stagingFolder(const fs::path& root) {
  std::random_device random;
  std::error_code ec;
  // Staging lies under the same root as the channels so that the later rename stays within one
  // filesystem, as rename requires.
  fs::create_directories(root / ".staging", ec);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path folder = root / ".staging" / ("upload-" + std::to_string(random()) + std::to_string(random()));
    // create_directory returns false when the name is already taken, so a folder is handed out
    // only if this call made it. A clash, like an error, leads to another random name, up to eight
    // times.
    if (fs::create_directory(folder, ec)) return folder;
  }
  return std::nullopt;
}

// Makes a staged release folder <channel folder>/<version> in one rename, after every file and the
// folders are on disk, so that no kill leaves a half-written release where the server serves from.
bool moveInPlace(const fs::path& staged, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  // The staged folder is synced before the rename and its new parent after it. If the sync or the
  // rename fails, the staged copy is removed, so the caller has nothing to clean up.
  if (!syncFolder(staged) || ::rename(staged.c_str(), target.c_str()) != 0) {
    fs::remove_all(staged, ec);
    return false;
  }
  // A failure at this point reports false although the folder already bears its final name.
  // Sending the same release again then finds it in place, and goLive takes it over by its archive
  // digest.
  return syncFolder(target.parent_path());
}

// Checks a release as uploaded: its description, that the archive is the one it describes, and,
// when the channel has a public key, that the checksum was signed with the matching private key.
std::optional<Refusal> checkRelease(const Json& release, const std::map<std::string, std::string>& files,
                                    const std::string& publicKey) {
  // The shape is checked before any field is read, so the conversions below meet the types they
  // expect. The checks return at the first problem found.
  if (!release.is_object() || !release.contains("version") || !release["version"].is_string())
    return Refusal{400, "invalid_release", "release.json must be an object with a version"};
  // A description without a format is accepted; a format above 1 is turned away, since its fields
  // might mean something this code does not know.
  if (release.contains("format") && (!release["format"].is_number_integer() || release["format"].get<int>() > 1))
    return Refusal{400, "invalid_release", "release.json has an unknown format"};
  const std::string version = release["version"];
  // The name builtin is reserved: the rollout route treats a channel whose current version is
  // builtin as having no release to steer. The version also becomes a folder name, hence the same
  // rule as for channels.
  if (version == "builtin" || !isValidChannelName(version))
    return Refusal{400, "invalid_version",
                   "A version is 1 to 128 letters, digits, '.', '_' or '-', does not start with '.' and is not builtin"};
  const Json archive = release.value("archive", Json());
  // The archive's path is looked up among the uploaded files as an exact key, so it must be
  // spelled as readReleaseTar returned it.
  if (!archive.is_object() || !archive.contains("path") || !archive["path"].is_string() ||
      !files.count(archive["path"].get<std::string>()))
    return Refusal{400, "invalid_release", "release.json names no archive the upload holds"};
  const std::string& bytes = files.at(archive["path"].get<std::string>());
  const std::string digest = hexOf(crypto::sha256(bytes.data(), bytes.size()));
  // A session_key marks the archive as encrypted. Its uploaded bytes then hash to something other
  // than the sha256 in the description, so the direct digest comparisons below are skipped.
  const bool encrypted = release.contains("session_key");
  // The size is optional, but when given it must be an integer equal to the number of bytes
  // uploaded, encrypted or not.
  if (archive.contains("size") && (!archive["size"].is_number_integer() || archive["size"].get<int64_t>() != static_cast<int64_t>(bytes.size())))
    return Refusal{400, "digest_mismatch", "The archive's size is not the one release.json gives"};
  // The plain archive's digest can be computed here; an encrypted one is checked through its signature.
  const std::string plainDigest = archive.value("sha256", std::string());
  if (!encrypted && !plainDigest.empty() && plainDigest != digest)
    return Refusal{400, "digest_mismatch", "The archive's SHA-256 is not the one release.json gives"};
  const std::string checksum = release.value("checksum", std::string());
  // A SHA-256 in hex is 64 characters, so a checksum of that length is compared as a plain digest.
  // An RSA signature is longer, 512 hex characters for a 2048-bit key, and goes on to the
  // signature check.
  if (!encrypted && checksum.size() == 64 && checksum != digest)
    return Refusal{400, "digest_mismatch", "The archive's SHA-256 is not its checksum"};
  // On a channel without a public key the checks end here and the checksum is not tested as a
  // signature.
  if (publicKey.empty()) return std::nullopt;
  const auto key = RSAPublicKey::load(publicKey);
  const auto signature = crypto_encoding::hexDecode(checksum);
  // Applying the public key to the signature gives back the digest that was signed. A key that
  // does not load and a checksum that is not hex both leave this empty, and the comparison below
  // then refuses the release.
  const auto unwrapped = key && signature ? key->decrypt(*signature) : std::nullopt;
  // For an encrypted archive the signed digest is that of the plain one, which can only be taken
  // from the description. If the description names none, "expected" is empty and the release is
  // refused.
  const std::string expected = encrypted ? plainDigest : digest;
  if (!unwrapped || crypto_encoding::hexEncode(*unwrapped) != expected || expected.empty())
    return Refusal{400, "signature_mismatch", "The checksum is not signed by the channel's public key"};
  return std::nullopt;
}

// The settings a channel takes through the API, each with its JSON kind.
std::optional<std::string> settingsProblem(const Json& body, bool withName) {
  // Maps each accepted key to the Json method that tests its type. A setting added here is
  // accepted by both channel routes and stored by putChannel without further change; a limit on
  // its value needs its own check below, as halt_failure_rate has.
  static const std::map<std::string, bool (Json::*)() const noexcept> kKinds{
      {"public", &Json::is_boolean},          {"allow_self_set", &Json::is_boolean},
      {"devices", &Json::is_array},           {"default", &Json::is_boolean},
      {"public_key", &Json::is_string},       {"halt_failure_rate", &Json::is_number},
      {"halt_min_devices", &Json::is_number_unsigned}, {"revoke_on_halt", &Json::is_boolean}};
  if (!body.is_object()) return "The body must be a JSON object";
  for (const auto& [key, value] : body.items()) {
    // The name belongs in the body only when a channel is created. In an update it comes from the
    // path, and a "name" in the body is refused as an unknown setting, so a channel cannot be
    // renamed this way.
    if (key == "name" && withName) continue;
    auto kind = kKinds.find(key);
    if (kind == kKinds.end()) return "Unknown channel setting " + key;
    if (!(value.*(kind->second))()) return "Channel setting " + key + " has the wrong type";
  }
  if (body.contains("devices"))
    for (const auto& device : body["devices"])
      if (!device.is_string()) return "Channel setting devices must list texts";
  // The conversions here and below cannot meet a wrong type, because the loop above has checked
  // it. Both ends of the range are allowed.
  if (body.contains("halt_failure_rate") &&
      (body["halt_failure_rate"].get<double>() < 0 || body["halt_failure_rate"].get<double>() > 100))
    return "Channel setting halt_failure_rate is a percentage from 0 to 100";
  // An empty text is accepted and removes the key: checkRelease reads it as a channel whose
  // releases need no signature.
  if (body.contains("public_key") && !body["public_key"].get<std::string>().empty() &&
      !RSAPublicKey::load(body["public_key"].get<std::string>()))
    return "Channel setting public_key is not an RSA public key";
  return std::nullopt;
}

// Merges a channel's settings from two sources. It starts from the catalog's three values and lets
// the stored record override or extend them, which brings in keys such as public_key and
// halt_failure_rate.
Json channelSettings(const Channel& channel, const ReleaseSnapshot& snapshot) {
  Json settings{{"public", channel.isPublic}, {"allow_self_set", channel.allowSelfSet}, {"devices", channel.devices}};
  auto stored = snapshot.channels.find(channel.name);
  // "deleted" and "default" are left out because they are not settings to show or carry over; the
  // channel list takes the default from the catalog instead.
  if (stored != snapshot.channels.end())
    for (const auto& [key, value] : stored->second.items())
      if (key != "deleted" && key != "default") settings[key] = value;
  return settings;
}

}  // namespace

// Matches /admin itself and what lies below it, not longer words such as /administrator. rfind
// with position 0 looks only at the start of the path.
bool isAdminPath(const std::string& path) { return path == "/admin" || path.rfind("/admin/", 0) == 0; }

size_t adminBodyLimit(const std::string& method, const std::string& path) {
  // Nine is the length of "/releases", and something must come before it. POST
  // /admin/channels/beta/releases gets the upload limit, while POST
  // /admin/channels/beta/releases/1.0/revoke gets the ordinary one. Method and path are enough to
  // decide, so no part of the body is needed.
  const bool upload = method == "POST" && path.size() > 9 && path.compare(path.size() - 9, 9, "/releases") == 0;
  return upload ? kAdminUploadLimit : kAdminBodyLimit;
}

// Without tokens the object still exists, but its routes answer 404. The store is held by
// reference and has to outlive this object.
AdminApi::AdminApi(std::optional<AdminTokens> tokens, fs::path root, ReleaseStore& store,
                   std::function<Catalog()> catalog)
    : tokens_(std::move(tokens)), root_(std::move(root)), store_(store), catalog_(std::move(catalog)) {
  // Uploads a killed server left half-staged. Only old ones: another instance sharing the folder may
  // be staging one right now.
  std::error_code ec;
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // With the error code given, a missing staging folder is simply an empty listing. The test of ec
  // matters: when the time cannot be read, last_write_time returns the smallest possible time,
  // which would look old enough to delete.
  for (const auto& entry : fs::directory_iterator(root_ / ".staging", ec))
    if (entry.last_write_time(ec) < cutoff && !ec) fs::remove_all(entry.path(), ec);
}

// Registers the routes. The handlers keep a pointer to this object, so it must live as long as the
// server can call them. The helper lambdas are captured by value because install has returned by
// the time a request arrives.
void AdminApi::install(httplib::Server& server) {
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, const std::string& who)>;
  // Every route goes through the token check; without tokens the API does not exist.
  auto guarded = [this](Handler handler) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      if (!tokens_) return refuse(res, 404, "not_found", "No such endpoint");
      // The session check is asked only when no Authorization header was sent; a wrong token is
      // refused without falling back to a session.
      if (!req.has_header("Authorization")) {
        std::string refusal;
        // There are three outcomes: a name runs the handler, a refusal text without a name gives
        // 403, and neither gives 401 with a request for a token. If no session check is set, the
        // last one applies.
        if (auto who = sessionCheck_ ? sessionCheck_(req, refusal) : std::nullopt) return handler(req, res, *who);
        if (!refusal.empty()) return refuse(res, 403, "forbidden", refusal);
        res.set_header("WWW-Authenticate", "Bearer");
        return refuse(res, 401, "unauthorized", "An administration token is required");
      }
      const auto who = tokens_->nameOf(req.get_header_value("Authorization"));
      if (!who) {
        res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
        return refuse(res, 401, "unauthorized", "The administration token is not valid");
      }
      // The handler gets the name that belongs to the token, not the token, and the changes it
      // makes are recorded under that name.
      handler(req, res, *who);
    };
  };
  // A channel named in a path is checked as devices' names are, before it is looked up.
  auto channelIn = [](const httplib::Request& req, httplib::Response& res) -> std::optional<std::string> {
    const std::string name = req.matches[1];
    // On a bad name the refusal is already in the response when nothing is returned, so the caller
    // just returns. The name is later joined to folder paths, which is why this comes before any
    // use of it.
    if (!isValidChannelName(name)) {
      refuse(res, 400, "invalid_channel", kChannelNameRule);
      return std::nullopt;
    }
    return name;
  };
  // Like channelIn, it writes the refusal itself and returns nothing on failure. A handler checks
  // against the one snapshot it took, while the store may change in the meantime, so the outcome
  // of the later store call still has to be looked at.
  auto snapshotOr500 = [this](httplib::Response& res) -> std::optional<ReleaseSnapshot> {
    auto snapshot = store_.snapshot();
    if (!snapshot) refuse(res, 500, "storage_error", "The database could not be read");
    return snapshot;
  };
  auto outcomeAnswer = [](httplib::Response& res, StoreOutcome outcome, const Json& done) {
    // There is no default case, so a compiler that warns about unhandled enum values points here
    // when StoreOutcome gains one. Without a case the response would be left unset.
    switch (outcome) {
      case StoreOutcome::Done: return answer(res, 200, done);
      case StoreOutcome::Exists: return refuse(res, 409, "release_exists", "The channel has this version already");
      case StoreOutcome::NotFound: return refuse(res, 404, "release_not_found", "The channel has no such release");
      case StoreOutcome::Conflict: return refuse(res, 409, "no_previous_release", "The channel has no previous release to go back to");
      case StoreOutcome::Failed: return refuse(res, 500, "storage_error", "The change could not be stored");
    }
  };

  server.Get("/admin/channels", guarded([this, snapshotOr500](const httplib::Request&, httplib::Response& res, const std::string&) {
    auto snapshot = snapshotOr500(res);
    if (!snapshot) return;
    const Catalog catalog = catalog_();
    Json channels = Json::array();
    for (const auto& channel : catalog.channels) {
      Json entry = channelSettings(channel, *snapshot);
      entry["name"] = channel.name;
      entry["default"] = channel.name == catalog.defaultChannel;
      auto current = snapshot->current.find(channel.name);
      // What the import recorded may lag a CURRENT written since: the files say what is served.
      if (current != snapshot->current.end() && !current->second.imported) {
        entry["current"] = current->second.version;
        // Basis points go out as a percentage, the reverse of basisPointsOf: 2550 is shown as
        // 25.5.
        entry["rollout"] = current->second.rolloutBasisPoints / 100.0;
        entry["rollout_state"] = current->second.state;
        if (!current->second.halt.is_null()) entry["halt"] = current->second.halt;
      } else if (channel.release && channel.release->contains("version")) {
        entry["current"] = (*channel.release)["version"];
      }
      channels.push_back(std::move(entry));
    }
    answer(res, 200, Json{{"channels", channels}});
  }));

  // Shared by the POST and PUT routes. "create" decides whether the channel must be new or must
  // exist, whether a name in the body is accepted, and whether success is 201 or 200.
  auto putChannel = [this, snapshotOr500](const httplib::Request& req, httplib::Response& res, const std::string& who,
                                          const std::string& name, bool create) {
    Json body = parseBoundedJson(req.body);
    if (auto problem = settingsProblem(body, create)) return refuse(res, 400, "invalid_request", *problem);
    auto snapshot = snapshotOr500(res);
    if (!snapshot) return;
    const Catalog catalog = catalog_();
    // The pointer leads to a channel held by the catalog, so the catalog stays in a local variable
    // for as long as the pointer is used.
    const Channel* existing = catalog.find(name);
    if (create && existing) return refuse(res, 409, "channel_exists", "Channel " + name + " exists already");
    if (!create && !existing) return refuse(res, 404, "channel_not_found", "Channel " + name + " does not exist");
    Json before = existing ? channelSettings(*existing, *snapshot) : Json();
    // A new channel starts with these values: public, open to self-setting, and with no devices
    // listed. An existing one starts from its present settings, so an update changes just the keys
    // it sends and keeps the rest.
    Json after = existing ? before : Json{{"public", true}, {"allow_self_set", true}, {"devices", Json::array()}};
    for (const auto& [key, value] : body.items())
      if (key != "name" && key != "default") after[key] = value;
    std::error_code ec;
    // The folder is made before the store is written, so a recorded channel has its folder. An
    // existing folder is no error, which lets a deleted channel be made again over its files.
    fs::create_directories(root_ / name, ec);
    if (ec) return refuse(res, 500, "storage_error", "The channel folder could not be made");
    const bool makeDefault = body.value("default", false);
    // Sending "default": false for an existing channel changes nothing: the default moves by
    // making another channel the default. A new channel records the flag either way.
    if (!existing || makeDefault) after["default"] = makeDefault;
    const StoreOutcome stored = store_.putChannel(who, name, before, after, makeDefault, nowMs());
    // The flag was meant for the store; the answer shows the settings without it, as
    // channelSettings does.
    after.erase("default");
    if (stored != StoreOutcome::Done) return refuse(res, 500, "storage_error", "The change could not be stored");
    after["name"] = name;
    answer(res, create ? 201 : 200, after);
  };

  // The body is parsed here just to find the name, and putChannel parses it again for the
  // settings. A body that is no object, or whose name is no text, is refused through the name
  // rule.
  server.Post("/admin/channels", guarded([putChannel](const httplib::Request& req, httplib::Response& res, const std::string& who) {
    Json body = parseBoundedJson(req.body);
    const std::string name = body.is_object() && body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>() : "";
    if (!isValidChannelName(name))
      return refuse(res, 400, "invalid_channel", kChannelNameRule);
    putChannel(req, res, who, name, true);
  }));

  server.Put(R"(/admin/channels/([^/]+))", guarded([putChannel, channelIn](const httplib::Request& req, httplib::Response& res, const std::string& who) {
    if (auto name = channelIn(req, res)) putChannel(req, res, who, *name, false);
  }));

  server.Delete(R"(/admin/channels/([^/]+))", guarded([this, channelIn, snapshotOr500](const httplib::Request& req, httplib::Response& res, const std::string& who) {
    auto name = channelIn(req, res);
    if (!name) return;
    auto snapshot = snapshotOr500(res);
    if (!snapshot) return;
    const Catalog catalog = catalog_();
    const Channel* channel = catalog.find(*name);
    if (!channel) return refuse(res, 404, "channel_not_found", "Channel " + *name + " does not exist");
    // Deleting the default would leave the catalog's default pointing at a channel that is no
    // longer served, so another one has to take its place first.
    if (catalog.defaultChannel == *name)
      return refuse(res, 409, "channel_is_default", "Channel " + *name + " is the default: make another one the default first");
    // The files stay: deleting a channel only stops serving it, and a channel made again finds them.
    if (store_.deleteChannel(who, *name, channelSettings(*channel, *snapshot), nowMs()) != StoreOutcome::Done)
      return refuse(res, 500, "storage_error", "The change could not be stored");
    answer(res, 200, Json{{"name", *name}, {"deleted", true}});
  }));

  server.Get(R"(/admin/channels/([^/]+)/releases)", guarded([this, channelIn, snapshotOr500](const httplib::Request& req, httplib::Response& res, const std::string&) {
    auto name = channelIn(req, res);
    if (!name) return;
    auto snapshot = snapshotOr500(res);
    if (!snapshot) return;
    const Catalog catalog = catalog_();
    if (!catalog.find(*name)) return refuse(res, 404, "channel_not_found", "Channel " + *name + " does not exist");
    auto current = snapshot->current.find(*name);
    Json releases = Json::array();
    // Lists the releases the store has recorded. Folders it does not know are missing here, yet
    // highestSequenceIn counts their statements, so the highest sequence in the answer can be
    // above each one listed.
    for (const auto& release : snapshot->releases) {
      if (release.channel != *name) continue;
      // The call names the version but not the channel, so a version present on two channels shows
      // the same figures on both.
      const FailureFigures figures = store_.failureFigures(release.version, 0);
      Json entry{{"version", release.version}, {"state", release.state}, {"uploaded_at", release.uploadedAt},
                 {"made_current_at", release.madeCurrentAt}, {"installed", figures.installed}, {"failed", figures.failed},
                 {"current", false}};
      // What `publish` signs the next statements above, so that devices take them.
      const fs::path folder = catalog.find(*name)->folder / release.folder;
      // The key is left out when the release has no readable statement, so a client can tell that
      // from a sequence of 0.
      if (auto sequence = sequenceIn(folder / "statement.json")) entry["statement_sequence"] = *sequence;
      if (auto sequence = sequenceIn(folder / "return_statement.json")) entry["return_statement_sequence"] = *sequence;
      // The rollout fields appear only on the current release. Unlike the channel list, this one
      // also trusts a current release that came from an import.
      if (current != snapshot->current.end() && current->second.version == release.version) {
        entry["current"] = true;
        entry["rollout"] = current->second.rolloutBasisPoints / 100.0;
        entry["rollout_state"] = current->second.state;
        if (!current->second.halt.is_null()) entry["halt"] = current->second.halt;
      }
      releases.push_back(std::move(entry));
    }
    // What the CLI signs the next statement above, so that it outranks every one devices may hold.
    Json body{{"channel", *name}, {"releases", releases}, {"highest_statement_sequence", highestSequenceIn(catalog.find(*name)->folder)}};
    if (current != snapshot->current.end()) {
      body["current"] = current->second.version;
      // Where a revoke, a rollback or a halt would send devices: what a return statement is signed for.
      if (const StoredRelease* previous = snapshot->previousGood(*name, current->second.version))
        body["previous"] = previous->version;
    }
    answer(res, 200, body);
  }));

  // The folder of a release of the channel: the one the store recorded, else the files' current
  // release or the folder named by the version.
  auto releaseFolder = [](const Channel& channel, const ReleaseSnapshot& snapshot, const std::string& version) -> std::optional<fs::path> {
    fs::path folder = channel.folder / version;
    if (const StoredRelease* stored = snapshot.release(channel.name, version))
      folder = channel.folder / stored->folder;
    else if (channel.release && channel.release->value("version", std::string()) == version)
      folder = channel.folder / channel.releasePrefix;
    std::error_code ec;
    // A folder counts as a release only if it holds release.json, however its path was found. A
    // record in the store whose files are gone is therefore reported as no release.
    if (!fs::is_regular_file(folder / "release.json", ec)) return std::nullopt;
    return folder;
  };

  server.Get(R"(/admin/channels/([^/]+)/releases/([^/]+)/statement)", guarded([this, channelIn, snapshotOr500, releaseFolder](const httplib::Request& req, httplib::Response& res, const std::string&) {
    auto name = channelIn(req, res);
    if (!name) return;
    const std::string version = req.matches[2];
    if (!isValidChannelName(version)) return refuse(res, 400, "invalid_version", kVersionRule);
    auto snapshot = snapshotOr500(res);
    if (!snapshot) return;
    const Catalog catalog = catalog_();
    const Channel* channel = catalog.find(*name);
    if (!channel) return refuse(res, 404, "channel_not_found", "Channel " + *name + " does not exist");
    auto folder = releaseFolder(*channel, *snapshot, version);
    if (!folder) return refuse(res, 404, "release_not_found", "The channel has no such release");
    auto own = statementFilesIn(*folder, "statement");
    if (!own) return refuse(res, 404, "statement_not_found", "The release has no statement");
    // The keys are the ones carriedStatements reads.
    Json body{{"channel", *name}, {"version", version}, {"statement", own->text}, {"statement_signature", own->signature}};
    if (auto back = statementFilesIn(*folder, "return_statement")) {
      body["return_statement"] = back->text;
      body["return_statement_signature"] = back->signature;
    }
    answer(res, 200, body);
  }));

  server.Put(R"(/admin/channels/([^/]+)/releases/([^/]+)/statement)", guarded([this, channelIn, snapshotOr500, releaseFolder](const httplib::Request& req, httplib::Response& res, const std::string& who) {
    auto name = channelIn(req, res);
    if (!name) return;
    const std::string version = req.matches[2];
    if (!isValidChannelName(version)) return refuse(res, 400, "invalid_version", kVersionRule);
    const Json body = parseBoundedJson(req.body);
    CarriedStatements carried;
    if (!body.is_object()) return refuse(res, 400, "invalid_request", "The body must be a JSON object");
    if (auto problem = carriedStatements(body, *name, version, carried)) return refuse(res, 400, "invalid_statement", *problem);
    // Statements are optional to carriedStatements but the whole purpose of this request, so their
    // absence is refused here.
    if (!carried.statement) return refuse(res, 400, "invalid_statement", "Give statement and statement_signature");
    auto snapshot = snapshotOr500(res);
    if (!snapshot) return;
    const Catalog catalog = catalog_();
    const Channel* channel = catalog.find(*name);
    if (!channel) return refuse(res, 404, "channel_not_found", "Channel " + *name + " does not exist");
    const StoredRelease* stored = snapshot->release(*name, version);
    if (stored && stored->state == "revoked") return refuse(res, 409, "release_revoked", "A revoked release is never offered again");
    auto folder = releaseFolder(*channel, *snapshot, version);
    if (!folder) return refuse(res, 404, "release_not_found", "The channel has no such release");
    // Compared with the highest in the whole channel, not just this release: a device may hold a
    // statement from another release of the channel.
    if (auto refusal = sequenceProblem(carried.statement->text,
                                       carried.back ? std::optional(carried.back->text) : std::nullopt,
                                       highestSequenceIn(channel->folder)))
      return refuse(res, refusal->status, refusal->error, refusal->message);
    // Must be read before writeCarried replaces the files, or the record would show the new
    // sequence as the old one. 0 stands for a release that had no statement.
    const Json before{{"statement_sequence", sequenceIn(*folder / "statement.json").value_or(0)}};
    if (!writeCarried(*folder, carried)) return refuse(res, 500, "storage_error", "The statement could not be stored");
    const Json after{{"statement_sequence", sequenceIn(*folder / "statement.json").value_or(0)},
                     {"return_statement", carried.back.has_value()}};
    // The files are the change itself; the store receives an audit entry with the old and new
    // sequences, under a target such as beta/1.4.0.
    store_.recordChange(who, "statement", *name + "/" + version, before, after, nowMs());
    answer(res, 200, Json{{"channel", *name}, {"version", version}, {"statement_sequence", after["statement_sequence"]},
                          {"return_statement", carried.back.has_value()}});
  }));

  // Makes a staged release folder live on a channel: the rename, then the transaction.
  auto goLive = [this, outcomeAnswer](httplib::Response& res, const std::string& who, const std::string& action,
                                      const fs::path& staged, const Channel& channel, const std::string& version,
                                      int64_t basisPoints) {
    std::error_code ec;
    const fs::path target = channel.folder / version;
    const bool sameFilesAsKept = fs::exists(target, ec);
    if (sameFilesAsKept) {
      // A server killed between the rename and the transaction leaves the folder the database never
      // recorded: the same release sent again (its archive's digest) takes it over; any other
      // folder of that name is left alone.
      const Json sent = parseBoundedJson(readFile(staged / "release.json"));
      // The staged description was read just above, before this removes it. From here on the
      // folder in place is the one that goes live, and the staged copy is dropped whole.
      fs::remove_all(staged, ec);
      if (!sameArchive(target, sent))
        return refuse(res, 409, "release_exists", "The channel has a folder for this version already");
    } else if (!moveInPlace(staged, target)) {
      return refuse(res, 500, "storage_error", "The release could not be put in place");
    }
    // Tells the store which release the files were serving until now, so that it is known as the
    // one replaced. Publishing the version already served replaces nothing, and this stays empty.
    std::optional<StoredRelease> replaced;
    if (channel.release && channel.release->contains("version") && (*channel.release)["version"].is_string() &&
        (*channel.release)["version"] != version)
      replaced = StoredRelease{channel.name, (*channel.release)["version"], channel.releasePrefix, 0, 0, "live"};
    // Runs after the files are in place, so the store does not record a release whose folder is
    // not there yet. The last argument tells it that the folder was found rather than moved.
    const StoreOutcome outcome = store_.publish(who, action, StoredRelease{channel.name, version, version + "/", 0, 0, "live"},
                                                basisPoints, replaced, nowMs(), sameFilesAsKept);
    // 10000 points are the whole fleet and need no further steps, so the rollout is complete at
    // once; 2500 is reported as 25 and active.
    outcomeAnswer(res, outcome, Json{{"channel", channel.name}, {"version", version}, {"rollout", basisPoints / 100.0},
                                     {"rollout_state", basisPoints >= 10000 ? "complete" : "active"}});
    // outcomeAnswer sets 200 for success; a release made live is something created, so the status
    // is raised afterwards.
    if (outcome == StoreOutcome::Done) res.status = 201;
  };

  server.Post(R"(/admin/channels/([^/]+)/releases)", guarded([this, channelIn, goLive](const httplib::Request& req, httplib::Response& res, const std::string& who) {
    auto name = channelIn(req, res);
    if (!name) return;
    // 10000 points are 100 percent: without a rollout parameter the release goes to everyone at
    // once.
    int64_t basisPoints = 10000;
    if (req.has_param("rollout")) {
      auto points = basisPointsOf(req.get_param_value("rollout"));
      if (!points) return refuse(res, 400, "invalid_request", "rollout is a percentage from 0 to 100");
      basisPoints = *points;
    }
    const std::string sent = req.get_header_value(kUploadDigestHeader);
    if (sent.empty()) return refuse(res, 400, "invalid_request", std::string("The upload needs its ") + kUploadDigestHeader + " header");
    // Compares the body as received with what the sender hashed, so a cut or altered transfer is
    // noticed before the archive is unpacked.
    if (sent != hexOf(crypto::sha256(req.body.data(), req.body.size())))
      return refuse(res, 400, "digest_mismatch", std::string("The upload does not match its ") + kUploadDigestHeader);
    const Catalog catalog = catalog_();
    const Channel* channel = catalog.find(*name);
    if (!channel) return refuse(res, 404, "channel_not_found", "Channel " + *name + " does not exist");
    std::string problem;
    auto files = readReleaseTar(req.body, problem);
    if (!files) return refuse(res, 400, "invalid_archive", problem);
    auto description = files->find("release.json");
    if (description == files->end()) return refuse(res, 400, "invalid_release", "The upload holds no release.json");
    const Json release = parseBoundedJson(description->second);
    auto settings = store_.snapshot();
    if (!settings) return refuse(res, 500, "storage_error", "The database could not be read");
    auto stored = settings->channels.find(*name);
    // The key is taken from the store's settings alone, so a channel without a stored record is
    // treated as having none, and checkRelease then skips the signature.
    const std::string publicKey = stored == settings->channels.end() ? "" : stored->second.value("public_key", std::string());
    if (auto refusal = checkRelease(release, *files, publicKey)) return refuse(res, refusal->status, refusal->error, refusal->message);
    const std::string version = release["version"];
    // A version the database knows is refused, but for a live one whose folder holds the very archive
    // sent (goLive then makes it current again).
    if (const StoredRelease* known = settings->release(*name, version);
        known && !(known->state == "live" && sameArchive(channel->folder / version, release)))
      return refuse(res, 409, "release_exists", "The channel has this version already");
    if (auto refusal = uploadedStatementsProblem(*files, *name, version, channel->folder))
      return refuse(res, refusal->status, refusal->error, refusal->message);
    // Staging starts only after the checks above have passed, so a refused upload leaves no files
    // behind.
    auto staged = stagingFolder(root_);
    if (!staged) return refuse(res, 500, "storage_error", "The release could not be staged");
    std::error_code ec;
    for (const auto& [path, bytes] : *files) {
      // An archive may hold files in subfolders, which must exist before the file is opened. An
      // error here is not examined separately, because the write that follows would fail.
      fs::create_directories((*staged / path).parent_path(), ec);
      if (!writeFileSynced(*staged / path, bytes)) {
        fs::remove_all(*staged, ec);
        return refuse(res, 500, "storage_error", "The release could not be staged");
      }
    }
    goLive(res, who, "publish", *staged, *channel, version, basisPoints);
  }));

  server.Post(R"(/admin/channels/([^/]+)/promote)", guarded([this, channelIn, goLive, snapshotOr500](const httplib::Request& req, httplib::Response& res, const std::string& who) {
    auto name = channelIn(req, res);
    if (!name) return;
    Json body = parseBoundedJson(req.body);
    if (!body.is_object() || !body.contains("from") || !body["from"].is_string() || !body.contains("version") ||
        !body["version"].is_string())
      return refuse(res, 400, "invalid_request", "Give the channel to promote from (\"from\") and the \"version\"");
    const std::string from = body["from"], version = body["version"];
    if (!isValidChannelName(from))
      return refuse(res, 400, "invalid_channel", kChannelNameRule);
    if (!isValidChannelName(version)) return refuse(res, 400, "invalid_version", kVersionRule);
    int64_t basisPoints = 10000;
    if (body.contains("rollout")) {
      auto points = basisPointsOf(body["rollout"]);
      if (!points) return refuse(res, 400, "invalid_request", "rollout is a percentage from 0 to 100");
      basisPoints = *points;
    }
    CarriedStatements carried;
    // Checked against the channel promoted to, not the one promoted from: a statement names its
    // channel, so the source's cannot serve here.
    if (auto problem = carriedStatements(body, *name, version, carried)) return refuse(res, 400, "invalid_statement", *problem);
    auto snapshot = snapshotOr500(res);
    if (!snapshot) return;
    const Catalog catalog = catalog_();
    const Channel* target = catalog.find(*name);
    const Channel* source = catalog.find(from);
    if (!target || !source) return refuse(res, 404, "channel_not_found", "Channel " + (target ? from : *name) + " does not exist");
    // The source release may be unknown to the store, for instance when its folder was copied in
    // by hand. The folder named by the version is then used, provided it holds release.json.
    const StoredRelease* stored = snapshot->release(from, version);
    if (stored && stored->state == "revoked") return refuse(res, 409, "release_revoked", "A revoked release is never offered again");
    const fs::path sourceFolder = source->folder / (stored ? stored->folder : version + "/");
    std::error_code ec;
    if (!fs::is_regular_file(sourceFolder / "release.json", ec)) return refuse(res, 404, "release_not_found", "The channel has no such release");
    // Unlike an upload, a promote takes no version the target's store already knows, even when the
    // archive is the same.
    if (snapshot->release(*name, version)) return refuse(res, 409, "release_exists", "The channel has this version already");
    if (carried.statement)
      if (auto refusal = sequenceProblem(carried.statement->text,
                                         carried.back ? std::optional(carried.back->text) : std::nullopt,
                                         highestSequenceIn(target->folder)))
        return refuse(res, refusal->status, refusal->error, refusal->message);
    auto staged = stagingFolder(root_);
    if (!staged) return refuse(res, 500, "storage_error", "The release could not be staged");
    // The same files, not repacked. Statements name their channel, so the source's are left behind:
    // `lumorel-bundle promote --key` signs this channel's and sends them with the request.
    for (const auto& entry : fs::recursive_directory_iterator(sourceFolder, ec)) {
      // The path is relative to the release folder, so the comparison below leaves out statement
      // files at its top and still copies files of the same name from subfolders. The iterator
      // does not follow linked folders by default.
      const fs::path relative = fs::relative(entry.path(), sourceFolder, ec);
      // A link in a folder written by hand could name any file of the machine: only what is there is copied.
      if (relative == "statement.json" || relative == "statement.sig" || relative == "return_statement.json" ||
          relative == "return_statement.sig" || entry.is_symlink())
        continue;
      // The iterator gives a folder before its contents, so the staged counterpart exists by the
      // time its files are written.
      if (entry.is_directory()) {
        fs::create_directories(*staged / relative, ec);
      } else if (entry.is_regular_file() && !writeFileSynced(*staged / relative, readFile(entry.path()))) {
        fs::remove_all(*staged, ec);
        return refuse(res, 500, "storage_error", "The release could not be staged");
      }
    }
    // The statements go into the staged folder, so the one rename in goLive brings the release and
    // its statements into the channel together.
    if (!writeCarried(*staged, carried)) {
      fs::remove_all(*staged, ec);
      return refuse(res, 500, "storage_error", "The release could not be staged");
    }
    goLive(res, who, "promote", *staged, *target, version, basisPoints);
  }));

  server.Post(R"(/admin/channels/([^/]+)/rollback)", guarded([this, channelIn, outcomeAnswer](const httplib::Request& req, httplib::Response& res, const std::string& who) {
    auto name = channelIn(req, res);
    if (!name) return;
    const StoreOutcome outcome = store_.rollback(who, *name, nowMs());
    // Handled apart from outcomeAnswer because its text for NotFound speaks of a missing release,
    // while here the channel itself has no current one to leave.
    if (outcome == StoreOutcome::NotFound) return refuse(res, 404, "release_not_found", "The channel has no release made current through the API");
    // Read after the change, to report the version that is current now. If the snapshot fails or
    // the channel has no current release, the answer carries an empty version while the outcome
    // still decides the status.
    auto snapshot = store_.snapshot();
    outcomeAnswer(res, outcome, Json{{"channel", *name}, {"current", snapshot && snapshot->current.count(*name) ? snapshot->current[*name].version : ""}});
  }));

  server.Post(R"(/admin/channels/([^/]+)/releases/([^/]+)/revoke)", guarded([this, channelIn, outcomeAnswer](const httplib::Request& req, httplib::Response& res, const std::string& who) {
    auto name = channelIn(req, res);
    if (!name) return;
    const std::string version = req.matches[2];
    if (!isValidChannelName(version)) return refuse(res, 400, "invalid_version", kVersionRule);
    const StoreOutcome outcome = store_.revoke(who, *name, version, nowMs());
    // A revoke can change which release is current, so the snapshot is taken afterwards. As in a
    // rollback, a failed read leaves "current" empty and does not turn a stored revoke into an
    // error.
    auto snapshot = store_.snapshot();
    outcomeAnswer(res, outcome, Json{{"channel", *name}, {"version", version}, {"state", "revoked"},
                                     {"current", snapshot && snapshot->current.count(*name) ? snapshot->current[*name].version : ""}});
  }));

  server.Post(R"(/admin/channels/([^/]+)/rollout)", guarded([this, channelIn, outcomeAnswer, snapshotOr500](const httplib::Request& req, httplib::Response& res, const std::string& who) {
    auto name = channelIn(req, res);
    if (!name) return;
    Json body = parseBoundedJson(req.body);
    auto snapshot = snapshotOr500(res);
    if (!snapshot) return;
    auto current = snapshot->current.find(*name);
    // An imported release and builtin were not rolled out through this API, so there is no share
    // of devices to change.
    if (current == snapshot->current.end() || current->second.imported || current->second.version == "builtin")
      return refuse(res, 404, "release_not_found", "The channel has no release made current through the API");
    // Without an action the request means "set", so {"percent": 25} is enough. A body that is no
    // object gets an empty action and ends in the refusal at the bottom.
    const std::string action = body.is_object() ? body.value("action", std::string("set")) : "";
    // The present values are the starting point, and each action changes what it needs. That is
    // how a halt keeps its share and a resume can go on from it.
    int64_t points = current->second.rolloutBasisPoints;
    std::string state = current->second.state;
    if (action == "set") {
      auto asked = body.contains("percent") ? basisPointsOf(body["percent"]) : std::nullopt;
      if (!asked) return refuse(res, 400, "invalid_request", "percent is a percentage from 0 to 100");
      // A halted rollout resumes only when asked to in so many words.
      if (state == "halted") return refuse(res, 409, "rollout_halted", "The rollout is halted: resume it first");
      points = *asked;
      // Setting 100 percent is the same as completing: the state does not stay active at 10000
      // points.
      state = points >= 10000 ? "complete" : "active";
    } else if (action == "complete") {
      points = 10000;
      state = "complete";
    } else if (action == "resume") {
      if (state != "halted") return refuse(res, 409, "rollout_not_halted", "The rollout is not halted");
      // A percent is optional when resuming. A rollout halted at 1000 points goes on as active at
      // 10 percent, or becomes complete if percent is 100.
      if (body.contains("percent")) {
        auto asked = basisPointsOf(body["percent"]);
        if (!asked) return refuse(res, 400, "invalid_request", "percent is a percentage from 0 to 100");
        points = *asked;
      }
      state = points >= 10000 ? "complete" : "active";
    } else if (action == "halt") {
      // An operator stops a rollout by hand as the halt rule would, figures aside.
      if (state != "active") return refuse(res, 409, "rollout_not_active", "Only an active rollout can be halted");
      // The points stay as they are, so the share reached is still known when the rollout is
      // resumed.
      state = "halted";
    } else if (action == "cancel") {
      // Cancelling goes back to the previous release, so it uses the store's rollback and answers
      // by itself instead of going on to setRollout below.
      const StoreOutcome outcome = store_.rollback(who, *name, nowMs());
      auto after = store_.snapshot();
      return outcomeAnswer(res, outcome, Json{{"channel", *name}, {"current", after && after->current.count(*name) ? after->current[*name].version : ""}});
    } else {
      return refuse(res, 400, "invalid_request", "action is set, complete, halt, resume or cancel");
    }
    outcomeAnswer(res, store_.setRollout(who, *name, points, state, nowMs()),
                  Json{{"channel", *name}, {"version", current->second.version}, {"rollout", points / 100.0}, {"rollout_state", state}});
  }));

  // Release folders written by hand since the server started become known to the database.
  server.Post("/admin/import", guarded([this](const httplib::Request&, httplib::Response& res, const std::string&) {
    // The folders are read directly through loadCatalog rather than through catalog_, and what
    // they hold is handed to the store to record.
    const ImportResult imported = store_.importFiles(releasesInFiles(loadCatalog(root_, "")), nowMs());
    if (!imported.ok) return refuse(res, 500, "storage_error", "The import could not be stored");
    answer(res, 200, Json{{"releases", imported.releases}, {"current", imported.current}});
  }));

  server.Get("/admin/audit", guarded([this](const httplib::Request& req, httplib::Response& res, const std::string&) {
    int64_t limit = 100;
    if (req.has_param("limit")) {
      const std::string text = req.get_param_value("limit");
      // Accepts digits only, and at most six of them, so stoll below can neither fail nor
      // overflow; the largest limit is 999999. Signs, spaces and decimals are refused.
      if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        return refuse(res, 400, "invalid_request", "limit is a number of entries");
      // A limit of 0 is raised to 1, so the store is not asked for an empty list.
      limit = std::max<int64_t>(1, std::stoll(text));
    }
    Json entries = Json::array();
    for (const auto& entry : store_.audit(limit))
      entries.push_back(Json{{"at", entry.at}, {"token", entry.tokenName}, {"action", entry.action},
                             {"target", entry.target}, {"before", entry.before}, {"after", entry.after}});
    answer(res, 200, Json{{"entries", entries}});
  }));

  // Anything else under /admin/ answers like a route that does not exist, token or not.
  auto unknown = guarded([](const httplib::Request&, httplib::Response& res, const std::string&) {
    refuse(res, 404, "not_found", "No such endpoint");
  });
  // These come last because httplib runs the first registered pattern that matches, and this one
  // also matches the paths of the routes above. It covers /admin itself and what lies below it.
  server.Get(R"(/admin(/.*)?)", unknown);
  server.Post(R"(/admin(/.*)?)", unknown);
  server.Put(R"(/admin(/.*)?)", unknown);
  server.Delete(R"(/admin(/.*)?)", unknown);
}

}  // namespace lumorel::server
