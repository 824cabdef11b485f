#pragma once
// What the developer menu asks of the preview sessions. The preview subsystem implements it; the
// menu only offers its entries while a session is active.
#include <string>
#include <vector>

#include "platform/json.h"

namespace lumorel::plugin {

// How a leave ended: NoSession when no session was active any more (nothing changed).
enum class PreviewLeaveOutcome { NoSession, Left, Failed };

class PreviewMenuActions {
 public:
  virtual ~PreviewMenuActions() = default;
  // The stored previews, most recently used first: objects with "id", "name", "isActive" and a
  // "bundle" object (with "version").
  virtual std::vector<Json> previewEntries() = 0;
  // Blocking; background queues only.
  virtual bool selectPreview(const std::string& id) = 0;
  virtual bool refreshPreviewSession() = 0;
  // Back to the bundle the session started from, with the session ended.
  virtual PreviewLeaveOutcome leavePreview() = 0;
};

}  // namespace lumorel::plugin
