#pragma once
// Whether a configured or announced address reads as a URL before any request is built from it.
#include <string>

namespace lumorel::plugin {

// Non-empty; no white space, control or other characters a URL cannot hold; every "%" starts an
// escape of two hex digits; a scheme, when the text starts with one, is a letter followed by
// letters, digits, "+", "-" or ".". Which schemes may be fetched is the HTTP client's decision.
bool parsesAsUrl(const std::string& text);

}  // namespace lumorel::plugin
