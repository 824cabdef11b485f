// Messages the page sends over the bridge (any script in the web view can post one), and the
// answers the host hands back into the page built from what a call carried.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/gtk/bridge_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumorel::gtk;
  FuzzedDataProvider input(data, size);
  const std::string origin = input.ConsumeRandomLengthString(256);
  const std::string text = input.ConsumeRemainingBytesAsString();
  static const std::string token = "6f1c2a9e0b7d4e35a8c1f0e2d3b4a596";

  (void)originOfUrl(origin);
  const auto parsed = parseBridgeMessage(text, token);
  if (!parsed.ok()) {
    FUZZ_CHECK(!parsed.status().message().empty());
    return 0;
  }
  const auto& message = *parsed;
  // Only a message carrying the session's token gets through.
  FUZZ_CHECK(text.find(token) != std::string::npos);
  // Whatever the page sent comes back inside the answer script; it must stay inert text.
  for (const lumorel::Json& answer :
       {resolveMessage(message.callbackId, message.options), eventMessage(message.plugin, message.event, message.options),
        rejectMessage(message.callbackId, message.method, message.method, message.options)}) {
    const std::string script = deliveryScript(answer);
    for (unsigned char c : script) FUZZ_CHECK(c >= 0x20 && c < 0x80);
  }
  return 0;
}
