#pragma once
// Where an archive entry may land. Entry names and link targets come from a downloaded archive, so
// each is resolved lexically against the folder it belongs to and refused when it leaves it.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace lumorel {

namespace fs = std::filesystem;

enum class SecurePathError {
  emptyPath,     // the entry name is empty
  windowsPath,   // it contains a backslash or a NUL character
  absolutePath,  // it is an absolute path
  pathTraversal  // the standardised destination lies outside the extraction folder
};

class SecurePathRefusal : public std::runtime_error {
 public:
  SecurePathRefusal(SecurePathError reason, const std::string& name);
  SecurePathError reason() const { return reason_; }

 private:
  SecurePathError reason_;
};

// The path text with "." and ".." resolved and without a trailing "/" (except for "/" itself).
std::string standardisedPath(const fs::path& path);

// base / name, standardised; accepted when it is base itself or lies below it. Throws
// SecurePathRefusal.
fs::path resolveEntryPath(const std::string& name, const fs::path& base);

// resolveEntryPath for many names against one base, which is standardised once.
class EntryPathResolver {
 public:
  explicit EntryPathResolver(const fs::path& base);
  fs::path resolve(const std::string& name) const;
  // textOf(resolve(name)), without building a path for the common names that need no normalising.
  std::string resolveText(const std::string& name) const;
  // The standardised text of a path resolve() returned.
  static std::string textOf(const fs::path& resolved);

 private:
  static void refuseMalformed(const std::string& name);
  static bool isPlain(const std::string& name);
  std::string joined(const std::string& name) const;

  fs::path base_;
  std::string baseText_;
};

// Whether a symbolic link in `linkFolder` with this target (absolute, or relative to the folder)
// points at the folder itself or below it. A target with a NUL character never does: the system
// would cut it there and make a different link than the one checked.
bool linkTargetStaysInside(const std::string& target, const fs::path& linkFolder);

// linkTargetStaysInside, also where the system follows the link rather than as text: the target
// steps back ("..") only before its first name, since a name may be, or may become later in the
// same archive, another link that the system follows before stepping back; and it never climbs
// above `extractionFolder`, whose name is gone once the bundle is moved into place.
bool linkTargetStaysInsideOnDisk(const std::string& target, const fs::path& linkFolder,
                                 const fs::path& extractionFolder);

// Whether the bytes are well-formed UTF-8.
bool isValidUtf8(const std::string& bytes);

}  // namespace lumorel
