#pragma once
// Signed release statements on the publisher's side: writing one for a release folder, re-signing a
// channel's current one with a later expiry, and checking one the way a device does.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "LumorelPlugin/crypto/release_statement.h"
#include "platform/status.h"
#include "publisher_key.h"

namespace lumorel::bundle_tool {

// Thirty days: long enough that a weekly refresh (a cron job) leaves three weeks of slack, short
// enough that a mirror cannot keep devices on a frozen release for longer than a month.
inline constexpr int64_t kDefaultStatementLifetimeSeconds = 30LL * 24 * 3600;

struct StatementOptions {
  std::filesystem::path release;  // the release folder (release.json, bundle.zip)
  std::string appId;
  std::string channel;
  int64_t lifetimeSeconds = kDefaultStatementLifetimeSeconds;
  // Absent: one above the highest of every statement in the release folder's parent (the channel's
  // folder), and above this release's own.
  std::optional<uint64_t> sequence;
};

// The return statement a release folder may hold beside its own: the publisher's statement that sends
// the channel back from this release to the one current before it, for the server to hand to devices
// it sends back (a revoke, a halt) without holding the key.
inline constexpr const char* kReturnStatementFile = "return_statement.json";

// A statement's text with its raw signature.
struct SignedStatement {
  std::string text;
  std::string signature;
};

// Signs `s` anew: created now, expiring `lifetimeSeconds` later, under `key`'s id.
SignedStatement signStatement(ReleaseStatement s, const PublisherKey& key, int64_t lifetimeSeconds);

// The statement of `text` when `signature` (raw bytes) is `key`'s own signature of it, or that of one
// of the public keys `alsoTrusted` (PEM: the key before a rotation); otherwise a ToolError naming
// `what`. What the tool signs again is only what it signed before, never what a server or a folder
// merely claims.
ReleaseStatement trustedStatement(const std::string& text, const std::string& signature, const PublisherKey& key,
                                  const std::string& what, const std::vector<std::string>& alsoTrusted = {});

// Writes <folder>/<name>.json and <name>.sig ("statement" or "return_statement"), each replaced
// atomically, the signature first.
void writeSigned(const std::filesystem::path& folder, const std::string& name, const SignedStatement& statement);

// Writes <release>/statement.json (the canonical bytes) and statement.sig (the raw signature), each
// replaced atomically; returns the statement's text.
std::string writeStatement(const StatementOptions& options, const PublisherKey& key);

// Re-signs the statement of the channel folder's CURRENT release with a new expiry and the next
// sequence, keeping its app id and channel, and its return statement (when it has one) with the
// sequence above that, so that the return keeps outranking the release it leaves; returns the text.
std::string refreshStatement(const std::filesystem::path& channelFolder, const PublisherKey& key,
                             int64_t lifetimeSeconds);

// The highest sequence of the statements (and return statements) in the folders directly below
// `channelFolder`, 0 for none.
uint64_t highestSequence(const std::filesystem::path& channelFolder);

// Checks <release>/statement.json against statement.sig, the public key, bundle.zip and release.json:
// the summary of what it binds when it holds, else the reason.
StatusOr<std::string> verifyStatement(const std::filesystem::path& release, const std::string& publicKeyPem);

// "30d", "12h", "90m", "3600" (seconds) → seconds; throws UsageError otherwise.
int64_t parseLifetime(const std::string& text);

}  // namespace lumorel::bundle_tool
