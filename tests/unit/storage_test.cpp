/*
 * Checks how bundles are deleted and how the cleanup passes treat leftover folders, download files
 * and records. A test arranges real files under the container and keys in defaults, calls the
 * engine or its storage, then compares the disk, the stored keys and the log. Failures are
 * injected through files, defaults and the engine's fault point, and file ages are measured
 * against the fixture's clock, so an age limit can be approached to the minute. Deletion has a
 * fixed order (marker, folder, record), and the drain tests depend on it: an interrupted delete is
 * found again by its marker. Cancellation is tested by passing a token that is already stopped.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stop_token>

#include "LumorelPlugin/bundle/temp_unzip_folder.h"
#include "support/engine_fixture.h"

namespace lumorel {
namespace {

namespace fs = std::filesystem;

// Ids are ten letters or digits; the leftovers test below adds an eleventh character to get a name
// that is not an id. These three also sort in the order A, B, C.
constexpr const char* kA = "a1B2c3D4e5";
constexpr const char* kB = "b2C3d4E5f6";
constexpr const char* kC = "c3D4e5F6g7";
using Op = FaultyFileSystem::Operation;

// GoogleTest builds a new fixture object for each test, so nothing carries over between tests. The
// table-driven tests run several cases inside one object and have to reset the state themselves.
class Storage : public ::testing::Test, public EngineFixture {
 protected:
  OveloUpdater& e() { return *engine; }
  std::optional<std::string> text(const std::string& key) { return defaults.string(key); }
  std::string status(const std::string& id) { return storedRecord(id) ? storedRecord(id)->at("status").get<std::string>() : "<none>"; }
  // Creates a one-byte file that is ageMs old by the fixture's clock. The stream is a temporary,
  // closed at the end of its statement, so the write is finished before the time is set; a later
  // write would make the file look new again.
  void touch(const fs::path& file, int64_t ageMs) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    EXPECT_TRUE(files.setModified(file, clock.wallMs() - ageMs).ok());
  }
  // Asking for a stop repeatedly has no further effect, so each call returns a token that already
  // reports one. A pass given this token should leave its targets in place.
  static std::stop_token stopped() {
    static std::stop_source source;
    source.request_stop();
    return source.get_token();
  }
};

// Each case gives the bundle one reason to be protected and expects the log line for that reason,
// with the id on a separate debug line.
TEST_F(Storage, RefusedDeletesChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string id;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"current", [&] { makeCurrent(kA); }, kA, "Cannot delete current or builtin bundle"},
      {"builtin", [] {}, "builtin", "Cannot delete current or builtin bundle"},
      {"next", [&] { setText("nextVersion", kA); }, kA, "Cannot delete the next bundle"},
      {"preview fallback", [&] { setText("previewFallbackVersion", kA); }, kA, "Cannot delete the preview fallback bundle"},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so the pointers of the previous case must go first. Otherwise
    // the bundle made current in the first case could still be current in the third, and the
    // delete would be refused for the wrong reason.
    for (const auto& key : defaults.keys()) defaults.remove(key);
    installBundle(kA, "1.0", BundleStatus::PENDING);
    c.arrange();
    log.clear();
    // Taken after the arranging writes, so any difference afterwards comes from the delete itself.
    // Comparing the whole store also catches a marker or a pending-list entry written before the
    // refusal.
    const auto before = defaults.snapshot();
    EXPECT_FALSE(e().deleteBundle(c.id)) << c.name;
    EXPECT_TRUE(log.contains(LogLevel::info, c.log)) << c.name;
    EXPECT_TRUE(log.contains(LogLevel::debug, "Bundle ID: " + c.id)) << c.name;
    EXPECT_EQ(defaults.snapshot(), before) << c.name;
    EXPECT_TRUE(fs::exists(folderOf(kA) / "index.html")) << c.name;
  }
}

// The next pointer protects a bundle only while that bundle is usable: the same pointer that
// blocks the delete of a PENDING bundle above does not block it for one in ERROR.
TEST_F(Storage, AFailedNextBundleDoesNotProtectItsFolder) {
  installBundle(kA, "1.0", BundleStatus::ERROR);
  setText("nextVersion", kA);
  EXPECT_TRUE(e().deleteBundle(kA));
  EXPECT_FALSE(fs::exists(folderOf(kA)));
}

// The order makes a delete resumable. Once the marker is stored, an interruption at any later step
// leaves a record that says "deleting", which the drain can pick up; removing the folder first
// would leave a record that still looks selectable.
TEST_F(Storage, DeleteMarksThenRemovesThenFinalises) {
  installBundle(kA, "1.0", BundleStatus::SUCCESS);
  std::vector<std::string> steps;
  // The callback runs inside deleteBundle at each named step, so its expectations see the state
  // halfway through and not only the result.
  engine->setFaultPoint([&](std::string_view step) {
    steps.emplace_back(step);
    if (step == "delete.marked") {
      EXPECT_EQ(status(kA), "deleting");
      EXPECT_EQ(defaults.unflushedWrites(), 0) << "the marker is flushed before the disk is touched";
      EXPECT_TRUE(fs::exists(folderOf(kA)));
      EXPECT_FALSE(e().bundleExists(kA)) << "a bundle being deleted can no longer be selected";
    }
  });
  ASSERT_TRUE(e().deleteBundle(kA));
  // The full list is compared, so an added, missing or reordered step fails here. The
  // fault-injection test below also hooks in by these step names.
  EXPECT_EQ(steps, (std::vector<std::string>{"delete.marked", "delete.folder_removed", "delete.registry_finalized",
                                             "delete.flushed"}));
  EXPECT_FALSE(fs::exists(folderOf(kA)));
  EXPECT_FALSE(e().hasBundleInfo(kA));
  EXPECT_TRUE(log.contains(LogLevel::info, "Bundle deleted and confirmed gone"));
  EXPECT_TRUE(log.contains(LogLevel::debug, "Version: 1.0"));
  // The event still carries version 1.0 although the record is gone when the call returns, so the
  // version has to be taken from the record before it is removed.
  EXPECT_EQ(stats->sent().back(), (SentStats{"delete", "1.0", std::nullopt, std::nullopt}));
  EXPECT_EQ(defaults.unflushedWrites(), 0);
}

// With removeInfo false the record outlives the delete and ends as "deleted", not "deleting", so
// it no longer counts as unfinished work. The size is asserted first because indexing an empty
// list would be undefined.
TEST_F(Storage, KeepingTheRecordLeavesItDeleted) {
  installBundle(kA, "1.0");
  ASSERT_TRUE(e().deleteBundle(kA, /*removeInfo=*/false));
  EXPECT_EQ(status(kA), "deleted");
  const auto listed = e().list(true);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].isDeleted());
}

// A folder that is already gone counts as removed, so the delete goes on to drop the record and
// succeeds. This is the state left when a delete stops between removing the folder and finalising.
TEST_F(Storage, RecordWithoutFolderIsFinalised) {
  installBundle(kA, "1.0");
  fs::remove_all(folderOf(kA));
  EXPECT_TRUE(e().deleteBundle(kA));
  EXPECT_FALSE(e().hasBundleInfo(kA));
}

// The bundle has neither a record nor a folder. The call reports false but still takes the id off
// the list, so the drain does not come back to it, and the other id in the list is kept.
TEST_F(Storage, UnknownBundleIsDroppedFromThePendingList) {
  setText("pendingDeleteIds", std::string(kA) + "," + kB);
  EXPECT_FALSE(e().deleteBundle(kA));
  EXPECT_TRUE(log.contains(LogLevel::error, "Cannot delete unknown bundle"));
  EXPECT_EQ(text("pendingDeleteIds"), kB);
  EXPECT_FALSE(e().hasBundleInfo(kA)) << "no marker is written for an unknown bundle";
}

// These ids would lead out of the bundle folder, or to the folder itself, if they were joined to
// its path. They are tried both directly and through the pending list, because the drain reads ids
// from storage and needs the same check.
TEST_F(Storage, InvalidIdsDeleteNothing) {
  const fs::path documents = container.documents();
  fs::create_directories(bundleRoot());
  std::ofstream(documents / "keep.txt") << "keep";
  std::ofstream(container.library() / "ZoDevoz" / "keep.txt") << "keep";
  setText("pendingDeleteIds", "../../Documents,..");
  for (const char* id : {"../../Documents", "../../../Documents", "..", "", "/", "a1B2c3D4e5/.."}) {
    EXPECT_FALSE(e().deleteBundle(id)) << id;
  }
  e().storage().drainPendingDeletes();
  EXPECT_TRUE(fs::exists(documents / "keep.txt"));
  EXPECT_TRUE(fs::exists(container.library() / "ZoDevoz" / "keep.txt"));
  EXPECT_TRUE(fs::exists(bundleRoot()));
  EXPECT_FALSE(defaults.contains("pendingDeleteIds")) << "ids that can never be deleted are not retried forever";
  // Counting the calls is stricter than looking for surviving files: it shows that no removal was
  // even attempted, by the direct calls or by the drain.
  EXPECT_EQ(files.calls(Op::RemoveAll), 0);
}

// Breaks the delete at each of its five points in turn, checks the state it leaves, then lifts the
// fault and checks that the work can still be completed.
TEST_F(Storage, EveryFailedStepReturnsFalseAndTheDrainFinishesIt) {
  struct Case {
    const char* name;
    std::function<void()> inject;
    std::string error;
    // True when the folder is already gone at the moment the delete reports failure, which holds
    // only for the two cases that fail after the removal.
    bool folderTouched;
  };
  const std::vector<Case> cases = {
      {"marker store fails", [&] { defaults.refuseWritesWhere([](const std::string& k) { return k.ends_with("_info"); }); },
       "Failed to persist DELETING marker, aborting disk delete", false},
      {"marker flush fails", [&] { defaults.failSynchronize(); },
       "Failed to persist DELETING marker, aborting disk delete", false},
      {"folder removal fails", [&] { files.failRemoveAll(folderOf(kA), 1); },
       "Bundle folder not removed, will retry later", false},
      {"finalise fails",
       [&] {
         // Refusing writes from the start would already stop the marker. Waiting for this step
         // lets the marker and the folder removal succeed, so the failure lands on the final
         // record update. The next case does the same one step later, for the flush.
         engine->setFaultPoint([&](std::string_view step) {
           if (step == "delete.folder_removed") defaults.refuseWrites();
         });
       },
       "Failed to finalize delete registry update, will retry later", true},
      {"final flush fails",
       [&] {
         engine->setFaultPoint([&](std::string_view step) {
           if (step == "delete.registry_finalized") defaults.failSynchronize();
         });
       },
       "Failed to finalize delete registry update, will retry later", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& key : defaults.keys()) defaults.remove(key);
    installBundle(kA, "1.0");
    log.clear();
    // Injected only after the bundle is installed, so the fault cannot hit the setup's own writes.
    c.inject();
    EXPECT_FALSE(e().deleteBundle(kA));
    EXPECT_TRUE(log.contains(LogLevel::error, c.error));
    EXPECT_EQ(!fs::exists(folderOf(kA)), c.folderTouched);
    // Either nothing changed, or the bundle is marked and can no longer be selected.
    EXPECT_EQ(e().bundleExists(kA), fs::exists(folderOf(kA)) && status(kA) != "deleting");

    // The faults are lifted before the recovery. A callback left in place would switch the write
    // or flush failure on again during the retry.
    engine->setFaultPoint(nullptr);
    defaults.refuseWrites(false);
    defaults.refuseWritesWhere(nullptr);
    defaults.failSynchronize(false);
    files.clearFaults();
    if (!c.folderTouched && status(kA) != "deleting") {
      // Nothing durable was changed: the bundle is still whole and an explicit retry deletes it.
      EXPECT_TRUE(fs::exists(folderOf(kA) / "index.html"));
      EXPECT_TRUE(e().deleteBundle(kA));
    } else {
      // Here the record is marked or the folder is gone, so no explicit call is needed: the drain
      // must finish the delete without being given an id.
      e().storage().drainPendingDeletes();
    }
    EXPECT_FALSE(fs::exists(folderOf(kA)));
    EXPECT_FALSE(e().hasBundleInfo(kA));
  }
}

TEST_F(Storage, RemovalFailureLogsPathAndError) {
  installBundle(kA, "1.0");
  files.failRemoveAll(folderOf(kA));
  EXPECT_FALSE(e().deleteBundle(kA));
  const std::string prefix = "Path: " + folderOf(kA).string() + ", Error: ";
  bool found = false;
  // rfind with position 0 tests only the start of the line, so this is a prefix match. The error
  // text after the prefix is left open.
  for (const auto& line : log.lines()) found |= line.level == LogLevel::debug && line.message.rfind(prefix, 0) == 0;
  EXPECT_TRUE(found);
  EXPECT_EQ(status(kA), "deleting");
}

// Empty parts are skipped and the set sorts the ids, so ",,b,,a," reads as a and b, and adding c
// stores "a,b,c".
TEST_F(Storage, PendingDeleteListParsingAndRewriting) {
  setText("pendingDeleteIds", ",,b,,a,");
  EXPECT_EQ(e().pendingDeleteIds(), (std::set<std::string>{"a", "b"}));
  // The next three calls change nothing: "a" is already listed, an empty id is ignored and "zz" is
  // absent. They still return true, because the list is already as requested.
  const int writes = defaults.writeCount();
  EXPECT_TRUE(e().addPendingDelete("a"));
  EXPECT_TRUE(e().addPendingDelete(""));
  EXPECT_TRUE(e().removePendingDelete("zz"));
  EXPECT_EQ(defaults.writeCount(), writes) << "unchanged sets are not rewritten";
  EXPECT_TRUE(e().addPendingDelete("c"));
  EXPECT_EQ(text("pendingDeleteIds"), "a,b,c");
  EXPECT_EQ(defaults.unflushedWrites(), 0);
  // Removing the last id deletes the key instead of storing an empty string, so the key's presence
  // alone tells whether work is pending.
  e().removePendingDelete("a");
  e().removePendingDelete("b");
  e().removePendingDelete("c");
  EXPECT_FALSE(defaults.contains("pendingDeleteIds"));
  defaults.refuseWrites();
  EXPECT_FALSE(e().addPendingDelete("d"));
}

TEST_F(Storage, DrainFinishesMarkedAndListedBundlesWithPacing) {
  installBundle(kA, "1.0", BundleStatus::DELETING);
  installBundle(kB, "2.0", BundleStatus::SUCCESS);
  installBundle(kC, "3.0", BundleStatus::SUCCESS);
  setText("pendingDeleteIds", kB);
  e().storage().drainPendingDeletes();
  EXPECT_FALSE(fs::exists(folderOf(kA)));
  EXPECT_FALSE(fs::exists(folderOf(kB)));
  EXPECT_TRUE(fs::exists(folderOf(kC)));
  EXPECT_FALSE(defaults.contains("pendingDeleteIds"));
  EXPECT_TRUE(log.contains(LogLevel::info, std::string("Resuming pending delete for bundle: ") + kA));
  EXPECT_EQ(pauses, (std::vector<double>{0.075, 0.075}));

  installBundle(kA, "1.0", BundleStatus::DELETING);
  log.clear();
  // A cancelled drain leaves the folder alone and loses nothing, since the marker stays for the
  // next run.
  e().storage().drainPendingDeletes(stopped());
  EXPECT_TRUE(log.contains(LogLevel::warn, "drainPendingDeletes was cancelled"));
  EXPECT_TRUE(fs::exists(folderOf(kA)));
}

TEST_F(Storage, OldDownloadTempFilesUseAOneHourCutoff) {
  const fs::path docs = container.documents();
  // Resumable sets: a partial with its progress and source records.
  for (const char* name : {"package_x.tmp", "update_x.dat", "update_x.url.dat"}) touch(docs / name, 59 * 60 * 1000);
  // 61 minutes is 3,660,000 ms, just over the limit of 3,600,000, while the set above is 3,540,000
  // ms old and stays. The two names that follow swap prefix and suffix, so they match neither
  // pattern and stay even after a day.
  for (const char* name : {"package_y.tmp", "update_y.dat", "update_y.url.dat"}) touch(docs / name, 61 * 60 * 1000);
  touch(docs / "update_x.tmp", 24 * 3600 * 1000);
  touch(docs / "package_z.dat", 24 * 3600 * 1000);
  e().storage().cleanupOldDownloadTempFiles();
  EXPECT_TRUE(fs::exists(docs / "package_x.tmp"));
  EXPECT_TRUE(fs::exists(docs / "update_x.url.dat"));
  EXPECT_FALSE(fs::exists(docs / "package_y.tmp"));
  EXPECT_FALSE(fs::exists(docs / "update_y.dat"));
  EXPECT_FALSE(fs::exists(docs / "update_y.url.dat"));
  EXPECT_TRUE(fs::exists(docs / "update_x.tmp"));
  EXPECT_TRUE(fs::exists(docs / "package_z.dat"));
  EXPECT_TRUE(log.contains(LogLevel::debug, "Deleted old download temp file: package_y.tmp"));

  // Two more minutes and the 59-minute file is past the cutoff too.
  clock.advance(std::chrono::minutes(2));
  // The 59-minute file is now 61 minutes old, so only the cancellation can explain that it is
  // still there. The same call without the token then removes it.
  e().storage().cleanupOldDownloadTempFiles(stopped());
  EXPECT_TRUE(fs::exists(docs / "package_x.tmp"));
  EXPECT_TRUE(log.contains(LogLevel::warn, "cleanupOldDownloadTempFiles was cancelled"));
  e().storage().cleanupOldDownloadTempFiles();
  EXPECT_FALSE(fs::exists(docs / "package_x.tmp"));

  files.failList(docs, 1);
  e().storage().cleanupOldDownloadTempFiles();
  bool logged = false;
  for (const auto& m : log.messages()) logged |= m.rfind("Failed to enumerate documents directory for temp file cleanup: ", 0) == 0;
  EXPECT_TRUE(logged);
}

// Unlike the test above, most files here stand alone without the rest of a resumable set, so
// several go although they are younger than an hour. Lookalike names and folders check that
// matching is exact and applies to plain files only.
TEST_F(Storage, InterruptedDownloadLeftoversGoOnceAnHourOld) {
  const fs::path docs = container.documents();
  const fs::path tmp = container.tmp();
  constexpr int64_t kYoung = 59 * 60 * 1000;
  constexpr int64_t kOld = 61 * 60 * 1000;
  struct Case {
    fs::path path;
    int64_t ageMs;
    // Makes the entry a folder with content in place of a file; in the table these all stay, even
    // when old and named like a leftover.
    bool folder;
    bool removed;
  };
  const std::vector<Case> cases = {
      {docs / kA, kOld, false, true},  // the complete archive of a download killed while unpacking
      // No later attempt resumes an archive, a decryption's output or a partial without its records:
      // they go at once, whatever their age.
      {docs / kB, kYoung, false, true},
      {docs / "ovelo-aes-6F1C2B7E-0D4A-4E59-9F0B-3C2A1D5E7F80.tmp", kOld, false, true},
      {docs / "ovelo-aes-0A1B2C3D-0D4A-4E59-9F0B-3C2A1D5E7F80.tmp", kYoung, false, true},
      {docs / (std::string("package_") + kC + ".tmp"), kYoung, false, true},
      {docs / (std::string("update_") + kC + ".dat"), kYoung, false, true},
      {docs / (std::string(".update_") + kC + ".url.dat.tmp-ckZaEL"), kYoung, false, true},  // an interrupted atomic write
      {docs / ".notes.txt.tmp-ckZaEL", kOld, false, false},
      {docs / "a1B2c3D4e5f", kOld, false, false},     // not a bundle id
      {docs / "package_dir.tmp", kOld, true, false},  // a folder, whatever its name
      {docs / kC, kOld, true, false},
      {tmp / "3F2504E0-4F89-41D3-9A0C-0305E82C3301", kOld, false, true},  // a body the HTTP client wrote
      {tmp / "3f2504e0-4f89-41d3-9a0c-0305e82c3302", kYoung, false, false},
      {tmp / "3F2504E0-4F89-41D3-9A0C-0305E82C330", kOld, false, false},  // one digit short
      {tmp / "notes.txt", kOld, false, false},
      {tmp / "4F2504E0-4F89-41D3-9A0C-0305E82C3301", kOld, true, false},
  };
  for (const Case& c : cases) {
    if (c.folder) {
      fs::create_directories(c.path / "inside");
      // Set after the inner folder is created, because adding an entry updates the modification
      // time of the folder that holds it.
      EXPECT_TRUE(files.setModified(c.path, clock.wallMs() - c.ageMs).ok());
    } else {
      touch(c.path, c.ageMs);
    }
  }
  e().storage().cleanupOldDownloadTempFiles();
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
  EXPECT_TRUE(log.contains(LogLevel::debug, "Deleted old download temp file: 3F2504E0-4F89-41D3-9A0C-0305E82C3301"));
  EXPECT_TRUE(log.contains(LogLevel::debug, std::string("Deleted unresumable download file: ") + kB));

  // The temporary folder is still cleaned when Documents cannot be listed, and a cancel stops both.
  touch(tmp / "5F2504E0-4F89-41D3-9A0C-0305E82C3301", kOld);
  files.failList(docs, 1);
  e().storage().cleanupOldDownloadTempFiles(stopped());
  EXPECT_TRUE(fs::exists(tmp / "5F2504E0-4F89-41D3-9A0C-0305E82C3301"));
  EXPECT_TRUE(log.contains(LogLevel::warn, "cleanupOldDownloadTempFiles was cancelled"));
  e().storage().cleanupOldDownloadTempFiles();
  EXPECT_FALSE(fs::exists(tmp / "5F2504E0-4F89-41D3-9A0C-0305E82C3301"));
}

// A record goes only when nothing still needs it. Each record below that stays has a different
// reason: newest failure, running download, resumable file, pointer, other status or existing
// folder.
TEST_F(Storage, AbandonedDownloadRecordsGo) {
  const int64_t now = clock.wallMs();
  const auto record = [&](const std::string& id, const std::string& version, BundleStatus status, int64_t ageMs) {
    // ASSERT_TRUE returns only from this lambda, so a failed save is reported but the test carries
    // on.
    ASSERT_TRUE(e().saveBundleInfo(id, BundleInfo(id, version, status).setDownloaded(now - ageMs)));
  };
  constexpr int64_t kHour = 3600 * 1000;
  record("failedOld1", "2.0", BundleStatus::ERROR, 5 * kHour);            // goes
  record("failedOld2", "1.0", BundleStatus::ERROR, 4 * kHour);            // goes
  record("failedNew1", "2.0", BundleStatus::ERROR, 2 * kHour);            // the newest failure: stays
  record("killedOld1", "2.0", BundleStatus::DOWNLOADING, 3 * kHour);      // a killed download: goes
  record("killedYoun", "2.0", BundleStatus::DOWNLOADING, 59 * 60 * 1000);  // killed a minute ago: goes too
  record("runningNow", "2.0", BundleStatus::DOWNLOADING, 60 * 1000);       // another process holds its file: stays
  std::ofstream(*e().layout().partialDownloadFile("runningNow")) << "arriving";
  // The lock has to stay held until the cleanup has run, so the variable must live that long. It
  // marks the download as running; killedYoun has the same status but no partial file and no lock,
  // and goes.
  const auto held = files.tryLock(*e().layout().partialDownloadFile("runningNow"), false);
  ASSERT_TRUE(held);
  record("resumable1", "2.0", BundleStatus::ERROR, 3 * kHour);            // its partial file is kept: stays
  std::ofstream(*e().layout().partialDownloadFile("resumable1")) << "partial";
  record("fallbackEr", "0.9", BundleStatus::ERROR, 6 * kHour);            // a pointer names it: stays
  setText("pastVersion", "fallbackEr");
  record("pendingOld", "3.0", BundleStatus::PENDING, 6 * kHour);          // not a download leftover: stays
  record("withFolder", "0.8", BundleStatus::ERROR, 6 * kHour);            // its folder is there: stays
  // Passing no status creates the folder without writing a record, so the ERROR record saved on
  // the line before stays as it is.
  installBundle("withFolder", "0.8", std::nullopt);

  e().storage().cleanupAbandonedDownloadRecords(stopped());
  EXPECT_TRUE(log.contains(LogLevel::warn, "cleanupAbandonedDownloadRecords was cancelled"));
  EXPECT_TRUE(e().hasBundleInfo("failedOld1"));

  e().storage().cleanupAbandonedDownloadRecords();
  for (const char* gone : {"failedOld1", "failedOld2", "killedOld1", "killedYoun"})
    EXPECT_FALSE(e().hasBundleInfo(gone)) << gone;
  for (const char* kept : {"failedNew1", "runningNow", "resumable1", "fallbackEr", "pendingOld", "withFolder"})
    EXPECT_TRUE(e().hasBundleInfo(kept)) << kept;
  EXPECT_TRUE(log.contains(LogLevel::info, "Deleted abandoned download record"));
  EXPECT_TRUE(log.contains(LogLevel::debug, "Bundle ID: killedOld1"));

  // A later failure takes over as the newest, and of a version that failed again and again only the
  // last failure stays, however young the others; an hour on, the earlier one goes.
  record("failedLat0", "2.1", BundleStatus::ERROR, 10 * 60 * 1000);
  // Both failures are of version 2.1 and well under an hour old. Only the one from 5 minutes ago
  // stays; the one from 10 minutes ago is superseded.
  record("failedLate", "2.1", BundleStatus::ERROR, 5 * 60 * 1000);
  e().storage().cleanupAbandonedDownloadRecords();
  EXPECT_FALSE(e().hasBundleInfo("failedLat0"));
  EXPECT_TRUE(e().hasBundleInfo("failedLate"));
  // failedLate is now 66 minutes old and still stays as the newest failure. failedNew1, at 3 hours
  // and 1 minute, has lost that place and is gone.
  clock.advance(std::chrono::minutes(61));
  e().storage().cleanupAbandonedDownloadRecords();
  EXPECT_FALSE(e().hasBundleInfo("failedNew1"));
  EXPECT_TRUE(e().hasBundleInfo("failedLate"));
}

// Runs the two halves together: the allowed ids are worked out from the pointers and records, then
// each folder in the bundle root outside that set is removed. A plain file there is not a bundle
// and is skipped.
TEST_F(Storage, OrphanPassKeepsPointedFoldersAndDropsDeletedOnes) {
  installBundle(kA, "1.0", std::nullopt);             // fallback, no record
  installBundle(kB, "2.0", BundleStatus::DELETED);     // folder left behind by a kept record
  installBundle(kC, "3.0", BundleStatus::DELETING);    // an interrupted delete: left to the drain
  installBundle("d4E5f6G7h8", "4.0", std::nullopt);   // nobody knows it
  std::ofstream(bundleRoot() / "stray.txt") << "not a folder";
  setText("pastVersion", kA);

  const auto allowed = e().storage().allowedBundleIdsForCleanup();
  // kA is allowed through its pointer alone and kC through its record. kB is left out because its
  // record is already DELETED, so its folder goes and the record goes with it.
  EXPECT_EQ(allowed, (std::set<std::string>{kA, kC, "builtin"}));
  e().storage().cleanupDownloadDirectories(allowed);
  EXPECT_TRUE(fs::exists(folderOf(kA)));
  EXPECT_FALSE(fs::exists(folderOf(kB)));
  EXPECT_FALSE(e().hasBundleInfo(kB));
  EXPECT_TRUE(fs::exists(folderOf(kC)));
  EXPECT_FALSE(fs::exists(folderOf("d4E5f6G7h8")));
  EXPECT_TRUE(fs::exists(bundleRoot() / "stray.txt"));
  EXPECT_TRUE(log.contains(LogLevel::info, "Deleted orphan bundle directory"));
  EXPECT_TRUE(log.contains(LogLevel::debug, std::string("Bundle ID: ") + kB));
}

TEST_F(Storage, AllowedIdsSkipPointersWhoseRecordIsBeingDeleted) {
  installBundle(kA, "1.0", BundleStatus::DELETING);
  installBundle(kB, "2.0", BundleStatus::PENDING);
  makeCurrent(kB);
  setText("pastVersion", kC);
  // kB is both current and recorded but appears once. With kB as the current bundle the set has no
  // "builtin", which the test above, where no bundle is made current, does contain.
  setText("nextVersion", kA);
  // kA stays allowed as a record (the drain finishes it); kC has no record and is the fallback.
  EXPECT_EQ(e().storage().allowedBundleIdsForCleanup(), (std::set<std::string>{kA, kB, kC}));
}

// An empty allowed set makes each folder an orphan, so kA survives a pass only because of the
// failure or cancellation under test. The last pass, with no fault left, removes it.
TEST_F(Storage, OrphanPassFailures) {
  installBundle(kA, "1.0", std::nullopt);
  files.failRemoveAll(folderOf(kA), 1);
  e().storage().cleanupDownloadDirectories({});
  EXPECT_TRUE(log.contains(LogLevel::error, "Failed to delete orphan bundle directory"));
  EXPECT_TRUE(fs::exists(folderOf(kA)));

  files.failList(bundleRoot(), 1);
  e().storage().cleanupDownloadDirectories({});
  EXPECT_TRUE(log.contains(LogLevel::error, "Failed to enumerate bundle directory for cleanup"));
  EXPECT_TRUE(fs::exists(folderOf(kA)));

  e().storage().cleanupDownloadDirectories({}, stopped());
  EXPECT_TRUE(log.contains(LogLevel::warn, "cleanupDownloadDirectories was cancelled"));
  EXPECT_TRUE(fs::exists(folderOf(kA)));

  // An entry whose attributes cannot be read ends the pass: nothing after it is removed.
  log.clear();
  const fs::path unreadable = bundleRoot() / kB;
  fs::create_directories(unreadable);
  files.fail(Op::EntryAttributes, unreadable, 1);
  e().storage().cleanupDownloadDirectories({});
  // The log had to be cleared for this check, since the listing failure earlier in the test logged
  // the same line.
  EXPECT_TRUE(log.contains(LogLevel::error, "Failed to enumerate bundle directory for cleanup"));
  EXPECT_TRUE(log.contains(LogLevel::debug, "Error: cannot read attributes of " + unreadable.string() + ": Injected fault"));
  EXPECT_TRUE(fs::exists(folderOf(kA)));
  EXPECT_TRUE(fs::exists(unreadable));
  e().storage().cleanupDownloadDirectories({});
  EXPECT_FALSE(fs::exists(folderOf(kA)));
  EXPECT_FALSE(fs::exists(unreadable));
}

TEST_F(Storage, TempUnzipFoldersAreRemovedThenOldDownloadFiles) {
  const fs::path lib = container.library();
  fs::create_directories(lib / "ovelo_unzip_123" / "x");
  fs::create_directories(lib / "ovelo_unzip_456");
  std::ofstream(lib / "ovelo_unzip_file") << "a file, not a folder";
  fs::create_directories(lib / "other_folder");
  touch(container.documents() / "package_old.tmp", 2 * 3600 * 1000);
  // Fails one time only. The pass must log it, go on to the remaining work and still clean the old
  // download file.
  files.failRemoveAll(lib / "ovelo_unzip_456", 1);

  e().storage().cleanupOrphanedTempFolders();
  EXPECT_FALSE(fs::exists(lib / "ovelo_unzip_123"));
  EXPECT_TRUE(fs::exists(lib / "ovelo_unzip_456"));
  EXPECT_TRUE(fs::exists(lib / "ovelo_unzip_file"));
  EXPECT_TRUE(fs::exists(lib / "other_folder"));
  EXPECT_TRUE(log.contains(LogLevel::info, "Deleted orphaned temp unzip folder"));
  EXPECT_TRUE(log.contains(LogLevel::debug, "Folder: ovelo_unzip_123"));
  EXPECT_TRUE(log.contains(LogLevel::error, "Failed to delete orphaned temp folder"));
  EXPECT_FALSE(fs::exists(container.documents() / "package_old.tmp"));

  // A library that cannot be listed still lets the download-file pass run.
  touch(container.documents() / "update_old.dat", 2 * 3600 * 1000);
  files.failList(lib, 1);
  e().storage().cleanupOrphanedTempFolders();
  EXPECT_TRUE(log.contains(LogLevel::error, "Failed to enumerate library directory for temp folder cleanup"));
  EXPECT_FALSE(fs::exists(container.documents() / "update_old.dat"));

  touch(container.documents() / "update_old.dat", 2 * 3600 * 1000);
  // The cancellation covers the download-file pass as well, so the two-hour-old file stays.
  e().storage().cleanupOrphanedTempFolders(stopped());
  EXPECT_TRUE(log.contains(LogLevel::warn, "cleanupOrphanedTempFolders was cancelled"));
  EXPECT_TRUE(fs::exists(lib / "ovelo_unzip_456"));
  EXPECT_TRUE(fs::exists(container.documents() / "update_old.dat"));

  // A download still running holds its folder (in this process or another): only folders and lock
  // files whose holder is gone are removed.
  const auto running = TempUnzipFolder::create(files, lib, "ovelo_unzip_running");
  ASSERT_TRUE(running.ok()) << running.status().message();
  std::ofstream(lib / "ovelo_unzip_gone.lock") << "";
  e().storage().cleanupOrphanedTempFolders();
  EXPECT_TRUE(fs::is_directory(lib / "ovelo_unzip_running"));
  EXPECT_TRUE(fs::exists(lib / "ovelo_unzip_running.lock"));
  EXPECT_FALSE(fs::exists(lib / "ovelo_unzip_gone.lock"));
  fs::remove_all((*running)->path());
}

// The cache is removed as a whole, without an age check. The failure is injected once, so the
// second call shows that a failed cleanup can simply be repeated.
TEST_F(Storage, DeltaCache) {
  const fs::path cache = container.caches() / "ovelo_downloads";
  EXPECT_EQ(engine->cacheFolder(), cache);
  e().storage().cleanupDeltaCache();
  EXPECT_TRUE(log.lines().empty()) << "an absent cache is not an event";

  fs::create_directories(cache / "sub");
  e().storage().cleanupDeltaCache(stopped());
  EXPECT_TRUE(log.contains(LogLevel::warn, "cleanupDeltaCache was cancelled before starting"));
  EXPECT_TRUE(fs::exists(cache));

  files.failRemoveAll(cache, 1);
  e().storage().cleanupDeltaCache();
  EXPECT_TRUE(log.contains(LogLevel::error, "Failed to cleanup delta cache"));
  e().storage().cleanupDeltaCache();
  EXPECT_TRUE(log.contains(LogLevel::info, "Cleaned up delta cache folder"));
  EXPECT_FALSE(fs::exists(cache));
}

// The archive's name is the bare id without a suffix, which is why the leftovers cleanup looks for
// files named like an id. An id that is malformed or "builtin" yields no path at all, so callers
// must check the optional before using it.
TEST_F(Storage, DownloadWorkingFilesAreNamedFromTheIdAlone) {
  EXPECT_EQ(*engine->layout().partialDownloadFile(kA), container.documents() / "package_a1B2c3D4e5.tmp");
  EXPECT_EQ(*engine->layout().downloadProgressFile(kA), container.documents() / "update_a1B2c3D4e5.dat");
  EXPECT_EQ(*engine->layout().downloadedArchive(kA), container.documents() / kA);
  EXPECT_FALSE(engine->layout().downloadedArchive("../x").has_value());
  EXPECT_FALSE(engine->layout().partialDownloadFile("builtin").has_value());
}

}  // namespace
}  // namespace lumorel
