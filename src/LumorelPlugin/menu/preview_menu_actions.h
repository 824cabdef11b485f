#pragma once
// What the developer menu asks of the preview sessions. The preview subsystem implements it; the
// menu only offers its entries while a session is active.
#include <string>
#include <vector>

#include "platform/json.h"

namespace lumorel::plugin {

class PreviewMenuActions {
 public:
  virtual ~PreviewMenuActions() = default;
  // The stored previews, most recently used first: objects with "id", "name", "isActive" and a
  // "bundle" object (with "version").
  virtual std::vector<Json> previewEntries() = 0;
  // Blocking; background queues only.
  virtual bool selectPreview(const std::string& id) = 0;
  virtual bool refreshPreviewSession() = 0;
  virtual bool leavePreviewSession() = 0;
  virtual void endPreviewSession(bool keepTransition) = 0;
  virtual void showPreviewTransitionLoader(const std::string& reason) = 0;
  virtual void hidePreviewTransitionLoader(const std::string& reason) = 0;
};

}  // namespace lumorel::plugin
