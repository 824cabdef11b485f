// lumorel-bundle: makes owner keys, packs built web apps into releases the update server serves, and
// checks releases the way devices do.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "command_line.h"
#include "platform/json.h"
#include "publish.h"
#include "publisher_key.h"
#include "release_manifest.h"
#include "release_pack.h"
#include "release_statement_tool.h"
#include "release_verify.h"

namespace fs = std::filesystem;
using namespace lumorel::bundle_tool;

namespace {

// Each run carries out one command, named by the first argument. main looks up that command's help
// text first, which doubles as the test of whether the command exists, then answers a request for
// help, and only then runs the command inside a single try block. Commands on local files read
// their arguments with CommandLine and hand the work to functions such as pack, writeStatement,
// refreshStatement and verify; commands on a server go to runServerCommand. Failures travel as
// exceptions, so the functions here return a nonzero status themselves only when verify rejects a
// release.
const char* const kUsage = R"(lumorel-bundle — release tool for live-updated web bundles

Usage:
  lumorel-bundle keygen [-o FOLDER] [--name NAME] [--force]
  lumorel-bundle pack <dist folder> --version V [--key private.pem] [--encrypt]
                      [--manifest --base-url URL] [--app-id ID --channel C [--expires-in 30d]]
                      -o <release folder>
  lumorel-bundle statement <release folder> --key private.pem --app-id ID --channel C
                      [--expires-in 30d] [--sequence N]
  lumorel-bundle refresh <channel folder> --key private.pem [--expires-in 30d]
  lumorel-bundle refresh --server URL --channel C --key private.pem [--expires-in 30d]
  lumorel-bundle verify [--public-key public.pem] --checksum CHECKSUM [--session-key IV:KEY] <archive>
  lumorel-bundle verify [--public-key public.pem] --release <release folder>
  lumorel-bundle publish <dist folder> --server URL --channel C [--rollout P] [pack's options]
  lumorel-bundle releases|promote|rollback|revoke|rollout|channels|audit --server URL ...
  lumorel-bundle --help | <command> --help
)";

// This text goes to standard output for --help and to standard error after a usage mistake, like
// the other help texts here. The options it names are those statementCommand gives to CommandLine,
// so the two lists have to change together.
const char* const kStatementHelp = R"(lumorel-bundle statement <release folder> --key private.pem --app-id ID --channel C
                         [--expires-in 30d] [--sequence N]

Signs a release statement for an existing release folder: statement.json (canonical JSON binding the
app id, the channel, the version, the archive's digest and size, the manifest's digest when there is
one, the creation time, the expiry and a sequence number) and statement.sig (its RSASSA-PKCS1-v1_5
SHA-256 signature), as RELEASE_FORMAT.md describes. The sequence is one above the highest of the
channel folder (the release folder's parent) unless given; a statement that sends a channel back to an
older release is made the same way and then outranks the newer one's.
  --key FILE        the owner private key (the one whose public key devices hold)
  --app-id ID       the app id devices run under
  --channel C       the channel the release is for
  --expires-in T    lifetime: 30d (the default), 12h, 90m or seconds; refresh before it ends
  --sequence N      the sequence number to sign instead of the next one
)";

const char* const kRefreshHelp = R"(lumorel-bundle refresh <channel folder> --key private.pem [--expires-in 30d]
lumorel-bundle refresh --server URL --token-file FILE --channel C --key private.pem [--expires-in 30d]
                       [--trusted-key old.public.pem]

Re-signs the statement of the channel's current release (the folder CURRENT names, or the release the
server offers) with a later expiry and the next sequence number, keeping its app id and channel, and its
return statement (to the release a revoke or a halt would send devices back to) one above that. Run it
at least weekly (for example from cron) so that neither expires on devices that require statements.
On a server the tool signs again only statements its key signed; after a key rotation, give the old
public key with --trusted-key once.
)";

const char* const kKeygenHelp = R"(lumorel-bundle keygen [-o FOLDER] [--name NAME] [--force]

Makes an RSA-2048 owner key pair in FOLDER (default: the current folder):
  NAME.private.pem  the private key (PKCS#8 PEM, readable by you only): keep it secret, give it to pack --key
  NAME.public.pem   the public key as "-----BEGIN RSA PUBLIC KEY-----" PEM: put it in app.config.json under
                    plugins.Lumorel.publicKey
NAME defaults to "lumorel". Existing files are never overwritten unless --force is given.
)";

const char* const kPackHelp = R"(lumorel-bundle pack <dist folder> --version V [--key private.pem] [--encrypt]
                    [--manifest --base-url URL] -o <release folder>

Zips every file of the dist folder into <release folder>/bundle.zip and writes release.json
(see RELEASE_FORMAT.md) for the update server.
  --version V      version name of the bundle (required)
  --key FILE       owner private key: the archive checksum is signed with it (required by devices that
                   have a public key configured)
  --encrypt        encrypt the archive (and manifest files) with a fresh AES-128 session key wrapped with
                   --key
  --manifest       also write files/ with one download per bundle file (Brotli copies of compressible
                   files) and list them in release.json
  --base-url URL   the http(s) URL under which the release folder will be published (needed by --manifest)
  --app-id ID      with --key and --channel: also sign a release statement (see `statement --help`)
  --channel C      the channel of that statement
  --expires-in T   the statement's lifetime (default 30d)
  -o FOLDER        the release folder to create (new or empty)
)";

const char* const kVerifyHelp = R"(lumorel-bundle verify [--public-key public.pem] --checksum CHECKSUM [--session-key IV:KEY] <archive>
lumorel-bundle verify [--public-key public.pem] --release <release folder>

Checks an archive exactly as a device would, with the engine's own code, on a copy (the input is never
changed): decrypts it with the session key when one is given, computes its SHA-256, unwraps the announced
checksum with the public key, compares them and opens the ZIP. With --release and a public key, the
manifest's signature is checked too. Prints the archive's SHA-256 and exits 0
when a device would accept it; otherwise prints the device's error and exits 1.
  --public-key FILE    the public key devices have configured (omit for devices without one)
  --checksum TEXT      the checksum the update service announces
  --session-key TEXT   the session key the update service announces for an encrypted archive
  --release FOLDER     take archive, checksum and session key from FOLDER/release.json
  --verbose            show the engine's debug lines
)";

// Looks at every argument, wherever it stands, so help is given even when the rest of the line is
// incomplete. An option's value counts too: in "-o --help" the second word asks for help and is
// not taken as a folder name.
bool wantsHelp(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

// Creates or empties the file, sets its permissions, then writes through the handle that is
// already open. That order keeps the key text out of the file while it still has the default
// permissions.
void writeKeyFile(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw ToolError("cannot write " + path.string());
  ::chmod(path.c_str(), mode);  // before the secret is written
  out << text;
  // Buffered text may reach the disk only at this point, so the stream is closed before the last
  // check. Without the explicit close, a full disk could go unnoticed until the destructor, which
  // reports nothing.
  out.close();
  if (!out) throw ToolError("cannot write " + path.string());
}

// Both paths come from one name: "-o keys --name shop" gives keys/shop.private.pem and
// keys/shop.public.pem. The key pair is made only after the arguments and any existing files have
// been checked.
int keygen(const std::vector<std::string>& args) {
  CommandLine cl(args, {"-o", "--name"}, {"--force"});
  if (!cl.positional().empty()) throw UsageError("unexpected argument " + cl.positional()[0]);
  const fs::path folder = cl.value("-o").value_or(".");
  const std::string name = cl.value("--name").value_or("lumorel");
  const fs::path privatePath = folder / (name + ".private.pem");
  const fs::path publicPath = folder / (name + ".public.pem");
  std::error_code ec;
  // Both files are tested before either is written, so a lone leftover public key also stops the
  // command and no new private key is put beside an old public one.
  if (!cl.flag("--force")) {
    for (const auto& p : {privatePath, publicPath})
      if (fs::exists(p, ec)) throw ToolError(p.string() + " exists; give --force to replace it");
  }
  // An error here is left in ec and not reported at once. If the folder is really missing, opening
  // the private key file fails next and writeKeyFile names the path.
  fs::create_directories(folder, ec);
  const PublisherKey key = PublisherKey::generate();
  writeKeyFile(privatePath, key.privatePem(), 0600);
  writeKeyFile(publicPath, key.publicPkcs1Pem(), 0644);
  std::cout << "private key: " << privatePath.string() << " (keep it secret)\n"
            << "public key:  " << publicPath.string() << " (plugins.Lumorel.publicKey in app.config.json)\n";
  return 0;
}

// Checks how the options fit together before pack creates any output. The statement is a second
// step on the finished release folder, made only when an app id and a channel are given.
int packCommand(const std::vector<std::string>& args) {
  CommandLine cl(args, {"--version", "--key", "--base-url", "-o", "--app-id", "--channel", "--expires-in"},
                 {"--encrypt", "--manifest"});
  if (cl.positional().size() != 1) throw UsageError("give exactly one dist folder");
  PackOptions o;
  o.dist = cl.positional()[0];
  o.version = cl.required("--version");
  if (auto k = cl.value("--key")) o.privateKey = fs::path(*k);
  o.encrypt = cl.flag("--encrypt");
  o.manifest = cl.flag("--manifest");
  o.baseUrl = cl.value("--base-url");
  o.output = cl.required("-o");
  const auto appId = cl.value("--app-id");
  const auto channel = cl.value("--channel");
  // Compares presence, not content: both given or both absent passes, and one alone is refused.
  // The checks that follow can therefore test appId on its behalf and on that of channel.
  if (appId.has_value() != channel.has_value()) throw UsageError("a statement needs both --app-id and --channel");
  if (appId && !o.privateKey) throw UsageError("a statement is signed: give --key as well");
  if (!appId && cl.value("--expires-in")) throw UsageError("--expires-in goes with --app-id and --channel");
  // Read before pack runs, so a malformed lifetime ends the command before a release folder has
  // been written.
  const int64_t lifetime = cl.value("--expires-in") ? parseLifetime(*cl.value("--expires-in")) : kDefaultStatementLifetimeSeconds;
  pack(o);
  std::cout << "release " << o.version << " written to " << o.output.string() << "\n";
  if (appId) {
    // The empty last field leaves the choice of the sequence number to writeStatement. This has to
    // follow pack, because the statement describes the release in o.output.
    StatementOptions s{o.output, *appId, *channel, lifetime, std::nullopt};
    writeStatement(s, PublisherKey::load(o.privateKey->string()));
    std::cout << "statement for " << *appId << " on " << *channel << " written to " << (o.output / "statement.json").string() << "\n";
  }
  return 0;
}

// Fills StatementOptions from the command line and prints the text writeStatement returns. Options
// that are not given keep the defaults of the struct, both for the lifetime and for the sequence.
int statementCommand(const std::vector<std::string>& args) {
  CommandLine cl(args, {"--key", "--app-id", "--channel", "--expires-in", "--sequence"}, {});
  if (cl.positional().size() != 1) throw UsageError("give exactly one release folder");
  StatementOptions s;
  s.release = cl.positional()[0];
  s.appId = cl.required("--app-id");
  s.channel = cl.required("--channel");
  if (auto t = cl.value("--expires-in")) s.lifetimeSeconds = parseLifetime(*t);
  if (auto n = cl.value("--sequence")) {
    // Only digits pass, since stoull would also take signs, leading spaces and trailing text. With
    // at most 18 digits the largest value is 999999999999999999, which fits in 64 bits, so the
    // conversion below cannot overflow.
    if (n->empty() || n->size() > 18 || n->find_first_not_of("0123456789") != std::string::npos || *n == "0")
      throw UsageError("--sequence takes a whole number above 0");
    s.sequence = std::stoull(*n);
  }
  std::cout << writeStatement(s, PublisherKey::load(cl.required("--key"))) << "\n";
  return 0;
}

// Serves two forms of the command with different option lists: a local channel folder, handled
// here, and a channel on a server, handed on whole to refreshOnServer.
int refreshCommand(const std::vector<std::string>& args) {
  // The form has to be known before parsing, because CommandLine reports options outside its lists
  // as mistakes. The presence of --channel decides it; --server without --channel is therefore
  // read as the local form and refused.
  for (const auto& a : args)
    if (a == "--channel") return refreshOnServer(args);
  CommandLine cl(args, {"--key", "--expires-in"}, {});
  if (cl.positional().size() != 1) throw UsageError("give exactly one channel folder");
  const int64_t lifetime = cl.value("--expires-in") ? parseLifetime(*cl.value("--expires-in")) : kDefaultStatementLifetimeSeconds;
  std::cout << refreshStatement(cl.positional()[0], PublisherKey::load(cl.required("--key")), lifetime) << "\n";
  return 0;
}

// Fills one VerifyOptions from either release.json or the single options, so both forms run
// through the same verify call. A rejection is an ordinary result here: it goes to standard error
// and returns 1 without an exception.
int verifyCommand(const std::vector<std::string>& args) {
  CommandLine cl(args, {"--public-key", "--checksum", "--session-key", "--release"}, {"--verbose"});
  VerifyOptions o;
  if (auto k = cl.value("--public-key")) o.publicKey = fs::path(*k);
  o.verbose = cl.flag("--verbose");
  if (auto release = cl.value("--release")) {
    // Mixing the two sources would leave it unclear which checksum or archive was checked, so
    // anything that release.json supplies is refused beside --release.
    if (!cl.positional().empty() || cl.value("--checksum") || cl.value("--session-key")) {
      throw UsageError("--release takes the archive, checksum and session key from release.json; give none of them");
    }
    std::ifstream in(fs::path(*release) / "release.json");
    if (!in) throw ToolError("cannot read " + (fs::path(*release) / "release.json").string());
    lumorel::Json json;
    // Checksum and archive path are read with at(), which throws when they are missing; the
    // session key, the manifest and its signature are optional and stay unset. Parse errors and
    // wrong types end in the same ToolError, so a damaged release.json is reported as such.
    try {
      json = lumorel::Json::parse(in);
      o.checksum = json.at("checksum").get<std::string>();
      // The path in release.json is joined to the release folder, so the command works from any
      // current folder.
      o.archive = fs::path(*release) / json.at("archive").at("path").get<std::string>();
      if (json.contains("session_key")) o.sessionKey = json["session_key"].get<std::string>();
      if (json.contains("manifest")) o.manifest = manifestEntriesOf(json["manifest"]);
      if (json.contains("manifest_signature")) o.manifestSignature = json["manifest_signature"].get<std::string>();
    } catch (const lumorel::Json::exception& e) {
      throw ToolError("release.json is not a release description: " + std::string(e.what()));
    }
  } else {
    if (cl.positional().size() != 1) throw UsageError("give exactly one archive");
    o.archive = cl.positional()[0];
    auto checksum = cl.value("--checksum");
    if (!checksum) throw UsageError("missing --checksum");
    o.checksum = *checksum;
    o.sessionKey = cl.value("--session-key");
  }
  const VerifyResult result = verify(o);
  if (!result.accepted) {
    std::cerr << "rejected: " << result.error << "\n";
    return 1;
  }
  std::cout << result.sha256 << "\n";
  // The statement is looked at only after the archive has been accepted, and only in the --release
  // form. The digest is already on standard output by then, so a script has to go by the exit
  // status and not by the presence of output.
  if (auto release = cl.value("--release"); release && fs::exists(fs::path(*release) / "statement.json")) {
    if (!o.publicKey) throw UsageError("the release has a statement: give --public-key to check it");
    std::ifstream in(*o.publicKey);
    std::stringstream pem;
    pem << in.rdbuf();
    // verifyStatement takes the key as PEM text, unlike verify, which gets the path; hence the
    // file is read here.
    const lumorel::StatusOr<std::string> summary = verifyStatement(*release, pem.str());
    if (!summary.ok()) {
      std::cerr << "rejected: " << summary.status().message() << "\n";
      return 1;
    }
    std::cout << *summary << "\n";
  }
  return 0;
}

}  // namespace

// Exit status 0 means success or a help text that was asked for, 1 a failure or a rejected
// release, and 2 a mistake in the command line.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Stays null for a name that is no command. For server commands the pointer leads into static
  // strings of serverCommandHelp, so it is still valid in the handlers below.
  const char* help = command == "keygen" ? kKeygenHelp : command == "pack" ? kPackHelp
                     : command == "verify" ? kVerifyHelp : command == "statement" ? kStatementHelp
                     : command == "refresh" ? kRefreshHelp : serverCommandHelp(command);
  // Has to come before the null test, since these words have no help text of their own and would
  // be reported as unknown commands.
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (!help) {
    std::cerr << "lumorel-bundle: unknown command " << command << "\n\n" << kUsage;
    return 2;
  }
  // Answered before any parsing, so "pack --help" does not complain about the missing --version or
  // dist folder.
  if (wantsHelp(rest)) {
    std::cout << help;
    return 0;
  }
  try {
    if (command == "keygen") return keygen(rest);
    if (command == "pack") return packCommand(rest);
    if (command == "statement") return statementCommand(rest);
    if (command == "refresh") return refreshCommand(rest);
    if (isServerCommand(command)) return runServerCommand(command, rest);
    // Every other name with a help text has been dealt with above, so only verify gets here. A new
    // local command needs its own line before this one as well as an entry in the help selection.
    return verifyCommand(rest);
  } catch (const UsageError& e) {
    // Usage mistakes repeat the command's help after the message; the handlers below print the
    // message alone, since the command line itself was understood.
    std::cerr << "lumorel-bundle " << command << ": " << e.what() << "\n\n" << help;
    return 2;
  } catch (const ToolError& e) {
    std::cerr << "lumorel-bundle " << command << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    // Catches what the tool does not wrap itself, such as filesystem errors, so that they end with
    // a message and status 1 and not with an abort.
    std::cerr << "lumorel-bundle " << command << ": " << e.what() << "\n";
    return 1;
  }
}
