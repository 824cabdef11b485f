#include "LumorelPlugin/splash/splashscreen_coordination.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "LumorelPlugin/cycle/direct_update_policy.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/startup/plugin_context.h"
#include "platform/host.h"
#include "platform/thread_annotations.h"

namespace lumorel::plugin {

namespace {

// What the installation hints name: the splash plug-in ships with the shell itself.
constexpr const char* kSplashPackage = "the lumorel-shell SplashScreen";

// The call the splash plug-in answers; its answer only reaches the log.
class SplashscreenCall final : public PluginCall {
 public:
  using Answer = std::function<void(std::optional<std::string> error)>;
  SplashscreenCall(std::string method, std::string callbackId, Json options, Answer answer)
      : method_(std::move(method)),
        callbackId_(std::move(callbackId)),
        options_(std::move(options)),
        answer_(std::move(answer)) {}
  const std::string& methodName() const override { return method_; }
  const std::string& callbackId() const override { return callbackId_; }
  const Json& options() const override { return options_; }
  void resolve(const Json&) override { finish(std::nullopt); }
  void reject(const std::string& message, const std::optional<std::string>&,
              const std::optional<Json>&) override {
    finish(message);
  }
  bool isFinished() const override {
    MutexLock lock(mutex_);
    return finished_;
  }

 private:
  void finish(std::optional<std::string> error) {
    Answer answer;
    {
      MutexLock lock(mutex_);
      if (finished_) return;
      finished_ = true;
      answer = std::move(answer_);
    }
    if (answer) answer(std::move(error));
  }

  std::string method_;
  std::string callbackId_;
  Json options_;
  mutable Mutex mutex_;
  bool finished_ LUMOREL_GUARDED_BY(mutex_) = false;
  Answer answer_ LUMOREL_GUARDED_BY(mutex_);
};

}  // namespace

SplashscreenCoordination::SplashscreenCoordination(PluginContext& context, DirectUpdatePolicy& policy,
                                                   SplashscreenSettings settings)
    : context_(context), policy_(policy), settings_(settings) {}

// Queued work holds only a weak pointer to alive_. Once that member is gone, lock() yields null
// and the work returns before it touches this object.
SplashscreenCoordination::~SplashscreenCoordination() {
  *alive_ = false;
  if (autoSplashscreenTimeoutWorkItem_) autoSplashscreenTimeoutWorkItem_->cancel();
}

void SplashscreenCoordination::showSplashscreen() {
  std::weak_ptr<bool> alive = alive_;
  context_.platform().dispatcher->onMain([this, alive] {
    if (alive.lock()) showOnMain();
  });
}

void SplashscreenCoordination::hideSplashscreen() {
  std::weak_ptr<bool> alive = alive_;
  context_.platform().dispatcher->onMain([this, alive] {
    if (alive.lock()) hideOnMain();
  });
}

void SplashscreenCoordination::appMovedToBackground() {
  std::weak_ptr<bool> alive = alive_;
  context_.platform().dispatcher->onMain([this, alive] {
    if (!alive.lock() || !autoSplashscreenTimeoutWorkItem_) return;
    cancelSplashscreenTimeout();
    timeoutAwaitsForeground_ = true;
  });
}

void SplashscreenCoordination::appMovedToForeground() {
  std::weak_ptr<bool> alive = alive_;
  context_.platform().dispatcher->onMain([this, alive] {
    if (!alive.lock() || !timeoutAwaitsForeground_) return;
    timeoutAwaitsForeground_ = false;
    startSplashscreenTimeout();
  });
}

void SplashscreenCoordination::showOnMain() {
  cancelSplashscreenTimeout();
  policy_.setAutoSplashscreenTimedOut(false);
  const uint64_t token = ++splashscreenInvocationToken_;
  invokeSplashscreenMethod("show", "autoShowSplashscreen", Json{{"autoHide", false}}, kMaxRetries, token);
  if (settings_.autoSplashscreenLoader) showSplashscreenLoader();
  // Shown at a move to the background: the time-out starts when the app is back.
  timeoutAwaitsForeground_ = true;
}

void SplashscreenCoordination::hideOnMain() {
  cancelSplashscreenTimeout();
  timeoutAwaitsForeground_ = false;
  hideSplashscreenLoader();
  const uint64_t token = ++splashscreenInvocationToken_;
  invokeSplashscreenMethod("hide", "autoHideSplashscreen", Json::object(), kMaxRetries, token);
}

// Makes one attempt and, when something is missing, schedules the next. With 20 retries 100 ms
// apart there are up to 21 attempts over about 2 seconds.
void SplashscreenCoordination::invokeSplashscreenMethod(const std::string& method,
                                                        const std::string& callbackId, const Json& options,
                                                        int retriesLeft, uint64_t token) {
  if (token != splashscreenInvocationToken_) return;
  Logger& logger = context_.logger();
  Host* host = context_.platform().host;
  std::string problem;
  if (!host) {
    problem = std::string("Bridge not available for ") + (method == "show" ? "showing" : "hiding") +
              " splashscreen with autoSplashscreen";
  } else if (Plugin* splash = host->pluginNamed(kPluginName); !splash) {
    problem = std::string("autoSplashscreen: SplashScreen plugin not found. Install ") + kSplashPackage +
              " plugin.";
  } else {
    const auto methods = splash->pluginMethods();
    // The method list is checked first, so a plug-in without the method is treated like a missing
    // one and retried.
    const bool responds =
        std::any_of(methods.begin(), methods.end(), [&](const PluginMethod& m) { return m.name == method; });
    if (!responds) {
      problem = "autoSplashscreen: SplashScreen plugin does not respond to " + method +
                ": method. Make sure " + kSplashPackage + " plugin is properly installed.";
    } else {
      Logger* target = &logger;
      // The answer may come after this object is gone, so the logger pointer is used only once
      // alive is confirmed.
      std::weak_ptr<bool> alive = alive_;
      auto call = std::make_shared<SplashscreenCall>(
          method, callbackId, options, [target, alive, method](std::optional<std::string> error) {
            if (!alive.lock()) return;
            if (error) {
              target->error("Failed to auto-" + method + " splashscreen " + *error);
            } else {
              target->info(method == "show" ? "Splashscreen shown automatically"
                                            : "Splashscreen hidden automatically");
            }
          });
      splash->handleCall(call);
      logger.info("Called SplashScreen " + method + " method");
      // A delivered call is final: if the plug-in rejects it, the error is logged and nothing is
      // retried.
      return;
    }
  }

  // Out of retries, a failed show is a warning while a failed hide is an error.
  if (retriesLeft < 1) {
    if (method == "show") {
      logger.warn(problem);
    } else {
      logger.error(problem);
    }
    return;
  }
  logger.info(problem + ". Retrying.");
  std::weak_ptr<bool> alive = alive_;
  // The strings and options are captured by copy, since the references passed in do not outlive
  // this call.
  context_.platform().dispatcher->main().asyncAfter(
      kRetryDelay, [this, alive, method, callbackId, options, retriesLeft, token] {
        if (alive.lock() && token == splashscreenInvocationToken_)
          invokeSplashscreenMethod(method, callbackId, options, retriesLeft - 1, token);
      });
}

void SplashscreenCoordination::startSplashscreenTimeout() {
  // With 0 there is no timer, and the splash stays until a hide is requested.
  if (settings_.autoSplashscreenTimeout == 0) return;
  cancelSplashscreenTimeout();
  std::weak_ptr<bool> alive = alive_;
  autoSplashscreenTimeoutWorkItem_ = context_.platform().dispatcher->main().asyncAfter(
      Millis(settings_.autoSplashscreenTimeout), [this, alive] {
        if (!alive.lock()) return;
        // Dropped first, so that the cancel inside hideOnMain() finds nothing and does not act on
        // the item now running.
        autoSplashscreenTimeoutWorkItem_.reset();
        // Set before the hide, so the policy already knows of the time-out when the splash goes
        // away.
        policy_.setAutoSplashscreenTimedOut(true);
        context_.logger().info("autoSplashscreen timeout reached, hiding splashscreen");
        hideOnMain();
      });
}

void SplashscreenCoordination::cancelSplashscreenTimeout() {
  if (autoSplashscreenTimeoutWorkItem_) autoSplashscreenTimeoutWorkItem_->cancel();
  autoSplashscreenTimeoutWorkItem_.reset();
}

void SplashscreenCoordination::showSplashscreenLoader() {
  // A repeated show keeps the overlay already up; a second one would overwrite the id needed to
  // remove the first.
  if (splashscreenLoader_) return;
  Host* host = context_.platform().host;
  if (!host || !host->webView()) {
    context_.logger().warn("autoSplashscreen: Unable to access root view for loader overlay");
    return;
  }
  // Clear, so that the splash screen underneath stays visible around the indicator.
  Overlay loader;
  loader.backgroundColor = "transparent";
  loader.spinner = true;
  splashscreenLoader_ = host->ui().showOverlay(loader);
}

void SplashscreenCoordination::hideSplashscreenLoader() {
  if (!splashscreenLoader_) return;
  if (Host* host = context_.platform().host) host->ui().hideOverlay(*splashscreenLoader_);
  // The id is forgotten even when the host is gone, so a later show can create a new overlay.
  splashscreenLoader_.reset();
}

}  // namespace lumorel::plugin
