#pragma once
// Stages a bundle without a window: downloads, decrypts, verifies and unpacks it through the engine's
// own download path on the real platform (the container's defaults database, libcurl, the disk) and
// records it as pending, so a fleet operator can pre-load a device. No GTK initialisation.
//
//   lumorel-shell --app <package> [--container <folder>] --install <url> --version <v>
//                 [--session-key <s>] [--checksum <c>]
//   lumorel-shell --app <package> [--container <folder>] --install [<base url>] --manifest <file or URL>
//                 --version <v> [--session-key <s>]
//
// A manifest is an array of entries, or a release.json / update answer holding one under "manifest";
// the bundle is built file by file, taking what the builtin bundle and the file cache already hold.
//
// Prints the bundle object as JSON and returns 0, or prints the rejection text and returns 1 (2 for a
// command line that cannot be read).
#include <iosfwd>
#include <string>
#include <vector>

namespace lumorel::shell {

// True when the command line asks for a headless install (it holds --install).
bool wantsHeadlessInstall(const std::vector<std::string>& args);

// `args` excludes the program name.
int runHeadlessInstall(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace lumorel::shell
