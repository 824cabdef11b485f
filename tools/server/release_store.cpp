/*
 * Keeps what the API and the file import decided about channels and releases in SQL tables, and
 * gives readers one consistent snapshot of it. Changes to releases and channels go through
 * `change` or `importFiles`, which write the rows, their audit entry and a higher generation in
 * one transaction. That generation, or the engine's own count of announced changes, tells
 * `cachedSnapshot` whether its kept copy still holds. The order of `made_current_at` within a
 * channel defines which release is the previous one, so `rollback` and `revoke` depend on each
 * writer keeping it strictly increasing.
 */
#include "release_store.h"

#include <algorithm>
#include <map>

#include "bounded_json.h"
#include "dashboard_store.h"

namespace lumorel::server {

namespace {

// Text that does not parse gives the fallback instead of an error, so one bad column does not stop
// a whole snapshot or audit listing from being read.
Json parsedOr(const std::string& text, Json fallback) {
  Json parsed = parseBoundedJson(text);
  return parsed.is_discarded() ? fallback : parsed;
}

// Runs on the caller's SqlRunner, inside the transaction that makes the change, and its result
// decides with the other statements whether that transaction succeeds. A null `before` or `after`
// is stored as the JSON text null, which `audit` reads back as null.
bool recordAudit(SqlRunner& sql, int64_t now, const std::string& who, const std::string& action,
                 const std::string& target, const Json& before, const Json& after) {
  return sql.run("INSERT INTO audit_log (at, token_name, action, target, before_value, after_value)"
                 " VALUES ($1, $2, $3, $4, $5, $6)",
                 {now, who, action, target, before.dump(), after.dump()});
}

// The audit log shows the rollout in percent, the table holds basis points: 2500 becomes 25.0 and
// 10000 becomes 100.0.
Json currentJson(const ChannelCurrent& current) {
  return Json{{"version", current.version}, {"rollout", current.rolloutBasisPoints / 100.0}, {"state", current.state}};
}

// `currentOf` reads these columns by position, from channel at 0 to imported at 6. A column added
// or moved here must be added or moved there too.
constexpr const char* kCurrentColumns = "channel, version, rollout_bp, state, started_at, halt, imported";

// Expects a row selected with `kCurrentColumns`. Numbers arrive as text, and std::stoll throws on
// text that holds no number. A halt that was stored as empty text comes back as null.
ChannelCurrent currentOf(const std::vector<std::string>& row) {
  return ChannelCurrent{row[0], row[1], std::stoll(row[2]), row[3], std::stoll(row[4]), parsedOr(row[5], Json()),
                        row[6] != "0"};
}

// No row and a failed query both give nullopt. The callers read it as a channel without a current
// release.
std::optional<ChannelCurrent> readCurrent(SqlRunner& sql, const std::string& channel) {
  SqlRows rows;
  if (!sql.run((std::string("SELECT ") + kCurrentColumns + " FROM channel_current WHERE channel = $1").c_str(),
               {channel}, &rows) ||
      rows.empty())
    return std::nullopt;
  return currentOf(rows[0]);
}

// What the API decides; the import writes its own rows (importFiles).
bool writeCurrent(SqlRunner& sql, const ChannelCurrent& current, bool imported = false) {
  // There is one row per channel, so a second write replaces the first whole, halt included. The
  // imported column comes from the argument and not from `current.imported`: a call that leaves
  // the argument out makes the channel one the API decides, which `importFiles` then leaves alone.
  return sql.run("INSERT INTO channel_current (channel, version, rollout_bp, state, started_at, halt, imported)"
                 " VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (channel) DO UPDATE SET version = excluded.version,"
                 " rollout_bp = excluded.rollout_bp, state = excluded.state, started_at = excluded.started_at,"
                 " halt = excluded.halt, imported = excluded.imported",
                 {current.channel, current.version, current.rolloutBasisPoints, current.state, current.startedAt,
                  current.halt.is_null() ? std::string() : current.halt.dump(), int64_t{imported ? 1 : 0}});
}

// To be run in the transaction of the change it counts; `cachedSnapshot` relies on generation and
// data moving together.
bool bumpGeneration(SqlRunner& sql) {
  return sql.run("UPDATE release_generation SET generation = generation + 1 WHERE id = 1", {});
}

std::optional<int64_t> readGeneration(SqlRunner& sql) {
  SqlRows rows;
  if (!sql.run("SELECT generation FROM release_generation WHERE id = 1", {}, &rows) || rows.size() != 1)
    return std::nullopt;
  return std::stoll(rows[0][0]);
}

// A snapshot's view of one channel's releases, read inside a change's own transaction so that
// the previous release is decided from what is committed.
std::optional<ReleaseSnapshot> readSnapshot(SqlRunner& sql) {
  // Four queries fill one snapshot covering every channel. The first that fails gives nullopt, so
  // no caller gets a half-filled snapshot.
  ReleaseSnapshot snapshot;
  SqlRows rows;
  if (!sql.run("SELECT name, settings, deleted FROM admin_channels", {}, &rows)) return std::nullopt;
  for (const auto& row : rows) {
    Json settings = parsedOr(row[1], Json::object());
    // A deleted channel stays in the snapshot with this mark in its settings, so a reader can tell
    // it from a channel the database has never held.
    if (row[2] != "0") settings["deleted"] = true;
    snapshot.channels[row[0]] = std::move(settings);
  }
  rows.clear();
  if (!sql.run("SELECT value FROM admin_settings WHERE name = 'default_channel'", {}, &rows)) return std::nullopt;
  if (!rows.empty()) snapshot.defaultChannel = rows[0][0];
  rows.clear();
  if (!sql.run((std::string("SELECT ") + kCurrentColumns + " FROM channel_current").c_str(), {}, &rows))
    return std::nullopt;
  for (const auto& row : rows) snapshot.current[row[0]] = currentOf(row);
  rows.clear();
  if (!sql.run("SELECT channel, version, folder, uploaded_at, made_current_at, state FROM releases"
               " ORDER BY made_current_at, version",
               {}, &rows))
    return std::nullopt;
  for (const auto& row : rows)
    snapshot.releases.push_back(StoredRelease{row[0], row[1], row[2], std::stoll(row[3]), std::stoll(row[4]), row[5]});
  return snapshot;
}

// Gives the stamp for a release about to become current. With a latest stamp of 1000 in the
// channel, a `now` of 1000 or 990 gives 1001, and a `now` of 2000 gives 2000. A clock that was set
// back therefore cannot put a new release before an old one.
int64_t nextMadeCurrentAt(SqlRunner& sql, const std::string& channel, int64_t now) {
  SqlRows rows;
  if (!sql.run("SELECT COALESCE(MAX(made_current_at), 0) FROM releases WHERE channel = $1", {channel}, &rows) ||
      rows.empty())
    return now;
  // Strictly later than any before it, even within one millisecond: the order is what "previous" means.
  return std::max<int64_t>(now, std::stoll(rows[0][0]) + 1);
}

}  // namespace

const std::vector<std::string>& failureActions() {
  static const std::vector<std::string> kActions{"update_fail", "app_crash", "webview_unclean_restart",
                                                 "webview_render_process_gone", "webview_content_process_terminated"};
  return kActions;
}

// Rows that only the import wrote do not count: a database holding nothing but imported current
// releases is still empty in this sense. The list of releases is not looked at.
bool ReleaseSnapshot::empty() const {
  return channels.empty() && !defaultChannel &&
         std::none_of(current.begin(), current.end(), [](const auto& entry) { return !entry.second.imported; });
}

const StoredRelease* ReleaseSnapshot::release(const std::string& channel, const std::string& version) const {
  for (const auto& release : releases)
    if (release.channel == channel && release.version == version) return &release;
  return nullptr;
}

// Finds the live release of the channel with the latest stamp before that of `version`. With A at
// 100, B at 200 and C at 300, all live, C gives B; once B is revoked, C gives A. When `version`
// has no row there is no stamp to stay below, and the newest live release is the answer. The
// pointer leads into this snapshot and is valid only as long as it is.
const StoredRelease* ReleaseSnapshot::previousGood(const std::string& channel, const std::string& version) const {
  const StoredRelease* from = release(channel, version);
  const StoredRelease* best = nullptr;
  for (const auto& candidate : releases) {
    if (candidate.channel != channel || candidate.version == version || candidate.state != "live") continue;
    if (from && candidate.madeCurrentAt >= from->madeCurrentAt) continue;
    if (!best || candidate.madeCurrentAt > best->madeCurrentAt) best = &candidate;
  }
  return best;
}

// All tables are read in one transaction, and nothing is cached. nullopt means that the database
// could not be read.
std::optional<ReleaseSnapshot> ReleaseStore::snapshot() {
  std::optional<ReleaseSnapshot> snapshot;
  if (!database_.transaction([&](SqlRunner& sql) { return (snapshot = readSnapshot(sql)).has_value(); }))
    return std::nullopt;
  return snapshot;
}

// For events that change no release or channel row: it uses a plain transaction instead of
// `change`, so the generation stays and no instance reads its snapshot again.
StoreOutcome ReleaseStore::recordChange(const std::string& who, const std::string& action, const std::string& target,
                                       const Json& before, const Json& after, int64_t now) {
  const bool ok = database_.transaction(
      [&](SqlRunner& sql) { return recordAudit(sql, now, who, action, target, before, after); });
  return ok ? StoreOutcome::Done : StoreOutcome::Failed;
}

// Returns nullptr when the database cannot be read, even if an older snapshot is still kept.
// Callers share the returned snapshot, which lives on for them after a newer one has replaced it
// here.
std::shared_ptr<const ReleaseSnapshot> ReleaseStore::cachedSnapshot() {
  // What the kept snapshot is checked by: the engine's count of announced changes where it has
  // one (nothing to read per request), else the generation row, which a change commits with it;
  // and this instance's own changes, so that the instance that made one (a halt too) reads again
  // at once, whatever a reload begun before it kept.
  const int64_t local = localChanges_.load();
  // Taken before the snapshot is read. A change announced during the read makes the count higher
  // than the kept key, so the next call reads again; taken afterwards, the key could cover a
  // change the snapshot lacks.
  std::optional<int64_t> key = database_.changesSeen();
  const bool announced = key.has_value();
  if (!announced &&
      !database_.read([&](SqlRunner& sql) { return (key = readGeneration(sql)).has_value(); }))
    return nullptr;
  {
    MutexLock lock(cacheMutex_);
    // `cachedAnnounced_` is compared too because the two kinds of key are unrelated numbers: a
    // change count of 7 says nothing about generation 7.
    if (cached_ && cachedAnnounced_ == announced && cachedKey_ == *key && cachedLocal_ == local) return cached_;
  }
  // The generation read with the snapshot keys it when the engine announces nothing; read in the
  // same transaction, it holds for as long as the database shows that generation.
  std::optional<int64_t> generation;
  // The mutex is not held while the database is read, so a slow read does not block calls that
  // find the kept snapshot valid. Two threads may then load at the same time, and the later one to
  // finish is kept under its own key.
  std::optional<ReleaseSnapshot> loaded;
  if (!database_.transaction([&](SqlRunner& sql) {
        return (generation = readGeneration(sql)).has_value() && (loaded = readSnapshot(sql)).has_value();
      }))
    return nullptr;
  auto shared = std::make_shared<const ReleaseSnapshot>(std::move(*loaded));
  MutexLock lock(cacheMutex_);
  cached_ = shared;
  cachedAnnounced_ = announced;
  cachedKey_ = announced ? *key : *generation;
  // Keeps the count from the start of the call. If it was 4 and a halt on this instance raised it
  // to 5 during the load, the snapshot is kept under 4 and the next call reads again. Storing the
  // count as it is now would hide that halt.
  cachedLocal_ = local;
  return shared;
}

// The frame for the API's changes. When `work` returns false, neither the generation nor the
// notice is touched, which is how the callers end early on a refusal. The notice is null for an
// engine that has none.
bool ReleaseStore::change(const std::function<bool(SqlRunner&)>& work) {
  const char* notice = database_.changeNotice();
  const bool done = database_.transaction(
      [&](SqlRunner& sql) { return work(sql) && bumpGeneration(sql) && (!notice || sql.run(notice, {})); });
  if (done) {
    // Counted only after the transaction has succeeded. Counted earlier, a concurrent
    // `cachedSnapshot` could read the old rows and keep them under the new number.
    ++localChanges_;
    database_.changed();
  }
  return done;
}

// Also brings back a deleted channel, since the upsert sets deleted to 0. A null `before` is what
// makes the audit entry a creation. Settings and default channel change in the same transaction,
// so the default does not name a channel whose write failed.
StoreOutcome ReleaseStore::putChannel(const std::string& who, const std::string& name, const Json& before,
                                      const Json& after, bool makeDefault, int64_t now) {
  const bool ok = change([&](SqlRunner& sql) {
    return sql.run("INSERT INTO admin_channels (name, settings, deleted) VALUES ($1, $2, 0) ON CONFLICT (name)"
                   " DO UPDATE SET settings = excluded.settings, deleted = 0",
                   {name, after.dump()}) &&
           (!makeDefault ||
            sql.run("INSERT INTO admin_settings (name, value) VALUES ('default_channel', $1) ON CONFLICT (name)"
                    " DO UPDATE SET value = excluded.value",
                    {name})) &&
           recordAudit(sql, now, who, before.is_null() ? "channel_create" : "channel_change", name, before, after);
  });
  return ok ? StoreOutcome::Done : StoreOutcome::Failed;
}

// Marks the row instead of removing it. A channel that has no row yet gets one with `before` as
// its settings; an existing row keeps the settings it has.
StoreOutcome ReleaseStore::deleteChannel(const std::string& who, const std::string& name, const Json& before,
                                         int64_t now) {
  const bool ok = change([&](SqlRunner& sql) {
    return sql.run("INSERT INTO admin_channels (name, settings, deleted) VALUES ($1, $2, 1) ON CONFLICT (name)"
                   " DO UPDATE SET deleted = 1",
                   {name, before.dump()}) &&
           recordAudit(sql, now, who, "channel_delete", name, before, Json());
  });
  return ok ? StoreOutcome::Done : StoreOutcome::Failed;
}

// Makes a release the channel's current one, either as a new row or by moving a kept one to the
// front. `replaced` is the release that devices were given until now according to the files,
// recorded so that a rollback has somewhere to go.
StoreOutcome ReleaseStore::publish(const std::string& who, const std::string& action, const StoredRelease& release,
                                   int64_t basisPoints, const std::optional<StoredRelease>& replaced, int64_t now,
                                   bool sameFilesAsKept) {
  StoreOutcome outcome = StoreOutcome::Failed;
  change([&](SqlRunner& sql) {
    SqlRows rows;
    if (!sql.run("SELECT state FROM releases WHERE channel = $1 AND version = $2", {release.channel, release.version},
                 &rows))
      return false;
    const auto before = readCurrent(sql, release.channel);
    // A known version is accepted again only with the same files, while still live and not already
    // current. With 1.3.0 current, publishing an unchanged 1.2.0 passes; a rolled back or revoked
    // 1.2.0 ends in Exists.
    const bool madeCurrentAgain = !rows.empty() && sameFilesAsKept && rows[0][0] == "live" &&
                                  !(before && before->version == release.version);
    if (!rows.empty() && !madeCurrentAgain) return outcome = StoreOutcome::Exists, false;
    // What the import recorded may be older than the files' current release devices were given.
    if (replaced && (!before || before->imported) &&
        !sql.run("INSERT INTO releases (channel, version, folder, uploaded_at, made_current_at, state)"
                 " VALUES ($1, $2, $3, $4, $5, 'live') ON CONFLICT DO NOTHING",
                 {replaced->channel, replaced->version, replaced->folder, now, now - 1}))
      return false;
    // Must come after the insert of `replaced`, whose stamp is `now` - 1. At `now` 5000 in an
    // otherwise empty channel, the replaced release has 4999 and this one gets 5000, so
    // `previousGood` finds the replaced one.
    const int64_t madeCurrentAt = nextMadeCurrentAt(sql, release.channel, now);
    // 10000 basis points are all devices, so the rollout starts out complete. `halt` updates only
    // rows in state active and so passes over a complete one.
    ChannelCurrent after{release.channel, release.version, basisPoints, basisPoints >= 10000 ? "complete" : "active",
                         now, Json()};
    // Making a kept release current again moves only its stamp; its folder and upload time stay as
    // first recorded.
    const bool recorded =
        madeCurrentAgain
            ? sql.run("UPDATE releases SET made_current_at = $3 WHERE channel = $1 AND version = $2",
                      {release.channel, release.version, madeCurrentAt})
            : sql.run("INSERT INTO releases (channel, version, folder, uploaded_at, made_current_at, state)"
                      " VALUES ($1, $2, $3, $4, $5, 'live')",
                      {release.channel, release.version, release.folder, now, madeCurrentAt});
    if (!recorded || !writeCurrent(sql, after) ||
        !recordAudit(sql, now, who, action, release.channel + "/" + release.version,
                     before ? currentJson(*before) : Json(), currentJson(after)))
      return false;
    outcome = StoreOutcome::Done;
    return true;
  });
  return outcome;
}

// Sends the channel back to the previous live release, at once for all devices whatever share the
// current one had reached. Without an earlier live release the answer is Conflict and nothing is
// written.
StoreOutcome ReleaseStore::rollback(const std::string& who, const std::string& channel, int64_t now) {
  StoreOutcome outcome = StoreOutcome::Failed;
  change([&](SqlRunner& sql) {
    const auto snapshot = readSnapshot(sql);
    const auto before = readCurrent(sql, channel);
    if (!snapshot) return false;
    // A channel the files decide is operated by publishing to it.
    if (!before || before->imported) return outcome = StoreOutcome::NotFound, false;
    const StoredRelease* previous = snapshot->previousGood(channel, before->version);
    if (!previous) return outcome = StoreOutcome::Conflict, false;
    ChannelCurrent after{channel, previous->version, 10000, "complete", now, Json()};
    // The state rolled_back takes the release out of `previousGood`, so later publishing and
    // rolling back does not return to it. The target keeps its old stamp: with A, B and C, a first
    // rollback from C leads to B and a second one to A. The state test keeps a revoked release
    // revoked.
    if (!sql.run("UPDATE releases SET state = 'rolled_back' WHERE channel = $1 AND version = $2 AND state = 'live'",
                 {channel, before->version}) ||
        !writeCurrent(sql, after) ||
        !recordAudit(sql, now, who, "rollback", channel, currentJson(*before), currentJson(after)))
      return false;
    outcome = StoreOutcome::Done;
    return true;
  });
  return outcome;
}

// Withdraws one release, current or not. When it is not the current one, only its own state
// changes.
StoreOutcome ReleaseStore::revoke(const std::string& who, const std::string& channel, const std::string& version,
                                  int64_t now) {
  StoreOutcome outcome = StoreOutcome::Failed;
  change([&](SqlRunner& sql) {
    const auto snapshot = readSnapshot(sql);
    if (!snapshot) return false;
    const StoredRelease* release = snapshot->release(channel, version);
    if (!release) return outcome = StoreOutcome::NotFound, false;
    // Revoking twice counts as done, and returning false here leaves out a second audit entry and
    // a needless new generation.
    if (release->state == "revoked") return outcome = StoreOutcome::Done, false;
    const auto current = readCurrent(sql, channel);
    Json before{{"state", release->state}}, after{{"state", "revoked"}};
    if (current && current->version == version) {
      // Devices go back to the release before it, or to the bundle built into the app when there is none.
      const StoredRelease* previous = snapshot->previousGood(channel, version);
      ChannelCurrent next{channel, previous ? previous->version : "builtin", 10000, "complete", now, Json()};
      before["current"] = currentJson(*current);
      after["current"] = currentJson(next);
      // Written as the API's decision even where the import had set the row. Otherwise the next
      // import would find the files still naming the revoked release and make it current again.
      if (!writeCurrent(sql, next)) return false;
    }
    if (!sql.run("UPDATE releases SET state = 'revoked' WHERE channel = $1 AND version = $2", {channel, version}) ||
        !recordAudit(sql, now, who, "revoke", channel + "/" + version, before, after))
      return false;
    outcome = StoreOutcome::Done;
    return true;
  });
  return outcome;
}

// Changes share and state of the current release only. Channels that follow the files and channels
// sent back to the built-in bundle have no rollout to set, hence NotFound. Share and state are
// stored as passed; unlike in `publish`, the state is not derived from the share.
StoreOutcome ReleaseStore::setRollout(const std::string& who, const std::string& channel, int64_t basisPoints,
                                      const std::string& state, int64_t now) {
  StoreOutcome outcome = StoreOutcome::Failed;
  change([&](SqlRunner& sql) {
    const auto before = readCurrent(sql, channel);
    if (!before || before->imported || before->version == "builtin") return outcome = StoreOutcome::NotFound, false;
    ChannelCurrent after = *before;
    after.rolloutBasisPoints = basisPoints;
    after.state = state;
    // The halt's figures stay for the record; a resumed rollout counts failures afresh from now.
    if (before->state == "halted" && state != "halted") after.startedAt = now;
    if (!writeCurrent(sql, after) ||
        !recordAudit(sql, now, who, "rollout", channel + "/" + before->version, currentJson(*before), currentJson(after)))
      return false;
    outcome = StoreOutcome::Done;
    return true;
  });
  return outcome;
}

StoreOutcome ReleaseStore::halt(const std::string& channel, const std::string& version, const Json& figures,
                                int64_t now) {
  StoreOutcome outcome = StoreOutcome::Failed;
  change([&](SqlRunner& sql) {
    int64_t changed = 0;
    // Test and write are one statement, so the halt applies only if this version is still current
    // and active. A release that was replaced, or halted before, matches no row; that ends in
    // NotFound without an audit entry.
    if (!sql.run("UPDATE channel_current SET state = 'halted', halt = $3"
                 " WHERE channel = $1 AND version = $2 AND state = 'active'",
                 {channel, version, figures.dump()}, nullptr, &changed))
      return false;
    if (changed == 0) return outcome = StoreOutcome::NotFound, false;
    if (!recordAudit(sql, now, "(automatic halt)", "halt", channel + "/" + version, Json{{"state", "active"}},
                     Json{{"state", "halted"}, {"halt", figures}}))
      return false;
    outcome = StoreOutcome::Done;
    return true;
  });
  return outcome;
}

// Records releases found in the files that the database does not know yet, and lets channels the
// API has not touched follow the files. Running it again with the same files writes nothing.
ImportResult ReleaseStore::importFiles(const std::vector<FileRelease>& files, int64_t now) {
  ImportResult result;
  // Grouping keeps the order of `files` within each channel, and the stamps below follow it.
  // Callers must pass each channel's releases oldest first, as `releasesInFiles` returns them.
  std::map<std::string, std::vector<const FileRelease*>> byChannel;
  for (const auto& release : files) byChannel[release.channel].push_back(&release);
  const auto record = [&](SqlRunner& sql) {
    // Starts the counts from zero each time the work runs, so that a repeated run would not add to
    // those of an earlier one.
    result = ImportResult{};
    for (const auto& [channel, releases] : byChannel) {
      Json added = Json::array();
      for (const FileRelease* release : releases) {
        SqlRows rows;
        if (!sql.run("SELECT state FROM releases WHERE channel = $1 AND version = $2", {channel, release->version},
                     &rows))
          return false;
        if (!rows.empty()) continue;  // known already: whatever the database says of it stands
        // Each insert raises the channel's maximum for the next: three new releases in an empty
        // channel at `now` 1000 get 1000, 1001 and 1002.
        if (!sql.run("INSERT INTO releases (channel, version, folder, uploaded_at, made_current_at, state)"
                     " VALUES ($1, $2, $3, $4, $5, 'live')",
                     {channel, release->version, release->folder, now, nextMadeCurrentAt(sql, channel, now)}))
          return false;
        added.push_back(release->version);
      }
      result.releases += static_cast<int64_t>(added.size());
      // Both stay null until something changes, and a null `after` below means no audit entry. New
      // releases and a new current release of one channel share a single entry.
      Json before, after;
      auto current = std::find_if(releases.begin(), releases.end(), [](const FileRelease* r) { return r->current; });
      const auto known = readCurrent(sql, channel);
      // The API's decision wins; a current release the import recorded follows the files.
      if (current != releases.end() && (!known || (known->imported && known->version != (*current)->version))) {
        ChannelCurrent next{channel, (*current)->version, 10000, "complete", now, Json(), true};
        if (!writeCurrent(sql, next, true)) return false;
        if (known) before = Json{{"current", known->version}};
        after = Json{{"current", next.version}};
        ++result.current;
      }
      if (!added.empty()) after["releases"] = added;
      if (!after.is_null() && !recordAudit(sql, now, "(import)", "import", channel, before, after)) return false;
    }
    return true;
  };
  // An import that found nothing new leaves the generation, so no instance reads its snapshot again.
  const char* notice = database_.changeNotice();
  // Does by hand what `change` does, because the generation and the notice here depend on what the
  // work found.
  result.ok = database_.transaction([&](SqlRunner& sql) {
    return record(sql) && ((result.releases == 0 && result.current == 0) ||
                           (bumpGeneration(sql) && (!notice || sql.run(notice, {}))));
  });
  if (result.ok && (result.releases > 0 || result.current > 0)) {
    ++localChanges_;
    database_.changed();
  }
  return result;
}

FailureFigures ReleaseStore::failureFigures(const std::string& version, int64_t since) {
  // From the per-device roll-up the statistics batch writes in its own transaction: a few rows of
  // one release, where counting distinct devices over the statistics took about 40 ms per batch at a
  // million rows (the storage contract holds the two to the same figures).
  return DashboardStore(database_).failureFigures(version, since);
}

// The query takes the newest entries and the reversal puts them oldest first: of entries 1 to 10,
// a limit of 3 reads 10, 9, 8 and returns 8, 9, 10. A failed query gives an empty list.
std::vector<AuditEntry> ReleaseStore::audit(int64_t limit) {
  std::vector<AuditEntry> entries;
  database_.transaction([&](SqlRunner& sql) {
    SqlRows rows;
    if (!sql.run("SELECT at, token_name, action, target, before_value, after_value FROM audit_log"
                 " ORDER BY id DESC LIMIT $1",
                 {limit}, &rows))
      return false;
    for (const auto& row : rows)
      entries.push_back(AuditEntry{std::stoll(row[0]), row[1], row[2], row[3], parsedOr(row[4], Json()),
                                   parsedOr(row[5], Json())});
    return true;
  });
  std::reverse(entries.begin(), entries.end());
  return entries;
}

}  // namespace lumorel::server
