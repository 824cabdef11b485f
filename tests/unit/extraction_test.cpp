// Unpacking archives into bundle folders: entry names and link targets that may or may not land
// outside the extraction folder, flattening, progress values, statistics actions, failure clean-up.
// The archives are real ones, written by Python's zipfile at run time.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "LumorelPlugin/bundle/archive_extraction.h"
#include "LumorelPlugin/bundle/custom_error.h"
#include "platform/linux/libzip_zip_reader.h"
#include "platform/linux/local_file_system.h"
#include "platform/linux/thread_dispatcher.h"
#include "support/engine_fixture.h"
#include "support/fixtures/zips/zip_fixtures.h"

namespace lumorel {
namespace {

using test::ArchiveEntrySpec;
using Kind = ArchiveEntrySpec::Kind;

// Used both as the id handed to extract and as the file name of the archive under documents(). An
// id in another form, such as the one in the last test, is refused before any path is built from
// it.
constexpr const char* kId = "a1B2c3D4e5";

// ---- where names and link targets may land ----------------------------------------------------

TEST(ExtractionPaths, EntryNamesAreResolvedInsideTheExtractionFolderOrRefused) {
  const fs::path base = "/lib/ovelo_unzip_x";
  struct Case {
    std::string name;
    std::optional<std::string> destination;  // absent: refused
    // Read just for refused names. Rows that give a destination leave it at the default, which is
    // then never compared.
    SecurePathError reason = SecurePathError::pathTraversal;
  };
  // The name with a NUL is built with an explicit length of 6, since a plain literal would end at
  // the NUL and test the harmless name "a". The row "sub/.." resolves to the folder itself, so
  // this function accepts it; a later test shows the extraction refusing it for a file.
  const std::vector<Case> cases = {
      {"index.html", "/lib/ovelo_unzip_x/index.html"},
      {"a..b.js", "/lib/ovelo_unzip_x/a..b.js"},
      {"sub/../index.html", "/lib/ovelo_unzip_x/index.html"},
      {"./assets//app.js", "/lib/ovelo_unzip_x/assets/app.js"},
      {"assets/", "/lib/ovelo_unzip_x/assets/"},
      {"sub/..", "/lib/ovelo_unzip_x/"},
      {"../evil.js", std::nullopt, SecurePathError::pathTraversal},
      {"sub/../../evil.js", std::nullopt, SecurePathError::pathTraversal},
      // Shares the folder's name as a prefix but is its sibling.
      {"../ovelo_unzip_x2/evil.js", std::nullopt, SecurePathError::pathTraversal},
      {"/etc/passwd", std::nullopt, SecurePathError::absolutePath},
      {"assets\\app.js", std::nullopt, SecurePathError::windowsPath},
      {std::string("a\0b.js", 6), std::nullopt, SecurePathError::windowsPath},
      {"", std::nullopt, SecurePathError::emptyPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.destination) {
      // Compared as strings, not as paths: path equality treats "a//b" and "a/b" as the same,
      // while a string comparison also catches a doubled separator.
      EXPECT_EQ(resolveEntryPath(c.name, base).string(), *c.destination);
      // A trailing slash on the folder changes nothing.
      EXPECT_EQ(resolveEntryPath(c.name, "/lib/ovelo_unzip_x/").string(), *c.destination);
    } else {
      try {
        resolveEntryPath(c.name, base);
        // Reached when nothing was thrown. It records the failure without leaving the loop, so the
        // remaining names are still tried.
        ADD_FAILURE() << "accepted";
      } catch (const SecurePathRefusal& refusal) {
        EXPECT_EQ(refusal.reason(), c.reason);
      }
    }
  }
}

TEST(ExtractionPaths, LinkTargetsMustStayInTheLinksOwnFolder) {
  const fs::path folder = "/t/assets";
  // Targets are resolved against the folder that holds the link, here /t/assets. "../assets/next"
  // gives /t/assets/next and is inside, while "../assets2" gives /t/assets2, which merely begins
  // with the same text. The length of 8 in the last row keeps the NUL and what follows it in the
  // string.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"next", true},
      {"next/deeper/file.js", true},
      {".", true},
      {"../assets/next", true},  // leaves and comes back
      {"/t/assets/next", true},  // absolute, inside
      {"..", false},
      {"../../outside", false},
      {"../other", false},
      {"../assets2", false},
      {"/etc/passwd", false},
      {std::string("..\0/x/..", 8), false},  // the system would cut it to ".."
  };
  for (const auto& [target, inside] : cases) EXPECT_EQ(linkTargetStaysInside(target, folder), inside) << target;
}

TEST(ExtractionPaths, Utf8Validation) {
  EXPECT_TRUE(isValidUtf8("next"));
  // The literal is split because a hex escape takes every hex digit after it: without the break,
  // the "c" of "chste" would be read as part of \xA4. The "abc" further down is split off for the
  // same reason.
  EXPECT_TRUE(isValidUtf8("n\xC3\xA4" "chste"));             // ä
  EXPECT_TRUE(isValidUtf8("\xF0\x9F\x94\xB4"));              // 🔴
  EXPECT_FALSE(isValidUtf8("\xFF" "abc"));
  EXPECT_FALSE(isValidUtf8("\xC3"));                         // cut short
  // The two bytes carry the value 0x2F in a longer form than needed. A decoder that took them
  // would see a slash that a bytewise search for "/" had missed.
  EXPECT_FALSE(isValidUtf8("\xC0\xAF"));                     // overlong "/"
  // These bytes would decode to U+D800, which is reserved for UTF-16 pairs and is not a character
  // by itself.
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));                 // surrogate
}

TEST(ExtractionProgress, PercentRunsFrom75To81InExactIntegerArithmetic) {
  std::vector<int> seven;
  // j counts finished entries and starts at 1. With 7 entries, the first gives 75 + 6/7, cut to
  // 75, the second 75 + 12/7, cut to 76, and the seventh 75 + 42/7 = 81.
  for (std::size_t j = 1; j <= 7; ++j) seven.push_back(ArchiveExtraction::progressPercent(j, 7));
  EXPECT_EQ(seven, (std::vector<int>{75, 76, 77, 78, 79, 80, 81}));
  // 29 / 100 × 100 is 28.999… in binary floating point; the share is exactly 29.
  EXPECT_EQ(ArchiveExtraction::progressPercent(29, 100), 75 + 29 * 6 / 100);
  // Half of the entries is half of the six steps: 75 + 50 * 6 / 100 = 78.
  EXPECT_EQ(ArchiveExtraction::progressPercent(50, 100), 78);
  EXPECT_EQ(ArchiveExtraction::progressPercent(100, 100), 81);
}

TEST(ExtractionNames, TemporaryNamesAreTenLettersAndDigits) {
  // A set drops repeats, so its size at the end equals the number of draws just when all the names
  // differ. With 62 possible characters in ten places, a chance repeat among 50 draws is
  // practically impossible.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string name = drawSecureAlphanumeric();
    // Fatal on purpose, unlike the check after it: with a wrong length the other checks on the
    // names say little.
    ASSERT_EQ(name.size(), 10u);
    // The cast is needed because std::isalnum has undefined behaviour for negative values, which a
    // plain char may hold.
    EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// ---- whole extractions ------------------------------------------------------------------------

// The fixture's platform with a threaded dispatcher: archives of many entries are unpacked by helpers
// on its operation queue, so the parallel unpacking runs truly in parallel here.
Platform withThreads(Platform platform, Dispatcher& dispatcher) {
  // The platform is taken by value, so the caller's own copy keeps its dispatcher. The new one is
  // stored by address and must outlive every environment built from the result.
  platform.dispatcher = &dispatcher;
  return platform;
}

// Runs whole extractions against a container folder on disk. The temporary name is fixed, so
// temp() is known in advance and disk faults can be aimed at paths inside it. Progress, statistics
// and log lines are collected and pile up over several extractions in one test, so a test that
// extracts repeatedly has to reset what it compares.
class ExtractionTest : public ::testing::Test {
 protected:
  ExtractionTest()
      : env(withThreads(fixture.platform(), threads)),
        extraction(env, reader, fixture.container.library(),
                   [this](const std::string& id, int percent) {
                     // The id is recorded beside the percent, so that a test can also check for
                     // which bundle a value was sent.
                     progressIds.push_back(id);
                     progress.push_back(percent);
                   },
                   [] { return std::string("Tmp0123456"); }) {
    // The extraction already exists here, yet it uses what is set now, because it works through
    // env instead of a copy of it. The tests depend on this when they exchange the statistics
    // reporter halfway.
    env.setLogger(fixture.logger);
    env.setStatsReporter(fixture.stats);
  }

  fs::path library() const { return fixture.container.library(); }
  fs::path root() const { return fixture.bundleRoot(); }
  // "final" is a keyword just in certain places of a class declaration, so it is a legal function
  // name here.
  fs::path final() const { return root() / kId; }
  // Has to match the name returned by the callback in the constructor, together with the prefix
  // the extraction puts before it. If the two differ, faults aimed at temp() hit nothing.
  fs::path temp() const { return library() / "ovelo_unzip_Tmp0123456"; }

  // Each call writes to the same path, so a test has one such archive at a time, and a path kept
  // from an earlier call refers to the newest one. Whether a successful extraction removes the
  // file, or a failed one leaves it, is checked on this path.
  fs::path archive(const std::vector<ArchiveEntrySpec>& entries) {
    const fs::path path = fixture.container.documents() / kId;
    test::writeArchiveWithPython(path, entries);
    return path;
  }

  // The CustomError kind an extraction throws.
  std::optional<CustomError::Kind> failureOf(const fs::path& zip, bool notify = true) {
    // Only CustomError is turned into a result. Any other exception passes through and fails the
    // test with its own message, so an empty result does mean that the extraction succeeded.
    try {
      extraction.extract(zip, kId, root(), notify);
    } catch (const CustomError& error) {
      return error.kind();
    }
    return std::nullopt;
  }

  // Looks for the prefix and not for temp() itself, so a folder under another drawn name is found
  // as well. Only direct children of the library folder are examined, which is where the
  // extraction folders are made.
  bool anyTemporaryFolderLeft() const {
    for (const auto& entry : fs::directory_iterator(library())) {
      if (entry.path().filename().string().starts_with("ovelo_unzip_")) return true;
    }
    return false;
  }

  // The order of the members matters, as they are constructed from top to bottom and destroyed in
  // reverse: env is built from the fixture and the dispatcher, and the extraction from env and the
  // reader. The two vectors may come last because the callback that fills them first runs during
  // an extraction.
  EngineFixture fixture;
  ThreadDispatcher threads;
  EngineEnvironment env;
  LibzipZipReader reader;
  ArchiveExtraction extraction;
  std::vector<int> progress;
  std::vector<std::string> progressIds;
};

TEST_F(ExtractionTest, HostileEntryNamesAreRefusedWithTheirStatisticsActions) {
  struct Case {
    std::string name;
    // Compared in order: the action naming the cause comes first, the general "unzip_fail" after
    // it.
    std::vector<std::string> actions;
    std::vector<LoggedLine> log;
  };
  const std::vector<Case> cases = {
      {"../evil.js", {"canonical_path_fail", "unzip_fail"}, {}},
      {"/etc/passwd", {"canonical_path_fail", "unzip_fail"}, {}},
      {"", {"canonical_path_fail", "unzip_fail"}, {}},
      {"assets\\evil.js",
       {"windows_path_fail", "unzip_fail"},
       {{LogLevel::error, "Unzip failed: Windows path not supported"}, {LogLevel::debug, "Invalid path: assets\\evil.js"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reporter collects actions over its whole life, so each case gets a new one. It must also
    // be handed to env, which would otherwise go on reporting to the previous one.
    fixture.stats = std::make_shared<RecordingStatsReporter>();
    env.setStatsReporter(fixture.stats);
    fixture.log.clear();
    // A good entry first: the refusal must also undo what was already unpacked.
    const fs::path zip = archive({{"index.html", "<html>"}, {c.name, "evil"}});
    EXPECT_EQ(failureOf(zip), CustomError::Kind::cannotUnzip);
    EXPECT_EQ(fixture.stats->actions(), c.actions);
    EXPECT_EQ(fixture.log.lines(), c.log);
    EXPECT_FALSE(fs::exists(final()));
    EXPECT_FALSE(anyTemporaryFolderLeft());
    EXPECT_FALSE(fs::exists(fixture.container.documents() / "evil.js"));
    // The extraction folder lies directly in the library folder, so this is where "../evil.js"
    // would land if it were followed.
    EXPECT_FALSE(fs::exists(library() / "evil.js"));
    // Success and failure differ here: the next test expects the archive to be gone after a
    // successful extraction.
    EXPECT_TRUE(fs::exists(zip)) << "the caller removes a failed archive";
  }
}

TEST_F(ExtractionTest, UnusualButHarmlessNamesAreAccepted) {
  // "sub/../index.html" resolves to index.html at the top. Together with a..b.js and sub/ that
  // makes several top-level items, so nothing is flattened and the files keep their places.
  const fs::path zip = archive({{"a..b.js", "dots"}, {"sub/../index.html", "<html>top</html>"}, {"sub/x.js", "x"}});
  extraction.extract(zip, kId, root(), true);
  EXPECT_EQ(test::readText(final() / "a..b.js"), "dots");
  EXPECT_EQ(test::readText(final() / "index.html"), "<html>top</html>");
  EXPECT_EQ(test::readText(final() / "sub/x.js"), "x");
  EXPECT_TRUE(fixture.stats->actions().empty());
  EXPECT_FALSE(fs::exists(zip)) << "the archive is removed after a successful extraction";
  EXPECT_FALSE(anyTemporaryFolderLeft());
}

TEST_F(ExtractionTest, ALinkIntoItsOwnFolderIsMadeWithItsTargetAsStored) {
  // The three links cover a plain name, the folder itself, and a target that climbs out of assets
  // and returns to it. None of them leaves assets, which is the folder that holds the links.
  const fs::path zip = archive({{"index.html", "<html>"},
                                {"assets/next/app.js", "app"},
                                {"assets/current", "next", Kind::Link},
                                {"assets/self", ".", Kind::Link},
                                {"assets/sibling", "../assets/next", Kind::Link}});
  extraction.extract(zip, kId, root(), true);
  // Fatal because fs::read_symlink throws on anything that is not a link, which would hide the
  // real cause.
  ASSERT_TRUE(fs::is_symlink(final() / "assets/current"));
  // The target is kept as the relative text from the archive. That is why the link still works
  // after the unpacked files have moved from the temporary folder to the bundle folder.
  EXPECT_EQ(fs::read_symlink(final() / "assets/current"), "next");
  // Reading through the link shows that it leads to the real file, which comparing the target text
  // alone would not.
  EXPECT_EQ(test::readText(final() / "assets/current/app.js"), "app");
  EXPECT_EQ(fs::read_symlink(final() / "assets/self"), ".");
  EXPECT_EQ(test::readText(final() / "assets/sibling/app.js"), "app");
  EXPECT_TRUE(fixture.stats->actions().empty());
}

TEST_F(ExtractionTest, LinksThatLeaveTheirFolderOrAreNotUtf8AreRefused) {
  // The link sits in assets. Its target ".." would be the bundle folder, still inside the bundle,
  // and is refused all the same: the limit is the link's own folder, not the bundle.
  for (const std::string target : {"../../outside", "..", "/etc", "\xff\xfe"}) {
    SCOPED_TRACE(target);
    fixture.stats = std::make_shared<RecordingStatsReporter>();
    env.setStatsReporter(fixture.stats);
    const fs::path zip = archive({{"index.html", "<html>"}, {"assets/outside", target, Kind::Link}});
    EXPECT_EQ(failureOf(zip), CustomError::Kind::cannotUnzip);
    // Unlike a refused entry name, a refused link target adds no action of its own; just the
    // general one is sent.
    EXPECT_EQ(fixture.stats->actions(), std::vector<std::string>{"unzip_fail"});
    EXPECT_FALSE(fs::exists(final()));
    EXPECT_FALSE(anyTemporaryFolderLeft());
  }
}

TEST_F(ExtractionTest, NothingIsWrittenThroughALinkMadeEarlierInTheSameArchive) {
  // The link is allowed, but what an entry name says is checked as text: a file written through a
  // link would land wherever the link leads, so it is refused even where that is inside.
  for (const std::string name : {"same/escaped.js", "same/"}) {
    SCOPED_TRACE(name);
    fixture.stats = std::make_shared<RecordingStatsReporter>();
    env.setStatsReporter(fixture.stats);
    // The link "same" leads to the extraction folder itself, so same/escaped.js would end up
    // inside it. The name decides the rest of the entry: with a trailing slash it is a directory
    // without data, otherwise a file.
    const fs::path zip = archive(
        {{"index.html", "<html>"},
         {"same", ".", Kind::Link},
         {name, name.ends_with('/') ? "" : "evil", name.ends_with('/') ? Kind::Directory : Kind::File}});
    EXPECT_EQ(failureOf(zip), CustomError::Kind::cannotUnzip);
    // The same actions as for a name that climbs out of the folder, so the statistics do not tell
    // the two apart.
    EXPECT_EQ(fixture.stats->actions(), (std::vector<std::string>{"canonical_path_fail", "unzip_fail"}));
    EXPECT_FALSE(anyTemporaryFolderLeft());
  }
}

TEST_F(ExtractionTest, LinksThatLeaveTheBundleOnDiskAreRefused) {
  // Each link below points into its own folder when its target is read as text; followed on disk,
  // where the system resolves a link before the ".." after it, each one leaves the bundle.
  struct Case {
    std::string label;
    std::vector<ArchiveEntrySpec> entries;
  };
  // In the chain, "same/.." read as text is the folder that holds the link. On disk "same" is
  // followed first, to the bundle, and ".." then gives the bundle's parent. Each further link
  // repeats the step from where the previous one ended, climbing one level at a time.
  const std::vector<Case> cases = {
      // "up4" is the container's root: same → bundle, up → Library, up2 → container, …
      {"a chain of links",
       {{"index.html", "<html>"},
        {"same", ".", Kind::Link},
        {"up", "same/..", Kind::Link},
        {"up2", "up/..", Kind::Link},
        {"up3", "up2/..", Kind::Link},
        {"up4", "up3/..", Kind::Link}}},
      // When "x" is made, "y" is nothing at all; the link made after it is what "x" steps through.
      {"a name stepped through becomes a link afterwards",
       {{"index.html", "<html>"}, {"x", "y/..", Kind::Link}, {"y", ".", Kind::Link}}},
      {"a folder stepped through is replaced by a link",
       {{"d/", "", Kind::Directory}, {"x", "d/..", Kind::Link}, {"d", ".", Kind::Link}}},
      // Correct while unpacking, but it names the temporary folder, which is gone once the bundle is
      // moved into place: the link would then point beside the bundle.
      {"a link that climbs above the extraction folder and back",
       {{"index.html", "<html>"}, {"assets/up", "../../ovelo_unzip_Tmp0123456/assets", Kind::Link}}},
  };
  const fs::path outside = fixture.container.root();
  // An extraction makes the bundle root when it is absent. Made beforehand, it is part of the
  // first listing and does not count as something left behind.
  fs::create_directories(root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixture.stats = std::make_shared<RecordingStatsReporter>();
    env.setStatsReporter(fixture.stats);
    fs::remove_all(final());
    // Written before the first listing is taken, so the archive, which a failed extraction leaves
    // in place, appears in both listings.
    const fs::path zip = archive(c.entries);
    std::set<std::string> before;
    // The iterator does not follow links to folders by default, so a link leading upwards cannot
    // send the listing round in circles. Paths are compared, not file contents.
    for (const auto& entry : fs::recursive_directory_iterator(outside)) before.insert(entry.path().string());

    EXPECT_EQ(failureOf(zip), CustomError::Kind::cannotUnzip);
    EXPECT_EQ(fixture.stats->actions(), std::vector<std::string>{"unzip_fail"});
    std::set<std::string> after;
    for (const auto& entry : fs::recursive_directory_iterator(outside)) after.insert(entry.path().string());
    EXPECT_EQ(after, before) << "nothing is left anywhere in the container";
  }
}

TEST_F(ExtractionTest, AFileNamedAsTheExtractionFolderItselfIsRefused) {
  // "sub/.." resolves to the extraction folder itself, which resolveEntryPath accepts. As the
  // place for a file it has to be refused here, or the file would take the place of the folder
  // with everything unpacked so far.
  const fs::path zip = archive({{"index.html", "<html>"}, {"sub/..", "would replace everything"}});
  EXPECT_EQ(failureOf(zip), CustomError::Kind::cannotUnzip);
  EXPECT_EQ(fixture.stats->actions(), (std::vector<std::string>{"canonical_path_fail", "unzip_fail"}));
}

TEST_F(ExtractionTest, FlatteningOfASingleTopLevelFolder) {
  struct Case {
    std::string label;
    std::vector<ArchiveEntrySpec> entries;
    std::vector<std::string> expectedFiles;  // relative to the bundle folder
  };
  // A single top-level folder is lifted away whether or not the archive has a directory entry for
  // it. A second item beside it prevents that, and so does the name index.html on the folder
  // itself. The expected files are written in sorted order, because the found ones are sorted
  // before the comparison.
  const std::vector<Case> cases = {
      {"only dist/", {{"dist/", "", Kind::Directory}, {"dist/index.html", "i"}, {"dist/js/app.js", "a"}},
       {"index.html", "js/app.js"}},
      {"only dist/, no directory entry", {{"dist/index.html", "i"}}, {"index.html"}},
      {"index.html and a folder", {{"index.html", "i"}, {"js/app.js", "a"}}, {"index.html", "js/app.js"}},
      {"a folder and a top-level index.html", {{"dist/app.js", "a"}, {"index.html", "i"}},
       {"dist/app.js", "index.html"}},
      {"a single folder named like the page", {{"index.html/", "", Kind::Directory}, {"index.html/a.js", "a"}},
       {"index.html/a.js"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All cases unpack to the same bundle folder, so files of the previous case would otherwise be
    // counted with this one.
    fs::remove_all(final());
    extraction.extract(archive(c.entries), kId, root(), true);
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(final())) {
      if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(final()).string());
    }
    // Directory iteration has no defined order, so the list is sorted before it is compared.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.expectedFiles);
    EXPECT_FALSE(anyTemporaryFolderLeft());
  }
}

TEST_F(ExtractionTest, ProgressOfA7EntryAndA200EntryArchive) {
  // The directory entry counts as well: with the six files below it, the archive has seven
  // entries.
  std::vector<ArchiveEntrySpec> seven = {{"dist/", "", Kind::Directory}};
  for (int i = 0; i < 6; ++i) seven.push_back({"dist/f" + std::to_string(i) + ".js", "x"});
  extraction.extract(archive(seven), kId, root(), true);
  // Eight values for seven entries: the opening 75 comes before any entry, and the first finished
  // entry gives 75 once more.
  EXPECT_EQ(progress, (std::vector<int>{75, 75, 76, 77, 78, 79, 80, 81}));
  EXPECT_TRUE(std::all_of(progressIds.begin(), progressIds.end(), [](const std::string& id) { return id == kId; }));

  progress.clear();
  fs::remove_all(final());
  std::vector<ArchiveEntrySpec> many;
  for (int i = 0; i < 200; ++i) many.push_back({"f" + std::to_string(i) + ".js", "x"});
  extraction.extract(archive(many), kId, root(), true);
  // A value is sent when the percent changes, not for each entry. Of 200 entries, the 33rd still
  // gives 75 (33 * 6 / 200 is 0) and the 34th is the first to give 76, so the list is the same as
  // for seven entries.
  EXPECT_EQ(progress, (std::vector<int>{75, 75, 76, 77, 78, 79, 80, 81}));

  progress.clear();
  fs::remove_all(final());
  extraction.extract(archive(seven), kId, root(), false);
  EXPECT_EQ(progress, std::vector<int>{75}) << "the opening 75 is sent whatever the notify flag says";
}

TEST_F(ExtractionTest, TwoExtractionsAtOnceKeepTheirOwnProgress) {
  // A second extraction runs to its end in the middle of the first (as a manual download beside an
  // automatic one would): with one shared "last percent" the first would send 75 twice more.
  std::vector<ArchiveEntrySpec> many;
  for (int i = 0; i < 200; ++i) many.push_back({"f" + std::to_string(i) + ".js", "x"});
  const fs::path first = fixture.container.documents() / "first.zip";
  const fs::path second = fixture.container.documents() / "second.zip";
  test::writeArchiveWithPython(first, many);
  test::writeArchiveWithPython(second, {{"index.html", "i"}, {"b.js", "b"}});

  std::map<std::string, std::vector<int>> byId;
  int drawn = 0;
  // Declared before it is filled because the progress callback captures it by reference and starts
  // the second extraction through the same object.
  std::unique_ptr<ArchiveExtraction> shared;
  shared = std::make_unique<ArchiveExtraction>(
      env, reader, library(),
      [&](const std::string& id, int percent) {
        byId[id].push_back(percent);
        // The value is stored before the size is looked at, so the size is 2 right after the first
        // archive's first entry. That happens once, so the second extraction starts exactly once.
        if (id == "FirstAAAAA" && byId[id].size() == 2) shared->extract(second, "SecondBBBB", root(), true);
      },
      [&] { return "Tmp" + std::to_string(drawn++) + "000000"; });
  // The counter gives the outer extraction Tmp0000000 and the nested one Tmp1000000. Both
  // temporary folders exist at the same moment, so one fixed name, as in the fixture, would make
  // them share a folder.
  shared->extract(first, "FirstAAAAA", root(), true);
  EXPECT_EQ(byId["FirstAAAAA"], (std::vector<int>{75, 75, 76, 77, 78, 79, 80, 81}));
  // With two entries the first gives 75 + 6/2 = 78 and the second 81, after the opening 75.
  EXPECT_EQ(byId["SecondBBBB"], (std::vector<int>{75, 78, 81}));
  EXPECT_TRUE(fs::exists(root() / "FirstAAAAA/f199.js"));
  EXPECT_TRUE(fs::exists(root() / "SecondBBBB/index.html"));
}

// ---- archives of many entries: on a machine with several cores they are unpacked by several
// threads, and must give exactly what unpacking them in archive order gives.

// `count` small files, ten to a folder, each folder announced by a directory entry.
std::vector<ArchiveEntrySpec> manyFiles(int count) {
  std::vector<ArchiveEntrySpec> entries;
  for (int i = 0; i < count; ++i) {
    const std::string folder = "d" + std::to_string(i / 10) + "/";
    // The directory entries come on top of `count`, one for every ten files: 300 files make 330
    // entries. The progress values depend on that total, not on the number of files.
    if (i % 10 == 0) entries.push_back({folder, "", Kind::Directory});
    entries.push_back({folder + "f" + std::to_string(i) + ".js", "content of " + std::to_string(i)});
  }
  return entries;
}

std::size_t indexOf(const std::vector<ArchiveEntrySpec>& entries, const std::string& name) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name == name) return i;
  }
  // A name missing from the list ends the test here, instead of giving an index that fits no
  // entry.
  throw std::runtime_error("no entry " + name);
}

// What an extraction in archive order sends when the first `done` of `count` entries are written.
std::vector<int> progressAfter(std::size_t done, std::size_t count) {
  // The opening 75, sent before any entry is written. With `done` at 0 it is the whole result.
  std::vector<int> expected{75};
  // Zero lies below every possible percent, so the first entry's 75 counts as a change and is
  // expected a second time, as the extraction sends it.
  int last = 0;
  for (std::size_t j = 1; j <= done; ++j) {
    const int percent = ArchiveExtraction::progressPercent(j, count);
    if (percent != last) expected.push_back(percent);
    last = percent;
  }
  return expected;
}

TEST_F(ExtractionTest, AnArchiveOfManyFilesIsUnpackedWhole) {
  const std::vector<ArchiveEntrySpec> entries = manyFiles(300);
  extraction.extract(archive(entries), kId, root(), true);
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(final()))
    files += entry.is_regular_file() ? 1 : 0;
  // The count catches files that should not be there; the loop after it catches missing files and
  // contents that ended up under another name.
  EXPECT_EQ(files, 300u);
  for (const ArchiveEntrySpec& entry : entries) {
    if (entry.kind == Kind::File) {
      EXPECT_EQ(test::readText(final() / entry.name), entry.data) << entry.name;
    }
  }
  EXPECT_EQ(progress, progressAfter(entries.size(), entries.size()));
  EXPECT_TRUE(fixture.stats->actions().empty());
  EXPECT_FALSE(anyTemporaryFolderLeft());
}

TEST_F(ExtractionTest, InAnArchiveOfManyFilesTheFirstFailureInArchiveOrderIsTheOneReported) {
  struct Case {
    std::string label;
    std::size_t failingEntry;  // the first entry that fails, in archive order
    std::vector<std::string> actions;
    std::vector<LoggedLine> log;
  };
  std::vector<ArchiveEntrySpec> base = manyFiles(200);
  // An index is also the number of entries before the failing one. f100 has 100 files and the 11
  // directory entries d0 to d10 before it, so its index is 111. In the same way f60 is at 67, f120
  // at 133 and f150 at 166, out of 220 entries.
  const std::size_t damaged = indexOf(base, "d10/f100.js");
  const std::size_t refused = indexOf(base, "d15/f150.js");
  const std::size_t firstFault = indexOf(base, "d6/f60.js");
  const std::size_t secondFault = indexOf(base, "d12/f120.js");
  const std::size_t count = base.size();

  for (const std::string variant : {"refused", "windows", "damaged before refused", "two disk faults"}) {
    SCOPED_TRACE(variant);
    fixture.stats = std::make_shared<RecordingStatsReporter>();
    env.setStatsReporter(fixture.stats);
    fixture.log.clear();
    fixture.files.clearFaults();
    progress.clear();
    std::vector<ArchiveEntrySpec> entries = base;
    // The refused name is present in every variant. In the last two an earlier entry fails as
    // well, and the checks require that the later refusal leaves no trace in the statistics.
    entries[refused].name = variant == "windows" ? "d15\\evil.js" : "../evil.js";
    if (variant == "damaged before refused") entries[damaged].data = std::string(40000, 'a');
    const fs::path zip = archive(entries);
    // The damage is done to the finished archive, so it must come after the archive is written and
    // before it is extracted.
    if (variant == "damaged before refused") test::damageEntryData(zip, entries[damaged].name);
    if (variant == "two disk faults") {
      // The later file fails too, and may well fail first in time.
      fixture.files.fail(FaultyFileSystem::Operation::FileWrite, temp() / entries[secondFault].name);
      fixture.files.fail(FaultyFileSystem::Operation::FileWrite, temp() / entries[firstFault].name);
    }

    std::string error;
    try {
      extraction.extract(zip, kId, root(), true);
      ADD_FAILURE() << "extracted";
    } catch (const std::exception& e) {
      // The message is kept because it names the entry or path that failed, which is how the test
      // tells the first failure from a later one.
      error = e.what();
    }
    if (variant == "refused" || variant == "windows") {
      // The progress must end where unpacking in archive order would have ended, even if helper
      // threads had already finished later entries. With 166 of 220 entries done, 166 * 6 / 220 is
      // 4, so the last value is 79.
      EXPECT_EQ(progress, progressAfter(refused, count));
      if (variant == "refused") {
        EXPECT_EQ(fixture.stats->actions(), (std::vector<std::string>{"canonical_path_fail", "unzip_fail"}));
      } else {
        EXPECT_EQ(fixture.stats->actions(), (std::vector<std::string>{"windows_path_fail", "unzip_fail"}));
        EXPECT_EQ(fixture.log.lines(),
                  (std::vector<LoggedLine>{{LogLevel::error, "Unzip failed: Windows path not supported"},
                                           {LogLevel::debug, "Invalid path: d15\\evil.js"}}));
      }
    } else if (variant == "damaged before refused") {
      EXPECT_NE(error.find("\"d10/f100.js\""), std::string::npos) << error;
      EXPECT_EQ(fixture.stats->actions(), std::vector<std::string>{"unzip_fail"})
          << "the refused name is never reached";
      EXPECT_EQ(progress, progressAfter(damaged, count));
    } else {
      // Both faulty files may have failed by now. The path in the message has to be that of entry
      // 67, not of entry 133.
      EXPECT_NE(error.find((temp() / entries[firstFault].name).string()), std::string::npos) << error;
      EXPECT_EQ(fixture.stats->actions(), std::vector<std::string>{"unzip_fail"});
      EXPECT_EQ(progress, progressAfter(firstFault, count));
    }
    EXPECT_FALSE(fs::exists(final()));
    EXPECT_FALSE(anyTemporaryFolderLeft());
    EXPECT_FALSE(fs::exists(library() / "evil.js"));
  }
}

TEST_F(ExtractionTest, ManyEntriesWhoseOrderMattersAreUnpackedInOrder) {
  // Names used twice, a file where a folder is wanted, links: what comes later decides.
  const std::vector<ArchiveEntrySpec> filler = manyFiles(60);
  // The tail goes behind 66 filler entries, so each case is an archive of many entries and its
  // deciding ones come last.
  auto with = [&](std::vector<ArchiveEntrySpec> tail) {
    std::vector<ArchiveEntrySpec> entries = filler;
    entries.insert(entries.end(), tail.begin(), tail.end());
    return archive(entries);
  };

  // "dup.js" occurs twice in the tail, and "d0/f1.js" repeats a name from the filler. In both
  // cases the content of the later entry must remain.
  extraction.extract(with({{"dup.js", "first"}, {"d0/f1.js", "again"}, {"dup.js", "second"}}), kId, root(),
                     true);
  EXPECT_EQ(test::readText(final() / "dup.js"), "second");
  EXPECT_EQ(test::readText(final() / "d0/f1.js"), "again");
  fs::remove_all(final());

  // A folder made for earlier entries is replaced by a later file of the same name.
  extraction.extract(with({{"d2", "a file now"}}), kId, root(), true);
  EXPECT_EQ(test::readText(final() / "d2"), "a file now");
  fs::remove_all(final());

  // A file where a later entry needs a folder fails that entry.
  EXPECT_THROW(extraction.extract(with({{"thing", "file"}, {"thing/x.js", "x"}}), kId, root(), true),
               std::runtime_error);
  EXPECT_FALSE(anyTemporaryFolderLeft());

  // The extraction that failed just above has already reported to the old reporter, so a new one
  // is needed for the exact comparison below.
  fixture.stats = std::make_shared<RecordingStatsReporter>();
  env.setStatsReporter(fixture.stats);
  EXPECT_EQ(failureOf(with({{"same", ".", Kind::Link}, {"same/escaped.js", "evil"}})),
            CustomError::Kind::cannotUnzip);
  EXPECT_EQ(fixture.stats->actions(), (std::vector<std::string>{"canonical_path_fail", "unzip_fail"}));
}

// ---- bounds on what an archive may unpack to ---------------------------------------------------

// The real disk, whose free space reads as plenty until the `fullFrom`-th reading and as nothing from then
// on.
class FillingDisk final : public LocalFileSystem {
 public:
  explicit FillingDisk(int fullFrom) : fullFrom_(fullFrom) {}
  StatusOr<int64_t> freeSpace(const fs::path&) const override {
    // Each call counts itself before it compares. With fullFrom at 2, the first reading gives 2^40
    // bytes and each later one gives 0.
    return ++readings_ >= fullFrom_ ? 0 : int64_t{1} << 40;
  }
  int readings() const { return readings_; }

 private:
  int fullFrom_;
  // Mutable because freeSpace is const, and atomic because several unpacking threads may ask for
  // the free space at once.
  mutable std::atomic<int> readings_{0};
};

// Adds extractions with limits and a disk of their own to the fixture. Call reset before limited:
// reset replaces the fixture's reporter, and limited hands over the one present at that moment.
class ExtractionLimitsTest : public ExtractionTest {
 protected:
  // An extraction like the fixture's, with these limits and, when given, this disk.
  std::unique_ptr<ArchiveExtraction> limited(ExtractionLimits limits, FileSystem* disk = nullptr) {
    Platform platform = withThreads(fixture.platform(), threads);
    if (disk) platform.files = disk;
    // Held by the fixture because the returned extraction works through it. Another call replaces
    // it, so the extraction from the previous call must no longer be used by then.
    ownEnv = std::make_unique<EngineEnvironment>(platform);
    ownEnv->setLogger(fixture.logger);
    ownEnv->setStatsReporter(fixture.stats);
    return std::make_unique<ArchiveExtraction>(
        *ownEnv, reader, library(), [this](const std::string&, int percent) { progress.push_back(percent); },
        [] { return std::string("Tmp0123456"); }, limits);
  }

  // Hides the inherited failureOf in this fixture and its tests. The parameter likewise hides the
  // member of the same name, so the limited extraction is the one that runs.
  std::optional<CustomError::Kind> failureOf(const ArchiveExtraction& extraction, const fs::path& zip) {
    try {
      extraction.extract(zip, kId, root(), true);
    } catch (const CustomError& error) {
      return error.kind();
    }
    return std::nullopt;
  }

  void reset() {
    fixture.stats = std::make_shared<RecordingStatsReporter>();
    fixture.log.clear();
    progress.clear();
    fs::remove_all(final());
  }

  std::unique_ptr<EngineEnvironment> ownEnv;
};

TEST_F(ExtractionLimitsTest, AnArchiveBeyondALimitIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string label;
    ExtractionLimits limits;
    std::vector<ArchiveEntrySpec> entries;
    std::optional<CustomError::Kind> failure;  // absent: extracted
    std::vector<LoggedLine> log;
    std::vector<std::string> actions;
  };
  const std::vector<ArchiveEntrySpec> fiveEntries = {{"dist/", "", Kind::Directory},
                                                     {"dist/index.html", "i"},
                                                     {"dist/a.js", "a"},
                                                     {"dist/b/", "", Kind::Directory},
                                                     {"dist/b/c.js", "c"}};
  // One more than the limit of 5 used below. Both directory entries count towards it, not just the
  // files.
  std::vector<ArchiveEntrySpec> sixEntries = fiveEntries;
  sixEntries.push_back({"dist/d.js", "d"});
  const std::string six(600, 'x');
  // Both limits include their own value: 5 entries and 600 + 600 = 1200 bytes pass, while 6
  // entries and 600 + 601 = 1201 bytes do not.
  const std::vector<Case> cases = {
      {"as many entries as allowed", {.maximumEntries = 5}, fiveEntries, std::nullopt, {}, {}},
      {"one entry too many",
       {.maximumEntries = 5},
       sixEntries,
       CustomError::Kind::cannotUnzip,
       {{LogLevel::error, "Unzip failed: the archive has too many entries"},
        {LogLevel::debug, "Entries: 6, Maximum: 5"}},
       {"unzip_fail"}},
      // Sizes as the archive declares them, whatever they deflate to.
      {"exactly the maximum size",
       {.maximumUnpackedBytes = 1200},
       {{"index.html", six}, {"a.js", six}},
       std::nullopt,
       {},
       {}},
      {"a byte more than the maximum size",
       {.maximumUnpackedBytes = 1200},
       {{"index.html", six}, {"a.js", six + "x"}},
       CustomError::Kind::cannotUnzip,
       {{LogLevel::error, "Unzip failed: the archive unpacks to more than the maximum size"},
        {LogLevel::debug, "Size: 1201, Maximum: 1200"}},
       {"unzip_fail"}},
      {"more than the disk holds besides the reserve",
       {.freeSpaceReserve = uint64_t{1} << 40},
       {{"index.html", six}},
       CustomError::Kind::insufficientDiskSpace,
       {},  // compared below: the free space is the real disk's
       {"insufficient_disk_space", "unzip_fail"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reset();
    auto extraction = limited(c.limits);
    const fs::path zip = archive(c.entries);
    EXPECT_EQ(failureOf(*extraction, zip), c.failure);
    EXPECT_EQ(fixture.stats->actions(), c.actions);
    if (!c.failure) {
      // The five-entry archive has dist/ as its single top-level folder, which is lifted away, so
      // the page is at the top in both accepted cases.
      EXPECT_TRUE(fs::exists(final() / "index.html"));
      continue;
    }
    if (c.failure == CustomError::Kind::insufficientDiskSpace) {
      const auto lines = fixture.log.lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].message.starts_with("Insufficient disk space. Available: ")) << lines[0].message;
      // The required space is the reserve plus the declared size of the archive, 2^40 + 600 bytes.
      EXPECT_TRUE(lines[0].message.ends_with(", Required: " + std::to_string((int64_t{1} << 40) + 600)))
          << lines[0].message;
    } else {
      EXPECT_EQ(fixture.log.lines(), c.log);
    }
    // The opening 75 is sent before the limits are checked, so it appears for a refused archive
    // too.
    EXPECT_EQ(progress, std::vector<int>{75}) << "no entry was unpacked";
    EXPECT_FALSE(fs::exists(final()));
    EXPECT_FALSE(anyTemporaryFolderLeft());
  }
}

TEST_F(ExtractionLimitsTest, ADiskThatFillsUpWhileUnpackingStopsTheExtraction) {
  // A few entries unpacked one after the other, and enough for several threads; the free space is
  // read again every 16 KiB written, and the second reading finds the disk full.
  std::vector<ArchiveEntrySpec> few;
  // One file of 20000 bytes is already longer than the interval of 16384, so the second reading
  // falls due while the first file is being written.
  for (int i = 0; i < 4; ++i) few.push_back({"f" + std::to_string(i) + ".bin", std::string(20000, 'a' + i)});
  std::vector<ArchiveEntrySpec> many = manyFiles(200);
  // Here each file is far shorter than the interval. The second reading comes about only because
  // the written bytes are added up across files.
  for (auto& entry : many) entry.data += std::string(2000, 'z');
  for (const auto* entries : {&few, &many}) {
    SCOPED_TRACE(entries->size());
    reset();
    // Made anew for each archive, since the count of readings must start from zero for the second
    // one to be the reading that finds the disk full.
    FillingDisk disk(2);
    auto extraction = limited({.freeSpaceCheckInterval = 16384}, &disk);
    EXPECT_EQ(failureOf(*extraction, archive(*entries)), CustomError::Kind::insufficientDiskSpace);
    EXPECT_EQ(fixture.stats->actions(), (std::vector<std::string>{"insufficient_disk_space", "unzip_fail"}));
    const auto lines = fixture.log.lines();
    // Fatal because the next check reads lines[0], which does not exist in an empty log.
    ASSERT_EQ(lines.size(), 1u) << "one report, however many threads found the disk full";
    EXPECT_TRUE(lines[0].message.starts_with("Insufficient disk space. Available: 0, Required: "))
        << lines[0].message;
    EXPECT_FALSE(fs::exists(final()));
    EXPECT_FALSE(anyTemporaryFolderLeft());
  }

  // With the usual interval the free space of a whole web bundle is read once, not per write.
  reset();
  FillingDisk roomy(1000);
  auto extraction = limited({}, &roomy);
  extraction->extract(archive(many), kId, root(), true);
  // The one reading is the check before unpacking. The 200 files come to roughly 400 KB in total,
  // which does not reach the usual interval.
  EXPECT_EQ(roomy.readings(), 1);
}

TEST_F(ExtractionTest, AFileThatIsNotAnArchive) {
  const fs::path notZip = fixture.container.documents() / kId;
  test::writeText(notZip, "<html>an error page, not an archive</html>");
  EXPECT_EQ(failureOf(notZip), CustomError::Kind::cannotUnzip);
  EXPECT_EQ(fixture.stats->actions(), std::vector<std::string>{"unzip_fail"});
  // The opening value is sent before the archive is opened, so it goes out even for a file that
  // cannot be read as one.
  EXPECT_EQ(progress, std::vector<int>{75});
  EXPECT_FALSE(anyTemporaryFolderLeft());
  EXPECT_TRUE(fs::is_directory(root())) << "the bundle root is made before the archive is opened";
}

TEST_F(ExtractionTest, FailuresOfTheDiskAtEachStep) {
  const std::vector<ArchiveEntrySpec> entries = {{"dist/", "", Kind::Directory}, {"dist/index.html", "i"}};

  // The bundle root cannot be made.
  fixture.files.failCreateDirectories(root());
  EXPECT_EQ(failureOf(archive(entries)), CustomError::Kind::cannotCreateDirectory);
  EXPECT_EQ(fixture.log.lines(), (std::vector<LoggedLine>{{LogLevel::error, "Cannot create directory"},
                                                          {LogLevel::debug, "Directory path: " + root().string()}}));
  // The bundle root is made before the opening 75 is sent, so a failure there is the one case in
  // this test without any progress.
  EXPECT_TRUE(progress.empty());
  fixture.files.clearFaults();
  fixture.log.clear();

  // A directory entry cannot be made: the disk's own description comes through.
  fixture.files.failCreateDirectories(temp() / "dist/");
  fixture.files.failCreateDirectories(temp() / "dist");
  try {
    extraction.extract(archive(entries), kId, root(), true);
    ADD_FAILURE() << "extracted";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("Injected fault"), std::string::npos) << error.what();
  }
  // The reporter has not been replaced since the test began, so this also shows that the failure
  // to make the bundle root sent no action.
  EXPECT_EQ(fixture.stats->actions(), std::vector<std::string>{"unzip_fail"});
  EXPECT_FALSE(anyTemporaryFolderLeft());
  fixture.files.clearFaults();

  // The move into the bundle root fails.
  fixture.files.failRename(temp() / "dist");
  EXPECT_EQ(failureOf(archive(entries)), CustomError::Kind::cannotUnflat);
  // The log was last cleared before the failed directory entry, so these two lines being the whole
  // log also shows that the earlier failure logged nothing.
  EXPECT_EQ(fixture.log.lines(),
            (std::vector<LoggedLine>{{LogLevel::error, "File not moved"},
                                     {LogLevel::debug, "Source: " + (temp() / "dist").string() + ", Dest: " + final().string()}}));
  EXPECT_FALSE(fs::exists(final()));
  EXPECT_FALSE(anyTemporaryFolderLeft());
  fixture.files.clearFaults();
  fixture.log.clear();

  // The emptied temporary folder cannot be removed after the inner folder moved.
  fixture.files.failRemoveAll(temp(), 1);
  EXPECT_EQ(failureOf(archive(entries)), CustomError::Kind::cannotDeleteDirectory);
  EXPECT_EQ(fixture.log.lines(), (std::vector<LoggedLine>{{LogLevel::error, "File not removed"},
                                                          {LogLevel::debug, "Path: " + temp().string()}}));
  fixture.files.clearFaults();
  fixture.log.clear();
  // Cleaned up directly on the disk, past the file system that injects faults, so that the last
  // step starts without a bundle or a temporary folder from this one.
  fs::remove_all(final());
  fs::remove_all(temp());

  // The archive cannot be removed afterwards: logged, the bundle stays.
  const fs::path zip = archive(entries);
  fixture.files.failRemoveAll(zip);
  // Called directly and not through failureOf: the extraction has to return normally, and any
  // exception would fail the test.
  extraction.extract(zip, kId, root(), true);
  EXPECT_TRUE(fs::exists(final() / "index.html"));
  const auto lines = fixture.log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (LoggedLine{LogLevel::error, "Could not delete source zip"}));
  EXPECT_EQ(lines[1].message, "Path: " + zip.string() + ", Error: cannot remove " + zip.string() + ": Injected fault");
}

TEST_F(ExtractionTest, AnIdThatIsNotABundleIdNeverBecomesAPath) {
  const fs::path zip = archive({{"index.html", "i"}});
  EXPECT_THROW(extraction.extract(zip, "../../Documents", root(), true), CustomError);
  // The id is checked before anything else can be seen from outside: not even the opening 75 is
  // sent, and the archive stays where it was.
  EXPECT_TRUE(progress.empty());
  EXPECT_TRUE(fs::exists(zip));
}

}  // namespace
}  // namespace lumorel
