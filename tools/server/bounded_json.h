#pragma once
// JSON from outside the server (request bodies, and the releases folder's files) parsed with a
// bound on how deeply it nests. The parser itself keeps its own stack, but copying, printing and
// comparing a value recurse once per level: a body of a few hundred thousand nested brackets, well
// under any body limit, would end the process on a stack overflow.
#include <cstddef>
#include <string_view>

#include "platform/json.h"

namespace lumorel::server {

// Far deeper than any device information, event, manifest or release file nests.
inline constexpr size_t kMaxJsonDepth = 64;

// The parsed value, or a discarded one (is_discarded()) when the text is not JSON or nests arrays
// and objects deeper than `maxDepth`.
Json parseBoundedJson(std::string_view text, size_t maxDepth = kMaxJsonDepth);

}  // namespace lumorel::server
