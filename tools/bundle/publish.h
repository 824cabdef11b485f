#pragma once
// The release tool's side of the update server's administration API: `publish` (pack, upload and
// make current in one step) and the commands that list, promote, roll back, revoke and roll out
// releases and manage channels. The token is read from a file or the environment, never from the
// command line (where the process list shows it), and never printed.
#include <string>
#include <vector>

namespace lumorel::bundle_tool {

// Runs one of "publish", "releases", "promote", "rollback", "revoke", "rollout", "channels" and
// "audit" with its arguments; returns the exit status. Throws UsageError / ToolError.
int runServerCommand(const std::string& command, const std::vector<std::string>& args);
bool isServerCommand(const std::string& command);
// The --help text of one of them.
const char* serverCommandHelp(const std::string& command);

// `refresh --channel C --server URL --key K`: signs the channel's current release on the server again
// (a later expiry, the next sequence) with its return statement.
int refreshOnServer(const std::vector<std::string>& args);

// An uncompressed POSIX tar (ustar) of every file under `folder`, paths relative to it, sorted.
std::string tarOfFolder(const std::string& folder);

}  // namespace lumorel::bundle_tool
