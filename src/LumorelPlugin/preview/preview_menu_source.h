#pragma once
// The preview sessions as the developer menu reaches them.
#include "LumorelPlugin/menu/preview_menu_actions.h"

namespace lumorel::plugin {

class PreviewSession;
class PreviewUpdate;

class PreviewMenuSource final : public PreviewMenuActions {
 public:
  PreviewMenuSource(PreviewSession& session, PreviewUpdate& update) : session_(session), update_(update) {}

  std::vector<Json> previewEntries() override;
  bool selectPreview(const std::string& id) override;
  bool refreshPreviewSession() override;
  PreviewLeaveOutcome leavePreview() override;

 private:
  // Both are held by reference and not owned, so they have to outlive this object.
  PreviewSession& session_;
  PreviewUpdate& update_;
};

}  // namespace lumorel::plugin
