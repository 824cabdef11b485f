/*
 * Checks the arguments of the import subcommand, then opens the database and hands the releases
 * found in the folder to the store in one call. The command line and the folder are checked before
 * the database is opened, so a usage mistake never touches it. The exit status is 0 for success or
 * help, 2 for a wrong command line or folder, and 1 when loading or storing fails.
 */
#include "import_command.h"

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "release_catalog.h"
#include "release_store.h"
#include "server_database.h"

namespace lumorel::server {

namespace {

const char* kImportUsage = R"(Usage: lumorel-server import [--db DATABASE] <releases folder>

Records in the database the release folders of the releases folder it does not know yet (each
"live", made current in the files' order) and each channel's current release where the
administration API decided none; what the database holds already stays as it is. A running server
sees the change at its next request. --db as when serving (default lumorel-server.sqlite).
)";

}  // namespace

// The caller passes the word "import" as argv[0], so the options begin at index 1.
int runImport(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  std::string databasePath = "lumorel-server.sqlite", folder;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      out << kImportUsage;
      return 0;
    } else if (arg == "--db" && i + 1 < argc && argv[i + 1][0] != '\0') {
      // A `--db` that comes last or is followed by an empty string does not get here: it falls to
      // the next branch and is reported as incomplete.
      databasePath = argv[++i];
    } else if ((!arg.empty() && arg[0] == '-') || !folder.empty()) {
      err << "lumorel-server import: unknown or incomplete option " << arg << "\n\n" << kImportUsage;
      return 2;
    } else {
      folder = arg;
    }
  }
  // With the error code, a path that cannot be examined counts as no folder instead of throwing
  // outside the try block below.
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) {
    err << "lumorel-server import: releases folder " << folder << " is not a folder\n\n" << kImportUsage;
    return 2;
  }
  try {
    auto database = openServerDatabase(databasePath);
    ReleaseStore store(*database);
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The default channel plays no part in the list of releases, so its option stays empty.
    const ImportResult imported = store.importFiles(releasesInFiles(loadCatalog(folder, "")), now);
    if (!imported.ok) {
      err << "lumorel-server import: the import could not be stored\n";
      return 1;
    }
    out << "imported " << imported.releases << " releases and " << imported.current << " current releases\n";
    return 0;
  } catch (const std::exception& error) {
    err << "lumorel-server import: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace lumorel::server
