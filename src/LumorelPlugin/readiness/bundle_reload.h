#pragma once
// Pointing the web view at another bundle folder: the folder of the current bundle, the reload
// primitive with its two modes (base path, or keep the page's path), the page flag that tells the
// web application which mode is on, and the JavaScript reload that first applies a pending bundle.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host.h"
#include "platform/json.h"
#include "platform/platform.h"
#include "platform/thread_annotations.h"

namespace lumorel {
class Logger;
class OveloUpdater;
}  // namespace lumorel

namespace lumorel::plugin {

class PluginContext;

class BundleReload {
 public:
  // Knows nothing of the app-ready wait: AppReadiness arms it around the reloads it asks for.
  BundleReload(PluginContext& context, bool keepUrlPathAfterReload);

  std::filesystem::path currentBundlePath() const;
  // Schedules the page flag on the main queue; the caller keeps this object alive (the plug-in owns it).
  void applyKeepUrlPathFlag(bool enabled);
  std::optional<bool> keepUrlPathFlagLastValue() const { return keepUrlPathFlagLastValue_; }

  // `answerFirst` false: a restore after a failed switch, which answers no method's success.
  bool reloadWebView(bool answerFirst = true);  // main
  void reapplyCurrentPath();

  // A method that reloads the page answers first: once the web view loads another page, the page that
  // asked never hears back. `call` is resolved with `result` on the main queue right before the next
  // reload points the web view elsewhere (the page's answer goes out ahead of the load), unless it was
  // forgotten first. Any thread.
  void answerBeforeReload(PluginCallPtr call, Json result = Json());
  // True when the answer was still waiting (so the reload never reached the web view).
  bool forgetAnswerBeforeReload(const PluginCallPtr& call);

 private:
  void giveAnswerBeforeReload();
  bool reloadOnMain(bool answerFirst);
  void baseReload(Host& host, const std::filesystem::path& folder);

  OveloUpdater& engine_;
  Platform platform_;
  Logger& logger_;
  bool keepUrlPathAfterReload_;
  std::optional<bool> keepUrlPathFlagLastValue_;  // main
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Mutex answerMutex_;
  std::vector<std::pair<PluginCallPtr, Json>> answers_ LUMOREL_GUARDED_BY(answerMutex_);
};

// For the length of a method's reload: the call is answered right before the web view leaves the page.
class AnswerBeforeReload {
 public:
  AnswerBeforeReload(BundleReload& reload, PluginCallPtr call, Json result = Json()) : reload_(reload), call_(call) {
    reload_.answerBeforeReload(std::move(call), std::move(result));
  }
  ~AnswerBeforeReload() { (void)reload_.forgetAnswerBeforeReload(call_); }
  // After the reload: whether the page has its answer already (then the method gives none of its own).
  bool answered() { return !reload_.forgetAnswerBeforeReload(call_); }
  AnswerBeforeReload(const AnswerBeforeReload&) = delete;
  AnswerBeforeReload& operator=(const AnswerBeforeReload&) = delete;

 private:
  BundleReload& reload_;
  PluginCallPtr call_;
};

}  // namespace lumorel::plugin
