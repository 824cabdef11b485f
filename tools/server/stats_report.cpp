/*
 * Parses the options, checks that a SQLite file is there, then opens the database read-only,
 * counts the events and prints them as JSON or as an aligned table. The exit code is 0 for a
 * report or the help text, 1 when the database is absent or fails, 2 for a bad option. The counts
 * are read before any of the report is written, so a failed read leaves `out` empty.
 */
#include "stats_report.h"

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "server_database.h"

namespace lumorel::server {

namespace {

const char* kStatsUsage = R"(Usage: lumorel-server stats [--db DATABASE] [--app-id ID] [--json] [<releases folder>]

Prints the statistics events stored by the server, counted per device, version and action, in the
order they first arrived. The database is opened read-only. A releases folder may be named as when
serving; the events come from --db (default lumorel-server.sqlite in the working directory).
)";

}  // namespace

int runStatsReport(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  std::string databasePath = "lumorel-server.sqlite";
  std::optional<std::string> appId;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      out << kStatsUsage;
      return 0;
    } else if (arg == "--json") {
      json = true;
    } else if ((arg == "--db" || arg == "--app-id") && i + 1 < argc && argv[i + 1][0] != '\0') {
      (arg == "--db" ? databasePath : appId.emplace()) = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      // A value option that comes last or is followed by an empty argument lands here too; a plain
      // word matches no branch and is passed over.
      err << "lumorel-server stats: unknown or incomplete option " << arg << "\n\n" << kStatsUsage;
      return 2;
    }
  }
  std::error_code ec;
  // Without a "postgresql:" prefix the name is taken for a file: "sqlite:a.db" is checked as
  // "a.db".
  const bool sqlite = databasePath.rfind("postgresql:", 0) != 0;
  const std::string file = databasePath.rfind("sqlite:", 0) == 0 ? databasePath.substr(7) : databasePath;
  // With `ec` a failed lookup counts as no database instead of throwing outside the try below.
  if (sqlite && !std::filesystem::is_regular_file(file, ec)) {
    err << "lumorel-server stats: no database at " << databasePath << "\n";
    return 1;
  }
  try {
    auto database = openServerDatabase(databasePath, ServerDatabase::Mode::ReadOnly);
    const std::vector<StatsCount> counts = database->countEvents(appId);
    if (json) {
      // An explicit array, so that no events print as [].
      Json rows = Json::array();
      for (const StatsCount& c : counts)
        rows.push_back({{"app_id", c.appId},
                        {"device_id", c.deviceId},
                        {"version_name", c.versionName},
                        {"action", c.action},
                        {"events", c.events}});
      out << rows.dump(2) << "\n";
      return 0;
    }
    // The widths start at the lengths of the headings, so a column is never narrower than its
    // title.
    size_t device = 6, version = 7, action = 6;
    for (const StatsCount& c : counts) {
      device = std::max(device, c.deviceId.size());
      version = std::max(version, c.versionName.size());
      action = std::max(action, c.action.size());
    }
    // `left` stays set for the rows below; `setw` holds for one field and is repeated.
    out << std::left << std::setw(static_cast<int>(device)) << "device" << "  " << std::setw(static_cast<int>(version))
        << "version" << "  " << std::setw(static_cast<int>(action)) << "action" << "  events\n";
    for (const StatsCount& c : counts)
      out << std::setw(static_cast<int>(device)) << c.deviceId << "  " << std::setw(static_cast<int>(version))
          << c.versionName << "  " << std::setw(static_cast<int>(action)) << c.action << "  " << c.events << "\n";
    return 0;
  } catch (const std::exception& error) {
    err << "lumorel-server stats: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace lumorel::server
