#pragma once
// The User-Agent of every service request and download:
//   "Lumorel/" + plug-in version + " (" + app id + ") " + platform + "/" + OS version
// The platform is the one the device information reports, so the header never contradicts it.
#include <string>

namespace lumorel {

// Keeps the characters whose code point is 32–126 or 160–255 (input read as UTF-8; invalid bytes
// dropped), trims white space at both ends, and gives "unknown" when nothing is left.
std::string cleanUserAgentPart(const std::string& text);

std::string userAgent(const std::string& pluginVersion, const std::string& appId, const std::string& platform,
                      const std::string& versionOs);

}  // namespace lumorel
