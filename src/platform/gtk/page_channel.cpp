/*
 * Sends at once when already on the main queue, otherwise queues the message there.
 */
#include "platform/gtk/page_channel.h"

#include "platform/gtk/bridge_message.h"

namespace lumorel::gtk {

void PageChannel::send(Json message) {
  if (mainQueue_.isCurrent()) {
    sendOnMain(message);
    return;
  }
  // The task shares ownership of the channel, so the channel must be held by a shared_ptr.
  mainQueue_.async([self = shared_from_this(), message = std::move(message)] { self->sendOnMain(message); });
}

void PageChannel::sendOnMain(const Json& message) {
  // Read once, so the check and the call use the same pointer.
  WebKitWebView* view = view_;
  if (!view) return;
  std::string script = deliveryScript(message);
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace lumorel::gtk
