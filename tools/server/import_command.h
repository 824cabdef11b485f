#pragma once
// `lumorel-server import`: records the release folders written by hand in the database, as a
// server does when it starts, for a fleet whose instances keep running.
#include <iosfwd>

namespace lumorel::server {

int runImport(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace lumorel::server
