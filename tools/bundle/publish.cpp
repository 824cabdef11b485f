/*
 * Runs the commands that talk to the update server. A command function reads its options, gets the
 * server and token from apiFrom and sends its requests through call, which turns refusals into
 * ToolError. Signing builds on two lookups: channelStatements finds the highest sequence number in
 * use and the releases concerned, and trustedOnServer fetches an existing statement and checks its
 * signature before it is signed again. A publish packs into a temporary folder, adds the
 * statements there and uploads everything as one tar. Commands that change the current release on
 * the server sign afterwards, because signCurrentOnServer asks the server what is current.
 */
#include "publish.h"

#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/crypto/release_statement.h"
#include "command_line.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "platform/status.h"
#include "publisher_key.h"
#include "release_pack.h"
#include "release_statement_tool.h"

namespace lumorel::bundle_tool {

namespace fs = std::filesystem;
using lumorel::Json;

namespace {

// Appended to each text in serverCommandHelp, so the shared options are described once.
const char* const kServerOptions = R"(
Every command talks to the server's administration API:
  --server URL       the server's base URL (or LUMOREL_SERVER); https://, or http:// to 127.0.0.1,
                     ::1 or localhost only, so that the token never crosses a network in clear
  --token-file FILE  a file holding the administration token (or LUMOREL_ADMIN_TOKEN); never give
                     the token itself on the command line
)";

// Returns the file's bytes unchanged, without newline conversion, which matters for the archives
// tarOfFolder packs. An empty file gives an empty string; only a file that cannot be opened
// throws.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError("cannot read " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Strips white space at both ends. A token file usually ends with a newline, which must not get
// into the Authorization header. Text of nothing but white space becomes empty, which apiFrom then
// reports as a missing token. The casts are needed because isspace is undefined for negative char
// values.
std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

// Where requests go and what authorises them. As apiFrom returns it, server has no trailing slash,
// so paths can start with one, and token is not empty.
struct Api {
  std::string server;
  std::string token;
};

// Settles server and token before any request, with options taking precedence over the
// environment. The address is checked before the token is read, so an address that is refused
// costs no access to the token file.
Api apiFrom(const CommandLine& cl) {
  // The commands list --token among their options only so that it gets this far; otherwise
  // CommandLine would call it unknown and the user would not learn what to use instead.
  if (cl.value("--token")) throw UsageError("a token on the command line shows in the process list: use --token-file or LUMOREL_ADMIN_TOKEN");
  Api api;
  const char* env = std::getenv("LUMOREL_SERVER");
  api.server = cl.value("--server").value_or(env ? env : "");
  while (!api.server.empty() && api.server.back() == '/') api.server.pop_back();
  if (api.server.empty()) throw UsageError("give --server URL (or set LUMOREL_SERVER)");
  const bool https = api.server.rfind("https://", 0) == 0;
  bool loopback = false;
  for (const char* local : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    const std::string prefix = local;
    if (api.server.rfind(prefix, 0) == 0 && (api.server.size() == prefix.size() || api.server[prefix.size()] == ':' ||
                                            api.server[prefix.size()] == '/'))
      loopback = true;
  }
  if (!https && !loopback)
    throw UsageError("the token would cross the network in clear: use https:// (http:// only for 127.0.0.1, ::1 or localhost)");
  // A given --token-file decides alone: if it holds only white space, the command stops even when
  // LUMOREL_ADMIN_TOKEN is set.
  if (auto file = cl.value("--token-file")) {
    api.token = trimmed(readText(*file));
  } else if (const char* token = std::getenv("LUMOREL_ADMIN_TOKEN")) {
    api.token = trimmed(token);
  }
  if (api.token.empty()) throw UsageError("give --token-file FILE or set LUMOREL_ADMIN_TOKEN");
  return api;
}

// One request to the API; the answer's JSON, or a ToolError with the server's message. With `absent`,
// a 404 answer is not an error: *absent is set and the answer returned.
Json call(const Api& api, const std::string& method, const std::string& path, const std::string& body = "",
          const std::string& contentType = "application/json", const httplib::Headers& extra = {},
          bool* absent = nullptr) {
  // Each call makes its own client, so no connection or state is carried from one request to the
  // next. The limits are in seconds, with far more time for reading and writing than for
  // connecting, as a whole release may be in the body.
  httplib::Client client(api.server);
  client.set_connection_timeout(10);
  client.set_read_timeout(120);
  client.set_write_timeout(120);
  httplib::Headers headers = extra;
  headers.emplace("Authorization", "Bearer " + api.token);
  // GET and DELETE send no body, so body and contentType are ignored for them. A method name other
  // than the three tested is sent as POST.
  httplib::Result res = method == "GET"    ? client.Get(path, headers)
                        : method == "PUT"  ? client.Put(path, headers, body, contentType)
                        : method == "DELETE" ? client.Delete(path, headers)
                                             : client.Post(path, headers, body, contentType);
  // An empty result means that no HTTP answer arrived at all, for example after a timeout or a
  // refused connection. An answer with an error status gets past this line.
  if (!res) throw ToolError("cannot reach " + api.server + ": " + httplib::to_string(res.error()));
  // Parsing without exceptions gives a discarded value for text that is not JSON. The status is
  // judged first, so an HTML error page with status 502 is reported as a refusal with its number
  // and not as bad JSON.
  Json answer = Json::parse(res->body, nullptr, false);
  if (absent) *absent = res->status == 404;
  // Redirects count as refusals too, since the client does not follow them by default. A 404 is
  // let through only for callers that passed absent.
  if (res->status >= 300 && !(absent && *absent)) {
    std::string message = answer.is_object() ? answer.value("message", std::string()) : std::string();
    std::string error = answer.is_object() ? answer.value("error", std::string()) : std::string();
    throw ToolError("the server refused (" + std::to_string(res->status) + (error.empty() ? "" : " " + error) + ")" +
                    (message.empty() ? "" : ": " + message));
  }
  // Holds for an absent 404 as well as for success: the server has to answer with JSON even where
  // the caller ignores the content, as after a DELETE.
  if (answer.is_discarded()) throw ToolError("the server's answer is not JSON");
  return answer;
}

// Gives "-" for anything but a number, so callers can pass a null Json for a field the server left
// out. The precision counts significant digits, not decimals: 12.3456 becomes "12.35 %" and 10
// becomes "10 %".
std::string percentText(const Json& value) {
  if (!value.is_number()) return "-";
  std::ostringstream out;
  out << std::setprecision(4) << value.get<double>() << " %";
  return out.str();
}

// Does nothing unless halt is an object, so callers pass the field without testing whether the
// release or channel was ever halted.
void printHalt(const Json& halt) {
  if (!halt.is_object()) return;
  std::cout << "  halted: " << halt.value("failed", 0) << " of " << halt.value("installed", 0)
            << " devices failed (" << percentText(halt.value("failure_rate", Json())) << ", threshold "
            << percentText(halt.value("threshold", Json())) << " over " << halt.value("min_devices", 0)
            << " devices) at rollout " << percentText(halt.value("rollout", Json())) << "\n";
}

// Appends one 512-byte ustar header to out; the caller adds the content and its padding. The
// buffer starts as zero bytes, which supplies the terminators and the unused fields. The checksum
// comes last because it covers all the others.
void writeTarHeader(std::string& out, const std::string& name, uint64_t size, char type) {
  std::string header(512, '\0');
  std::string path = name, prefix;
  if (path.size() > 100) {
    // The name field holds 100 bytes and the prefix field 155, with the slash between them not
    // stored. Taking the last slash up to index 154 leaves the shortest possible name. In a path
    // of 160 characters whose last such slash is at 70, the prefix gets 70 and the name 89; if it
    // is at 40, the name would need 119 and the path is refused.
    const size_t cut = path.rfind('/', 154);
    if (cut == std::string::npos || path.size() - cut - 1 > 100) throw ToolError("path too long for the upload: " + name);
    prefix = path.substr(0, cut);
    path = path.substr(cut + 1);
  }
  std::copy(path.begin(), path.end(), header.begin());
  // Writes width - 1 octal digits with leading zeros and leaves the last byte of the field as the
  // zero it already is. A size of 1000 in the 12-byte field becomes "00000001750".
  auto octal = [&](size_t at, size_t width, uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
    std::copy(text, text + width - 1, header.begin() + static_cast<long>(at));
  };
  octal(100, 8, type == '5' ? 0755 : 0644);
  // Owner, group and, further down, modification time are all zero, so the same files give the
  // same tar bytes whoever packs them and whenever.
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 0);
  header[156] = type;
  // Six bytes are copied so that the terminating zero of "ustar" is included; it is part of the
  // magic field. The two '0' characters after it are the format's version.
  std::copy_n("ustar", 6, header.begin() + 257);
  header[263] = '0';
  header[264] = '0';
  std::copy(prefix.begin(), prefix.end(), header.begin() + 345);
  // The checksum is defined over the header with its own field filled with spaces, so they must be
  // in place before the sum is taken.
  std::fill(header.begin() + 148, header.begin() + 156, ' ');
  uint64_t sum = 0;
  // Bytes are added as unsigned, since signed values would give another sum for names outside
  // ASCII. The largest possible sum, 512 times 255 or 130560, is 377000 in octal and so fits the
  // six digits.
  for (unsigned char c : header) sum += c;
  char text[8];
  std::snprintf(text, sizeof text, "%06llo", static_cast<unsigned long long>(sum));
  std::copy(text, text + 6, header.begin() + 148);
  // The field ends as six digits, a zero byte and the space left over from the fill above.
  header[154] = '\0';
  out += header;
}

// Returns the version only if it is a non-empty string. Broken JSON, a missing field and a wrong
// type share one message that points to --version; an unreadable file is reported by readText. The
// tests run from left to right, so the field is looked up only in an object that contains it.
std::string packageVersion(const fs::path& packageJson) {
  Json package = Json::parse(readText(packageJson), nullptr, false);
  if (!package.is_object() || !package.contains("version") || !package["version"].is_string() ||
      package["version"].get<std::string>().empty())
    throw ToolError(packageJson.string() + " has no \"version\": give --version");
  return package["version"];
}

// A temporary folder, removed when the command ends however it ends.
struct TemporaryFolder {
  // The folder itself, deleted with its contents by the destructor. A copy of this struct would
  // delete the same folder a second time, so keep it as one local variable.
  fs::path path;
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "lumorel-publish-XXXXXX").string();
    // mkdtemp replaces the X characters inside pattern with the name it has chosen, which is why
    // the string is writable and path is taken from it afterwards. If this throws, the destructor
    // does not run, and there is nothing to remove.
    if (!::mkdtemp(pattern.data())) throw ToolError("cannot make a temporary folder");
    path = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ec;
    // The overload with an error code is used because an exception from a destructor during
    // another failure would end the program.
    fs::remove_all(path, ec);
  }
};

// Statements on the server. The tool signs again only what its own key signed before: a server, which
// holds no key, could otherwise have it sign any digest.
struct ChannelStatements {
  uint64_t highest = 0;  // of every statement and return statement the channel's releases hold
  std::optional<std::string> current, previous;  // the current release, and where a revoke would send devices
};

// Collects from two requests what a new statement depends on. A caller signs highest + 1 for the
// release and highest + 2 for its return, so with 7 and 8 already stored the next pair is 9 and
// 10.
ChannelStatements channelStatements(const Api& api, const std::string& channel) {
  ChannelStatements out;
  const Json listed = call(api, "GET", "/admin/channels/" + channel + "/releases");
  // Starts from the server's own figure, if any, and the loop below can only raise it. A channel
  // without statements stays at 0, so its first statement gets number 1.
  out.highest = listed.value("highest_statement_sequence", uint64_t{0});
  for (const auto& release : listed.value("releases", Json::array()))  // a server that gives no highest
    for (const char* key : {"statement_sequence", "return_statement_sequence"})
      out.highest = std::max<uint64_t>(out.highest, release.value(key, uint64_t{0}));
  // The field may be missing or not a string; previous then stays empty, which returnTo takes to
  // mean that no return statement is needed.
  if (listed.contains("previous") && listed["previous"].is_string()) out.previous = listed["previous"];
  // The current release as devices are offered it, also when it came from the channel's files.
  for (const auto& entry : call(api, "GET", "/admin/channels").value("channels", Json::array()))
    if (entry.value("name", std::string()) == channel && entry.contains("current") && entry["current"].is_string() &&
        entry["current"] != "builtin")
      out.current = entry["current"];
  return out;
}

// The statement of `version` on `channel` as the server holds it, checked against `key`; not found when
// it has none, refused when no key it trusts signed it.
lumorel::StatusOr<ReleaseStatement> trustedOnServer(const Api& api, const std::string& channel,
                                                    const std::string& version, const PublisherKey& key,
                                                    const std::vector<std::string>& alsoTrusted = {}) {
  // Passing absent makes a 404 an answer here, since a release without a statement is a normal
  // case. Other refusals and connection failures still leave as ToolError and are not turned into
  // a status.
  bool absent = false;
  const Json found = call(api, "GET", "/admin/channels/" + channel + "/releases/" + version + "/statement", "",
                          "application/json", {}, &absent);
  if (absent) return lumorel::notFoundError(version + " on " + channel + " has no statement");
  // A signature that does not decode is handed on as an empty one, leaving the verdict to
  // trustedStatement.
  const auto signature = crypto_encoding::base64Decode(found.value("statement_signature", std::string()));
  // The exception becomes a status so that callers can choose: returnTo prints a note and goes on
  // without a return statement, while signCurrentOnServer and promoteCommand stop.
  try {
    return trustedStatement(found.value("statement", std::string()),
                            signature ? std::string(signature->begin(), signature->end()) : std::string(), key,
                            "the statement of " + version + " on " + channel, alsoTrusted);
  } catch (const ToolError& e) {
    return lumorel::permissionDeniedError(e.what());
  }
}

// Stores the signed text under name and its signature under name plus "_signature". The text goes
// in as one string, not as nested JSON, because the signature holds for its exact bytes. The
// signature is raw binary, which JSON strings cannot carry, hence the base64.
void putSigned(Json& body, const std::string& name, const SignedStatement& statement) {
  body[name] = statement.text;
  body[name + "_signature"] =
      crypto_encoding::base64Encode(reinterpret_cast<const uint8_t*>(statement.signature.data()), statement.signature.size());
}

// The return statement that sends `channel` back to `version` (re-signed from that release's own
// statement, for `appId`) with `sequence`; absent, with a note saying what that means, when the key
// can vouch for no statement of it.
std::optional<SignedStatement> returnTo(const Api& api, const std::string& channel, const std::optional<std::string>& version,
                                        const std::string& appId, uint64_t sequence, const PublisherKey& key,
                                        int64_t lifetime, const std::vector<std::string>& alsoTrusted = {}) {
  if (!version) return std::nullopt;  // nothing before it: devices go back to the builtin bundle, always allowed
  lumorel::StatusOr<ReleaseStatement> back = trustedOnServer(api, channel, *version, key, alsoTrusted);
  // The app id is carried over into the new statement, so one made for another app cannot serve
  // here and is treated like a missing one, with its own reason in the note.
  if (!back || back->appId != appId) {
    const std::string why =
        back ? "the statement of " + *version + " is for app " + back->appId : back.status().message();
    std::cout << "no return statement to " << *version << " (" << why << "): devices that require statements "
              << "stay on this release through a halt or a revoke until a newer statement is signed\n";
    return std::nullopt;
  }
  // Only channel and sequence are replaced; the rest comes from the statement whose signature was
  // just checked, so the digest is not taken from anything the server says separately.
  back->channel = channel;
  back->sequence = sequence;
  return signStatement(*back, key, lifetime);
}

// After a rollback, a revoke, a resume or for a refresh: signs the channel's current release again,
// one above every statement of the channel, with the return statement above that, and stores both.
void signCurrentOnServer(const Api& api, const std::string& channel, const PublisherKey& key, int64_t lifetime,
                         const std::vector<std::string>& alsoTrusted = {}) {
  // Both new numbers come from this one reading: with a highest of 12, the current release gets 13
  // and its return 14. The return has to be the higher one to outrank the statement a device
  // already holds.
  const ChannelStatements known = channelStatements(api, channel);
  // Not an error: after a rollback or a revoke nothing may be left but the builtin bundle, and the
  // command still ends with success.
  if (!known.current) {
    std::cout << channel << " offers the builtin bundle, which needs no statement\n";
    return;
  }
  lumorel::StatusOr<ReleaseStatement> own = trustedOnServer(api, channel, *known.current, key, alsoTrusted);
  // Stops before anything is signed or stored. Unlike a missing return statement, a current
  // release without a usable statement leaves this function nothing to do.
  if (!own) throw ToolError(own.status().message() + " (after a key rotation, give the old public key with --trusted-key)");
  own->sequence = known.highest + 1;
  Json body = Json::object();
  putSigned(body, "statement", signStatement(*own, key, lifetime));
  const auto back = returnTo(api, channel, known.previous, own->appId, known.highest + 2, key, lifetime, alsoTrusted);
  // When there is no return statement the field is left out of the body altogether, and the
  // current release's statement is stored alone.
  if (back) putSigned(body, "return_statement", *back);
  call(api, "PUT", "/admin/channels/" + channel + "/releases/" + *known.current + "/statement", body.dump());
  std::cout << "signed statement " << known.highest + 1 << " for " << *known.current << " on " << channel
            << (back ? " and its return to " + *known.previous : std::string()) << "\n";
}

// Shared by the signing commands, so that a missing --expires-in means the same lifetime in each
// of them.
int64_t lifetimeFrom(const CommandLine& cl) {
  return cl.value("--expires-in") ? parseLifetime(*cl.value("--expires-in")) : kDefaultStatementLifetimeSeconds;
}

}  // namespace

// The server form of refresh, called from main's refreshCommand with the arguments unchanged. It
// changes no release: it only signs the channel's current one again through signCurrentOnServer.
int refreshOnServer(const std::vector<std::string>& args) {
  CommandLine cl(args, {"--server", "--token-file", "--token", "--channel", "--key", "--expires-in", "--trusted-key"}, {});
  if (!cl.positional().empty()) throw UsageError("give a channel folder, or --channel with --server");
  const Api api = apiFrom(cl);
  std::vector<std::string> alsoTrusted;
  // The old key only widens which existing signatures are accepted; the new statements are signed
  // with --key. Its content is passed on, not its path.
  if (auto file = cl.value("--trusted-key")) alsoTrusted.push_back(readText(*file));
  signCurrentOnServer(api, cl.required("--channel"), PublisherKey::load(cl.required("--key")), lifetimeFrom(cl),
                      alsoTrusted);
  return 0;
}

namespace {

// Packs, signs and uploads in that order. Nothing on the server changes before the final POST, so
// a failure while packing or signing leaves the channel as it was, and the temporary folder is
// removed.
int publishCommand(const std::vector<std::string>& args) {
  CommandLine cl(args,
                 {"--server", "--token-file", "--token", "--channel", "--rollout", "--version", "--package-json", "--key",
                  "--base-url", "--app-id", "--expires-in"},
                 {"--encrypt", "--manifest"});
  if (cl.positional().size() != 1) throw UsageError("give exactly one dist folder");
  const Api api = apiFrom(cl);
  const std::string channel = cl.required("--channel");
  const fs::path dist = cl.positional()[0];
  PackOptions o;
  o.dist = dist;
  if (auto version = cl.value("--version")) {
    o.version = *version;
  } else {
    // A bare "dist" has no parent folder, so the path is made absolute first: with the current
    // folder /work it becomes /work/dist, and the file looked for is /work/package.json.
    const fs::path packageJson = cl.value("--package-json") ? fs::path(*cl.value("--package-json"))
                                                            : fs::absolute(dist).lexically_normal().parent_path() / "package.json";
    o.version = packageVersion(packageJson);
  }
  if (auto k = cl.value("--key")) o.privateKey = fs::path(*k);
  o.encrypt = cl.flag("--encrypt");
  o.manifest = cl.flag("--manifest");
  o.baseUrl = cl.value("--base-url");
  // Served by the server itself unless the files go to a static host: its folder for the release.
  if (o.manifest && !o.baseUrl) o.baseUrl = api.server + "/files/" + channel + "/" + o.version;
  std::string rolloutQuery;
  // Without the option no query is sent at all, which leaves the share of devices to the server.
  if (auto rollout = cl.value("--rollout")) rolloutQuery = "?rollout=" + *rollout;
  const auto appId = cl.value("--app-id");
  // Checked before the packing, which may take long and would be wasted without a key to sign
  // with.
  if (appId && !o.privateKey) throw UsageError("a statement is signed: give --key as well");
  // Has to live until the tar has been built, since the packed release exists only in here. pack
  // gets a subfolder of its own to create.
  TemporaryFolder work;
  o.output = work.path / "release";
  pack(o);
  if (appId) {
    // The next sequence of the channel as the server holds it, so that devices take the statement;
    // and the return to the release current before, above it, for the server to send devices back with.
    const ChannelStatements known = channelStatements(api, channel);
    const PublisherKey key = PublisherKey::load(o.privateKey->string());
    // The sequence is given outright because writeStatement would otherwise derive it from the
    // release folder's surroundings, and a temporary folder has no earlier releases beside it.
    // With a highest of 7 on the server this signs 8, and the return below gets 9.
    StatementOptions s{o.output, *appId, channel, lifetimeFrom(cl), known.highest + 1};
    writeStatement(s, key);
    // When the version being published is already the current one, a return to it would lead
    // nowhere, so none is made.
    const auto previous = known.current == o.version ? std::nullopt : known.current;
    if (auto back = returnTo(api, channel, previous, *appId, known.highest + 2, key, s.lifetimeSeconds))
      writeSigned(o.output, "return_statement", *back);
  }
  // Everything to be uploaded must be in the folder by now, including both statements; files
  // written later would not be sent.
  const std::string tar = tarOfFolder(o.output.string());
  // Taken over the very bytes sent as the request body, so it covers headers and padding as well
  // as the files.
  const auto digest = lumorel::crypto::sha256(tar.data(), tar.size());
  const Json done = call(api, "POST", "/admin/channels/" + channel + "/releases" + rolloutQuery, tar, "application/x-tar",
                         {{"X-Lumorel-Upload-Sha256", crypto_encoding::hexEncode(digest.data(), digest.size())}});
  // Prefers the version the server reports and falls back to the one packed here.
  std::cout << "published " << done.value("version", o.version) << " on " << channel << " (rollout "
            << percentText(done.value("rollout", Json())) << ")\n";
  return 0;
}

// Prints either the server's answer as it came or a table with one line per release, followed by
// the figures of a halt where there is one.
int releasesCommand(const std::vector<std::string>& args) {
  CommandLine cl(args, {"--server", "--token-file", "--token", "--channel"}, {"--json"});
  const Api api = apiFrom(cl);
  const Json listed = call(api, "GET", "/admin/channels/" + cl.required("--channel") + "/releases");
  if (cl.flag("--json")) {
    std::cout << listed.dump(2) << "\n";
    return 0;
  }
  std::cout << "version               state        installed  failed  rollout\n";
  for (const auto& release : listed.value("releases", Json::array())) {
    std::string version = release.value("version", std::string()), state = release.value("state", std::string());
    // For the current release the state of its rollout says more than its own, so it takes that
    // column; without a rollout state the word "current" stands there.
    if (release.value("current", false)) state = release.value("rollout_state", std::string("current"));
    char line[160];
    // snprintf cuts a line that exceeds the buffer, so an overlong version name shortens the
    // output and does not overrun it. The counts are cast because %lld needs long long, which
    // int64_t is not on every platform. The text from percentText lives until the call has
    // returned.
    std::snprintf(line, sizeof line, "%-21s %-12s %9lld  %6lld  %s%s", version.c_str(), state.c_str(),
                  static_cast<long long>(release.value("installed", int64_t{0})),
                  static_cast<long long>(release.value("failed", int64_t{0})),
                  release.value("current", false) ? percentText(release.value("rollout", Json())).c_str() : "-",
                  release.value("current", false) ? "  (current)" : "");
    std::cout << line << "\n";
    printHalt(release.value("halt", Json()));
  }
  return 0;
}

// Works on the server's copy of the release; no files pass through here. With --key the statements
// are prepared first and travel in the same request, so if signing fails, nothing has been
// promoted.
int promoteCommand(const std::vector<std::string>& args) {
  CommandLine cl(args, {"--server", "--token-file", "--token", "--from", "--to", "--version", "--rollout", "--key", "--expires-in"}, {});
  const Api api = apiFrom(cl);
  const std::string from = cl.required("--from"), to = cl.required("--to"), version = cl.required("--version");
  Json body{{"from", from}, {"version", version}};
  if (auto rollout = cl.value("--rollout")) {
    // Parsing as JSON accepts only a complete number: 25 and 12.5 pass, while "25%" and "abc" do
    // not. The range is left to the server.
    Json parsed = Json::parse(*rollout, nullptr, false);
    if (!parsed.is_number()) throw UsageError("--rollout takes a percentage");
    body["rollout"] = parsed;
  }
  if (!cl.value("--key") && cl.value("--expires-in")) throw UsageError("--expires-in goes with --key");
  if (auto keyFile = cl.value("--key")) {
    // The source's statement, re-signed for the target channel (the files are not repacked), and the
    // return to the target's current release; sent with the promote so both arrive with the release.
    const PublisherKey key = PublisherKey::load(*keyFile);
    // Read from the source channel, whereas the sequence numbers below come from the target
    // channel.
    lumorel::StatusOr<ReleaseStatement> own = trustedOnServer(api, from, version, key);
    if (!own) throw ToolError(own.status().message() + ": promote without --key, then sign one for " + to);
    // Numbers are counted per channel. If the source statement has 30 and the target's highest is
    // 4, the release gets 5 on the target and the return gets 6.
    const ChannelStatements known = channelStatements(api, to);
    own->channel = to;
    own->sequence = known.highest + 1;
    putSigned(body, "statement", signStatement(*own, key, lifetimeFrom(cl)));
    // The target's present release is the one being replaced, so it is where devices would go back
    // to. Without a usable statement for it the promote goes ahead, after returnTo's note.
    if (auto back = returnTo(api, to, known.current, own->appId, known.highest + 2, key, lifetimeFrom(cl)))
      putSigned(body, "return_statement", *back);
  }
  const Json done = call(api, "POST", "/admin/channels/" + to + "/promote", body.dump());
  std::cout << "promoted " << done.value("version", std::string()) << " to " << done.value("channel", std::string())
            << " (rollout " << percentText(done.value("rollout", Json())) << ")\n";
  return 0;
}

// --key (with --expires-in): the command also signs the release it leaves current, so that devices
// requiring statements follow it.
std::optional<PublisherKey> signingKey(const CommandLine& cl) {
  if (!cl.value("--key") && cl.value("--expires-in")) throw UsageError("--expires-in goes with --key");
  if (auto file = cl.value("--key")) return PublisherKey::load(*file);
  return std::nullopt;
}

// Asks the server to go back first and signs second, if a key is given. The order matters because
// signCurrentOnServer reads the current and previous releases from the server and would otherwise
// renew the one being left.
int rollbackCommand(const std::vector<std::string>& args) {
  CommandLine cl(args, {"--server", "--token-file", "--token", "--channel", "--key", "--expires-in"}, {});
  const Api api = apiFrom(cl);
  // Loaded before the request, so an unreadable key file stops the command while the channel is
  // still unchanged. The revoke and rollout commands do the same.
  const auto key = signingKey(cl);
  const Json done = call(api, "POST", "/admin/channels/" + cl.required("--channel") + "/rollback", "{}");
  std::cout << done.value("channel", std::string()) << " is back on " << done.value("current", std::string()) << "\n";
  if (key) signCurrentOnServer(api, cl.required("--channel"), *key, lifetimeFrom(cl));
  return 0;
}

// The request names the release to revoke, which need not be the current one. The signing step
// afterwards applies to whatever the channel offers then, not to the revoked version.
int revokeCommand(const std::vector<std::string>& args) {
  CommandLine cl(args, {"--server", "--token-file", "--token", "--channel", "--version", "--key", "--expires-in"}, {});
  const Api api = apiFrom(cl);
  const auto key = signingKey(cl);
  const Json done = call(api, "POST", "/admin/channels/" + cl.required("--channel") + "/releases/" +
                                          cl.required("--version") + "/revoke", "{}");
  std::cout << "revoked " << done.value("version", std::string()) << "; " << done.value("channel", std::string())
            << " offers " << done.value("current", std::string()) << "\n";
  if (key) signCurrentOnServer(api, cl.required("--channel"), *key, lifetimeFrom(cl));
  return 0;
}

// Turns the flags into one action word for the server. --percent alone means "set", and it may
// also accompany --resume.
int rolloutCommand(const std::vector<std::string>& args) {
  CommandLine cl(args, {"--server", "--token-file", "--token", "--channel", "--percent", "--key", "--expires-in"},
                 {"--complete", "--resume", "--cancel", "--halt"});
  const Api api = apiFrom(cl);
  const auto key = signingKey(cl);
  if (key && !cl.flag("--resume") && !cl.flag("--cancel"))
    throw UsageError("--key goes with --resume or --cancel, which change what devices run");
  // Each flag counts as 0 or 1, so the sum tells how many actions were asked for.
  const int actions = cl.flag("--complete") + cl.flag("--resume") + cl.flag("--cancel") + cl.flag("--halt");
  // Refuses two actions at once, a line with neither an action nor --percent, and --percent beside
  // an action that has no use for it. "--resume --percent 20" passes with a sum of 1, while
  // "--halt --percent 20" is refused.
  if (actions > 1 || (actions == 0 && !cl.value("--percent")) ||
      ((cl.flag("--complete") || cl.flag("--cancel") || cl.flag("--halt")) && cl.value("--percent")))
    throw UsageError("give --percent P, --complete, --halt, --cancel or --resume [--percent P]");
  Json body{{"action", cl.flag("--complete") ? "complete" : cl.flag("--resume") ? "resume" : cl.flag("--cancel") ? "cancel"
                     : cl.flag("--halt")   ? "halt" : "set"}};
  if (auto percent = cl.value("--percent")) {
    Json parsed = Json::parse(*percent, nullptr, false);
    if (!parsed.is_number()) throw UsageError("--percent takes a percentage");
    body["percent"] = parsed;
  }
  const Json done = call(api, "POST", "/admin/channels/" + cl.required("--channel") + "/rollout", body.dump());
  // An answer without a rollout state is reported as the channel having gone back to another
  // release, with the name of the one now current.
  if (done.contains("rollout_state"))
    std::cout << done.value("version", std::string()) << " on " << done.value("channel", std::string()) << ": "
              << done.value("rollout_state", std::string()) << " at " << percentText(done.value("rollout", Json())) << "\n";
  else
    std::cout << done.value("channel", std::string()) << " is back on " << done.value("current", std::string()) << "\n";
  if (key) signCurrentOnServer(api, cl.required("--channel"), *key, lifetimeFrom(cl));
  return 0;
}

// Accepts exactly these four lower-case words. Anything else, "True" and "1" included, is a usage
// mistake, so that a typing error cannot silently count as false.
Json boolSetting(const std::string& name, const std::string& text) {
  if (text == "true" || text == "yes") return true;
  if (text == "false" || text == "no") return false;
  throw UsageError(name + " takes true or false");
}

// The first word selects the action and the second names the channel; without words the channels
// are listed. Create and change share the code that gathers the settings and differ only in the
// request they send.
int channelsCommand(const std::vector<std::string>& args) {
  CommandLine cl(args,
                 {"--server", "--token-file", "--token", "--public", "--allow-self-set", "--devices", "--public-key",
                  "--halt-failure-rate", "--halt-min-devices", "--revoke-on-halt"},
                 {"--default", "--json"});
  const Api api = apiFrom(cl);
  const auto& words = cl.positional();
  const std::string action = words.empty() ? "list" : words[0];
  if (action == "list") {
    const Json listed = call(api, "GET", "/admin/channels");
    if (cl.flag("--json")) {
      std::cout << listed.dump(2) << "\n";
      return 0;
    }
    for (const auto& channel : listed.value("channels", Json::array())) {
      // Fields missing from the answer are shown with these defaults: not the default channel,
      // public, and open to devices choosing it.
      std::cout << channel.value("name", std::string()) << (channel.value("default", false) ? " (default)" : "")
                << ": " << (channel.value("public", true) ? "public" : "private")
                << (channel.value("allow_self_set", true) ? ", devices may choose it" : "")
                << ", current " << channel.value("current", std::string("-"));
      if (channel.contains("rollout_state"))
        std::cout << " (" << channel.value("rollout_state", std::string()) << " at " << percentText(channel["rollout"]) << ")";
      std::cout << "\n";
      printHalt(channel.value("halt", Json()));
    }
    return 0;
  }
  if (words.size() != 2) throw UsageError("give channels list, or create|change|delete NAME");
  const std::string name = words[1];
  if (action == "delete") {
    call(api, "DELETE", "/admin/channels/" + name);
    std::cout << "deleted channel " << name << "\n";
    return 0;
  }
  // Only options that were given are put in, so the request for a change does not mention the
  // other settings.
  Json settings = Json::object();
  if (auto v = cl.value("--public")) settings["public"] = boolSetting("--public", *v);
  if (auto v = cl.value("--allow-self-set")) settings["allow_self_set"] = boolSetting("--allow-self-set", *v);
  if (auto v = cl.value("--revoke-on-halt")) settings["revoke_on_halt"] = boolSetting("--revoke-on-halt", *v);
  if (auto v = cl.value("--devices")) {
    Json devices = Json::array();
    std::stringstream list(*v);
    // Splits at commas and drops empty items, so "a,,b" gives a and b. The array is sent even if
    // nothing remains in it, which differs from leaving the option out.
    for (std::string id; std::getline(list, id, ',');)
      if (!id.empty()) devices.push_back(id);
    settings["devices"] = devices;
  }
  // The server gets the key's text, since it cannot read a path on this machine.
  if (auto v = cl.value("--public-key")) settings["public_key"] = v->empty() ? std::string() : readText(*v);
  if (auto v = cl.value("--halt-failure-rate")) {
    Json parsed = Json::parse(*v, nullptr, false);
    if (!parsed.is_number()) throw UsageError("--halt-failure-rate takes a percentage");
    settings["halt_failure_rate"] = parsed;
  }
  if (auto v = cl.value("--halt-min-devices")) {
    Json parsed = Json::parse(*v, nullptr, false);
    // Stricter than the rate above: 50 passes, but -1 and 50.5 do not, because a number of devices
    // has to be whole and not negative.
    if (!parsed.is_number_unsigned()) throw UsageError("--halt-min-devices takes a number of devices");
    settings["halt_min_devices"] = parsed;
  }
  // Sent only as true, so leaving out --default does not ask the server to take the default away
  // from this channel.
  if (cl.flag("--default")) settings["default"] = true;
  if (action == "create") {
    // A new channel's name goes in the body, while a change names the channel in the path. An
    // unknown action falls through to the usage error below without any request having been sent.
    settings["name"] = name;
    call(api, "POST", "/admin/channels", settings.dump());
    std::cout << "created channel " << name << "\n";
  } else if (action == "change") {
    call(api, "PUT", "/admin/channels/" + name, settings.dump());
    std::cout << "changed channel " << name << "\n";
  } else {
    throw UsageError("give channels list, or create|change|delete NAME");
  }
  return 0;
}

int auditCommand(const std::vector<std::string>& args) {
  CommandLine cl(args, {"--server", "--token-file", "--token", "--limit"}, {"--json"});
  const Api api = apiFrom(cl);
  const Json listed = call(api, "GET", "/admin/audit?limit=" + cl.value("--limit").value_or("100"));
  if (cl.flag("--json")) {
    std::cout << listed.dump(2) << "\n";
    return 0;
  }
  for (const auto& entry : listed.value("entries", Json::array())) {
    // The API keeps ms since 1970 (--json shows them); a person reads the UTC time.
    const int64_t at = entry.value("at", int64_t{0});
    // Splits the time into whole seconds for strftime, which knows no fractions, and the rest for
    // the suffix: 61005 gives second 61 and ".005Z".
    const std::time_t seconds = static_cast<std::time_t>(at / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char when[32], millis[16];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(at % 1000));
    // The values before and after are printed as compact JSON, since they may be of any type; a
    // missing one shows as null.
    std::cout << when << millis << "  " << entry.value("token", std::string()) << "  "
              << entry.value("action", std::string()) << "  " << entry.value("target", std::string()) << "  "
              << entry.value("before", Json()).dump() << " -> " << entry.value("after", Json()).dump() << "\n";
  }
  return 0;
}

}  // namespace

// Builds the whole archive in memory, which is the form call needs for the body. Names are
// relative to the folder and use "/" on every platform. Folders get no entries of their own, and
// an empty folder gives just the end marker.
std::string tarOfFolder(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).generic_string());
  // The directory iterator promises no order; sorting makes the same files give the same archive
  // and so the same digest.
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& file : files) {
    const std::string bytes = readText(fs::path(folder) / file);
    // Type '0' marks a regular file. The size must be that of the bytes appended next, because a
    // reader finds the following header by it.
    writeTarHeader(out, file, bytes.size(), '0');
    out += bytes;
    // Fills the content up to a multiple of 512. A file of 1000 bytes leaves 488 in its last block
    // and gets 24 more; the outer remainder turns 512 into 0 for files that already fit, so they
    // get no extra block.
    out.append((512 - bytes.size() % 512) % 512, '\0');
  }
  // Two blocks of zeros mark the end of a tar archive.
  out.append(1024, '\0');
  return out;
}

// The help texts serve as the list of server commands, so a name without one is not recognised.
bool isServerCommand(const std::string& command) { return serverCommandHelp(command) != nullptr; }

// Returns null for names that are no server command, which main and isServerCommand rely on. The
// strings are static because callers keep the bare pointer after the return; they are put together
// on the first call, whichever command was asked for.
const char* serverCommandHelp(const std::string& command) {
  static const std::string publish = std::string(R"(lumorel-bundle publish <dist folder> --server URL --channel C [--rollout P]
                       [--version V | --package-json FILE] [--key private.pem] [--encrypt]
                       [--manifest [--base-url URL]] [--app-id ID [--expires-in 30d]]

Packs the dist folder (as `pack` does), uploads the release and makes it current on the channel, in
one step. The version is the "version" of the package.json beside the dist folder unless --version or
--package-json says otherwise. With --rollout P the release goes to P % of the channel's devices (the
others keep the previous release) until `rollout --complete`. With --app-id (and --key) a release
statement for the channel is signed, its sequence one above the channel's highest on the server, and
with it the return statement to the release current before (from that release's statement, which the
key must have signed), one above again: the server sends devices back with it after a revoke or a halt.
--manifest without --base-url serves the files from the server's own /files/<channel>/<version>.
)") + kServerOptions;
  static const std::string releases = std::string(R"(lumorel-bundle releases --server URL --channel C [--json]

Lists the channel's releases with their state (live, rolled_back, revoked; the current one with its
rollout: complete, active or halted), the devices that installed each and those that failed with it,
and the figures of a halt.
)") + kServerOptions;
  static const std::string promote = std::string(R"(lumorel-bundle promote --server URL --from A --to B --version V [--rollout P]
                       [--key private.pem [--expires-in 30d]]

Makes release V of channel A current on channel B too, from the same files (not repacked). A's
statement names A and is not copied; with --key, V's statement on A (which the key must have signed) is
signed again for B, one above B's highest sequence, with the return statement to B's current release.
)") + kServerOptions;
  static const std::string rollback = std::string(R"(lumorel-bundle rollback --server URL --channel C [--key private.pem [--expires-in 30d]]

Makes the channel's previous release current again; the one left is marked rolled back. With --key
the release now current is signed again, one above the channel's highest sequence (with its own return
statement above that), so devices that require statements take it.
)") + kServerOptions;
  static const std::string revoke = std::string(R"(lumorel-bundle revoke --server URL --channel C --version V
                      [--key private.pem [--expires-in 30d]]

Revokes a release: never offered again; devices running it are sent back to the channel's previous
good release, or to the bundle built into the app when there is none. With --key the release the
channel then offers is signed again, as `rollback --key` does.
)") + kServerOptions;
  static const std::string rollout = std::string(R"(lumorel-bundle rollout --server URL --channel C (--percent P | --complete | --halt | --cancel | --resume [--percent P])
                       [--key private.pem [--expires-in 30d]]

Changes the rollout of the channel's current release: raising the percentage only adds devices;
lowering it only keeps away devices that do not run the release yet; --complete offers it to every
device; --halt stops it as the halt rule would (no further device gets it); --cancel rolls the channel
back; --resume restarts a halted rollout (at P % when given). With --key, --cancel and --resume sign
the release then current again, as `rollback --key` does.
)") + kServerOptions;
  static const std::string channels = std::string(R"(lumorel-bundle channels --server URL [list [--json]]
lumorel-bundle channels --server URL create|change NAME [--public true|false] [--allow-self-set true|false]
                        [--devices ID,ID...] [--default] [--public-key public.pem]
                        [--halt-failure-rate PERCENT] [--halt-min-devices N] [--revoke-on-halt true|false]
lumorel-bundle channels --server URL delete NAME

Lists, creates, changes and deletes channels. --public-key makes the server refuse uploads whose
checksum is not signed with the matching private key ("" removes it). The halt settings change the
channel's automatic halt rule (defaults: 10 % over 50 devices, no revoke).
)") + kServerOptions;
  static const std::string audit = std::string(R"(lumorel-bundle audit --server URL [--limit N] [--json]

Prints the latest changes (default 100), oldest first: when (UTC; --json gives ms since 1970), the
token's name, what, and before -> after.
)") + kServerOptions;
  // A new command needs a line here and one in runServerCommand. With only the first it would be
  // accepted and then run as audit.
  if (command == "publish") return publish.c_str();
  if (command == "releases") return releases.c_str();
  if (command == "promote") return promote.c_str();
  if (command == "rollback") return rollback.c_str();
  if (command == "revoke") return revoke.c_str();
  if (command == "rollout") return rollout.c_str();
  if (command == "channels") return channels.c_str();
  if (command == "audit") return audit.c_str();
  return nullptr;
}

// Expects a name that isServerCommand has accepted, as main makes sure. The last line runs audit
// for every name not matched before it, so there is no error for an unknown one.
int runServerCommand(const std::string& command, const std::vector<std::string>& args) {
  if (command == "publish") return publishCommand(args);
  if (command == "releases") return releasesCommand(args);
  if (command == "promote") return promoteCommand(args);
  if (command == "rollback") return rollbackCommand(args);
  if (command == "revoke") return revokeCommand(args);
  if (command == "rollout") return rolloutCommand(args);
  if (command == "channels") return channelsCommand(args);
  return auditCommand(args);
}

}  // namespace lumorel::bundle_tool
