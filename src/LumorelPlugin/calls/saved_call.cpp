/*
 * Keeps a page call registered with the host until its answer, given on the main queue through
 * answerOnMain, has been delivered.
 */
#include "LumorelPlugin/calls/saved_call.h"

#include <utility>

namespace lumorel::plugin {

SavedCall::SavedCall(PluginCallPtr call, Host* host, Dispatcher& dispatcher)
    : call_(std::move(call)), host_(host), dispatcher_(&dispatcher) {
  if (host_) host_->saveCall(call_);
}

void SavedCall::resolveOnMain(Json result) const {
  answerOnMain([result = std::move(result)](PluginCall& call) { call.resolve(result); });
}

void SavedCall::rejectOnMain(std::string message, std::string code) const {
  answerOnMain([message = std::move(message), code = std::move(code)](PluginCall& call) { call.reject(message, code); });
}

void SavedCall::rejectOnMain(std::string message, std::string code, std::optional<Json> data) const {
  answerOnMain([message = std::move(message), code = std::move(code), data = std::move(data)](PluginCall& call) {
    call.reject(message, code, data);
  });
}

void SavedCall::answerOnMain(std::function<void(PluginCall&)> answer) const {
  // The block copies the call and host pointers rather than referring to this object, which may be
  // gone before the main queue runs it.
  dispatcher_->onMain([call = call_, host = host_, answer = std::move(answer)] {
    answer(*call);
    // Releasing comes last, so the host still keeps the call while it is being answered.
    if (host) host->releaseCall(call);
  });
}

}  // namespace lumorel::plugin
