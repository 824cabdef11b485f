#pragma once
// The longest identity texts a device sends in its information (every request to the service carries
// it). The smallest body the reference service takes is 16 KB (the channel endpoint); with these
// bounds the whole device information stays under 4 KB, so no choice of ids can make every request
// fail. Longer texts are refused where they come in, with this code.
#include <cstddef>

namespace lumorel {

inline constexpr std::size_t kMaxCustomIdBytes = 1024;
// The service's own rule for channel names.
inline constexpr std::size_t kMaxChannelBytes = 128;
// Version names of bundles, as given to download and as a service announces them; as long as an app id.
inline constexpr std::size_t kMaxVersionNameBytes = 255;
// The code of a rejection for a text past its bound.
inline constexpr const char* kInvalidArgumentCode = "INVALID_ARGUMENT";

}  // namespace lumorel
