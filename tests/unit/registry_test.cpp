/*
 * Checks the updater's bundle records, the stored pointers to the current, fallback and next
 * bundle, and the confirmation step that retires an old fallback. Tests arrange state by
 * installing bundles or writing keys such as serverBasePath, pastVersion and nextVersion, call the
 * engine through e(), then compare the result with storage, log, statistics and events. The
 * pointer operations share those keys, so many checks are about what a refused or failed call
 * leaves behind. Deletion of a retired fallback is queued, and shows on disk only after the
 * dispatcher has run or the pending deletes are drained.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/engine_fixture.h"

namespace lumorel {
namespace {

namespace fs = std::filesystem;

// The ids are ten letters and digits. Tests below expect shorter text such as "abc" to be refused
// as an id, so a replacement value must keep this shape.
constexpr const char* kA = "a1B2c3D4e5";
constexpr const char* kB = "b2C3d4E5f6";
constexpr const char* kC = "c3D4e5F6g7";

// GoogleTest constructs a new instance for each TEST_F, so state in instance members does not
// carry over between tests. A loop inside one test gets no such reset and has to clear what it
// arranged itself.
class Registry : public ::testing::Test, public EngineFixture {
 protected:
  OveloUpdater& e() { return *engine; }
  // The optional keeps an absent key apart from a stored empty string. The tests need the
  // difference: a reset leaves serverBasePath as "", while a failed first set leaves it absent.
  std::optional<std::string> text(const std::string& key) { return defaults.string(key); }
};

TEST_F(Registry, UnknownAndBuiltinRecordsAreSynthesised) {
  const BundleInfo unknown = e().getBundleInfo(std::nullopt);
  EXPECT_EQ(unknown.getId(), "unknown");
  EXPECT_EQ(unknown.status(), BundleStatus::ERROR);
  // With no nextVersion stored, the next bundle is the same synthesised "unknown" record and not
  // an empty result, so a caller has to look at the id to learn that nothing is scheduled.
  EXPECT_EQ(e().getNextBundle(), unknown);

  const BundleInfo builtin = e().getBundleInfo("builtin");
  EXPECT_EQ(builtin.toString(),
            R"({ "id": "builtin", "version": "1.2.3", "downloaded": "1970-01-01T00:00:00.000Z", "checksum": "", "status": "success"})");
  EXPECT_TRUE(log.lines().empty()) << "nothing is read for the synthesised records";
}

TEST_F(Registry, UnreadableRecordYieldsPendingPlaceholderAndLogs) {
  // kB gets a record that is not valid JSON and kA gets none. Both ways of failing to read end in
  // the same PENDING placeholder.
  defaults.set(std::string(kB) + "_info", Bytes{'{', 'x'});
  const BundleInfo missing = e().getBundleInfo(kA);
  EXPECT_EQ(missing.getId(), kA);
  EXPECT_EQ(missing.status(), BundleStatus::PENDING);
  EXPECT_EQ(missing.getVersionName(), "builtin");
  EXPECT_TRUE(log.contains(LogLevel::error, "Failed to parse bundle info"));
  EXPECT_TRUE(log.contains(LogLevel::debug,
                           std::string("Bundle ID: ") + kA + ", Error: No data object found for the given key"));
  EXPECT_EQ(e().getBundleInfo(kB).status(), BundleStatus::PENDING);
  EXPECT_FALSE(defaults.contains(std::string(kA) + "_info")) << "nothing is written back";
}

TEST_F(Registry, CurrentBundleIdIsDerivedFromTheServerPath) {
  // The id is the last path component, with a trailing slash ignored. An absent or empty path
  // means builtin, and a last component not shaped like an id gives "unknown". Three spaces are
  // not taken as empty here, although restoreBundlePointers does turn blank text into an empty
  // path.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "builtin"},
      {"", "builtin"},
      {"/var/app/Library/ZoDevoz/bundles/a1B2c3D4e5", kA},
      {"/var/app/Library/ZoDevoz/bundles/a1B2c3D4e5/", kA},
      {"a1B2c3D4e5", kA},
      {"/var/app/../../Documents", "unknown"},  // not a bundle id: unusable, never a path
      {"/var/app/bundles/short", "unknown"},
      {"   ", "unknown"},
  };
  for (const auto& [stored, expected] : cases) {
    // The absent case has to remove the key, because a value stored earlier would otherwise still
    // be read.
    if (stored) setText("serverBasePath", *stored); else defaults.remove("serverBasePath");
    EXPECT_EQ(e().getCurrentBundleId(), expected) << stored.value_or("<absent>");
  }
  setText("serverBasePath", "");
  EXPECT_TRUE(e().isUsingBuiltin());
  // "/x" holds no usable id, yet it does not count as builtin. Being on builtin and having an
  // unknown current bundle are separate states.
  setText("serverBasePath", "/x");
  EXPECT_FALSE(e().isUsingBuiltin());
}

TEST_F(Registry, SaveUsesTheGivenIdAndRefusesSynthesisedOrInvalidIds) {
  // The record carries kB but is saved under kA. The id passed to the call wins, both in the
  // storage key and in the stored "id" field, so the two cannot disagree.
  const BundleInfo record(kB, "3.0", BundleStatus::PENDING, "2024-01-01T00:00:00.000Z", "cc");
  ASSERT_TRUE(e().saveBundleInfo(kA, record));
  EXPECT_EQ(storedRecord(kA)->at("id"), kA);
  EXPECT_FALSE(storedRecord(kB).has_value());
  EXPECT_TRUE(log.contains(LogLevel::info, std::string("Storing info for bundle [") + kA + "] " + record.setId(kA).toString()));

  // The id becomes part of the storage key, so a path-like or too short id has to be refused
  // before anything is written. The key checks below confirm that no "_info" entry appeared.
  EXPECT_FALSE(e().saveBundleInfo("../../x", record));
  EXPECT_FALSE(e().saveBundleInfo("abc", record));
  EXPECT_FALSE(defaults.contains("../../x_info"));
  EXPECT_FALSE(defaults.contains("abc_info"));

  // Passing no record means removal, which is why the same method logs "Removing" here and
  // "Storing" above.
  ASSERT_TRUE(e().saveBundleInfo(kA, std::nullopt));
  EXPECT_TRUE(log.contains(LogLevel::info, std::string("Removing info for bundle [") + kA + "]"));
  EXPECT_FALSE(e().hasBundleInfo(kA));
  EXPECT_TRUE(e().saveBundleInfo(kA, std::nullopt)) << "removing an absent record succeeds";

  // From here on storage rejects writes, and the failure has to reach the caller as false as well
  // as the log.
  defaults.refuseWrites();
  EXPECT_FALSE(e().saveBundleInfo(kA, record));
  EXPECT_TRUE(log.contains(LogLevel::error, "Failed to save bundle info"));
}

TEST_F(Registry, StatusOfBuiltinNeverChanges) {
  e().setBundleStatus("builtin", BundleStatus::ERROR);
  // Two lines are logged: first the requested change, then the skipped save, whose text already
  // shows ERROR. The change exists only in that temporary copy, so the next read gives "success"
  // again.
  EXPECT_TRUE(log.contains(LogLevel::info, "Setting status for bundle [builtin] to ERROR"));
  EXPECT_TRUE(log.contains(LogLevel::info, "Not saving info for bundle [builtin] " +
                                               e().getBundleInfo("builtin").setStatus(BundleStatus::ERROR).toString()));
  EXPECT_TRUE(defaults.keys().empty());
  EXPECT_EQ(e().getBundleInfo("builtin").getStatus(), "success");
}

TEST_F(Registry, ListRawFiltersKeysAndListFoldersReadsTheBundleRoot) {
  installBundle(kA, "1.0");
  installBundle(kB, "2.0");
  // Decoys for the key filter: "abc_info" has the right suffix but no valid id, the "_infos" key
  // has a valid id but the wrong suffix, and pastVersion holds an id only as its value. None may
  // appear in the list.
  defaults.set("abc_info", Bytes{'{', '}'});
  defaults.set(std::string(kC) + "_infos", Bytes{'{', '}'});
  setText("pastVersion", kA);
  // Collecting into a set makes the comparison independent of the order in which storage or the
  // file system returns entries.
  std::set<std::string> ids;
  for (const auto& info : e().list(true)) ids.insert(info.getId());
  EXPECT_EQ(ids, (std::set<std::string>{kA, kB}));

  // list(false) goes by folder names, so a folder whose name is not an id must be skipped, just as
  // odd keys are in the raw listing.
  fs::create_directories(bundleRoot() / "not-a-bundle");
  ids.clear();
  for (const auto& info : e().list(false)) ids.insert(info.getId());
  EXPECT_EQ(ids, (std::set<std::string>{kA, kB}));
  EXPECT_TRUE(log.contains(LogLevel::info, "list File : " + bundleRoot().string()));
  EXPECT_EQ(e().getBundleInfoByVersionName("2.0")->getId(), kB);
  EXPECT_FALSE(e().getBundleInfoByVersionName("9.9").has_value());

  // A bundle root that does not exist is a normal state: the result is an empty list and an info
  // line, not an error.
  fs::remove_all(bundleRoot());
  EXPECT_TRUE(e().list(false).empty());
  EXPECT_TRUE(log.contains(LogLevel::info, "No version available " + bundleRoot().string()));
}

TEST_F(Registry, BundleExistsNeedsFolderIndexAndALiveRecord) {
  installBundle(kA, "1.0");
  EXPECT_TRUE(e().bundleExists(kA));
  // Each bundle below breaks one condition. kB has a live record but no index file, while kC has
  // its index but a record that is DELETING and then DELETED.
  installBundle(kB, "1.0", BundleStatus::PENDING, /*withIndex=*/false);
  EXPECT_FALSE(e().bundleExists(kB));
  fs::create_directories(folderOf(kB) / "index.html");
  EXPECT_FALSE(e().bundleExists(kB)) << "index.html must not be a folder";
  installBundle(kC, "1.0", BundleStatus::DELETING);
  EXPECT_FALSE(e().bundleExists(kC));
  installBundle(kC, "1.0", BundleStatus::DELETED);
  EXPECT_FALSE(e().bundleExists(kC));
  EXPECT_FALSE(e().bundleExists("../../Documents"));
  // No path is returned for an invalid id, so a caller cannot be handed a folder outside the
  // bundle root.
  EXPECT_FALSE(e().getBundleDirectory("../../Documents").has_value());
  EXPECT_EQ(*e().getBundleDirectory(kA), folderOf(kA));
}

TEST_F(Registry, SetMakesABundleCurrentAndPending) {
  // Starting from SUCCESS shows that set() takes back an earlier confirmation: the bundle is
  // PENDING afterwards and has to prove itself again.
  installBundle(kA, "1.0", BundleStatus::SUCCESS);
  ASSERT_TRUE(e().set(std::string(kA)));
  EXPECT_EQ(text("serverBasePath"), folderOf(kA).string());
  EXPECT_EQ(e().getBundleInfo(kA).status(), BundleStatus::PENDING);
  EXPECT_TRUE(log.contains(LogLevel::info, "Current bundle set to: " + folderOf(kA).string()));
  // The old version is 1.2.3 because no path was stored before, so the builtin bundle was the one
  // being replaced.
  EXPECT_EQ(stats->sent().back(), (SentStats{"set", "1.0", "1.2.3", std::nullopt}));
}

TEST_F(Registry, SetOfAMissingFolderFailsTheBundle) {
  installBundle(kA, "1.0", BundleStatus::PENDING, /*withIndex=*/false);
  // A valid id whose bundle is unusable is recorded as a failure: the status becomes ERROR,
  // "set_fail" is sent, and the current path is not written.
  EXPECT_FALSE(e().set(std::string(kA)));
  EXPECT_EQ(e().getBundleInfo(kA).status(), BundleStatus::ERROR);
  EXPECT_FALSE(text("serverBasePath").has_value());
  EXPECT_EQ(stats->sent().back(), (SentStats{"set_fail", "1.0", std::nullopt, std::nullopt}));
}

TEST_F(Registry, SetRefusesInvalidIdsBeforeTouchingAnything) {
  // The last value begins with a valid id and then climbs out of it, so a check that matched only
  // the start of the text would let it through.
  for (const char* bad : {"../../Documents", "", "a1B2c3D4e5/../x"}) {
    EXPECT_FALSE(e().set(std::string(bad))) << bad;
    EXPECT_FALSE(e().setNextBundle(std::string(bad))) << bad;
    EXPECT_FALSE(e().setPreviewFallbackBundle(std::string(bad))) << bad;
  }
  // Unlike a missing bundle, an invalid id leaves no trace in storage or statistics, not even an
  // ERROR record.
  EXPECT_TRUE(defaults.keys().empty());
  EXPECT_TRUE(stats->sent().empty());
  EXPECT_TRUE(log.contains(LogLevel::error, "Refused an invalid bundle id"));
}

TEST_F(Registry, SetBuiltinAndResetClearThePointers) {
  installBundle(kA, "1.0", BundleStatus::SUCCESS);
  makeCurrent(kA);
  // kB and kC are not installed. The pointers are plain text here, and clearing them must not
  // depend on the bundles they name.
  setText("pastVersion", kB);
  setText("nextVersion", kC);
  ASSERT_TRUE(e().set(std::string("builtin")));
  EXPECT_TRUE(log.contains(LogLevel::info, "reset: false"));
  EXPECT_EQ(text("serverBasePath"), "");
  EXPECT_EQ(text("pastVersion"), "builtin");
  EXPECT_FALSE(defaults.contains("nextVersion"));
  EXPECT_TRUE(log.contains(LogLevel::info, "Current bundle set to: builtin"));
  // The report gives 1.2.3 as the new version and 1.0 as the one left behind. The old version has
  // to be known before the current path is cleared, since afterwards the current bundle reads as
  // builtin.
  EXPECT_EQ(stats->sent().back(), (SentStats{"reset", "1.2.3", "1.0", std::nullopt}));
  EXPECT_EQ(defaults.unflushedWrites(), 0);

  // The reset above has already sent a report, so the internal one is measured against this count
  // and not against zero.
  const size_t sent = stats->sent().size();
  e().reset(true);
  EXPECT_TRUE(log.contains(LogLevel::info, "reset: true"));
  EXPECT_EQ(stats->sent().size(), sent) << "an internal reset sends no statistics";
}

TEST_F(Registry, SwitchAndTrySetCurrentBundle) {
  // The three bundles are a usable one, one that is on disk but marked ERROR, and one without an
  // index file.
  installBundle(kA, "1.0");
  installBundle(kB, "1.0", BundleStatus::ERROR);
  installBundle(kC, "1.0", BundleStatus::PENDING, /*withIndex=*/false);
  const BundleInfo builtin = e().getBundleInfo("builtin");
  // switchCurrentBundle refuses builtin, while trySetCurrentBundle below accepts it and stores an
  // empty path. The two are not interchangeable.
  EXPECT_FALSE(e().switchCurrentBundle(builtin));
  EXPECT_FALSE(e().switchCurrentBundle(e().getBundleInfo(kC)));
  EXPECT_FALSE(defaults.contains("serverBasePath"));
  EXPECT_TRUE(e().switchCurrentBundle(e().getBundleInfo(kA)));
  EXPECT_EQ(text("serverBasePath"), folderOf(kA).string());
  EXPECT_EQ(e().getBundleInfo(kA).status(), BundleStatus::PENDING) << "no status change";

  // kA is current by now, so the unchanged path after both refusals shows that a failed attempt
  // keeps the bundle being served.
  EXPECT_FALSE(e().trySetCurrentBundle(e().getBundleInfo(kB)));
  EXPECT_FALSE(e().trySetCurrentBundle(e().getBundleInfo(kC)));
  EXPECT_EQ(text("serverBasePath"), folderOf(kA).string());
  EXPECT_TRUE(e().trySetCurrentBundle(builtin));
  EXPECT_EQ(text("serverBasePath"), "");
  EXPECT_TRUE(stats->sent().empty());

  // Neither switching method sends statistics; that is left to sendSetStats. It skips builtin, so
  // these two calls produce one entry, for kA with old version 0.9.
  e().sendSetStats(builtin, "x");
  e().sendSetStats(e().getBundleInfo(kA), "0.9");
  EXPECT_EQ(stats->sent(), (std::vector<SentStats>{{"set", "1.0", "0.9", std::nullopt}}));
}

TEST_F(Registry, AutoResetWhenTheCurrentBundleIsUnusable) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // An empty value means that no reset is expected, and the loop then checks that the path is
    // unchanged.
    std::optional<std::string> expectedLog;
  };
  // The bundle folder is checked before the record. "no record" has its files on disk and so gets
  // as far as the second message, while a path outside the bundles already fails with the first.
  const std::vector<Case> cases = {
      {"folder missing", [&] { installBundle(kA, "1", BundleStatus::PENDING, false); makeCurrent(kA); },
       "Folder at bundle path does not exist. Triggering reset."},
      {"no record", [&] { installBundle(kA, "1", std::nullopt); makeCurrent(kA); },
       "Current bundle id is not one of the bundle ids stored by this plugin. Triggering reset."},
      {"path is not a bundle", [&] { setText("serverBasePath", "/home/user/Documents"); },
       "Folder at bundle path does not exist. Triggering reset."},
      {"usable", [&] { installBundle(kA, "1"); makeCurrent(kA); }, std::nullopt},
      {"builtin", [&] { setText("serverBasePath", ""); }, std::nullopt},
  };
  for (const auto& c : cases) {
    // Folders, keys and log are wiped for each case. Without this, a message or bundle left by an
    // earlier case could satisfy the checks of a later one.
    fs::remove_all(bundleRoot());
    for (const auto& key : defaults.keys()) defaults.remove(key);
    log.clear();
    c.arrange();
    const auto before = defaults.string("serverBasePath");
    e().autoReset();
    if (c.expectedLog) {
      EXPECT_TRUE(log.contains(LogLevel::info, *c.expectedLog)) << c.name;
      EXPECT_EQ(text("serverBasePath"), "") << c.name;
    } else {
      EXPECT_EQ(log.count("reset: false"), 0) << c.name;
      EXPECT_EQ(text("serverBasePath"), before) << c.name;
    }
  }
}

TEST_F(Registry, SetNextBundle) {
  installBundle(kA, "1.0", BundleStatus::SUCCESS);
  installBundle(kB, "2.0", BundleStatus::PENDING, /*withIndex=*/false);
  // kC serves as a marker value: it is not installed, so if it is still there after the refusal,
  // the pointer was not touched.
  setText("nextVersion", kC);

  EXPECT_FALSE(e().setNextBundle(std::string(kB)));
  EXPECT_EQ(text("nextVersion"), kC) << "a refused next bundle leaves the pointer alone";

  ASSERT_TRUE(e().setNextBundle(std::string(kA)));
  EXPECT_EQ(text("nextVersion"), kA);
  EXPECT_EQ(e().getBundleInfo(kA).status(), BundleStatus::PENDING);
  EXPECT_EQ(stats->sent().back(), (SentStats{"set_next", "1.0", "1.2.3", std::nullopt}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "setNext");
  EXPECT_EQ(events[0].second["bundle"]["status"], "success") << "the record as read before the change";
  EXPECT_EQ(events[0].second["bundle"]["id"], kA);

  // Clearing returns false although the pointer is removed, so false from this method does not by
  // itself mean that nothing changed.
  EXPECT_FALSE(e().setNextBundle(std::nullopt));
  EXPECT_FALSE(defaults.contains("nextVersion"));
  EXPECT_EQ(defaults.unflushedWrites(), 0);

  // Only the pointer's key is refused, so other writes could still succeed. The event count
  // staying at 1 shows that listeners are not told of a schedule that was not stored.
  defaults.refuseWritesWhere([](const std::string& key) { return key == "nextVersion"; });
  EXPECT_FALSE(e().setNextBundle(std::string(kA))) << "a pointer that was not stored is not reported as set";
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(Registry, SchedulingTheServedBundleLeavesItsStatusAlone) {
  installBundle(kA, "1.0", BundleStatus::SUCCESS);
  // This is what differs from SetNextBundle, where the same call puts a SUCCESS bundle that is not
  // being served back to PENDING.
  makeCurrent(kA);
  ASSERT_TRUE(e().setNextBundle(std::string(kA)));
  EXPECT_EQ(text("nextVersion"), kA);
  EXPECT_EQ(e().getBundleInfo(kA).status(), BundleStatus::SUCCESS) << "a confirmed bundle is not put on probation again";
}

TEST_F(Registry, ARefusedCurrentPointerIsReportedAndNothingIsSent) {
  installBundle(kA, "1.0", BundleStatus::SUCCESS);
  installBundle(kB, "2.0", BundleStatus::SUCCESS);
  makeCurrent(kA);
  setText("pastVersion", kA);
  setText("nextVersion", kB);
  const BundlePointers before = e().captureBundlePointers();
  const size_t sent = stats->sent().size();
  // Writes to the other keys still work, so if the fallback or next pointer were changed before
  // the current path, the comparison with the snapshot below would show it.
  defaults.refuseWritesWhere([](const std::string& key) { return key == "serverBasePath"; });

  EXPECT_FALSE(e().set(std::string(kB)));
  // kB must not be left PENDING when it never became current, because it would then be waiting for
  // a confirmation that cannot come.
  EXPECT_EQ(e().getBundleInfo(kB).status(), BundleStatus::SUCCESS);
  EXPECT_FALSE(e().set(std::string("builtin")));
  EXPECT_FALSE(e().reset(false));
  EXPECT_FALSE(e().clearToBuiltin());
  EXPECT_FALSE(e().switchCurrentBundle(e().getBundleInfo(kB)));
  EXPECT_FALSE(e().trySetCurrentBundle(e().getBundleInfo("builtin")));
  EXPECT_EQ(e().captureBundlePointers(), before) << "a reset stops before the fallback and next pointers";
  EXPECT_EQ(stats->sent().size(), sent) << "no set or reset statistics for a switch that did not happen";
  EXPECT_TRUE(log.contains(LogLevel::error, "Failed to store current bundle path"));
  EXPECT_FALSE(log.contains(LogLevel::info, "Current bundle set to: " + folderOf(kB).string()));

  EXPECT_FALSE(e().restoreBundlePointers(BundlePointers{folderOf(kB).string(), kB, std::nullopt}));
  EXPECT_EQ(text("serverBasePath"), folderOf(kA).string());
}

TEST_F(Registry, PreviewFallbackIsSelfCleaning) {
  installBundle(kA, "1.0");
  EXPECT_TRUE(e().setPreviewFallbackBundle(std::string(kA)));
  EXPECT_EQ(e().getPreviewFallbackBundle()->getId(), kA);
  // kB is not installed, so it cannot become the preview fallback. Builtin on the next line needs
  // no folder and is accepted.
  EXPECT_FALSE(e().setPreviewFallbackBundle(std::string(kB)));
  EXPECT_TRUE(e().setPreviewFallbackBundle(std::string("builtin")));
  EXPECT_EQ(e().getPreviewFallbackBundle()->getId(), "builtin");

  setText("previewFallbackVersion", kB);  // no folder
  // The read itself drops a pointer to an unusable bundle, so this getter can write to storage.
  EXPECT_FALSE(e().getPreviewFallbackBundle().has_value());
  EXPECT_FALSE(defaults.contains("previewFallbackVersion"));
  // Clearing reports true here, whereas setNextBundle returns false for the same empty argument.
  EXPECT_TRUE(e().setPreviewFallbackBundle(std::nullopt));
}

TEST_F(Registry, PointersRoundTrip) {
  installBundle(kA, "1.0");
  makeCurrent(kA);
  // Neither kB nor kC is installed. Capture and restore copy the pointers as text and do not check
  // that the bundles exist, which is what allows an exact round trip.
  setText("pastVersion", kB);
  setText("nextVersion", kC);
  const BundlePointers captured = e().captureBundlePointers();
  EXPECT_EQ(captured, (BundlePointers{folderOf(kA).string(), kB, std::string(kC)}));

  e().clearToBuiltin();
  EXPECT_EQ(e().captureBundlePointers(), (BundlePointers{"", "builtin", std::nullopt}));
  e().restoreBundlePointers(captured);
  EXPECT_EQ(e().captureBundlePointers(), captured);

  // Blank input is normalised on restore: the path becomes "", the fallback becomes "builtin" and
  // the next pointer is removed, the same state that clearToBuiltin leaves.
  e().restoreBundlePointers(BundlePointers{"  \n", " ", std::string("")});
  EXPECT_EQ(e().captureBundlePointers(), (BundlePointers{"", "builtin", std::nullopt}));
  EXPECT_EQ(defaults.unflushedWrites(), 0);
}

// ---- confirmation --------------------------------------------------------------------------------

TEST_F(Registry, SetSuccessMarksThePreviousFallbackDeletingThenDeletesItInTheBackground) {
  installBundle(kA, "1.0", BundleStatus::SUCCESS);
  installBundle(kB, "2.0", BundleStatus::PENDING);
  makeCurrent(kB);
  setText("pastVersion", kA);
  std::vector<std::string> steps;
  // The engine calls this hook at named steps, which lets the test look at storage halfway through
  // setSuccess. If the process stopped at this point, the old bundle would already be marked for
  // deletion while pastVersion still named it.
  engine->setFaultPoint([&](std::string_view step) {
    steps.emplace_back(step);
    if (step == "setSuccess.previous_marked") {
      // The mark is durable before the pointer moves.
      EXPECT_EQ(storedRecord(kA)->at("status"), "deleting");
      EXPECT_EQ(defaults.string("pastVersion"), kA);
      EXPECT_EQ(defaults.unflushedWrites(), 0);
    }
  });

  // The second argument asks for the previous fallback to be deleted. The order is: confirm kB,
  // mark kA as DELETING, move pastVersion to kB, then queue the deletion of kA.
  e().setSuccess(e().getBundleInfo(kB), true);
  EXPECT_EQ(e().getBundleInfo(kB).status(), BundleStatus::SUCCESS);
  EXPECT_EQ(text("pastVersion"), kB);
  EXPECT_TRUE(fs::exists(folderOf(kA))) << "the delete runs later, off the caller's thread";
  EXPECT_EQ(dispatcher.readyQueueLabels(), (std::vector<std::string>{"global.utility"}));
  // The logged fallback still shows SUCCESS because its record was read before the DELETING mark
  // was written.
  EXPECT_TRUE(log.contains(LogLevel::info, "Fallback bundle is: " + BundleInfo(kA, "1.0", BundleStatus::SUCCESS,
                                                                                 "2024-01-01T00:00:00.000Z", "abc123").toString()));

  dispatcher.runUntilIdle();
  EXPECT_FALSE(fs::exists(folderOf(kA)));
  EXPECT_FALSE(e().hasBundleInfo(kA));
  EXPECT_TRUE(log.contains(LogLevel::info, "Deleted previous bundle"));
  EXPECT_TRUE(log.contains(LogLevel::debug, std::string("Bundle ID: ") + kA));
  EXPECT_EQ(steps.front(), "setSuccess.status_set");
}

TEST_F(Registry, SetSuccessKeepsAFallbackThatIsStillNeeded) {
  installBundle(kA, "1.0", BundleStatus::SUCCESS);
  installBundle(kB, "2.0", BundleStatus::PENDING);
  setText("pastVersion", kA);
  // kA is both the old fallback and the scheduled next bundle, so deleting it would leave
  // nextVersion pointing at nothing.
  setText("nextVersion", kA);
  storedRecord(kA);
  e().saveBundleInfo(kA, e().getBundleInfo(kA).setStatus(BundleStatus::PENDING));

  e().setSuccess(e().getBundleInfo(kB), true);
  EXPECT_EQ(text("pastVersion"), kB);
  EXPECT_EQ(e().getBundleInfo(kA).status(), BundleStatus::PENDING);
  EXPECT_EQ(dispatcher.readyCount(), 0u);

  // A next bundle that failed does not protect the fallback; a live preview fallback does.
  setText("pastVersion", kA);
  e().setBundleStatus(kA, BundleStatus::ERROR);
  e().setPreviewFallbackBundle(std::string(kA));
  e().setSuccess(e().getBundleInfo(kB), true);
  EXPECT_EQ(dispatcher.readyCount(), 0u);
  // The status is still ERROR and not DELETING, so the bundle was passed over before the marking
  // step and not merely left out of the queue.
  EXPECT_EQ(e().getBundleInfo(kA).status(), BundleStatus::ERROR);
}

TEST_F(Registry, SetSuccessWithoutAutoDeleteOrFromBuiltinOnlyMovesTheFallback) {
  installBundle(kA, "1.0", BundleStatus::SUCCESS);
  installBundle(kB, "2.0", BundleStatus::PENDING);
  setText("pastVersion", kA);
  e().setSuccess(e().getBundleInfo(kB), false);
  EXPECT_EQ(text("pastVersion"), kB);
  EXPECT_EQ(e().getBundleInfo(kA).status(), BundleStatus::SUCCESS);

  // With no fallback stored, the previous one is builtin, which has no downloaded folder to
  // delete. Nothing is queued even though deletion is requested.
  defaults.remove("pastVersion");
  e().setSuccess(e().getBundleInfo(kA), true);
  EXPECT_EQ(text("pastVersion"), kA);
  EXPECT_EQ(dispatcher.readyCount(), 0u);
}

TEST_F(Registry, SetSuccessQueuesADurableRetryWhenTheMarkCannotBeStored) {
  installBundle(kA, "1.0", BundleStatus::SUCCESS);
  installBundle(kB, "2.0", BundleStatus::PENDING);
  setText("pastVersion", kA);
  e().setBundleStatus(kB, BundleStatus::SUCCESS);
  // The literal is kA followed by "_info" and has to change along with kA. Refusing just this key
  // blocks the DELETING mark but still lets the retry list and the fallback pointer be stored.
  defaults.refuseWritesWhere([](const std::string& key) { return key == "a1B2c3D4e5_info"; });

  e().setSuccess(e().getBundleInfo(kB), true);
  EXPECT_TRUE(log.contains(LogLevel::error, "Failed to persist DELETING for previous bundle; queueing durable retry"));
  EXPECT_EQ(text("pendingDeleteIds"), kA);
  EXPECT_EQ(text("pastVersion"), kB);

  dispatcher.runUntilIdle();  // the background delete cannot mark the record either
  EXPECT_TRUE(log.contains(LogLevel::info, "Previous bundle delete incomplete, will retry"));
  EXPECT_TRUE(fs::exists(folderOf(kA)));

  // Passing nullptr lifts the refusal, so the drain can now mark the record, delete the folder and
  // take the id off the retry list.
  defaults.refuseWritesWhere(nullptr);
  e().storage().drainPendingDeletes();
  EXPECT_FALSE(fs::exists(folderOf(kA)));
  EXPECT_FALSE(defaults.contains("pendingDeleteIds"));
}

TEST_F(Registry, AFailingStatisticsReporterNeverFailsTheOperation) {
  struct Throwing : StatsReporter {
    void sendStats(const std::string&, const std::optional<std::string>&, const std::optional<std::string>&,
                   const std::optional<StatsMetadata>&, std::function<void()>) override {
      throw std::runtime_error("queue broken");
    }
  };
  e().setStatsReporter(std::make_shared<Throwing>());
  installBundle(kA, "1.0");
  // The reporter throws while set() is sending its report. The exception must not escape, and the
  // switch that was already stored has to stand.
  EXPECT_TRUE(e().set(std::string(kA)));
  EXPECT_EQ(text("serverBasePath"), folderOf(kA).string());
  EXPECT_EQ(e().settings().versionCode, "42") << "the package's build number";
}

TEST_F(Registry, ShutdownStopsStatistics) {
  e().shutdown();
  EXPECT_TRUE(stats->isShutDown());
  installBundle(kA, "1.0");
  // The result of set() is not checked; what matters is that a call made after shutdown adds no
  // report.
  e().set(std::string(kA));
  EXPECT_TRUE(stats->sent().empty());
}

}  // namespace
}  // namespace lumorel
