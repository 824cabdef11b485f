#pragma once
// What the administration API decides, kept through the storage interface so that every instance
// of a fleet answers devices the same way: channels made or changed through the API, the releases
// uploaded to each channel and their state, each channel's current release with its rollout, the
// halts, and the audit log of every change. The release files themselves live in the releases
// folder (<channel>/<version>/), where the file routes serve them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/thread_annotations.h"
#include "release_catalog.h"
#include "server_database.h"

namespace lumorel::server {

// A release of a channel: "live", "rolled_back" (a rollback left it; never the previous release
// again until it is made current once more) or "revoked" (never offered again).
struct StoredRelease {
  std::string channel, version, folder;  // folder: relative to the channel folder, e.g. "1.2.0/"
  int64_t uploadedAt = 0, madeCurrentAt = 0;
  std::string state;
};

// A rollout is "complete" (every device), "active" (devices whose bucket is below rolloutBasisPoints
// of 10000) or "halted" (no device that does not run it yet).
struct ChannelCurrent {
  std::string channel, version;
  int64_t rolloutBasisPoints = 10000;
  std::string state = "complete";
  int64_t startedAt = 0;
  Json halt;  // the figures of the halt, null when it never halted
  // Recorded by the import of the files, not decided through the API: the files go on deciding
  // what devices get, and a later import follows them.
  bool imported = false;
};

struct ReleaseSnapshot {
  std::map<std::string, Json> channels;  // settings of channels made or changed through the API
  std::optional<std::string> defaultChannel;
  std::map<std::string, ChannelCurrent> current;
  std::vector<StoredRelease> releases;  // oldest made current first

  // Nothing decided through the API: the files alone say what devices get.
  bool empty() const;

  const StoredRelease* release(const std::string& channel, const std::string& version) const;
  // The release devices go back to from `version`: the one made current last before it, neither
  // revoked nor rolled back.
  const StoredRelease* previousGood(const std::string& channel, const std::string& version) const;
};

struct AuditEntry {
  int64_t at = 0;
  std::string tokenName, action, target;
  Json before, after;
};

// Devices that installed a release since its rollout began, and among them those that reported a
// failure of it.
struct FailureFigures {
  int64_t installed = 0, failed = 0;
};

enum class StoreOutcome { Done, Exists, NotFound, Conflict, Failed };

// What an import of the releases folder recorded.
struct ImportResult {
  bool ok = false;
  int64_t releases = 0;  // release folders the database did not know
  int64_t current = 0;   // channels whose current release it recorded or moved
};

class ReleaseStore {
 public:
  explicit ReleaseStore(ServerDatabase& database) : database_(database) {}

  // What the database holds now, read in one transaction.
  std::optional<ReleaseSnapshot> snapshot();
  // The same, kept between requests until a change: made by this instance (seen at once), or by
  // any other, seen by the generation row every change moves in its own transaction (SQLite: one
  // row read per call) or by the engine's announcement of it (PostgreSQL: LISTEN/NOTIFY, nothing
  // read per call; the generation row while no announcement can be heard). Null when the database
  // cannot be read.
  std::shared_ptr<const ReleaseSnapshot> cachedSnapshot();

  // Each change below runs in one transaction with its audit entry. `who` is the token's name.
  StoreOutcome putChannel(const std::string& who, const std::string& name, const Json& before, const Json& after,
                          bool makeDefault, int64_t now);
  StoreOutcome deleteChannel(const std::string& who, const std::string& name, const Json& before, int64_t now);
  // Records a release whose folder is in place and makes it current with a rollout of
  // `basisPoints`. `replaced`, the channel's current release read from its files, is kept as the
  // previous release when the database knew none. Exists when the channel has that version, unless
  // `sameFilesAsKept` (the folder in place holds the archive sent) and the version is a live release
  // that is not current: then it is made current, as a publisher sending it again after a server was
  // killed between putting the folder in place and recording it (which the import at start then
  // recorded as a folder written by hand) expects.
  StoreOutcome publish(const std::string& who, const std::string& action, const StoredRelease& release,
                       int64_t basisPoints, const std::optional<StoredRelease>& replaced, int64_t now,
                       bool sameFilesAsKept = false);
  // Makes the previous good release current again; the one left is marked rolled back.
  StoreOutcome rollback(const std::string& who, const std::string& channel, int64_t now);
  StoreOutcome revoke(const std::string& who, const std::string& channel, const std::string& version, int64_t now);
  // Sets the rollout of the channel's current release: a share ("active"), "complete", or "active"
  // again after a halt (resume).
  StoreOutcome setRollout(const std::string& who, const std::string& channel, int64_t basisPoints,
                          const std::string& state, int64_t now);
  // Halts an active rollout of `version` on `channel` with its figures; NotFound when it is not
  // active (any more), so that two instances crossing the threshold together record one halt.
  StoreOutcome halt(const std::string& channel, const std::string& version, const Json& figures, int64_t now);

  // An audit entry for a change kept in the release folders rather than in the store (a re-signed
  // statement).
  StoreOutcome recordChange(const std::string& who, const std::string& action, const std::string& target,
                           const Json& before, const Json& after, int64_t now);

  // Records the release folders written by hand that the database does not know (state "live",
  // made current in the files' order), and each channel's current release from the files where
  // the API decided none: what the API decided wins. One transaction, one audit entry per channel
  // it changed; running it again changes nothing new.
  ImportResult importFiles(const std::vector<FileRelease>& files, int64_t now);

  FailureFigures failureFigures(const std::string& version, int64_t since);
  std::vector<AuditEntry> audit(int64_t limit);

 private:
  // One transaction of a change: `work`, then the generation moved, or nothing.
  bool change(const std::function<bool(SqlRunner&)>& work);

  ServerDatabase& database_;
  std::atomic<int64_t> localChanges_{0};
  Mutex cacheMutex_;
  std::shared_ptr<const ReleaseSnapshot> cached_ LUMOREL_GUARDED_BY(cacheMutex_);
  bool cachedAnnounced_ LUMOREL_GUARDED_BY(cacheMutex_) = false;
  int64_t cachedKey_ LUMOREL_GUARDED_BY(cacheMutex_) = -1;
  int64_t cachedLocal_ LUMOREL_GUARDED_BY(cacheMutex_) = -1;
};

// The statistics actions by which a device reports that a release it installed failed: an update
// that never said it was ready and was rolled back ("update_fail"), a rollback to another bundle
// ("reset" whose old version is the release), an app crash and the web view's crashes.
const std::vector<std::string>& failureActions();

}  // namespace lumorel::server
