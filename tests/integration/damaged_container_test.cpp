// A container that someone else changed: entries of the file cache, the cache folder, the bundle
// folders and the download folder replaced by links to places outside the container (or by a hard
// link to an outside file). Each install either repairs what it may throw away (the cache) or refuses
// with its log line, installs only bytes that match the manifest, and writes nothing outside the
// container. Real HTTP (libcurl) against a local server, the real disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>

#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/manifest/manifest_cache.h"
#include "platform/crypto.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/libzip_zip_reader.h"
#include "support/engine_fixture.h"
#include "support/fixtures/zips/zip_fixtures.h"
#include "support/test_server_local.h"

namespace lumorel {
namespace {

constexpr const char* kId = "Dmg0123456";

std::string sha256Hex(const std::string& bytes) {
  const auto digest = crypto::sha256(bytes.data(), bytes.size());
  return crypto_encoding::hexEncode(digest.data(), digest.size());
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below `folder` with its content (a link's target).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(folder).string();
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
  std::set<std::pair<dev_t, ino_t>> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.insert({st.st_dev, st.st_ino});
  }
  return out;
}

// The app's files: small ones (hashed again when taken from the cache) and one over that size.
const std::string kIndex = "<html>the release</html>";
const std::string kSmall = "console.log('the release');\n";
const std::string kLarge(64 * 1024, 'L');

struct Case {
  std::string name;
  // Damages the container before the install; `outside` is a folder beside it.
  std::function<void(EngineFixture&, const fs::path& outside)> damage;
  bool archive = false;           // install the archive instead of the manifest
  bool refused = false;           // the install must fail
  LogLevel level = LogLevel::warn;
  std::string line;               // the log line that reports it
  std::string detailPrefix;       // the debug line after it, relative to the container's root
};

TEST(DamagedContainer, LinksAndForeignCacheEntriesAreRefusedOrRepairedAndNothingIsWrittenOutside) {
  test::LocalTestServer server;
  const std::map<std::string, std::string> served = {{"index.html", kIndex}, {"app.js", kSmall}, {"big.bin", kLarge}};
  for (const auto& [name, content] : served) {
    server.server().Get("/files/" + name, [content = content](const httplib::Request&, httplib::Response& res) {
      res.set_content(content, "application/octet-stream");
    });
  }
  std::string zip;
  {
    TempDir made("lumorel-damaged-zip");
    test::writeArchiveWithPython(made / "r.zip", {{"index.html", kIndex}, {"app.js", kSmall}});
    zip = readAll(made / "r.zip");
  }
  server.server().Get("/r.zip", [&zip](const httplib::Request&, httplib::Response& res) {
    res.set_content(zip, "application/zip");
  });
  const std::string base = server.start();
  std::vector<ManifestEntry> manifest;
  for (const auto& [name, content] : served) manifest.push_back({name, sha256Hex(content), base + "/files/" + name});

  const auto cacheOf = [](EngineFixture& f) { return f.container.caches() / "ovelo_downloads"; };
  // Puts `content` outside and makes `entry` a link to it.
  const auto linkOut = [](const fs::path& outside, const std::string& content, const fs::path& entry) {
    std::ofstream(outside / "planted") << content;
    fs::create_directories(entry.parent_path());
    fs::create_symlink(outside / "planted", entry);
  };
  const auto folderLink = [](const fs::path& target, const fs::path& link) {
    fs::create_directories(target);
    fs::create_directories(link.parent_path());
    fs::remove_all(link);
    fs::create_directory_symlink(target, link);
  };
  const std::string wrong = "alert('not the release');\n";
  const std::vector<Case> cases = {
      {"cache entry links to an outside file",
       [&](EngineFixture& f, const fs::path& outside) {
         linkOut(outside, wrong, cacheOf(f) / (sha256Hex(kSmall) + "_app.js"));
       },
       false, false, LogLevel::warn, "Removed an untrusted file cache entry", "File: "},
      {"large cache entry links to an outside file",
       [&](EngineFixture& f, const fs::path& outside) {
         linkOut(outside, std::string(kLarge.size(), 'X'), cacheOf(f) / (sha256Hex(kLarge) + "_big.bin"));
       },
       false, false, LogLevel::warn, "Removed an untrusted file cache entry", "File: "},
      {"cache entry is a hard link to an outside file",
       [&](EngineFixture& f, const fs::path& outside) {
         std::ofstream(outside / "planted") << wrong;
         fs::create_directories(cacheOf(f));
         fs::create_hard_link(outside / "planted", cacheOf(f) / (sha256Hex(kSmall) + "_app.js"));
       },
       false, false, LogLevel::warn, "Removed an untrusted file cache entry", "Error: content does not match its hash"},
      {"partial download links to an outside file",
       [&](EngineFixture& f, const fs::path& outside) {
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
    EngineFixture fixture;
    CurlHttpClient http;
    LibzipZipReader zip_reader;
    auto engine = fixture.makeDownloadingEngine(http, zip_reader, kId);
    engine->setTimeout(5.0);
    fixture.files.setFreeSpace(int64_t{8} << 30);
    const fs::path outside = fixture.dir.path() / "outside";
    fs::create_directories(outside);
    c.damage(fixture, outside);
    const auto outsideBefore = snapshot(outside);

    std::optional<BundleInfo> installed;
    try {
      installed = c.archive ? engine->download(base + "/r.zip", "2.0.0", "")
                            : engine->downloadManifest(manifest, "2.0.0", "");
    } catch (const std::exception& e) {
      EXPECT_TRUE(c.refused) << e.what();
    }
    fixture.dispatcher.runUntilIdle();

    EXPECT_EQ(snapshot(outside), outsideBefore);
    const auto outsideFiles = filesBelow(outside);
    for (const auto& file : filesBelow(fixture.container.root()))
      EXPECT_FALSE(outsideFiles.contains(file)) << "a file of the container is an outside file";
    EXPECT_TRUE(fixture.log.contains(c.level, c.line)) << c.line;
    const std::string detail = c.detailPrefix.starts_with("Path: ")
                                   ? "Path: " + (fixture.container.root() / c.detailPrefix.substr(6)).string()
                                   : c.detailPrefix;
    const auto lines = fixture.log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const LoggedLine& line) {
      return line.level == LogLevel::debug && line.message.starts_with(detail);
    })) << detail;
    if (c.refused) {
      EXPECT_FALSE(installed);
      continue;
    }
    if (!installed) {
      ADD_FAILURE() << "not installed";
      continue;
    }
    EXPECT_EQ(installed->getStatus(), "pending");
    const fs::path folder = fixture.folderOf(kId);
    for (const auto& [name, content] : served) {
      EXPECT_FALSE(fs::is_symlink(folder / name)) << name;
      EXPECT_EQ(readAll(folder / name), content) << name;
    }
    // The cache is a real folder again and holds the verified files, as plain files.
    EXPECT_FALSE(fs::is_symlink(cacheOf(fixture)));
    EXPECT_FALSE(fs::is_symlink(fixture.container.caches()));
    const fs::path entry = cacheOf(fixture) / (sha256Hex(kSmall) + "_app.js");
    EXPECT_FALSE(fs::is_symlink(entry));
    EXPECT_EQ(readAll(entry), kSmall);
  }
}

}  // namespace
}  // namespace lumorel
