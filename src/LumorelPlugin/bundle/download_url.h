#pragma once
#include <string>

namespace lumorel {

// Only the service's http and https URLs are fetched: a file: or custom scheme could make the engine
// read local files (or anything a URL handler reaches) as if they were a downloaded bundle.
bool isHttpUrl(const std::string& url);

}  // namespace lumorel
