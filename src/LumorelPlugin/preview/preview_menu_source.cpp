#include "LumorelPlugin/preview/preview_menu_source.h"

#include "LumorelPlugin/preview/preview_session.h"
#include "LumorelPlugin/preview/preview_transition_loader.h"
#include "LumorelPlugin/preview/preview_update.h"

namespace lumorel::plugin {

// Asking for the list can also write, since entries() removes unusable records from the store.
std::vector<Json> PreviewMenuSource::previewEntries() { return session_.records().entries(session_.sessionEnabled()); }

bool PreviewMenuSource::selectPreview(const std::string& id) { return session_.selectPreview(id); }

// A menu still on screen after its session ended reloads nothing: the reload would switch bundles
// outside any session.
bool PreviewMenuSource::refreshPreviewSession() { return session_.sessionEnabled() && update_.refreshPreviewSession(); }

PreviewLeaveOutcome PreviewMenuSource::leavePreview() { return session_.leaveToFallback(); }

}  // namespace lumorel::plugin
