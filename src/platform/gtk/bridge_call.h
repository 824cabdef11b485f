#pragma once
// A plug-in call that came over the bridge. Finished exactly once: the first resolve or reject is
// sent to the page, later ones are ignored.
#include <atomic>
#include <memory>

#include "platform/gtk/page_channel.h"
#include "platform/host.h"

namespace lumorel::gtk {

class BridgeCall final : public PluginCall {
 public:
  BridgeCall(std::string method, std::string callbackId, Json options, const std::shared_ptr<PageChannel>& channel)
      : method_(std::move(method)), callbackId_(std::move(callbackId)), options_(std::move(options)),
        channel_(channel) {}

  const std::string& methodName() const override { return method_; }
  const std::string& callbackId() const override { return callbackId_; }
  const Json& options() const override { return options_; }
  void resolve(const Json& result = Json()) override;
  void reject(const std::string& message, const std::optional<std::string>& code = std::nullopt,
              const std::optional<Json>& data = std::nullopt) override;
  bool isFinished() const override { return finished_; }

 private:
  std::string method_;
  std::string callbackId_;
  Json options_;
  std::weak_ptr<PageChannel> channel_;
  std::atomic<bool> finished_{false};
};

}  // namespace lumorel::gtk
