// The libzip reader against archives written by real archivers: Python's zipfile and the zip tool.
#include <gtest/gtest.h>

#include <random>

#include "platform/linux/libzip_zip_reader.h"
#include "support/fixtures/zips/zip_fixtures.h"
#include "support/temp_dir.h"

namespace lumorel {
namespace {

using test::ArchiveEntrySpec;
using Kind = ArchiveEntrySpec::Kind;

// Keeps the size of each delivered piece beside the joined content, so that a test can check how
// the data arrived as well as what it was.
struct ReadResult {
  std::string content;
  std::vector<std::size_t> chunkSizes;
};

// Drains one entry by always answering true, which asks the reader to go on. A ZipError passes
// through to the caller, and the pieces gathered until then are lost with it; a test that needs
// them has to call read itself.
ReadResult readAll(ZipArchive& archive, std::size_t index) {
  ReadResult result;
  archive.read(index, [&](const char* data, std::size_t size) {
    result.content.append(data, size);
    result.chunkSizes.push_back(size);
    return true;
  });
  return result;
}

std::vector<std::pair<std::string, ZipEntryKind>> listing(const ZipArchive& archive) {
  std::vector<std::pair<std::string, ZipEntryKind>> entries;
  for (std::size_t i = 0; i < archive.entryCount(); ++i) {
    ZipEntry entry = archive.entry(i);
    entries.emplace_back(entry.path, entry.kind);
  }
  return entries;
}

// Text that deflates well, and bytes that do not, both well over one chunk.
std::string compressibleText(std::size_t size) {
  std::string text;
  // Lines are added until the text is at least as long as asked, so the resize below only ever
  // cuts and cannot pad the text with NUL bytes.
  for (int line = 0; text.size() < size; ++line) text += "export const value" + std::to_string(line) + " = 'lorem ipsum';\n";
  text.resize(size);
  return text;
}

std::string randomBytes(std::size_t size, unsigned seed) {
  // The standard fixes the output of mt19937 for a given seed, so the same bytes come back on each
  // run and a failure can be repeated.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

// Rewrites the uncompressed size of the first entry in both of its headers: offset 22 of the local
// header, 24 of the central directory header.
void announceUncompressedSize(const fs::path& archive, uint32_t value) {
  // Only the first match of each signature is changed, so the entry under test has to be the first
  // one in the archive.
  std::string bytes = test::readText(archive);
  for (const auto& [signature, offset] :
       {std::pair{std::string("PK\x03\x04"), 22}, {std::string("PK\x01\x02"), 24}}) {
    const std::size_t at = bytes.find(signature);
    // On a missing signature this leaves only this helper, before anything is written; the calling
    // test goes on with its archive unchanged.
    ASSERT_NE(at, std::string::npos);
    // ZIP stores numbers with the lowest byte first: 10000 is 0x2710 and is written as 10 27 00
    // 00.
    for (int i = 0; i < 4; ++i) bytes[at + offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
  test::writeText(archive, bytes);
}

// googletest builds a new fixture for each test, so every test gets its own scratch folder object
// and reader, and the short archive names cannot clash between tests.
class ZipReaderTest : public ::testing::Test {
 protected:
  TempDir scratch{"lumorel-zip"};
  LibzipZipReader reader;
};

TEST_F(ZipReaderTest, ListsEntriesInArchiveOrderWithKindsFromUnixAttributes) {
  const fs::path archive = scratch / "order.zip";
  // The names are chosen so that sorting would change their order; a reader that sorted its
  // entries would fail the comparison.
  test::writeArchiveWithPython(archive, {{"z-last-name.js", "z"},
                                         {"assets/", "", Kind::Directory},
                                         {"assets/current", "next", Kind::Link},
                                         {"a-first-name.html", "<html>"},
                                         // A Unix directory mode without the trailing slash still is a directory.
                                         {"fonts", "", Kind::Directory}});
  auto zip = reader.open(archive);
  EXPECT_EQ(listing(*zip), (std::vector<std::pair<std::string, ZipEntryKind>>{
                               {"z-last-name.js", ZipEntryKind::File},
                               {"assets/", ZipEntryKind::Directory},
                               {"assets/current", ZipEntryKind::SymbolicLink},
                               {"a-first-name.html", ZipEntryKind::File},
                               {"fonts", ZipEntryKind::Directory}}));
  // "<html>" is six bytes long.
  EXPECT_EQ(zip->entry(3).uncompressedSize, 6u);
  EXPECT_EQ(readAll(*zip, 2).content, "next");  // a link's content is its target text
}

TEST_F(ZipReaderTest, KindsOfAnArchiveMadeWithoutUnixModes) {
  const fs::path archive = scratch / "dos.zip";
  // The false in each entry leaves out the Unix mode. "media" has no trailing slash either, so its
  // kind has to come from something other than the mode or the name.
  test::writeArchiveWithPython(archive, {{"static/", "", Kind::Directory, false},
                                         {"static/app.js", "js", Kind::File, false},
                                         {"media", "", Kind::Directory, false}});
  auto zip = reader.open(archive);
  EXPECT_EQ(listing(*zip), (std::vector<std::pair<std::string, ZipEntryKind>>{
                               {"static/", ZipEntryKind::Directory},
                               {"static/app.js", ZipEntryKind::File},
                               {"media", ZipEntryKind::Directory}}));
}

TEST_F(ZipReaderTest, ArchiveOfTheZipToolWithSymbolicLinks) {
  const fs::path tree = scratch / "tree";
  const std::string script = compressibleText(70000);
  test::writeText(tree / "dist/index.html", "<html>hello</html>");
  test::writeText(tree / "dist/assets/next/app.js", script);
  test::writeText(tree / "dist/empty.txt", "");
  // The target is relative and is stored as given, so reading the link's entry later has to yield
  // exactly "next".
  fs::create_directory_symlink("next", tree / "dist/assets/current");
  const fs::path archive = scratch / "tool.zip";
  test::writeArchiveWithZipTool(archive, tree, {"dist"});

  auto zip = reader.open(archive);
  // The zip tool adds files in the order it meets them in the folder, which is not fixed. The
  // entries are therefore compared by name, and their indexes are kept for the reads below.
  std::map<std::string, ZipEntryKind> kinds;
  std::map<std::string, std::size_t> indexOf;
  for (std::size_t i = 0; i < zip->entryCount(); ++i) {
    kinds[zip->entry(i).path] = zip->entry(i).kind;
    indexOf[zip->entry(i).path] = i;
  }
  // The exact comparison also shows that the link was archived as a link: had it been followed,
  // there would be entries below dist/assets/current/.
  EXPECT_EQ(kinds, (std::map<std::string, ZipEntryKind>{{"dist/", ZipEntryKind::Directory},
                                                        {"dist/index.html", ZipEntryKind::File},
                                                        {"dist/empty.txt", ZipEntryKind::File},
                                                        {"dist/assets/", ZipEntryKind::Directory},
                                                        {"dist/assets/next/", ZipEntryKind::Directory},
                                                        {"dist/assets/next/app.js", ZipEntryKind::File},
                                                        {"dist/assets/current", ZipEntryKind::SymbolicLink}}));
  // operator[] gives index 0 for a name that is not in the map, so a missing entry would read the
  // wrong one here; the comparison of kinds above is what reports that case clearly.
  EXPECT_EQ(readAll(*zip, indexOf["dist/assets/next/app.js"]).content, script);
  EXPECT_EQ(readAll(*zip, indexOf["dist/assets/current"]).content, "next");
  EXPECT_EQ(readAll(*zip, indexOf["dist/empty.txt"]).content, "");
}

TEST_F(ZipReaderTest, StreamsDeflatedAndStoredContentInBoundedChunks) {
  // Two full chunks and 100 bytes more, so the text needs at least three pieces, the last of them
  // not full. The random bytes exceed one chunk by a single byte.
  const std::string text = compressibleText(ZipArchive::kChunkSize * 2 + 100);
  const std::string bytes = randomBytes(ZipArchive::kChunkSize + 1, 7);
  const fs::path archive = scratch / "chunks.zip";
  test::writeArchiveWithPython(archive, {{"text.js", text, Kind::File, true, true},
                                         {"random.bin", bytes, Kind::File, true, false},
                                         {"random-deflated.bin", bytes, Kind::File, true, true}});
  auto zip = reader.open(archive);
  for (std::size_t i = 0; i < 3; ++i) {
    ReadResult result = readAll(*zip, i);
    EXPECT_EQ(result.content, i == 0 ? text : bytes) << zip->entry(i).path;
    for (std::size_t size : result.chunkSizes) EXPECT_LE(size, ZipArchive::kChunkSize);
    // The division rounds down: for the text it gives 2, for the random entries 1. It is only a
    // lower bound, since the reader is free to deliver smaller pieces.
    EXPECT_GE(result.chunkSizes.size(), result.content.size() / ZipArchive::kChunkSize);
  }
}

TEST_F(ZipReaderTest, EntriesReadInAnyOrderFromAnArchiveLargerThanTheReadWindow) {
  // Random bytes do not compress: the archive is several MiB, and reading backwards or skipping
  // entries moves far outside whatever part of the file was read last.
  std::vector<std::string> contents;
  std::vector<test::ArchiveEntrySpec> entries;
  for (unsigned i = 0; i < 6; ++i) {
    // Seed and length both differ per entry, so content taken from the wrong entry cannot pass for
    // the right one.
    contents.push_back(randomBytes(700000 + i, i));
    // Even entries are deflated and odd ones stored, so the jumps below go back and forth between
    // the two methods.
    entries.push_back({"part" + std::to_string(i) + ".bin", contents.back(), Kind::File, true, i % 2 == 0});
  }
  const fs::path archive = scratch / "large.zip";
  test::writeArchiveWithPython(archive, entries);
  // Guards the premise of the test. The six entries hold 4,200,015 bytes against a limit of
  // 4,194,304, so making them even slightly smaller fails here.
  ASSERT_GT(fs::file_size(archive), 4u << 20);
  auto zip = reader.open(archive);
  // Starts at the end, jumps back to the start, skips forward, reads entry 3 twice in a row and
  // then moves both ways. Each read has to begin at the entry's own start, whatever was read
  // before.
  for (std::size_t i : {5, 0, 3, 3, 1, 4, 2}) EXPECT_EQ(readAll(*zip, i).content, contents[i]) << i;
}

TEST_F(ZipReaderTest, ConsumerCanStopReadingEarly) {
  const fs::path archive = scratch / "stop.zip";
  test::writeArchiveWithPython(archive, {{"big.js", compressibleText(ZipArchive::kChunkSize * 3)}});
  auto zip = reader.open(archive);
  int calls = 0;
  // The first call returns true (1 < 2), the second false (2 < 2). The entry fills at least three
  // chunks, so exactly two calls prove that the reader stopped when told to. Stopping this way is
  // not an error, and nothing is thrown.
  zip->read(0, [&](const char*, std::size_t) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST_F(ZipReaderTest, OpeningSomethingThatIsNotAnArchiveFails) {
  test::writeText(scratch / "not.zip", "this is plain text, not an archive");
  for (const fs::path& path : {scratch / "not.zip", scratch / "missing.zip"}) {
    try {
      reader.open(path);
      // ADD_FAILURE records the failure and goes on, where FAIL would leave the test before the
      // second path was tried.
      ADD_FAILURE() << "opened " << path;
    } catch (const ZipError& error) {
      // Only the fixed start of the message is checked; the reason after the colon differs between
      // a missing file and one that is not an archive.
      EXPECT_NE(std::string(error.what()).find("Cannot open archive " + path.string() + ": "), std::string::npos)
          << error.what();
    }
  }
}

TEST_F(ZipReaderTest, DamagedCompressedDataFailsTheReadEvenWithoutTheCrcCheck) {
  const fs::path archive = scratch / "damaged.zip";
  test::writeArchiveWithPython(archive, {{"app.js", compressibleText(40000)}});
  test::damageEntryData(archive, "app.js");
  auto zip = reader.open(archive);
  try {
    readAll(*zip, 0);
    FAIL() << "damaged data was read";
  } catch (const ZipError& error) {
    // The text names the decompression error and not the CRC-32 mismatch, which shows that the
    // damage was noticed while inflating.
    EXPECT_EQ(std::string(error.what()), "Cannot read entry \"app.js\" of " + archive.string() +
                                             ": compressed data is damaged (invalid block type)");
  }
}

TEST_F(ZipReaderTest, ContentThatDoesNotMatchTheAnnouncedSizeFailsTheRead) {
  // A small entry (inflated in one piece) and a large one (streamed), each announced one byte
  // too long and one byte too short in both of its headers.
  for (const std::size_t size : {std::size_t{5000}, ZipArchive::kChunkSize * 2}) {
    for (const int delta : {1, -1}) {
      SCOPED_TRACE(std::to_string(size) + " announced " + std::to_string(delta));
      const fs::path archive = scratch / "size.zip";
      test::writeArchiveWithPython(archive, {{"app.js", compressibleText(size)}});
      // The -1 turns into the largest size_t, and the sum wraps round to one less: 5000 becomes
      // 4999.
      announceUncompressedSize(archive, static_cast<uint32_t>(size + delta));
      const std::string announced = std::to_string(size + delta);
      auto zip = reader.open(archive);
      try {
        readAll(*zip, 0);
        ADD_FAILURE() << "read";
      } catch (const ZipError& error) {
        // Content that runs past the announced size is not inflated to its end, so its length is not known.
        const std::string problem =
            delta < 0 ? "content is longer than the " + announced + " bytes the archive says"
                      : "content is " + std::to_string(size) + " bytes, the archive says " + announced;
        // For 5000 bytes, delta 1 gives "content is 5000 bytes, the archive says 5001", and delta
        // -1 gives "content is longer than the 4999 bytes the archive says".
        EXPECT_EQ(std::string(error.what()),
                  "Cannot read entry \"app.js\" of " + archive.string() + ": " + problem);
      }
    }
  }
}

TEST_F(ZipReaderTest, ContentPastTheAnnouncedSizeNeverReachesTheConsumer) {
  // 64 MiB of zeros deflate to some 64 KB: announced as 10,000 bytes, an entry that is inflated until its
  // stream ends would hand over all 64 MiB before its size could be compared.
  for (const uint32_t announced : {10000u, static_cast<uint32_t>(ZipArchive::kChunkSize * 3 + 5)}) {
    SCOPED_TRACE(announced);
    const fs::path archive = scratch / "bomb.zip";
    test::writeOverlappingArchive(archive, {"zeros.bin"}, 64u << 20);
    announceUncompressedSize(archive, announced);
    auto zip = reader.open(archive);
    // Counted outside the callback, so the total is still there after read has thrown.
    std::size_t delivered = 0;
    EXPECT_THROW(zip->read(0,
                           [&](const char*, std::size_t size) {
                             delivered += size;
                             return true;
                           }),
                 ZipError);
    // Bytes up to the announced size may arrive before the error does. A consumer therefore cannot
    // treat what it received as complete until read has returned normally.
    EXPECT_LE(delivered, announced);
  }
}

TEST_F(ZipReaderTest, AWrongCrcIsRefusedForDeflatedAndStoredEntries) {
  const fs::path archive = scratch / "crc.zip";
  // Both sizes: one inflated in a single call, one streamed in chunks.
  const std::string small = compressibleText(30000);
  const std::string large = compressibleText(3 * ZipArchive::kChunkSize);
  test::writeArchiveWithPython(archive, {{"deflated.js", small},
                                         {"stored.js", small, Kind::File, true, false},
                                         {"large.js", large}});
  std::string bytes = test::readText(archive);
  // Change the CRC-32 of every local header (offset 14) and central directory header (offset 16).
  for (const auto& [signature, offset] : {std::pair{std::string("PK\x03\x04"), 14}, {std::string("PK\x01\x02"), 16}}) {
    // The search resumes behind the four signature bytes just found, so each header is changed
    // once; a second XOR would restore the old value.
    for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
      // XOR with a value other than zero changes the byte whatever it was, where writing a fixed
      // value could happen to match it.
      bytes[at + offset] = static_cast<char>(bytes[at + offset] ^ 0x5A);
    }
  }
  test::writeText(archive, bytes);
  auto zip = reader.open(archive);
  for (std::size_t index : {0u, 1u, 2u}) {
    const std::string name = zip->entry(index).path;
    try {
      readAll(*zip, index);
      // Records the failure without leaving the loop, so the remaining entries are tried as well.
      ADD_FAILURE() << name << ": a wrong CRC-32 must fail the read";
    } catch (const ZipError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Cannot read entry \"" + name + "\" of " + archive.string() + ": content does not match the archive's CRC-32");
    }
  }
  // Opened as an archive whose digest was already compared, the same entries read whole.
  auto trusted = reader.open(archive, ZipEntryCheck::None);
  // Only the CRC fields were changed and the entry data is intact, so with ZipEntryCheck::None the
  // original content has to come back in full.
  EXPECT_EQ(readAll(*trusted, 0).content, small);
  EXPECT_EQ(readAll(*trusted, 1).content, small);
  EXPECT_EQ(readAll(*trusted, 2).content, large);
}

TEST_F(ZipReaderTest, EntryIndexOutOfRangeIsAnError) {
  const fs::path archive = scratch / "one.zip";
  test::writeArchiveWithPython(archive, {{"a.js", "a"}});
  auto zip = reader.open(archive);
  EXPECT_EQ(zip->entryCount(), 1u);
  // Indexes run from 0 to entryCount() - 1, so with one entry, 1 is the first index out of range.
  EXPECT_THROW(zip->entry(1), ZipError);
}

}  // namespace
}  // namespace lumorel
