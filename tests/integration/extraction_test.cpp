// Archives made by the standard zip tool (with --symlinks) and by the bundle generator, unpacked on
// the real disk: the bundle folder must hold exactly the tree that was zipped.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "LumorelPlugin/bundle/archive_extraction.h"
#include "LumorelPlugin/bundle/custom_error.h"
#include "platform/linux/libzip_zip_reader.h"
#include "platform/linux/local_file_system.h"
#include "platform/linux/thread_dispatcher.h"
#include "support/fixtures/zips/zip_fixtures.h"
#include "support/temp_dir.h"

namespace lumorel {
namespace {

// Relative path → "file:<content>", "dir" or "link:<target>", links not followed.
std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      tree[relative] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[relative] = "dir";
    } else {
      tree[relative] = "file:" + test::readText(it->path());
    }
  }
  return tree;
}

// Every path below `root`, links not followed: what exists, without reading it.
std::set<std::string> pathsUnder(const fs::path& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.insert(entry.path().string());
  return paths;
}

class ExtractionOnDisk : public ::testing::Test {
 protected:
  ExtractionOnDisk()
      : platform{.dispatcher = &threads, .files = &files}, env(platform),
        extraction(env, reader, dir / "Library", [this](const std::string&, int percent) { progress.push_back(percent); }) {
    fs::create_directories(dir / "Library");
  }

  fs::path root() const { return dir / "Library/ZoDevoz/bundles"; }

  TempDir dir{"lumorel-extract"};
  LocalFileSystem files;
  ThreadDispatcher threads;  // archives of many entries are unpacked by helpers on its operation queue
  Platform platform;
  EngineEnvironment env;
  LibzipZipReader reader;
  ArchiveExtraction extraction;
  std::vector<int> progress;
};

TEST_F(ExtractionOnDisk, ArchiveOfTheZipToolWithSymbolicLinksIsUnpackedAsZipped) {
  const fs::path source = dir / "source";
  test::writeText(source / "dist/index.html", "<html><script src=assets/current/app.js></script></html>");
  test::writeText(source / "dist/assets/next/app.js", std::string(50000, 'a') + "console.log('next');");
  test::writeText(source / "dist/assets/next/empty.css", "");
  test::writeText(source / "dist/a..b.js", "dots");
  fs::create_directories(source / "dist/assets/empty-folder");
  fs::create_directory_symlink("next", source / "dist/assets/current");
  const fs::path archive = dir / "Documents/a1B2c3D4e5";
  fs::create_directories(archive.parent_path());
  test::writeArchiveWithZipTool(archive, source, {"dist"});

  extraction.extract(archive, "a1B2c3D4e5", root(), true);

  EXPECT_EQ(treeOf(root() / "a1B2c3D4e5"), treeOf(source / "dist"));
  EXPECT_EQ(test::readText(root() / "a1B2c3D4e5/assets/current/app.js"), test::readText(source / "dist/assets/next/app.js"));
  EXPECT_EQ(progress.front(), 75);
  EXPECT_EQ(progress.back(), 81);
  EXPECT_FALSE(fs::exists(archive));
  for (const auto& entry : fs::directory_iterator(dir / "Library")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("ovelo_unzip_")) << entry.path();
  }
}

TEST_F(ExtractionOnDisk, ZipToolArchiveWithoutATopFolderIsNotFlattened) {
  const fs::path source = dir / "source";
  test::writeText(source / "index.html", "<html>");
  test::writeText(source / "js/app.js", "app");
  const fs::path archive = dir / "flat.zip";
  test::writeArchiveWithZipTool(archive, source);
  extraction.extract(archive, "Flat000000", root(), true);
  EXPECT_EQ(treeOf(root() / "Flat000000"), treeOf(source));
}

TEST_F(ExtractionOnDisk, GeneratedBenchmarkBundleRoundTrips) {
  // The small bundle of the benchmarks: 300 files in one dist/, text deflated and media stored.
  const fs::path generator = fs::path(LUMOREL_SOURCE_DIR) / "bench/bundle_generator.py";
  const fs::path archive = dir / "small.zip";
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  test::runTool({python, generator.string(), "--size", "small", "--out", (dir / "generated").string(),
                 "--zip", archive.string()});
  extraction.extract(archive, "Small00000", root(), true);
  const auto expected = treeOf(dir / "generated/dist");
  EXPECT_EQ(expected.count("index.html"), 1u);
  EXPECT_EQ(treeOf(root() / "Small00000"), expected);
}

TEST_F(ExtractionOnDisk, ZipToolArchiveWithAChainOfLinksLeavingTheBundleIsRefused) {
  // Each link points into its own folder as text, but "up" is the folder above the bundle on disk
  // ("same" is the bundle itself), and each further link climbs one folder higher.
  const fs::path source = dir / "source";
  test::writeText(source / "dist/index.html", "<html>");
  fs::create_directory_symlink(".", source / "dist/same");
  fs::create_directory_symlink("same/..", source / "dist/up");
  for (int i = 2; i <= 4; ++i) {
    fs::create_directory_symlink((i == 2 ? "up" : "up" + std::to_string(i - 1)) + "/..",
                                 source / "dist" / ("up" + std::to_string(i)));
  }
  const fs::path archive = dir / "Documents/Chain00000";
  fs::create_directories(archive.parent_path());
  test::writeArchiveWithZipTool(archive, source, {"dist"});
  fs::create_directories(root());
  const auto before = pathsUnder(dir.path());

  EXPECT_THROW(extraction.extract(archive, "Chain00000", root(), true), CustomError);
  EXPECT_EQ(pathsUnder(dir.path()), before)
      << "nothing was made anywhere, inside the bundle root or beside it";
}

TEST_F(ExtractionOnDisk, ArchiveWhoseEntriesShareOneStreamIsRefusedBeforeAnythingIsWritten) {
  // 40 entries that all point at one deflated stream of 64 MiB of zeros: a 64 KB archive declaring
  // 2.5 GiB, more than a bundle may unpack to.
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("part" + std::to_string(i) + ".bin");
  const fs::path archive = dir / "Documents/Bomb000000";
  fs::create_directories(archive.parent_path());
  test::writeOverlappingArchive(archive, names, 64u << 20);
  ASSERT_LT(fs::file_size(archive), 1u << 20);
  fs::create_directories(root());
  const auto before = pathsUnder(dir.path());

  try {
    extraction.extract(archive, "Bomb000000", root(), true);
    ADD_FAILURE() << "extracted";
  } catch (const CustomError& error) {
    EXPECT_EQ(error.kind(), CustomError::Kind::cannotUnzip);
  }
  EXPECT_EQ(pathsUnder(dir.path()), before);
  EXPECT_EQ(progress, std::vector<int>{75});
}

}  // namespace
}  // namespace lumorel
