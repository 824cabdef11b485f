// One behaviour for the local file system and for the fault-injecting one that unit tests use while
// no fault is set: the fake must be the real disk plus the failures a test asks for, nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <tuple>

#include "platform/file_system.h"
#include "platform/linux/local_file_system.h"
#include "support/faulty_file_system.h"
#include "support/temp_dir.h"

namespace lumorel {
namespace {

// One row of the suite's parameter list. `make` builds a new file system for each test that runs
// with it, so nothing held in such an object carries over from one test to the next.
struct FileSystemKind {
  std::string name;
  std::function<std::unique_ptr<FileSystem>()> make;
  // GoogleTest finds this overload when it prints a parameter. Without it a `std::function` member
  // would leave it with nothing better than raw bytes to show.
  friend void PrintTo(const FileSystemKind& kind, std::ostream* os) { *os << kind.name; }
};

class FileSystemContract : public ::testing::TestWithParam<FileSystemKind> {
 protected:
  // `GetParam()` picks the row of the current run. The test bodies talk to the base interface
  // through `files_`, so each expectation holds for both implementations.
  void SetUp() override { files_ = GetParam().make(); }
  // Writes through a plain stream rather than `files_`, so the starting state does not depend on
  // the code being tested. Existing content is replaced, the default leaves one byte, and a
  // missing parent folder is not created.
  void touch(const fs::path& p, const std::string& contents = "x") {
    std::ofstream(p, std::ios::binary) << contents;
  }
  // Every name in a folder, hidden ones included.
  std::vector<std::string> allNames(const fs::path& dir) {
    // Reads the disk directly because `list()` leaves hidden names out, and a leftover temporary
    // file may well have one. Directory order is unspecified, hence the sort before names are
    // compared.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Declared before `files_`, so it is destroyed after it: the folder outlives the file system
  // that works in it.
  TempDir dir_;
  std::unique_ptr<FileSystem> files_;
};

// A failure of the kind `code` whose description holds `text` (the path, the system's reason).
::testing::AssertionResult failsWith(const Status& status, StatusCode code, const std::string& text) {
  // The checks run from coarse to fine, and the first mismatch supplies the text that
  // `EXPECT_TRUE` prints. An unexpected success is reported before code or message are looked at.
  if (status.ok()) return ::testing::AssertionFailure() << "succeeded";
  if (status.code() != code)
    return ::testing::AssertionFailure() << statusCodeName(status.code()) << ": " << status.message();
  // A substring is enough, so callers can check the path and the system's reason in separate calls
  // on the same status.
  if (status.message().find(text) == std::string::npos)
    return ::testing::AssertionFailure() << "\"" << status.message() << "\" lacks \"" << text << "\"";
  return ::testing::AssertionSuccess();
}

TEST_P(FileSystemContract, AtomicWriteReplacesContentAndLeavesNoTemporaryFile) {
  const fs::path file = dir_ / "ovelo_pending_stats.json";
  // The explicit length matters: built from the bare literal, the string would end at its leading
  // zero byte and be empty.
  const std::string binary("\x00\x01\xff payload\n", 11);
  Status written = files_->writeAtomically(file, "first version, longer than the second");
  ASSERT_TRUE(written.ok()) << written.message();
  // The second content is shorter than the first, so overwriting in place without cutting the file
  // would leave a tail of the old text.
  written = files_->writeAtomically(file, binary);
  ASSERT_TRUE(written.ok()) << written.message();
  // The fallback differs from every content expected in these tests, so a failed read shows up as
  // a mismatch. This matters most for the empty file below, where falling back to "" would hide
  // the failure.
  EXPECT_EQ(files_->readWhole(file).value_or("<unread>"), binary);
  EXPECT_EQ(files_->fileSize(file), 11);
  EXPECT_EQ(allNames(dir_.path()), std::vector<std::string>{"ovelo_pending_stats.json"});
  ASSERT_TRUE(files_->writeAtomically(file, "").ok());
  EXPECT_EQ(files_->readWhole(file).value_or("<unread>"), "");
}

TEST_P(FileSystemContract, AtomicWriteIntoMissingFolderFailsWithDescription) {
  const fs::path file = dir_ / "missing" / "file.json";
  const Status written = files_->writeAtomically(file, "{}");
  // Both the reason and the full path have to be in the description, so that a logged message is
  // enough to find the file.
  EXPECT_TRUE(failsWith(written, StatusCode::kNotFound, "No such file or directory"));
  EXPECT_TRUE(failsWith(written, StatusCode::kNotFound, file.string()));
  EXPECT_FALSE(files_->exists(file));
}

TEST_P(FileSystemContract, ListingSkipsHiddenNamesAndReportsKindAndModificationTime) {
  ASSERT_TRUE(files_->createDirectories(dir_ / "versions" / "AbCdE12345").ok());
  touch(dir_ / "versions" / "file.zip");
  // The target is relative and is resolved from the folder that holds the link, so "file.zip"
  // means its neighbour in `versions`.
  const Status linked = files_->createSymbolicLink("file.zip", dir_ / "versions" / "link-to-file");
  ASSERT_TRUE(linked.ok()) << linked.message();
  ASSERT_TRUE(files_->createSymbolicLink("AbCdE12345", dir_ / "versions" / "link-to-folder").ok());
  // Making a link does not require its target to exist. This one gives the listing an entry that
  // is neither a folder nor a regular file.
  ASSERT_TRUE(files_->createSymbolicLink("absent", dir_ / "versions" / "link-dangling").ok());
  touch(dir_ / "versions" / ".DS_Store");
  ASSERT_TRUE(files_->createDirectories(dir_ / "versions" / ".hidden").ok());
  // A fixed time in milliseconds rather than one read from the clock. The trailing 123 would be
  // lost if either setting or listing rounded to whole seconds.
  const int64_t anHourAgo = 1704067200123;
  // Set after the folder is made, and nothing is added inside it afterwards, since a new entry
  // would update its modification time.
  const Status dated = files_->setModified(dir_ / "versions" / "AbCdE12345", anHourAgo);
  ASSERT_TRUE(dated.ok()) << dated.message();

  auto entries = files_->list(dir_ / "versions");
  ASSERT_TRUE(entries.ok()) << entries.status().message();
  // The contract promises no order, so the test makes its own. Comparison is by byte: the capital
  // "A" comes before "file.zip", and "link-dangling" before "link-to-file".
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // Seven names were made and the two starting with a dot are left out. This has to be an ASSERT
  // because the lines below index up to entry 4.
  ASSERT_EQ(entries->size(), 5u);
  EXPECT_EQ((*entries)[0].name, "AbCdE12345");
  EXPECT_EQ((*entries)[0].modifiedMs, anHourAgo);
  EXPECT_EQ((*entries)[1].name, "file.zip");
  EXPECT_TRUE((*entries)[1].modifiedMs.has_value());
  // name, isDirectory, isSymbolicLink, isRegularFile: a link counts as what it points to, and says so.
  const std::vector<std::tuple<std::string, bool, bool, bool>> kinds = {
      {"AbCdE12345", true, false, false},    {"file.zip", false, false, true},
      {"link-dangling", false, true, false}, {"link-to-file", false, true, true},
      {"link-to-folder", true, true, false}};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const auto& [name, directory, link, regular] = kinds[i];
    // Adds the entry's name to a failure inside the loop, which would otherwise show just the line
    // and not which of the five was wrong.
    SCOPED_TRACE(name);
    EXPECT_EQ((*entries)[i].name, name);
    EXPECT_EQ((*entries)[i].isDirectory, directory);
    EXPECT_EQ((*entries)[i].isSymbolicLink, link);
    EXPECT_EQ((*entries)[i].isRegularFile, regular);
  }
}

TEST_P(FileSystemContract, ListingAMissingOrNonFolderPathIsAbsentWithDescription) {
  touch(dir_ / "plain");
  EXPECT_TRUE(failsWith(files_->list(dir_ / "absent").status(), StatusCode::kNotFound, (dir_ / "absent").string()));
  // A path that exists but is no folder gets a different code from a missing one, so callers can
  // tell "nothing there" from "something else there".
  EXPECT_TRUE(failsWith(files_->list(dir_ / "plain").status(), StatusCode::kFailedPrecondition,
                        (dir_ / "plain").string()));
  EXPECT_EQ(files_->list(dir_.path())->size(), 1u);
}

TEST_P(FileSystemContract, RemoveAllTakesWholeTreesAndAbsentPathsSucceed) {
  ASSERT_TRUE(files_->createDirectories(dir_ / "tree" / "a" / "b").ok());
  touch(dir_ / "tree" / "a" / "b" / "index.html");
  touch(dir_ / "single");
  EXPECT_TRUE(files_->removeAll(dir_ / "tree").ok());
  EXPECT_TRUE(files_->removeAll(dir_ / "single").ok());
  // Removing what is absent counts as success, so clean-up can be repeated without asking first
  // whether the path exists.
  EXPECT_TRUE(files_->removeAll(dir_ / "never-was").ok());
  EXPECT_FALSE(files_->exists(dir_ / "tree"));
  EXPECT_FALSE(files_->exists(dir_ / "single"));
}

TEST_P(FileSystemContract, RenameMovesAndMissingSourceFailsWithDescription) {
  touch(dir_ / "download.tmp", "bytes");
  const Status moved = files_->rename(dir_ / "download.tmp", dir_ / "download.zip");
  ASSERT_TRUE(moved.ok()) << moved.message();
  EXPECT_FALSE(files_->exists(dir_ / "download.tmp"));
  EXPECT_EQ(files_->readWhole(dir_ / "download.zip").value_or("<unread>"), "bytes");

  // The first rename has freed this name, so it now serves as the missing source.
  EXPECT_TRUE(failsWith(files_->rename(dir_ / "download.tmp", dir_ / "other"), StatusCode::kNotFound,
                        "No such file or directory"));
}

TEST_P(FileSystemContract, KindQueriesAndSizes) {
  touch(dir_ / "file", "12345");
  ASSERT_TRUE(files_->createDirectories(dir_ / "folder").ok());
  // The size is optional because folders and absent paths have none. An empty value keeps them
  // apart from a real file of zero bytes.
  struct Case {
    fs::path path;
    bool exists, isDirectory, isRegularFile;
    std::optional<int64_t> size;
  };
  for (const Case& c :
       {Case{dir_ / "file", true, false, true, 5}, Case{dir_ / "folder", true, true, false, {}},
        Case{dir_ / "absent", false, false, false, {}}}) {
    EXPECT_EQ(files_->exists(c.path), c.exists) << c.path;
    EXPECT_EQ(files_->isDirectory(c.path), c.isDirectory) << c.path;
    EXPECT_EQ(files_->isRegularFile(c.path), c.isRegularFile) << c.path;
    EXPECT_EQ(files_->fileSize(c.path), c.size) << c.path;
  }
}

TEST_P(FileSystemContract, CreatingFoldersOverAFileFailsAndExistingFoldersSucceed) {
  touch(dir_ / "file");
  // The folder already exists, and asking for it again is a success, so callers need no check
  // beforehand.
  const Status again = files_->createDirectories(dir_.path());
  EXPECT_TRUE(again.ok()) << again.message();
  const Status overFile = files_->createDirectories(dir_ / "file");
  EXPECT_FALSE(overFile.ok());
  EXPECT_FALSE(overFile.message().empty());
  // Here the file stands in the middle of the path instead of at its end. For both cases the test
  // asks for a failure with some description and leaves the code open.
  const Status belowFile = files_->createDirectories(dir_ / "file" / "below");
  EXPECT_FALSE(belowFile.ok());
  EXPECT_FALSE(belowFile.message().empty());
}

TEST_P(FileSystemContract, ReadingMissingFileOrFolderIsAbsentWithDescription) {
  EXPECT_TRUE(failsWith(files_->readWhole(dir_ / "absent").status(), StatusCode::kNotFound, "No such file or directory"));
  // A folder is present but unreadable as a file, so the code is a failed precondition and not
  // "not found".
  EXPECT_TRUE(failsWith(files_->readWhole(dir_.path()).status(), StatusCode::kFailedPrecondition, "Is a directory"));
  EXPECT_TRUE(failsWith(files_->setModified(dir_ / "absent", 0), StatusCode::kNotFound, "No such file or directory"));
}

TEST_P(FileSystemContract, FreeSpaceOfAPathNotYetCreatedIsThatOfItsNearestParent) {
  auto here = files_->freeSpace(dir_.path());
  // None of these three levels exists. The query has to climb to `dir_`, which lets callers check
  // for room before they create anything.
  auto below = files_->freeSpace(dir_ / "Library" / "Application Support" / "not yet");
  ASSERT_TRUE(here.ok()) << here.status().message();
  ASSERT_TRUE(below.ok()) << below.status().message();
  EXPECT_GT(*here, 0);
  // Other processes share the disk: the two readings are close, not equal.
  EXPECT_LT(std::abs(*here - *below), int64_t{64} * 1024 * 1024);
}

TEST_P(FileSystemContract, CreatedFileTakesItsPiecesInOrderAndReplacesOldContent) {
  const fs::path file = dir_ / "index.html";
  touch(file, "old content that is longer than the new one");
  // Creating over an existing file drops its old content. The new text is shorter, so any
  // remainder would show in the final comparison.
  auto created = files_->createForWriting(file);
  ASSERT_TRUE(created.ok()) << created.status().message();
  FileWriter& writer = **created;
  Status written = writer.write("<html>", 6);
  ASSERT_TRUE(written.ok()) << written.message();
  // The piece starts with a zero byte, so the writer must go by the length it is given: 6 bytes,
  // then 8, make the 14 compared below.
  written = writer.write("\0</html>", 8);
  ASSERT_TRUE(written.ok()) << written.message();
  written = writer.close();
  ASSERT_TRUE(written.ok()) << written.message();
  EXPECT_EQ(files_->readWhole(file).value_or("<unread>"), std::string("<html>\0</html>", 14));
  EXPECT_FALSE(writer.write("x", 1).ok()) << "a closed file takes no more data";

  EXPECT_TRUE(failsWith(files_->createForWriting(dir_ / "missing" / "file").status(), StatusCode::kNotFound,
                        "No such file or directory"));
}

TEST_P(FileSystemContract, OpenedFileIsReadInPiecesToItsEnd) {
  const fs::path file = dir_ / "package.zip";
  touch(file, std::string("abc\0defg", 8));
  auto opened = files_->openForReading(file);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  FileReader& reader = **opened;
  char piece[5];
  // The buffer is smaller than the 8-byte file, so the reads return 5, then 3, then 0. The
  // fallback 99 cannot be a real count for a 5-byte buffer, so an error never passes for one.
  EXPECT_EQ(reader.readSome(piece, sizeof piece).value_or(99), 5u);
  EXPECT_EQ(std::string(piece, 5), std::string("abc\0d", 5));
  EXPECT_EQ(reader.readSome(piece, sizeof piece).value_or(99), 3u);
  EXPECT_EQ(std::string(piece, 3), "efg");
  EXPECT_EQ(reader.readSome(piece, sizeof piece).value_or(99), 0u) << "the end reads as zero bytes";

  EXPECT_TRUE(failsWith(files_->openForReading(dir_ / "absent").status(), StatusCode::kNotFound,
                        "No such file or directory"));
}

TEST_P(FileSystemContract, CopiedFileEqualsItsSourceAndReplacesOldContent) {
  // More than one piece of any copy loop, with bytes that a text copy would mangle.
  std::string content(600 * 1024 + 7, '\0');
  // The pattern repeats every 251 bytes (0, 131, 11, ...), which does not line up with
  // power-of-two buffers. Blocks copied twice or in the wrong order therefore show up.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) % 251);
  const fs::path source = dir_ / "app.js";
  touch(source, content);
  const fs::path copy = dir_ / "copy.js";
  // The old target is twice as long as the source, so a copy that did not shorten it would leave
  // extra bytes at the end.
  touch(copy, std::string(content.size() * 2, 'x'));
  Status copied = files_->copyFile(source, copy);
  ASSERT_TRUE(copied.ok()) << copied.message();
  EXPECT_EQ(files_->readWhole(copy).value_or("<unread>"), content);
  touch(dir_ / "empty");
  // `touch` wrote its default single byte; cutting it to zero gives the empty source.
  std::filesystem::resize_file(dir_ / "empty", 0);
  copied = files_->copyFile(dir_ / "empty", copy);
  ASSERT_TRUE(copied.ok()) << copied.message();
  EXPECT_EQ(files_->fileSize(copy), 0);

  // A name shared with another file (a hard link) gets a file of its own; the other name keeps its bytes.
  const fs::path kept = dir_ / "kept.js";
  touch(kept, "kept");
  // `linkFile` refuses a taken name, so the earlier copy has to go before the hard link can be
  // made there.
  ASSERT_TRUE(files_->removeAll(copy).ok());
  const Status linked = files_->linkFile(kept, copy);
  ASSERT_TRUE(linked.ok()) << linked.message();
  // `copy` and `kept` are now one file under two names. Cutting and rewriting it in place would
  // change `kept` as well, so the copy must put a new file at the name.
  copied = files_->copyFile(source, copy);
  ASSERT_TRUE(copied.ok()) << copied.message();
  EXPECT_EQ(files_->readWhole(copy).value_or("<unread>"), content);
  EXPECT_EQ(files_->readWhole(kept).value_or("<unread>"), "kept");

  EXPECT_TRUE(failsWith(files_->copyFile(dir_ / "absent", copy), StatusCode::kNotFound, "No such file or directory"));
  EXPECT_TRUE(failsWith(files_->copyFile(source, dir_ / "missing" / "copy.js"), StatusCode::kNotFound,
                        "No such file or directory"));
}

TEST_P(FileSystemContract, LinkedFileSharesItsSourceContentAndNeverReplacesATakenName) {
  const fs::path source = dir_ / "app.js";
  touch(source, "console.log(1)");
  const fs::path linked = dir_ / "linked.js";
  const Status made = files_->linkFile(source, linked);
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_EQ(files_->readWhole(linked).value_or("<unread>"), "console.log(1)");
  // Removing one name of a hard-linked file leaves the data in place while another name remains,
  // which a symbolic link would not survive.
  ASSERT_TRUE(files_->removeAll(source).ok());
  EXPECT_EQ(files_->readWhole(linked).value_or("<unread>"), "console.log(1)")
      << "the content lives on under its other name";

  touch(dir_ / "taken.js", "old");
  EXPECT_TRUE(failsWith(files_->linkFile(linked, dir_ / "taken.js"), StatusCode::kAlreadyExists, "File exists"));
  EXPECT_EQ(files_->readWhole(dir_ / "taken.js").value_or("<unread>"), "old");
  // A symbolic link is not followed: the name it stands at may have been planted to hand out a file
  // from anywhere. Nothing is made, and neither that file nor the link changes.
  ASSERT_TRUE(files_->createSymbolicLink("linked.js", dir_ / "alias.js").ok());
  const Status throughLink = files_->linkFile(dir_ / "alias.js", dir_ / "second.js");
  EXPECT_FALSE(throughLink.ok());
  EXPECT_NE(throughLink.code(), StatusCode::kAlreadyExists) << "callers copy instead only when the name is free";
  EXPECT_FALSE(files_->exists(dir_ / "second.js"));
  // `exists()` follows links, so this second check looks at the name itself and rules out that a
  // link was made there.
  EXPECT_FALSE(files_->isSymbolicLink(dir_ / "second.js"));
  // `source` was removed above, leaving one name. A hard link made through the alias would have
  // raised the count to 2.
  EXPECT_EQ(fs::hard_link_count(linked), 1u);
  EXPECT_TRUE(files_->isSymbolicLink(dir_ / "alias.js"));
  EXPECT_FALSE(files_->openRegularFile(dir_ / "alias.js").ok()) << "a reader of plain files refuses a link";
  auto plain = files_->openRegularFile(linked);
  ASSERT_TRUE(plain.ok()) << plain.status().message();
  // Writes never go through a link at their path.
  EXPECT_FALSE(files_->createForWriting(dir_ / "alias.js").ok());
  // Offset 0 would empty the file behind the alias if the link were followed. The read two lines
  // down shows that none of the three refused calls touched it.
  EXPECT_FALSE(files_->appendFile(dir_ / "alias.js", 0).ok());
  EXPECT_FALSE(files_->tryLock(dir_ / "alias.js", true).ok());
  EXPECT_EQ(files_->readWhole(linked).value_or("<unread>"), "console.log(1)");

  EXPECT_TRUE(failsWith(files_->linkFile(dir_ / "absent", dir_ / "x.js"), StatusCode::kNotFound,
                        "No such file or directory"));
  EXPECT_FALSE(files_->linkFile(linked, dir_ / "missing" / "x.js").ok());
  EXPECT_FALSE(files_->exists(dir_ / "x.js"));
}

TEST_P(FileSystemContract, AppendedFileContinuesAtTheOffsetAndLosesWhatLayBeyond) {
  const fs::path file = dir_ / "package_AbCdE12345.tmp";
  touch(file, "0123456789");
  // The offset is the length to keep: 4 of the 10 bytes stay, and writing "xy" then gives
  // "0123xy".
  auto opened = files_->appendFile(file, 4);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  FileWriter& writer = **opened;
  EXPECT_EQ(files_->readWhole(file).value_or("<unread>"), "0123") << "bytes past the offset go at once";
  Status written = writer.write("xy", 2);
  ASSERT_TRUE(written.ok()) << written.message();
  written = writer.close();
  ASSERT_TRUE(written.ok()) << written.message();
  EXPECT_EQ(files_->readWhole(file).value_or("<unread>"), "0123xy");

  EXPECT_TRUE(failsWith(files_->appendFile(dir_ / "absent", 0).status(), StatusCode::kNotFound,
                        "No such file or directory"))
      << "appending never creates the file";
  EXPECT_FALSE(files_->exists(dir_ / "absent"));
}

TEST_P(FileSystemContract, LockedFileHasOneHolderAndKnowsWhenItsNameIsTaken) {
  const fs::path file = dir_ / "package_AbCdE12345.tmp";
  // The second argument decides whether a missing file is created. With false the call fails and
  // leaves creation to the caller.
  EXPECT_TRUE(failsWith(files_->tryLock(file, false).status(), StatusCode::kNotFound, file.string()))
      << "absent and not to be created";
  auto taken = files_->tryLock(file, true);
  ASSERT_TRUE(taken.ok()) << taken.status().message();
  // Ownership moves out of the result, so that resetting `first` later really ends the lock.
  std::unique_ptr<FileLock> first = std::move(taken).value();
  EXPECT_TRUE(files_->exists(file));
  // The second attempt comes from the same process and the same `files_` object, so the lock has
  // to exclude holders there too, and it must return at once instead of blocking.
  EXPECT_TRUE(failsWith(files_->tryLock(file, false).status(), StatusCode::kAborted, "cannot lock"))
      << "a second holder waits for nobody";
  EXPECT_TRUE(first->stillNamedBy(file));

  // The lock belongs to the file, not to its name. After the rename and the new file at the old
  // path, a holder that trusted the path would be working on the wrong file, which is what
  // `stillNamedBy` detects.
  ASSERT_TRUE(files_->rename(file, dir_ / "moved.tmp").ok());
  touch(file);
  EXPECT_FALSE(first->stillNamedBy(file)) << "the name now belongs to another file";
  EXPECT_TRUE(first->stillNamedBy(dir_ / "moved.tmp"));
  first.reset();
  EXPECT_TRUE(files_->tryLock(dir_ / "moved.tmp", false).ok()) << "released with its holder";
}

TEST_P(FileSystemContract, SymbolicLinksKeepTheirTargetTextAndAreSeenWithoutFollowing) {
  const Status made = files_->createSymbolicLink("../../outside", dir_ / "dangling");
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_TRUE(files_->isSymbolicLink(dir_ / "dangling"));
  // Read with the standard library to see the stored text itself: relative, not resolved, and
  // pointing at something that need not exist.
  EXPECT_EQ(fs::read_symlink(dir_ / "dangling"), fs::path("../../outside"));
  EXPECT_FALSE(files_->exists(dir_ / "dangling")) << "exists() follows the link";
  touch(dir_ / "plain");
  EXPECT_FALSE(files_->isSymbolicLink(dir_ / "plain"));
  EXPECT_FALSE(files_->isSymbolicLink(dir_ / "absent"));
  EXPECT_TRUE(failsWith(files_->createSymbolicLink("x", dir_ / "plain"), StatusCode::kAlreadyExists, "File exists"))
      << "an existing name is not replaced";
}

// Runs each test above once per row. The last argument turns the row's name into part of the test
// name, so names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    FileSystems, FileSystemContract,
    ::testing::Values(FileSystemKind{"Local", [] { return std::make_unique<LocalFileSystem>(); }},
                      FileSystemKind{"FaultyWithoutFaults",
                                     [] { return std::make_unique<FaultyFileSystem>(); }}),
    [](const auto& info) { return info.param.name; });

// The fake's levers: a failure hits the chosen operation on the chosen path only, as often as asked.
TEST(FaultyFileSystem, InjectedFailuresHitOnlyTheChosenOperationAndPath) {
  TempDir dir;
  FaultyFileSystem files;
  const fs::path bundle = dir / "versions" / "AbCdE12345";
  ASSERT_TRUE(files.createDirectories(bundle).ok());
  ASSERT_TRUE(files.createDirectories(dir / "versions" / "OtherOne12").ok());
  // The path is spelled with a trailing "/./" on purpose: the fault must still match the plain
  // `bundle` path used below. The 1 limits it to a single failure.
  files.failRemoveAll(bundle / "." / "", 1);

  const Status refused = files.removeAll(bundle);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "cannot remove " + bundle.string() + ": Injected fault");
  EXPECT_TRUE(files.exists(bundle));
  EXPECT_TRUE(files.list(bundle).ok());
  EXPECT_TRUE(files.removeAll(dir / "versions" / "OtherOne12").ok());
  EXPECT_TRUE(files.removeAll(bundle).ok()) << "a fault set for one time fails once";
  // The refused call counts as well: `bundle`, `OtherOne12`, then `bundle` again make 3 calls, one
  // of them an injected failure.
  EXPECT_EQ(files.calls(FaultyFileSystem::Operation::RemoveAll), 3);
  EXPECT_EQ(files.injectedFailures(FaultyFileSystem::Operation::RemoveAll), 1);

  // No count is given, so this fault keeps firing, as the two failed listings show, until
  // `clearFaults()` near the end.
  files.fail(FaultyFileSystem::Operation::List, [](const fs::path& p) { return p.filename() == "versions"; });
  EXPECT_FALSE(files.list(dir / "versions").ok());
  const auto listed = files.list(dir / "versions");
  EXPECT_FALSE(listed.ok());
  EXPECT_EQ(listed.status().message(), "cannot list " + (dir / "versions").string() + ": Injected fault");

  // A disk that fills while a file is written: the first two pieces land, the third fails.
  const fs::path file = dir / "versions" / "big.bin";
  files.failFileWrites(file, 2);
  auto created = files.createForWriting(file);
  ASSERT_TRUE(created.ok()) << created.status().message();
  FileWriter& writer = **created;
  EXPECT_TRUE(writer.write("ab", 2).ok());
  EXPECT_TRUE(writer.write("cd", 2).ok());
  const Status full = writer.write("ef", 2);
  EXPECT_FALSE(full.ok());
  EXPECT_EQ(full.message(), "cannot write to " + file.string() + ": Injected fault");
  // A failed write does not break the writer: closing still succeeds, and the file holds just the
  // pieces that were accepted, with no part of "ef".
  EXPECT_TRUE(writer.close().ok());
  EXPECT_EQ(files.readWhole(file).value_or("<unread>"), "abcd");
  files.fail(FaultyFileSystem::Operation::CreateFile, [](const fs::path& p) { return p.extension() == ".js"; });
  EXPECT_FALSE(files.createForWriting(dir / "app.js").ok());
  EXPECT_FALSE(files.exists(dir / "app.js"));
  // The same fault lets another extension through. The empty file made here is also the source of
  // the copy below.
  EXPECT_TRUE(files.createForWriting(dir / "app.css").ok());
  const Status copied = files.copyFile(dir / "app.css", dir / "copy.js");
  EXPECT_FALSE(copied.ok()) << "copies go through createForWriting";
  // The message names the creation step and the target, not the copy, because the fault was set on
  // `CreateFile` and is passed on unchanged.
  EXPECT_EQ(copied.message(), "cannot create file " + (dir / "copy.js").string() + ": Injected fault");

  files.setFreeSpace(1024);
  EXPECT_EQ(files.freeSpace(dir.path()).value_or(0), 1024);
  files.clearFaults();
  EXPECT_TRUE(files.list(dir / "versions").ok());
  // The fallback is the faked value itself, so a failed query also fails the test instead of
  // passing as "no longer 1024".
  EXPECT_NE(files.freeSpace(dir.path()).value_or(1024), 1024);
}

}  // namespace
}  // namespace lumorel
