#include "LumorelPlugin/readiness/bundle_reload.h"

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/readiness/keep_url_path.h"
#include "LumorelPlugin/startup/plugin_context.h"
#include "platform/main_thread_call.h"

namespace lumorel::plugin {

BundleReload::BundleReload(PluginContext& context, bool keepUrlPathAfterReload)
    : engine_(context.engine()),
      platform_(context.platform()),
      logger_(context.logger()),
      keepUrlPathAfterReload_(keepUrlPathAfterReload) {}

std::filesystem::path BundleReload::currentBundlePath() const {
  const std::string id = engine_.getCurrentBundleId();
  if (id == "builtin") return platform_.package->builtinBundleFolder();
  // The engine derives the id from a stored path and refuses anything that is not a bundle id;
  // such a pointer is served as builtin rather than turned into a path.
  return engine_.getBundleDirectory(id).value_or(platform_.package->builtinBundleFolder());
}

void BundleReload::applyKeepUrlPathFlag(bool enabled) {
  std::weak_ptr<bool> alive = alive_;
  platform_.dispatcher->main().async([this, alive, enabled] {
    if (!alive.lock() || !platform_.host) return;
    // Without a web view the last value stays unset, so a later call still adds the script.
    WebView* webView = platform_.host->webView();
    if (!webView) return;
    const std::string script = keepUrlPathScript(enabled);
    // User scripts cannot be removed: after a change both run at each page start, oldest first,
    // and the newest one decides.
    if (!keepUrlPathFlagLastValue_ || *keepUrlPathFlagLastValue_ != enabled) {
      webView->addUserScript(script, true);
      keepUrlPathFlagLastValue_ = enabled;
    }
    // Updates the page that is already open, which a script run at page start would miss. Calls
    // with true, true, false evaluate three times but add a user script only at the first and
    // third.
    webView->evaluateJavaScript(script);
  });
}

void BundleReload::baseReload(Host& host, const std::filesystem::path& folder) {
  host.setServerBasePathAndReload(folder.string());
}

void BundleReload::answerBeforeReload(PluginCallPtr call, Json result) {
  MutexLock lock(answerMutex_);
  answers_.emplace_back(std::move(call), std::move(result));
}

bool BundleReload::forgetAnswerBeforeReload(const PluginCallPtr& call) {
  MutexLock lock(answerMutex_);
  for (auto it = answers_.begin(); it != answers_.end(); ++it) {
    if (it->first != call) continue;
    answers_.erase(it);
    return true;
  }
  return false;
}

void BundleReload::giveAnswerBeforeReload() {
  std::vector<std::pair<PluginCallPtr, Json>> answers;
  {
    MutexLock lock(answerMutex_);
    answers.swap(answers_);
  }
  // On the main queue an answer is handed to the page at once, so it reaches the page before the
  // load below.
  for (auto& [call, result] : answers) call->resolve(result);
}

bool BundleReload::reloadWebView(bool answerFirst) {
  const std::string id = engine_.getCurrentBundleId();
  const std::filesystem::path folder = currentBundlePath();
  logger_.info("Reloading " + id);
  Host* host = platform_.host;
  if (!host) {
    logger_.error("Cannot get viewController");
    return false;
  }
  if (answerFirst) giveAnswerBeforeReload();
  if (!keepUrlPathAfterReload_) {
    baseReload(*host, folder);
    return true;
  }
  WebView* webView = host->webView();
  std::optional<std::string> pageUrl = webView ? webView->url() : std::nullopt;
  if (!pageUrl || pageUrl->empty()) {
    logger_.error("vc.webView?.url is null? Falling back to base path reload.");
    baseReload(*host, folder);
    return true;
  }
  host->setServerBasePath(folder.string());
  auto url = urlKeepingPath(host->pageServerUrl(), *pageUrl);
  if (!url) {
    logger_.error("Unable to build final URL when keeping path after reload; falling back to base path");
    baseReload(*host, folder);
    return true;
  }
  webView->loadUrl(*url);
  return true;
}

bool BundleReload::reloadOnMain(bool answerFirst) {
  auto ok = callOnMain<bool>(*platform_.dispatcher, [this, answerFirst] { return reloadWebView(answerFirst); });
  return ok.value_or(false);
}

void BundleReload::reapplyCurrentPath() { (void)reloadOnMain(false); }

}  // namespace lumorel::plugin
