#pragma once
// The one road from native code to the page: every answer and event becomes a JSON literal handed
// to window.__lumorelNative by script evaluation on the main thread. Any thread may send; after
// close() (the host is going away) messages are dropped.
#include <webkit/webkit.h>

#include <atomic>
#include <memory>

#include "platform/dispatch.h"
#include "platform/json.h"

namespace lumorel::gtk {

class PageChannel : public std::enable_shared_from_this<PageChannel> {
 public:
  PageChannel(Queue& mainQueue, WebKitWebView* view) : mainQueue_(mainQueue), view_(view) {}
  void send(Json message);
  void close() { view_ = nullptr; }

 private:
  void sendOnMain(const Json& message);
  Queue& mainQueue_;
  std::atomic<WebKitWebView*> view_;
};

}  // namespace lumorel::gtk
