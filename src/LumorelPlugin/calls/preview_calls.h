#pragma once
// The JavaScript preview methods: start a session, list, show, leave and delete previews, and bring
// a preview up to date from its payload URL.
#include "platform/host.h"

namespace lumorel::plugin {

class PluginContext;
class PreviewSession;
class PreviewUpdate;

void handleStartPreviewSession(PreviewSession& session, const PluginCallPtr& call);
void handleListPreviews(PreviewSession& session, const PluginCallPtr& call);
void handleSetPreview(PluginContext& context, PreviewSession& session, const PluginCallPtr& call);
void handleResetPreview(PluginContext& context, PreviewSession& session, const PluginCallPtr& call);
void handleDeletePreview(PluginContext& context, PreviewSession& session, const PluginCallPtr& call);
// apply false: checkPreviewUpdate; true: updatePreview.
void handlePreviewUpdate(PluginContext& context, PreviewSession& session, PreviewUpdate& update,
                         const PluginCallPtr& call, bool apply);

}  // namespace lumorel::plugin
