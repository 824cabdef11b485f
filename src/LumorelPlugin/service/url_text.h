#pragma once
// Whether a configured or announced address reads as a URL before any request is built from it.
#include <string>

namespace lumorel::plugin {

// Non-empty; no white space, control or other characters a URL cannot hold; every "%" starts an
// escape of two hex digits; a scheme, when the text starts with one, is a letter followed by
// letters, digits, "+", "-" or ".". Which schemes may be fetched is the HTTP client's decision.
bool parsesAsUrl(const std::string& text);

// An address the plug-in fetches from, or hands to the desktop, on the page's or the service's word:
// "http://" or "https://" in lower case, a host, and nothing parsesAsUrl refuses.
bool isWebUrl(const std::string& text);

// A query value or path segment: unreserved characters stay, every other byte is escaped, so a value
// can never add a query item, a fragment or a path step of its own.
std::string percentEncoded(const std::string& text);

}  // namespace lumorel::plugin
