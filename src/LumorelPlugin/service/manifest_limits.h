#pragma once
// The largest release a device takes, and from it the bound of every answer that carries a whole
// manifest (the update check, the manifest size query, a preview payload, a manifest fetched by the
// shell's install). The release tool refuses to pack a release past them, and the reference server's
// manifest size endpoint takes a request of the same size.
#include <cstddef>
#include <cstdint>

namespace lumorel {

// As many files as an archive may hold (ExtractionLimits::maximumEntries).
inline constexpr std::size_t kMaxManifestEntries = 100'000;

// An entry of an encrypted release is about 700 bytes in an update answer (its 512-character signed
// hash, a name of some 50 bytes, a download URL of some 100); 100,000 of them make about 70 MB. The
// bound leaves 1,342 bytes an entry, room for names and URLs of 400 bytes each.
inline constexpr int64_t kMaxManifestAnswerBytes = int64_t{128} << 20;

}  // namespace lumorel
