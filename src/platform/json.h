#pragma once
// One JSON type for the whole product. Insertion order is kept because several formats (stored
// bundle records, statistics payloads, the bridge's answers) are read by people and compared in tests.
#include <nlohmann/json.hpp>

#include <string_view>

namespace lumorel {
using Json = nlohmann::ordered_json;

// No format of the product nests deeper than a handful of levels. A document from outside (a service
// answer, a payload, a stored text, a bridge message, a package file) that nests deeper is refused
// before it is parsed: the parser itself copes, but every later walk over the value (copying,
// writing, destroying) recurses once per level and would run out of stack.
inline constexpr int kMaxJsonDepth = 128;

// Whether the text opens more than maxDepth arrays and objects inside one another (brackets inside
// strings do not count). Linear, and it stops at the first level too many.
bool jsonNestsDeeperThan(std::string_view text, int maxDepth = kMaxJsonDepth);

// Parses text from outside without exceptions: a document that is not JSON, or nests deeper than
// kMaxJsonDepth, comes back discarded (is_discarded()).
Json parseExternalJson(std::string_view text, const Json::parser_callback_t& callback = nullptr);

}  // namespace lumorel
