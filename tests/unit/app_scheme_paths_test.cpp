// How request paths of the app scheme map to files of the served folder, how Range headers are
// read, and which Content-Type a file gets.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/gtk/byte_range.h"
#include "platform/gtk/mime_types.h"
#include "platform/gtk/served_path.h"
#include "support/temp_dir.h"

namespace lumorel::gtk {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Builds a served folder named public inside a temporary folder, with one file beside it that must
// stay out of reach. Three links inside cover the cases: two lead out of the folder, one stays in.
class ServedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "public";
    writeFile(root / "index.html", "index");
    writeFile(root / "assets" / "app.js", "js");
    writeFile(root / "docs" / "index.html", "docs index");
    writeFile(root / "a b.txt", "space");
    writeFile(dir / "secret.txt", "secret");
    fs::create_symlink(dir / "secret.txt", root / "escape.txt");
    fs::create_symlink(dir.path(), root / "up");
    fs::create_symlink(root / "assets" / "app.js", root / "alias.js");
  }
  TempDir dir;
  fs::path root;
};

// No request kind is passed here, so these results hold for the default one. The query and
// fragment are cut off, %20 becomes a space, and empty or "." segments drop out, so
// "//assets//./app.js" ends at assets/app.js.
TEST_F(ServedPathTest, ServesFilesAndFallsBackToIndexForPathsWithoutAFile) {
  struct Case {
    std::string request;
    fs::path file;
    bool fallback;
  };
  const Case cases[] = {
      {"/", "index.html", false},
      {"", "index.html", false},
      {"/assets/app.js", "assets/app.js", false},
      {"/assets/app.js?v=3#top", "assets/app.js", false},
      {"/a%20b.txt", "a b.txt", false},
      {"/docs/", "docs/index.html", false},
      {"/docs", "docs/index.html", false},
      {"//assets//./app.js", "assets/app.js", false},
      {"/alias.js", "assets/app.js", false},  // a link that stays inside is followed
      {"/settings/profile", "index.html", true},
  };
  for (const auto& c : cases) {
    ServedPath served = resolveServedPath(root, c.request);
    ASSERT_EQ(served.kind, ServedPath::Kind::File) << c.request;
    // The resolver reports the real path behind links, so the expectation is made canonical as
    // well; this also holds when the temporary folder itself lies behind a link.
    EXPECT_EQ(served.file, fs::canonical(root / c.file)) << c.request;
    // A folder's own index, as for "/docs", is a direct hit and leaves the flag false; only a path
    // with nothing behind it sets it.
    EXPECT_EQ(served.indexFallback, c.fallback) << c.request;
  }
}

// A missing path gets the index page when it is navigated to or when its last segment has no
// extension. A missing script or style must fail instead, or the page would receive HTML where it
// expects code.
TEST_F(ServedPathTest, FallsBackToIndexOnlyForNavigationsAndPathsWithoutExtension) {
  using K = RequestKind;
  struct Case {
    std::string request;
    K kind;
    bool index;  // else NotFound
  };
  // The same path can go both ways: "/users/jane.doe" is the index for a document but not found
  // for a subresource, since ".doe" reads as an extension. A dot at the very start or end of the
  // name does not count as one.
  const Case cases[] = {
      {"/settings/profile", K::Subresource, true},  // a router's fetch of a route
      {"/settings/profile", K::Document, true},
      {"/users/jane.doe", K::Document, true},  // a route with a dot, navigated to
      {"/.well-known", K::Subresource, true},  // a leading dot is no extension
      {"/trailing.", K::Subresource, true},
      {"/assets/missing.js", K::Subresource, false},
      {"/assets/missing.css", K::Subresource, false},
      {"/config.json", K::Subresource, false},
      {"/assets/missing.js?v=2", K::Subresource, false},
      {"/users/jane.doe", K::Subresource, false},
      {"/old/base/assets/index-3f2a.js", K::Subresource, false},  // a build made for another base
      {"/assets/missing.js", K::Document, true},
  };
  for (const auto& c : cases) {
    ServedPath served = resolveServedPath(root, c.request, c.kind);
    if (c.index) {
      ASSERT_EQ(served.kind, ServedPath::Kind::File) << c.request;
      EXPECT_TRUE(served.indexFallback) << c.request;
      EXPECT_EQ(served.file, fs::canonical(root / "index.html")) << c.request;
    } else {
      EXPECT_EQ(served.kind, ServedPath::Kind::NotFound) << c.request;
    }
  }
}

// Only the first type in the header decides: "application/json, text/html" accepts HTML too, yet
// counts as a subresource. A missing header does so as well.
TEST(RequestKindTest, ADocumentIsWhatAsksForHtmlFirst) {
  EXPECT_EQ(requestKindFromAccept("text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"),
            RequestKind::Document);
  EXPECT_EQ(requestKindFromAccept("*/*"), RequestKind::Subresource);
  EXPECT_EQ(requestKindFromAccept("text/css,*/*;q=0.1"), RequestKind::Subresource);
  EXPECT_EQ(requestKindFromAccept("application/json, text/html"), RequestKind::Subresource);
  EXPECT_EQ(requestKindFromAccept(std::nullopt), RequestKind::Subresource);
}

// Refused is kept apart from NotFound, so none of these requests falls back to the index page.
// Escapes are decoded before the segments are judged, which is why "%2e%2e" and "%2f" fare like
// ".." and "/" written out.
TEST_F(ServedPathTest, RefusesEveryWayOutOfTheFolder) {
  const std::string refused[] = {
      "/../secret.txt",
      "/../../etc/passwd",
      "/assets/../../secret.txt",
      "/..%2fsecret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/assets/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/..",
      "/escape.txt",        // symbolic link to a file outside
      "/up/secret.txt",     // symbolic link to a folder outside
      "/index.html%00.js",  // NUL byte
      "/..\\secret.txt",    // backslash
      "/%zz",               // malformed escape
      "/%2",
  };
  for (const auto& request : refused) {
    ServedPath served = resolveServedPath(root, request);
    EXPECT_EQ(served.kind, ServedPath::Kind::Refused) << request;
    // A refused result carries no path that a caller could open by mistake.
    EXPECT_TRUE(served.file.empty()) << request;
  }
}

// "%25" decodes to a percent sign, so the first segment becomes the literal name "%2e%2e", which
// does not exist. The request must be a document: "secret.txt" has an extension and would
// otherwise be not found.
TEST_F(ServedPathTest, DecodesOnceSoDoubleEncodingNamesAPlainFolder) {
  ServedPath served = resolveServedPath(root, "/%252e%252e/secret.txt", RequestKind::Document);
  EXPECT_EQ(served.kind, ServedPath::Kind::File);
  EXPECT_TRUE(served.indexFallback);
  EXPECT_EQ(served.file, fs::canonical(root / "index.html"));
}

// The fallback needs an index.html to exist; without one, or without the folder itself, the lookup
// ends as NotFound and not as an error.
TEST_F(ServedPathTest, ReportsNotFoundWhenTheFolderHasNoIndex) {
  fs::remove(root / "index.html");
  EXPECT_EQ(resolveServedPath(root, "/nothing/here").kind, ServedPath::Kind::NotFound);
  EXPECT_EQ(resolveServedPath(dir / "no-such-folder", "/index.html").kind, ServedPath::Kind::NotFound);
}

// Whole means the header is absent or ignored and the full file is sent; Unsatisfiable means it is
// well formed but selects no byte.
TEST(ByteRangeTest, ReadsTheRangesMediaElementsSend) {
  using K = RangeRequest::Kind;
  struct Case {
    std::optional<std::string> header;
    uint64_t size;
    K kind;
    uint64_t first, last;
  };
  // Both ends are inclusive. With 100 bytes "bytes=-30" is the last thirty, 100 - 30 = 70 up to
  // 99, and "bytes=-500" is cut to start at 0. The long row of nines does not fit 64 bits and is
  // ignored like any malformed number.
  const Case cases[] = {
      {std::nullopt, 100, K::Whole, 0, 0},
      {"bytes=0-", 100, K::Partial, 0, 99},
      {"bytes=10-19", 100, K::Partial, 10, 19},
      {"bytes=90-500", 100, K::Partial, 90, 99},  // end clamped to the file
      {"bytes=-30", 100, K::Partial, 70, 99},
      {"bytes=-500", 100, K::Partial, 0, 99},
      {" bytes=5-6 ", 100, K::Partial, 5, 6},
      {"bytes = 5-6", 100, K::Whole, 0, 0},  // no white space around "=" in the grammar
      {"bytes=100-", 100, K::Unsatisfiable, 0, 0},
      {"bytes=-0", 100, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
      {"bytes=20-10", 100, K::Whole, 0, 0},  // invalid: ignored
      {"bytes=0-1,5-6", 100, K::Whole, 0, 0},
      {"items=0-1", 100, K::Whole, 0, 0},
      {"bytes=x-", 100, K::Whole, 0, 0},
      {"bytes=99999999999999999999-", 100, K::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    RangeRequest r = parseRangeHeader(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header.value_or("(none)");
    // The zeros in the other rows are only fillers, so the ends are compared for partial ranges
    // alone.
    if (c.kind == K::Partial) {
      EXPECT_EQ(r.range.first, c.first) << *c.header;
      EXPECT_EQ(r.range.last, c.last) << *c.header;
    }
  }
}

// Only the part after the last dot counts: "archive.tar.unknown" is looked up as "unknown". A name
// with no known extension gets the generic binary type.
TEST(MimeTypesTest, ChoosesByExtensionIgnoringCase) {
  EXPECT_EQ(mimeTypeForPath("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mimeTypeForPath("a/b/module.MJS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mimeTypeForPath("style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mimeTypeForPath("clip.webm"), "video/webm");
  EXPECT_EQ(mimeTypeForPath("Logo.SVG"), "image/svg+xml");
  EXPECT_EQ(mimeTypeForPath("code.wasm"), "application/wasm");
  EXPECT_EQ(mimeTypeForPath("README"), "application/octet-stream");
  EXPECT_EQ(mimeTypeForPath("archive.tar.unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace lumorel::gtk
