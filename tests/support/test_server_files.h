#pragma once
// Writing a releases folder for lumorel-server and reading back what it stored.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.h"

namespace lumorel::test {

// Writes the text to the path, creating its folders.
void writeServerFile(const std::filesystem::path& path, const std::string& content);

// The "event" column of the server's stats table, oldest first.
std::vector<Json> serverStatsEvents(const std::string& databasePath);

}  // namespace lumorel::test
