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

struct FileSystemKind {
  std::string name;
  std::function<std::unique_ptr<FileSystem>()> make;
  friend void PrintTo(const FileSystemKind& kind, std::ostream* os) { *os << kind.name; }
};

class FileSystemContract : public ::testing::TestWithParam<FileSystemKind> {
 protected:
  void SetUp() override { files_ = GetParam().make(); }
  void touch(const fs::path& p, const std::string& contents = "x") {
    std::ofstream(p, std::ios::binary) << contents;
  }
  // Every name in a folder, hidden ones included.
  std::vector<std::string> allNames(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir dir_;
  std::unique_ptr<FileSystem> files_;
};

TEST_P(FileSystemContract, AtomicWriteReplacesContentAndLeavesNoTemporaryFile) {
  const fs::path file = dir_ / "ovelo_pending_stats.json";
  const std::string binary("\x00\x01\xff payload\n", 11);
  std::string error;
  ASSERT_TRUE(files_->writeAtomically(file, "first version, longer than the second", &error)) << error;
  ASSERT_TRUE(files_->writeAtomically(file, binary, &error)) << error;
  EXPECT_EQ(files_->readFile(file), binary);
  EXPECT_EQ(files_->fileSize(file), 11);
  EXPECT_EQ(allNames(dir_.path()), std::vector<std::string>{"ovelo_pending_stats.json"});
  ASSERT_TRUE(files_->writeAtomically(file, ""));
  EXPECT_EQ(files_->readFile(file), "");
}

TEST_P(FileSystemContract, AtomicWriteIntoMissingFolderFailsWithDescription) {
  const fs::path file = dir_ / "missing" / "file.json";
  std::string error;
  EXPECT_FALSE(files_->writeAtomically(file, "{}", &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  EXPECT_NE(error.find(file.string()), std::string::npos) << error;
  EXPECT_FALSE(files_->exists(file));
}

TEST_P(FileSystemContract, ListingSkipsHiddenNamesAndReportsKindAndModificationTime) {
  ASSERT_TRUE(files_->createDirectories(dir_ / "versions" / "AbCdE12345"));
  touch(dir_ / "versions" / "file.zip");
  std::string linkError;
  ASSERT_TRUE(files_->createSymbolicLink("file.zip", dir_ / "versions" / "link-to-file", &linkError)) << linkError;
  ASSERT_TRUE(files_->createSymbolicLink("AbCdE12345", dir_ / "versions" / "link-to-folder", &linkError));
  ASSERT_TRUE(files_->createSymbolicLink("absent", dir_ / "versions" / "link-dangling", &linkError));
  touch(dir_ / "versions" / ".DS_Store");
  ASSERT_TRUE(files_->createDirectories(dir_ / "versions" / ".hidden"));
  const int64_t anHourAgo = 1704067200123;
  std::string error;
  ASSERT_TRUE(files_->setModified(dir_ / "versions" / "AbCdE12345", anHourAgo, &error)) << error;

  auto entries = files_->list(dir_ / "versions", &error);
  ASSERT_TRUE(entries) << error;
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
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
    SCOPED_TRACE(name);
    EXPECT_EQ((*entries)[i].name, name);
    EXPECT_EQ((*entries)[i].isDirectory, directory);
    EXPECT_EQ((*entries)[i].isSymbolicLink, link);
    EXPECT_EQ((*entries)[i].isRegularFile, regular);
  }
}

TEST_P(FileSystemContract, ListingAMissingOrNonFolderPathIsAbsentWithDescription) {
  touch(dir_ / "plain");
  for (const fs::path& p : {dir_ / "absent", dir_ / "plain"}) {
    std::string error;
    EXPECT_FALSE(files_->list(p, &error)) << p;
    EXPECT_NE(error.find(p.string()), std::string::npos) << error;
  }
  EXPECT_EQ(files_->list(dir_.path())->size(), 1u);
}

TEST_P(FileSystemContract, RemoveAllTakesWholeTreesAndAbsentPathsSucceed) {
  ASSERT_TRUE(files_->createDirectories(dir_ / "tree" / "a" / "b"));
  touch(dir_ / "tree" / "a" / "b" / "index.html");
  touch(dir_ / "single");
  EXPECT_TRUE(files_->removeAll(dir_ / "tree"));
  EXPECT_TRUE(files_->removeAll(dir_ / "single"));
  EXPECT_TRUE(files_->removeAll(dir_ / "never-was"));
  EXPECT_FALSE(files_->exists(dir_ / "tree"));
  EXPECT_FALSE(files_->exists(dir_ / "single"));
}

TEST_P(FileSystemContract, RenameMovesAndMissingSourceFailsWithDescription) {
  touch(dir_ / "download.tmp", "bytes");
  std::string error;
  ASSERT_TRUE(files_->rename(dir_ / "download.tmp", dir_ / "download.zip", &error)) << error;
  EXPECT_FALSE(files_->exists(dir_ / "download.tmp"));
  EXPECT_EQ(files_->readFile(dir_ / "download.zip"), "bytes");

  EXPECT_FALSE(files_->rename(dir_ / "download.tmp", dir_ / "other", &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST_P(FileSystemContract, KindQueriesAndSizes) {
  touch(dir_ / "file", "12345");
  ASSERT_TRUE(files_->createDirectories(dir_ / "folder"));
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
  std::string error;
  EXPECT_TRUE(files_->createDirectories(dir_.path(), &error)) << error;
  EXPECT_FALSE(files_->createDirectories(dir_ / "file", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(files_->createDirectories(dir_ / "file" / "below", &error));
  EXPECT_FALSE(error.empty());
}

TEST_P(FileSystemContract, ReadingMissingFileOrFolderIsAbsentWithDescription) {
  std::string error;
  EXPECT_FALSE(files_->readFile(dir_ / "absent", &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  EXPECT_FALSE(files_->readFile(dir_.path(), &error));
  EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;
  EXPECT_FALSE(files_->setModified(dir_ / "absent", 0, &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST_P(FileSystemContract, FreeSpaceOfAPathNotYetCreatedIsThatOfItsNearestParent) {
  auto here = files_->freeSpace(dir_.path());
  auto below = files_->freeSpace(dir_ / "Library" / "Application Support" / "not yet");
  ASSERT_TRUE(here);
  ASSERT_TRUE(below);
  EXPECT_GT(*here, 0);
  // Other processes share the disk: the two readings are close, not equal.
  EXPECT_LT(std::abs(*here - *below), int64_t{64} * 1024 * 1024);
}

TEST_P(FileSystemContract, CreatedFileTakesItsPiecesInOrderAndReplacesOldContent) {
  const fs::path file = dir_ / "index.html";
  touch(file, "old content that is longer than the new one");
  std::string error;
  auto writer = files_->createFile(file, &error);
  ASSERT_TRUE(writer) << error;
  ASSERT_TRUE(writer->write("<html>", 6, &error)) << error;
  ASSERT_TRUE(writer->write("\0</html>", 8, &error)) << error;
  ASSERT_TRUE(writer->close(&error)) << error;
  EXPECT_EQ(files_->readFile(file), std::string("<html>\0</html>", 14));
  EXPECT_FALSE(writer->write("x", 1, &error)) << "a closed file takes no more data";

  EXPECT_FALSE(files_->createFile(dir_ / "missing" / "file", &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST_P(FileSystemContract, OpenedFileIsReadInPiecesToItsEnd) {
  const fs::path file = dir_ / "package.zip";
  touch(file, std::string("abc\0defg", 8));
  std::string error;
  auto reader = files_->openFile(file, &error);
  ASSERT_TRUE(reader) << error;
  char piece[5];
  EXPECT_EQ(reader->read(piece, sizeof piece, &error), 5u);
  EXPECT_EQ(std::string(piece, 5), std::string("abc\0d", 5));
  EXPECT_EQ(reader->read(piece, sizeof piece, &error), 3u);
  EXPECT_EQ(std::string(piece, 3), "efg");
  EXPECT_EQ(reader->read(piece, sizeof piece, &error), 0u) << "the end reads as zero bytes";

  EXPECT_FALSE(files_->openFile(dir_ / "absent", &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST_P(FileSystemContract, CopiedFileEqualsItsSourceAndReplacesOldContent) {
  // More than one piece of any copy loop, with bytes that a text copy would mangle.
  std::string content(600 * 1024 + 7, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) % 251);
  const fs::path source = dir_ / "app.js";
  touch(source, content);
  const fs::path copy = dir_ / "copy.js";
  touch(copy, std::string(content.size() * 2, 'x'));
  std::string error;
  ASSERT_TRUE(files_->copyFile(source, copy, &error)) << error;
  EXPECT_EQ(files_->readFile(copy), content);
  touch(dir_ / "empty");
  std::filesystem::resize_file(dir_ / "empty", 0);
  ASSERT_TRUE(files_->copyFile(dir_ / "empty", copy, &error)) << error;
  EXPECT_EQ(files_->fileSize(copy), 0);

  // A name shared with another file (a hard link) gets a file of its own; the other name keeps its bytes.
  const fs::path kept = dir_ / "kept.js";
  touch(kept, "kept");
  files_->removeAll(copy);
  ASSERT_EQ(files_->linkFile(kept, copy, &error), FileSystem::LinkOutcome::Linked) << error;
  ASSERT_TRUE(files_->copyFile(source, copy, &error)) << error;
  EXPECT_EQ(files_->readFile(copy), content);
  EXPECT_EQ(files_->readFile(kept), "kept");

  EXPECT_FALSE(files_->copyFile(dir_ / "absent", copy, &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  EXPECT_FALSE(files_->copyFile(source, dir_ / "missing" / "copy.js", &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST_P(FileSystemContract, LinkedFileSharesItsSourceContentAndNeverReplacesATakenName) {
  const fs::path source = dir_ / "app.js";
  touch(source, "console.log(1)");
  const fs::path linked = dir_ / "linked.js";
  std::string error;
  ASSERT_EQ(files_->linkFile(source, linked, &error), FileSystem::LinkOutcome::Linked) << error;
  EXPECT_EQ(files_->readFile(linked), "console.log(1)");
  ASSERT_TRUE(files_->removeAll(source));
  EXPECT_EQ(files_->readFile(linked), "console.log(1)") << "the content lives on under its other name";

  touch(dir_ / "taken.js", "old");
  EXPECT_EQ(files_->linkFile(linked, dir_ / "taken.js", &error), FileSystem::LinkOutcome::Exists);
  EXPECT_EQ(files_->readFile(dir_ / "taken.js"), "old");
  // A symbolic link is not followed: the name it stands at may have been planted to hand out a file
  // from anywhere. Nothing is made, and neither that file nor the link changes.
  ASSERT_TRUE(files_->createSymbolicLink("linked.js", dir_ / "alias.js"));
  EXPECT_EQ(files_->linkFile(dir_ / "alias.js", dir_ / "second.js", &error), FileSystem::LinkOutcome::Failed);
  EXPECT_FALSE(files_->exists(dir_ / "second.js"));
  EXPECT_FALSE(files_->isSymbolicLink(dir_ / "second.js"));
  EXPECT_EQ(fs::hard_link_count(linked), 1u);
  EXPECT_TRUE(files_->isSymbolicLink(dir_ / "alias.js"));
  EXPECT_FALSE(files_->openRegularFile(dir_ / "alias.js", &error)) << "a reader of plain files refuses a link";
  auto plain = files_->openRegularFile(linked, &error);
  ASSERT_TRUE(plain) << error;
  // Writes never go through a link at their path.
  EXPECT_FALSE(files_->createFile(dir_ / "alias.js", &error));
  EXPECT_FALSE(files_->appendFile(dir_ / "alias.js", 0, &error));
  EXPECT_FALSE(files_->lockFile(dir_ / "alias.js", true, &error));
  EXPECT_EQ(files_->readFile(linked), "console.log(1)");

  EXPECT_EQ(files_->linkFile(dir_ / "absent", dir_ / "x.js", &error), FileSystem::LinkOutcome::Failed);
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  EXPECT_EQ(files_->linkFile(linked, dir_ / "missing" / "x.js", &error), FileSystem::LinkOutcome::Failed);
  EXPECT_FALSE(files_->exists(dir_ / "x.js"));
}

TEST_P(FileSystemContract, AppendedFileContinuesAtTheOffsetAndLosesWhatLayBeyond) {
  const fs::path file = dir_ / "package_AbCdE12345.tmp";
  touch(file, "0123456789");
  std::string error;
  auto writer = files_->appendFile(file, 4, &error);
  ASSERT_TRUE(writer) << error;
  EXPECT_EQ(files_->readFile(file), "0123") << "bytes past the offset go at once";
  ASSERT_TRUE(writer->write("xy", 2, &error)) << error;
  ASSERT_TRUE(writer->close(&error)) << error;
  EXPECT_EQ(files_->readFile(file), "0123xy");

  EXPECT_FALSE(files_->appendFile(dir_ / "absent", 0, &error)) << "appending never creates the file";
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  EXPECT_FALSE(files_->exists(dir_ / "absent"));
}

TEST_P(FileSystemContract, LockedFileHasOneHolderAndKnowsWhenItsNameIsTaken) {
  const fs::path file = dir_ / "package_AbCdE12345.tmp";
  std::string error;
  EXPECT_FALSE(files_->lockFile(file, false, &error)) << "absent and not to be created";
  auto first = files_->lockFile(file, true, &error);
  ASSERT_TRUE(first) << error;
  EXPECT_TRUE(files_->exists(file));
  EXPECT_FALSE(files_->lockFile(file, false, &error)) << "a second holder waits for nobody";
  EXPECT_TRUE(first->stillNamedBy(file));

  ASSERT_TRUE(files_->rename(file, dir_ / "moved.tmp"));
  touch(file);
  EXPECT_FALSE(first->stillNamedBy(file)) << "the name now belongs to another file";
  EXPECT_TRUE(first->stillNamedBy(dir_ / "moved.tmp"));
  first.reset();
  EXPECT_TRUE(files_->lockFile(dir_ / "moved.tmp", false, &error)) << "released with its holder";
}

TEST_P(FileSystemContract, SymbolicLinksKeepTheirTargetTextAndAreSeenWithoutFollowing) {
  std::string error;
  ASSERT_TRUE(files_->createSymbolicLink("../../outside", dir_ / "dangling", &error)) << error;
  EXPECT_TRUE(files_->isSymbolicLink(dir_ / "dangling"));
  EXPECT_EQ(fs::read_symlink(dir_ / "dangling"), fs::path("../../outside"));
  EXPECT_FALSE(files_->exists(dir_ / "dangling")) << "exists() follows the link";
  touch(dir_ / "plain");
  EXPECT_FALSE(files_->isSymbolicLink(dir_ / "plain"));
  EXPECT_FALSE(files_->isSymbolicLink(dir_ / "absent"));
  EXPECT_FALSE(files_->createSymbolicLink("x", dir_ / "plain", &error)) << "an existing name is not replaced";
  EXPECT_NE(error.find("File exists"), std::string::npos) << error;
}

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
  ASSERT_TRUE(files.createDirectories(bundle));
  ASSERT_TRUE(files.createDirectories(dir / "versions" / "OtherOne12"));
  files.failRemoveAll(bundle / "." / "", 1);

  std::string error;
  EXPECT_FALSE(files.removeAll(bundle, &error));
  EXPECT_EQ(error, "cannot remove " + bundle.string() + ": Injected fault");
  EXPECT_TRUE(files.exists(bundle));
  EXPECT_TRUE(files.list(bundle, &error));
  EXPECT_TRUE(files.removeAll(dir / "versions" / "OtherOne12"));
  EXPECT_TRUE(files.removeAll(bundle)) << "a fault set for one time fails once";
  EXPECT_EQ(files.calls(FaultyFileSystem::Operation::RemoveAll), 3);
  EXPECT_EQ(files.injectedFailures(FaultyFileSystem::Operation::RemoveAll), 1);

  files.fail(FaultyFileSystem::Operation::List, [](const fs::path& p) { return p.filename() == "versions"; });
  EXPECT_FALSE(files.list(dir / "versions", &error));
  EXPECT_FALSE(files.list(dir / "versions", &error));
  EXPECT_EQ(error, "cannot list " + (dir / "versions").string() + ": Injected fault");

  // A disk that fills while a file is written: the first two pieces land, the third fails.
  const fs::path file = dir / "versions" / "big.bin";
  files.failFileWrites(file, 2);
  auto writer = files.createFile(file, &error);
  ASSERT_TRUE(writer) << error;
  EXPECT_TRUE(writer->write("ab", 2, &error));
  EXPECT_TRUE(writer->write("cd", 2, &error));
  EXPECT_FALSE(writer->write("ef", 2, &error));
  EXPECT_EQ(error, "cannot write to " + file.string() + ": Injected fault");
  EXPECT_TRUE(writer->close(&error));
  EXPECT_EQ(files.readFile(file), "abcd");
  files.fail(FaultyFileSystem::Operation::CreateFile, [](const fs::path& p) { return p.extension() == ".js"; });
  EXPECT_FALSE(files.createFile(dir / "app.js", &error));
  EXPECT_FALSE(files.exists(dir / "app.js"));
  EXPECT_TRUE(files.createFile(dir / "app.css", &error));
  EXPECT_FALSE(files.copyFile(dir / "app.css", dir / "copy.js", &error)) << "copies go through createFile";
  EXPECT_EQ(error, "cannot create file " + (dir / "copy.js").string() + ": Injected fault");

  files.setFreeSpace(1024);
  EXPECT_EQ(files.freeSpace(dir.path()), 1024);
  files.clearFaults();
  EXPECT_TRUE(files.list(dir / "versions"));
  EXPECT_NE(files.freeSpace(dir.path()), 1024);
}

}  // namespace
}  // namespace lumorel
