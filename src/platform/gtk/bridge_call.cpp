/*
 * Sends a call's answer to the page; the atomic exchange lets one of several racing threads
 * through, and if the weakly held channel is gone, the answer is dropped but the call still counts
 * as finished.
 */
#include "platform/gtk/bridge_call.h"

#include "platform/gtk/bridge_message.h"

namespace lumorel::gtk {

void BridgeCall::resolve(const Json& result) {
  if (finished_.exchange(true)) return;
  if (auto channel = channel_.lock()) channel->send(resolveMessage(callbackId_, result));
}

void BridgeCall::reject(const std::string& message, const std::optional<std::string>& code,
                        const std::optional<Json>& data) {
  if (finished_.exchange(true)) return;
  if (auto channel = channel_.lock()) channel->send(rejectMessage(callbackId_, message, code, data));
}

}  // namespace lumorel::gtk
