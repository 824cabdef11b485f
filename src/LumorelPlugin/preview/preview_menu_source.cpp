/*
 * Forwards the menu's requests to the object that does the work: listing, selecting, leaving and
 * ending go to the session, refreshing to the update, and the loader calls to the session's
 * loader. It keeps no state of its own.
 */
#include "LumorelPlugin/preview/preview_menu_source.h"

#include "LumorelPlugin/preview/preview_session.h"
#include "LumorelPlugin/preview/preview_transition_loader.h"
#include "LumorelPlugin/preview/preview_update.h"

namespace lumorel::plugin {

// Asking for the list can also write, since entries() removes unusable records from the store.
std::vector<Json> PreviewMenuSource::previewEntries() { return session_.records().entries(session_.sessionEnabled()); }

bool PreviewMenuSource::selectPreview(const std::string& id) { return session_.selectPreview(id); }

bool PreviewMenuSource::refreshPreviewSession() { return update_.refreshPreviewSession(); }

bool PreviewMenuSource::leavePreviewSession() { return session_.leavePreviewSession(); }

void PreviewMenuSource::endPreviewSession(bool keepTransition) { session_.endPreviewSession(keepTransition); }

void PreviewMenuSource::showPreviewTransitionLoader(const std::string& reason) { session_.loader().show(reason); }

void PreviewMenuSource::hidePreviewTransitionLoader(const std::string& reason) { session_.loader().hide(reason); }

}  // namespace lumorel::plugin
