/*
 * Decides by text alone, without looking at the disk, where an archive's entries and symbolic
 * links may point. An entry name first passes refuseMalformed; isPlain then picks either a simple
 * join with the base or full normalising followed by the isInside check. The resolver holds its
 * base as a path and as text, both set once from the same standardised form, so the two routes
 * agree. Link targets are judged first by where their text leads, then by how the system would
 * walk them.
 */
#include "LumorelPlugin/bundle/archive_extraction_paths.h"

#include <cstdint>
#include <string_view>

namespace lumorel {

namespace {

std::string reasonText(SecurePathError reason) {
  switch (reason) {
    case SecurePathError::emptyPath: return "empty entry name";
    case SecurePathError::windowsPath: return "Windows path not supported";
    case SecurePathError::absolutePath: return "absolute entry name";
    case SecurePathError::pathTraversal: return "entry leaves the extraction folder";
  }
  return "entry name refused";
}

// Both texts must already be standardised, as this is a plain prefix test. The added "/" keeps
// siblings out: with folder "/a/b", "/a/b/c" passes and "/a/bc" does not. A folder of "/" gets no
// second slash, since "//" would match no normal path.
bool isInside(const std::string& candidate, const std::string& folder) {
  if (candidate == folder) return true;
  const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
  return candidate.starts_with(prefix);
}

}  // namespace

SecurePathRefusal::SecurePathRefusal(SecurePathError reason, const std::string& name)
    : std::runtime_error(reasonText(reason) + ": " + name), reason_(reason) {}

std::string standardisedPath(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

fs::path resolveEntryPath(const std::string& name, const fs::path& base) {
  return EntryPathResolver(base).resolve(name);
}

EntryPathResolver::EntryPathResolver(const fs::path& base) : baseText_(standardisedPath(base)) { base_ = baseText_; }

void EntryPathResolver::refuseMalformed(const std::string& name) {
  // This test comes first because front() below needs a non-empty name.
  if (name.empty()) throw SecurePathRefusal(SecurePathError::emptyPath, name);
  if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
    throw SecurePathRefusal(SecurePathError::windowsPath, name);
  }
  if (name.front() == '/') throw SecurePathRefusal(SecurePathError::absolutePath, name);
}

fs::path EntryPathResolver::resolve(const std::string& name) const {
  refuseMalformed(name);
  // A plain name skips both normalising and the isInside check, so isPlain must stay strict enough
  // to justify that.
  if (isPlain(name)) return fs::path(joined(name));
  const fs::path candidate = (base_ / name).lexically_normal();
  // Only the normalised result counts: with base "/b", "x/../y" gives "/b/y" and is accepted,
  // while "x/../../y" gives "/y" and is refused.
  if (!isInside(textOf(candidate), baseText_)) throw SecurePathRefusal(SecurePathError::pathTraversal, name);
  return candidate;
}

std::string EntryPathResolver::resolveText(const std::string& name) const {
  refuseMalformed(name);
  if (!isPlain(name)) return textOf(resolve(name));
  // A plain, non-empty name ends in a real part, so removing slashes stops there and cannot eat
  // into the base.
  std::string text = joined(name);
  while (text.ends_with('/')) text.pop_back();
  return text;
}

bool EntryPathResolver::isPlain(const std::string& name) {
  // No empty, "." or ".." part (a single trailing "/" aside): normalising changes nothing, and the
  // name cannot leave the base.
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string_view part(name.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    // Stepping past the separator puts start at the end for "a/", so its trailing slash yields no
    // empty part; "a//b" does yield one and is not plain.
    start = end + 1;
  }
  return true;
}

std::string EntryPathResolver::joined(const std::string& name) const {
  return baseText_.ends_with('/') ? baseText_ + name : baseText_ + "/" + name;
}

std::string EntryPathResolver::textOf(const fs::path& resolved) {
  // Already normal: only the trailing separators differ from standardisedPath().
  std::string text = resolved.string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

bool linkTargetStaysInside(const std::string& target, const fs::path& linkFolder) {
  if (target.find('\0') != std::string::npos) return false;
  const std::string folder = standardisedPath(linkFolder);
  // An absolute target is taken as it stands; a relative one is resolved from the folder that
  // holds the link.
  const fs::path resolved = fs::path(target).is_absolute() ? fs::path(target) : fs::path(folder) / target;
  return isInside(standardisedPath(resolved), folder);
}

bool linkTargetStaysInsideOnDisk(const std::string& target, const fs::path& linkFolder,
                                 const fs::path& extractionFolder) {
  if (!linkTargetStaysInside(target, linkFolder)) return false;
  const std::string top = standardisedPath(extractionFolder);
  fs::path at = target.starts_with('/') ? fs::path("/") : fs::path(standardisedPath(linkFolder));
  // Set once a real name has been passed; from then on a ".." is refused. "b/../c" fails here
  // although its text stays inside.
  bool named = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    const std::string_view part(target.data() + start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      named = true;
    } else if (named || !isInside((at = at.parent_path()).string(), top)) {
      return false;
    }
  }
  return true;
}

// Decodes each sequence to its code point, because the bit patterns alone would let through forms
// that UTF-8 forbids. E2 82 AC gives 0x2, then 0x82, then 0x20AC, which is accepted.
bool isValidUtf8(const std::string& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    uint32_t codePoint = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      codePoint = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kMinimum[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace lumorel
