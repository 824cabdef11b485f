#pragma once
// Asks the update service how large a manifest download would be for this device: the service knows
// the sizes of the files it serves, the device says which ones it lacks by sending the manifest.
#include <string>
#include <vector>

#include "LumorelPlugin/service/manifest_entry.h"
#include "LumorelPlugin/service/service_session.h"
#include "platform/json.h"

namespace lumorel {

// The update URL with its path + "/manifest_size" and without query or fragment; for a text that
// does not read as scheme://authority..., "manifest_size" appended as one more path component.
std::string manifestSizeUrl(const std::string& updateUrl);

// The service's answer object unchanged, or {"totalSize": 0, "knownFiles": 0, "unknownFiles": 0,
// "files": []} with "error" set to "request_error", "timeout_error", "response_error" or
// "parse_error". An empty manifest is answered with that zero map (no "error") and no request.
Json getBundleDownloadSize(ServiceSession& session, const std::string& updateUrl, const std::string& version,
                           const std::vector<ManifestEntry>& manifest);

}  // namespace lumorel
