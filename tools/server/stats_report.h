#pragma once
// `lumorel-server stats`: what the devices reported, read from the server's database without
// changing it, as a table or as JSON.
#include <iosfwd>

namespace lumorel::server {

// argv[0] is "stats". Returns the process exit code; the report goes to `out`, problems to `err`.
int runStatsReport(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace lumorel::server
