// The read-only state inspector against a real defaults database, including one that a running
// writer keeps open.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "LumorelPlugin/OveloUpdater.h"
#include "app_shell/container_state_report.h"
#include "platform/linux/sqlite_defaults_store.h"
#include "support/temp_dir.h"

namespace lumorel::testing {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so the bytes of a database file arrive unchanged. A file that cannot be
// opened yields an empty string, not an error.
std::string fileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file below a folder with its bytes, to prove nothing changed. SQLite's shared-memory index of
// the log (-shm) is left out: every reader of a database whose log holds commits not yet moved into
// the main file takes a read mark there, and the database and its log say what is stored.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.path().string().ends_with("-shm")) out[e.path().string()] = fileBytes(e.path());
  return out;
}

// Returns void because ASSERT_TRUE needs that. A failed assertion ends this helper only, and the
// calling test runs on.
void storeRecord(DefaultsStore& store, const std::string& key, const BundleInfo& info) {
  std::string encoded = info.encodeStored();
  ASSERT_TRUE(store.set(key, Bytes(encoded.begin(), encoded.end())));
}

class InspectorTest : public ::testing::Test {
 protected:
  InspectorTest()
      : package(temp.path() / "package", Json{{"versionName", "1.0.0"}, {"buildNumber", "7"}}, Json::object()),
        container(temp.path() / "container") {
    EXPECT_TRUE(container.createFolders().ok());
  }
  fs::path bundleFolder(const std::string& id) {
    return container.library() / std::string(OveloUpdater::bundleDirectory) / id;
  }
  void makeFolder(const std::string& id, bool withIndex) {
    fs::create_directories(bundleFolder(id));
    if (withIndex) std::ofstream(bundleFolder(id) / "index.html") << "0123456789";
  }
  TempDir temp;
  AppPackage package;
  AppContainer container;
};

TEST_F(InspectorTest, ReportsPointersRecordsPendingDeletesAndSizesWithoutChangingAnything) {
  auto opened = SqliteDefaultsStore::open(container.defaultsDatabase());
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  std::unique_ptr<SqliteDefaultsStore> writer = std::move(opened).value();
  makeFolder("A1b2C3d4E5", true);
  makeFolder("B1b2C3d4E5", false);
  makeFolder("C1b2C3d4E5", true);
  makeFolder("Z9z9Z9z9Z9", true);  // no record
  storeRecord(*writer, "A1b2C3d4E5_info", BundleInfo("A1b2C3d4E5", "2.0.0", BundleStatus::SUCCESS));
  storeRecord(*writer, "B1b2C3d4E5_info", BundleInfo("B1b2C3d4E5", "2.1.0", BundleStatus::PENDING));
  storeRecord(*writer, "C1b2C3d4E5_info", BundleInfo("C1b2C3d4E5", "2.2.0", BundleStatus::DELETING));
  storeRecord(*writer, "Lumorel.lastFailedBundle", BundleInfo("D1b2C3d4E5", "1.9.0", BundleStatus::ERROR));
  writer->set("serverBasePath", bundleFolder("A1b2C3d4E5").string());
  writer->set("nextVersion", std::string("B1b2C3d4E5"));
  writer->set("pendingDeleteIds", std::string("C1b2C3d4E5,E1b2C3d4E5"));
  writer->set("LatestNativeBuildVersion", std::string("7"));
  ASSERT_TRUE(writer->synchronize());
  const auto before = snapshot(temp.path());

  // The writer stays open, as a running shell would.
  Json state = plugin::inspectState(package, container);
  ASSERT_FALSE(state.contains("error")) << state.dump();

  EXPECT_EQ(state["pointers"]["current"], "A1b2C3d4E5");
  EXPECT_EQ(state["pointers"]["fallback"], "builtin");
  EXPECT_EQ(state["pointers"]["next"], "B1b2C3d4E5");
  EXPECT_TRUE(state["pointers"]["previewFallback"].is_null());
  ASSERT_EQ(state["bundles"].size(), 3u);
  EXPECT_EQ(state["bundles"][0]["id"], "A1b2C3d4E5");
  EXPECT_EQ(state["bundles"][0]["usable"], true);
  EXPECT_EQ(state["bundles"][0]["sizeBytes"], 10);
  EXPECT_EQ(state["bundles"][1]["usable"], false);  // no index.html
  EXPECT_EQ(state["bundles"][1]["hasIndexHtml"], false);
  EXPECT_EQ(state["bundles"][2]["status"], "deleting");
  EXPECT_EQ(state["bundles"][2]["usable"], false);
  EXPECT_EQ(state["unrecordedFolders"], Json::array({"Z9z9Z9z9Z9"}));
  EXPECT_EQ(state["pendingDeleteIds"], Json::array({"C1b2C3d4E5", "E1b2C3d4E5"}));
  EXPECT_EQ(state["lastFailedBundle"]["id"], "D1b2C3d4E5");
  EXPECT_EQ(state["nativeBuild"]["accepted"], "7");
  EXPECT_EQ(state["folders"]["bundles"]["sizeBytes"], 30);

  EXPECT_EQ(snapshot(temp.path()), before);
  // The writer is unaffected.
  EXPECT_TRUE(writer->set("nextVersion", std::string("A1b2C3d4E5")));
}

TEST_F(InspectorTest, AContainerThatNeverRanReadsAsBuiltinAndIsNotCreated) {
  Json state = plugin::inspectState(package, container);
  EXPECT_EQ(state["pointers"]["current"], "builtin");
  EXPECT_TRUE(state["bundles"].empty());
  EXPECT_TRUE(state["lastFailedBundle"].is_null());
  // No writer was opened in this test, so a database found here could only come from the
  // inspection.
  EXPECT_FALSE(fs::exists(container.defaultsDatabase()));
}

TEST_F(InspectorTest, AnUnsafeCurrentPathIsFlagged) {
  auto opened = SqliteDefaultsStore::open(container.defaultsDatabase());
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  std::unique_ptr<SqliteDefaultsStore> writer = std::move(opened).value();
  writer->set("serverBasePath", std::string("/tmp/../../Documents"));
  writer->synchronize();
  Json state = plugin::inspectState(package, container);
  EXPECT_EQ(state["pointers"]["current"], "Documents");
  EXPECT_EQ(state["pointers"]["currentIsValidId"], false);
}

}  // namespace
}  // namespace lumorel::testing
