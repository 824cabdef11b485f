// A container that someone else changed: entries of the file cache, the cache folder, the bundle
// folders and the download folder replaced by links to places outside the container (or by a hard
// link to an outside file). Each install either repairs what it may throw away (the cache) or refuses
// with its log line, installs only bytes that match the manifest, and writes nothing outside the
// container. Real HTTP (libcurl) against a local server, the real disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/manifest/manifest_cache.h"
#include "platform/crypto.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/libzip_zip_reader.h"
#include "platform/linux/sqlite_defaults_store.h"
#include "support/manual_dispatcher.h"
#include "support/engine_fixture.h"
#include "support/fixtures/zips/zip_fixtures.h"
#include "support/test_server_local.h"
#include "support/tree_files.h"

namespace lumorel {
namespace {

// The id handed to the engine for the bundle it installs. The checks after an install look in
// folderOf(kId), so both places must use the same value.
constexpr const char* kId = "Dmg0123456";

// Lowercase or uppercase does not matter to the tests as long as every hash comes from here: the
// manifest, the names of cache entries and the comparison of damaged files all use this one
// function.
std::string sha256Hex(const std::string& bytes) {
  const auto digest = crypto::sha256(bytes.data(), bytes.size());
  return crypto_encoding::hexEncode(digest.data(), digest.size());
}

// The size comes from fs::file_size, which throws when the file is missing, so a missing file
// fails the test instead of reading as empty. A link is followed, which is why callers check
// is_symlink separately.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(fs::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Every entry below `folder` with its content (a link's target).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // Keys are paths relative to `folder`, so two snapshots compare equal only if no entry was
  // added, removed, changed in content or pointed elsewhere. The iterator does not descend into
  // linked folders.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(folder).string();
    // Must come before the regular-file test: is_regular_file follows links, so a link to a file
    // would otherwise be recorded as that file's content and a swap of one for the other would go
    // unseen.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = readAll(it->path());
    } else {
      out[rel] = "folder";
    }
  }
  return out;
}

// The files (device and inode) below `folder`, links not followed: a hard link between the container
// and an outside file shows as one file in both.
std::set<std::pair<dev_t, ino_t>> filesBelow(const fs::path& folder) {
  // The device is part of the key because inode numbers are unique only within one file system.
  std::set<std::pair<dev_t, ino_t>> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    // lstat describes the link itself, so a symbolic link is not counted as the file it points to.
    // An entry that cannot be examined is left out.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.insert({st.st_dev, st.st_ino});
  }
  return out;
}

// The app's files: small ones (hashed again when taken from the cache) and one over that size.
const std::string kIndex = "<html>the release</html>";
const std::string kSmall = "console.log('the release');\n";
// 65536 bytes of one letter. The damaged cache entry for it has the same length but another
// letter, so only the content gives it away.
const std::string kLarge(64 * 1024, 'L');

// One row of the table below: how to damage a fresh container, which install to run and what must
// be logged. The defaults describe a manifest install that succeeds with a warning.
struct Case {
  std::string name;
  // Damages the container before the install; `outside` is a folder beside it.
  std::function<void(EngineFixture&, const fs::path& outside)> damage;
  bool archive = false;           // install the archive instead of the manifest
  bool refused = false;           // the install must fail
  LogLevel level = LogLevel::warn;
  std::string line;               // the log line that reports it
  // Two forms: after "Path: " comes a path that the test joins to the container's root; any other
  // text is compared as it stands. Either way it is only the start of the expected line.
  std::string detailPrefix;       // the debug line after it, relative to the container's root
};

TEST(DamagedContainer, LinksAndForeignCacheEntriesAreRefusedOrRepairedAndNothingIsWrittenOutside) {
  test::LocalTestServer server;
  const std::map<std::string, std::string> served = {{"index.html", kIndex}, {"app.js", kSmall}, {"big.bin", kLarge}};
  for (const auto& [name, content] : served) {
    // The init-capture gives each handler its own copy of the content, since it runs later, when a
    // request arrives, and not during this loop.
    server.server().Get("/files/" + name, [content = content](const httplib::Request&, httplib::Response& res) {
      res.set_content(content, "application/octet-stream");
    });
  }
  std::string zip;
  {
    TempDir made("lumorel-damaged-zip");
    // The archive holds two of the three served files; big.bin is only in the manifest. The bytes
    // are read into `zip` while the temporary folder still exists.
    test::writeArchiveWithPython(made / "r.zip", {{"index.html", kIndex}, {"app.js", kSmall}});
    zip = readAll(made / "r.zip");
  }
  server.server().Get("/r.zip", [&zip](const httplib::Request&, httplib::Response& res) {
    res.set_content(zip, "application/zip");
  });
  const std::string base = server.start();
  std::vector<ManifestEntry> manifest;
  // The hashes are those of the genuine content, so whatever a damaged cache supplies in its place
  // cannot match the manifest.
  for (const auto& [name, content] : served) manifest.push_back({name, sha256Hex(content), base + "/files/" + name});

  const auto cacheOf = [](EngineFixture& f) { return f.container.caches() / "ovelo_downloads"; };
  // Puts `content` outside and makes `entry` a link to it.
  const auto linkOut = [](const fs::path& outside, const std::string& content, const fs::path& entry) {
    // The temporary stream closes at the end of this statement, so the planted bytes are on disk
    // before the link to them is made.
    std::ofstream(outside / "planted") << content;
    fs::create_directories(entry.parent_path());
    fs::create_symlink(outside / "planted", entry);
  };
  const auto folderLink = [](const fs::path& target, const fs::path& link) {
    fs::create_directories(target);
    fs::create_directories(link.parent_path());
    // Creating a link fails where something already exists, so a real folder at that place is
    // removed first. If the place already holds a link, only the link goes, not its target.
    fs::remove_all(link);
    fs::create_directory_symlink(target, link);
  };
  const std::string wrong = "alert('not the release');\n";
  // After each damage come `archive` and `refused`. Damage to the cache expects false, false and a
  // warning, because the cache can be rebuilt; a link on the way to the bundles or Documents
  // expects a refusal and an error.
  const std::vector<Case> cases = {
      {"cache entry links to an outside file",
       [&](EngineFixture& f, const fs::path& outside) {
         // The entry's name carries the hash of the genuine app.js while the target holds `wrong`,
         // so trusting the name alone would install the wrong script.
         linkOut(outside, wrong, cacheOf(f) / (sha256Hex(kSmall) + "_app.js"));
       },
       false, false, LogLevel::warn, "Removed an untrusted file cache entry", "File: "},
      {"large cache entry links to an outside file",
       [&](EngineFixture& f, const fs::path& outside) {
         // Same length as the genuine file, 65536 bytes, so comparing sizes would not reveal the
         // swap.
         linkOut(outside, std::string(kLarge.size(), 'X'), cacheOf(f) / (sha256Hex(kLarge) + "_big.bin"));
       },
       false, false, LogLevel::warn, "Removed an untrusted file cache entry", "File: "},
      {"cache entry is a hard link to an outside file",
       [&](EngineFixture& f, const fs::path& outside) {
         std::ofstream(outside / "planted") << wrong;
         fs::create_directories(cacheOf(f));
         // A hard link looks like any plain file, so no link check can catch it. That is why the
         // expected detail here is the hash mismatch and not a file name.
         fs::create_hard_link(outside / "planted", cacheOf(f) / (sha256Hex(kSmall) + "_app.js"));
       },
       false, false, LogLevel::warn, "Removed an untrusted file cache entry", "Error: content does not match its hash"},
      {"partial download links to an outside file",
       [&](EngineFixture& f, const fs::path& outside) {
         // The partial file's name is derived from the hash and the URL, so both must equal those
         // in the manifest entry or the install would never meet this file. Resuming through the
         // link would append to the outside file, which the snapshot would show.
         linkOut(outside, "x", cacheOf(f) / ManifestCache::partialName(sha256Hex(kLarge), base + "/files/big.bin"));
       },
       false, false, LogLevel::warn, "Removed an untrusted file cache entry", "File: partial_"},
      {"cache folder links outside",
       [&](EngineFixture& f, const fs::path& outside) { folderLink(outside / "cache", cacheOf(f)); },
       false, false, LogLevel::warn, "Replaced a symbolic link on the way to the file cache",
       "Path: Library/Caches/ovelo_downloads"},
      {"Caches folder links outside",
       [&](EngineFixture& f, const fs::path& outside) { folderLink(outside / "caches", f.container.caches()); },
       false, false, LogLevel::warn, "Replaced a symbolic link on the way to the file cache", "Path: Library/Caches"},
      {"bundle folder links outside",
       [&](EngineFixture& f, const fs::path& outside) { folderLink(outside / "bundles", f.bundleRoot()); },
       false, true, LogLevel::error, "Refused to write through a symbolic link", "Path: Library/ZoDevoz/bundles"},
      {"folder above the bundles links outside",
       [&](EngineFixture& f, const fs::path& outside) {
         // The link sits one level above the bundle folder, so checking only the last folder of
         // the path would miss it.
         folderLink(outside / "zodevoz", f.container.library() / "ZoDevoz");
       },
       false, true, LogLevel::error, "Refused to write through a symbolic link", "Path: Library/ZoDevoz"},
      {"archive into a bundle folder that links outside",
       [&](EngineFixture& f, const fs::path& outside) { folderLink(outside / "bundles", f.bundleRoot()); },
       true, true, LogLevel::error, "Refused to write through a symbolic link", "Path: Library/ZoDevoz/bundles"},
      {"archive into a Documents folder that links outside",
       [&](EngineFixture& f, const fs::path& outside) { folderLink(outside / "documents", f.container.documents()); },
       true, true, LogLevel::error, "Refused to write through a symbolic link", "Path: Documents"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own container and engine, so damage and log lines from one row cannot
    // affect the next.
    EngineFixture fixture;
    CurlHttpClient http;
    LibzipZipReader zip_reader;
    auto engine = fixture.makeDownloadingEngine(http, zip_reader, kId);
    engine->setTimeout(5.0);
    // 8 GiB, so the outcome does not depend on the machine's real free space. The shift needs 64
    // bits: 8 << 30 is 2^33, too large for a 32-bit int.
    fixture.files.setFreeSpace(int64_t{8} << 30);
    const fs::path outside = fixture.dir.path() / "outside";
    fs::create_directories(outside);
    c.damage(fixture, outside);
    // Taken after the damage, so the planted file and linked folders belong to the baseline and
    // only the install's own changes can show up.
    const auto outsideBefore = snapshot(outside);

    // Stays empty when the install throws, which is how a refusal arrives. An exception in a case
    // that should succeed is recorded with its message, and the remaining checks still run.
    std::optional<BundleInfo> installed;
    try {
      installed = c.archive ? engine->download(base + "/r.zip", "2.0.0", "")
                            : engine->downloadManifest(manifest, "2.0.0", "");
    } catch (const std::exception& e) {
      EXPECT_TRUE(c.refused) << e.what();
    }
    // Runs the work still queued on the manual dispatcher before anything is checked, so its
    // writes and log lines count too.
    fixture.dispatcher.runUntilIdle();

    EXPECT_EQ(snapshot(outside), outsideBefore);
    // Equal content does not prove separation: a hard link left in the cache would pass the
    // snapshot. Comparing device and inode finds a file that is shared by both sides.
    const auto outsideFiles = filesBelow(outside);
    for (const auto& file : filesBelow(fixture.container.root()))
      EXPECT_FALSE(outsideFiles.contains(file)) << "a file of the container is an outside file";
    EXPECT_TRUE(fixture.log.contains(c.level, c.line)) << c.line;
    // "Path: " is six characters, so "Path: Library/Caches" becomes "Path: " followed by the
    // container's root and /Library/Caches. Since the comparison is starts_with, a longer path
    // below that folder would match as well.
    const std::string detail = c.detailPrefix.starts_with("Path: ")
                                   ? "Path: " + (fixture.container.root() / c.detailPrefix.substr(6)).string()
                                   : c.detailPrefix;
    const auto lines = fixture.log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const LoggedLine& line) {
      return line.level == LogLevel::debug && line.message.starts_with(detail);
    })) << detail;
    // A refused case ends here; the checks on outside files and the log above have already covered
    // it.
    if (c.refused) {
      EXPECT_FALSE(installed);
      continue;
    }
    // Guards the dereference below. The failure is not fatal, so the remaining cases still run.
    if (!installed) {
      ADD_FAILURE() << "not installed";
      continue;
    }
    EXPECT_EQ(installed->getStatus(), "pending");
    const fs::path folder = fixture.folderOf(kId);
    // Expects all three served files, including big.bin, which the archive lacks. This holds
    // because both archive cases are refused and never get here.
    for (const auto& [name, content] : served) {
      EXPECT_FALSE(fs::is_symlink(folder / name)) << name;
      EXPECT_EQ(readAll(folder / name), content) << name;
    }
    // The cache is a real folder again and holds the verified files, as plain files.
    EXPECT_FALSE(fs::is_symlink(cacheOf(fixture)));
    // is_symlink looks only at the last part of a path, so the cache folder and the Caches folder
    // above it each need their own check.
    EXPECT_FALSE(fs::is_symlink(fixture.container.caches()));
    const fs::path entry = cacheOf(fixture) / (sha256Hex(kSmall) + "_app.js");
    EXPECT_FALSE(fs::is_symlink(entry));
    // In the cases that planted a false app.js entry, this is the same name, now with the genuine
    // content.
    EXPECT_EQ(readAll(entry), kSmall);
  }
}

// How large the largest garbage file is, in MiB (100 unless LUMOREL_TEST_GARBAGE_MIB says otherwise).
int64_t garbageMiB() {
  const char* text = std::getenv("LUMOREL_TEST_GARBAGE_MIB");
  // Text that is not a number reads as 0 and is raised to 1, as are zero and negative values;
  // "300" gives 300.
  return text ? std::max<int64_t>(1, std::atoll(text)) : 100;
}

// Random bytes; a large file repeats one random MiB, each copy stamped with its number.
void writeGarbage(const fs::path& file, int64_t bytes) {
  // A fixed seed, so every run writes the same bytes and a failure can be repeated.
  std::mt19937_64 random(20270104);
  // 131072 words of 8 bytes make 1 MiB.
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  for (uint64_t& word : block) word = random();
  // Truncating first means nothing of the old database remains, even when the garbage is shorter
  // than it was.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // Adding one to the first word after each write makes every copy of the block differ. For 4096
  // bytes the loop runs once and writes only the start of the block; for 100 MiB it runs 100
  // times.
  for (int64_t written = 0; written < bytes; ++block[0]) {
    const int64_t n = std::min<int64_t>(bytes - written, static_cast<int64_t>(block.size() * sizeof(uint64_t)));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    written += n;
  }
}

// A container whose defaults store was in use (a bundle installed and current, and values enough
// for the file to span many pages) and is then damaged.
fs::path preparedStore(const AppContainer& container) {
  // The folders must exist before the store can be opened inside them. The returned path is that
  // of the old bundle, so a caller can check what becomes of it.
  EXPECT_TRUE(container.createFolders().ok());
  auto store = SqliteDefaultsStore::open(container.defaultsDatabase(), SqliteDefaultsStore::Mode::ReadWrite).value();
  const fs::path folder = container.library() / "ZoDevoz" / "bundles" / "Old0123456";
  fs::create_directories(folder);
  std::ofstream(folder / "index.html") << "<html>old</html>";
  const std::string record = BundleInfo("Old0123456", "1.0.0", BundleStatus::SUCCESS).encodeStored();
  store->set("Old0123456_info", Bytes(record.begin(), record.end()));
  // Makes the old bundle the current one; once this value is lost, the engine has to fall back to
  // the builtin bundle.
  store->set("serverBasePath", folder.string());
  // 40 values of 3000 characters add about 120000 bytes, so cutting the file in half removes real
  // data.
  for (int i = 0; i < 40; ++i) store->set("Lumorel.filler" + std::to_string(i), std::string(3000, 'f'));
  // The store is also released when this function returns, so no open connection is left when the
  // caller damages the file.
  store->synchronize();
  return folder;
}

TEST(DamagedDefaults, ATruncatedOrOverwrittenStoreIsKeptAsideAndTheAppStartsOnTheBuiltinBundle) {
  struct Damage {
    std::string name;
    std::function<void(const fs::path& file)> apply;
  };
  // The truncated case keeps the start of the file but ends inside a page: 131072 bytes become
  // 65636, and the extra 100 keeps the cut off any page boundary. The garbage cases replace the
  // whole content, header included.
  const std::vector<Damage> damages = {
      {"truncated", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2 + 100); }},
      {"4 kB of garbage", [](const fs::path& file) { writeGarbage(file, 4096); }},
      {std::to_string(garbageMiB()) + " MB of garbage",
       [](const fs::path& file) { writeGarbage(file, garbageMiB() << 20); }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    TempDir dir("lumorel-damaged-defaults");
    const AppContainer container(dir / "container");
    const fs::path oldFolder = preparedStore(container);
    const fs::path file = container.defaultsDatabase();
    damage.apply(file);
    // Taken before either open call, so the later comparison with the kept file proves that
    // neither the refused open nor the repair changed the damaged bytes.
    const std::string damagedBytes = sha256Hex(readAll(file));
    auto refused = SqliteDefaultsStore::open(file, SqliteDefaultsStore::Mode::ReadWrite);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.code(), StatusCode::kDataLoss) << refused.status().message();

    std::optional<SqliteDefaultsStore::Repair> repair;
    // The time passed in ends up in the kept file's name, so a fixed value makes that name
    // predictable.
    auto repaired = SqliteDefaultsStore::openRepairing(file, 1704067200000, &repair);
    ASSERT_TRUE(repaired.ok()) << repaired.status().message();
    std::unique_ptr<SqliteDefaultsStore> store = std::move(repaired).value();
    ASSERT_TRUE(repair);
    EXPECT_EQ(repair->keptAs, file.parent_path() / "defaults.sqlite.damaged-1704067200000");
    EXPECT_EQ(sha256Hex(readAll(repair->keptAs)), damagedBytes) << "the damaged file is kept as it was";
    EXPECT_EQ(damagedDefaultsMessage(*repair),
              "The defaults database was damaged (" + repair->reason + "); it was kept aside as " +
                  repair->keptAs.string() + " and the app starts from a fresh one");
    // Nothing is salvaged from the damaged file: the filler values, the base path and the old
    // bundle's record are gone, and only the note about the damage remains.
    EXPECT_EQ(store->keys(), std::vector<std::string>{kDamagedDefaultsStoreKey});
    // The stored value is the bare file name, while repair->keptAs is the full path.
    EXPECT_EQ(store->string(kDamagedDefaultsStoreKey), "defaults.sqlite.damaged-1704067200000");

    // The fresh store serves the builtin bundle; the start-up clean-up drops the bundle it no longer knows.
    ManualClock clock;
    ManualDispatcher dispatcher(clock);
    LocalFileSystem disk;
    Platform p;
    p.clock = &clock;
    p.dispatcher = &dispatcher;
    // The platform holds plain pointers to objects owned by this test. The inner block ends the
    // engine's life before the store is released further down.
    p.defaults = store.get();
    p.files = &disk;
    p.container = &container;
    {
      OveloUpdater engine(p);
      EXPECT_EQ(engine.getCurrentBundleId(), "builtin");
      // The allowed ids come from the fresh store, which has no record of Old0123456, so its
      // folder counts as left over.
      engine.storage().cleanupDownloadDirectories(engine.storage().allowedBundleIdsForCleanup());
    }
    EXPECT_FALSE(fs::exists(oldFolder));
    store.reset();

    // Opened again, the store is whole: nothing more is moved aside.
    auto reopened = SqliteDefaultsStore::openRepairing(file, 1704067300000, &repair);
    ASSERT_TRUE(reopened.ok()) << reopened.status().message();
    EXPECT_FALSE(repair);
  }
}

// The same damage seen from outside: the real shell program runs as its own process, and the test
// judges it by exit status, output and the files it leaves behind.
TEST(DamagedDefaults, TheShellInstallsIntoAContainerWhoseStoreIsGarbage) {
  TempDir dir("lumorel-damaged-defaults-shell");
  TempDir made("lumorel-damaged-defaults-zip");
  test::writeArchiveWithPython(made / "r.zip", {{"index.html", kIndex}, {"app.js", kSmall}});
  const std::string zip = readAll(made / "r.zip");
  test::LocalTestServer server;
  server.server().Get("/r.zip", [&zip](const httplib::Request&, httplib::Response& res) {
    res.set_content(zip, "application/zip");
  });
  const std::string base = server.start();
  const AppContainer container(dir / "container");
  preparedStore(container);
  writeGarbage(container.defaultsDatabase(), 4096);

  std::string out;
  const int status = test::runCommand(std::string(LUMOREL_BINARY_DIR) + "/src/lumorel-shell --app " +
                                          LUMOREL_SOURCE_DIR + "/examples/hello-app --container " +
                                          container.root().string() + " --install " + base + "/r.zip --version 2.0.0",
                                      &out);
  EXPECT_EQ(status, 0) << out;
  // The searched text stops just before the database path, which differs from run to run; the end
  // of the message is checked separately.
  EXPECT_NE(out.find("lumorel-shell: The defaults database was damaged (cannot open defaults database "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("and the app starts from a fresh one"), std::string::npos) << out;
  int keptAside = 0;
  for (const auto& entry : fs::directory_iterator(container.defaultsDatabase().parent_path()))
    keptAside += entry.path().filename().string().starts_with("defaults.sqlite.damaged-") ? 1 : 0;
  // Exactly one: none would mean the damaged file was lost, and more would mean the fresh store
  // was moved aside as well.
  EXPECT_EQ(keptAside, 1);
  // The plain open does not repair, so its success shows that the shell left a sound database.
  // Read-only mode keeps this check from altering it.
  auto opened = SqliteDefaultsStore::open(container.defaultsDatabase(), SqliteDefaultsStore::Mode::ReadOnly);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  std::unique_ptr<SqliteDefaultsStore> store = std::move(opened).value();
  EXPECT_TRUE(store->string(kDamagedDefaultsStoreKey));
  int pending = 0;
  // The old store also held a key ending in _info. A count of one therefore means that the new
  // bundle was recorded and the old record did not survive.
  for (const std::string& key : store->keys()) pending += key.ends_with("_info") ? 1 : 0;
  EXPECT_EQ(pending, 1) << "the installed bundle's record, in the fresh store";
}

}  // namespace
}  // namespace lumorel
