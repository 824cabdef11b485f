// What a tester's preview brings in from outside: the payload document a payload URL answers with,
// the payload URL itself and the deep links that reach the app.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "LumorelPlugin/preview/preview_link.h"
#include "LumorelPlugin/preview/preview_payload.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumorel;
  FuzzedDataProvider input(data, size);
  const std::string url = input.ConsumeRandomLengthString(4096);
  const std::string body = input.ConsumeRemainingBytesAsString();

  (void)plugin::PreviewPayload::decode(body);

  // A payload URL that passes is an http or https address without white space.
  if (auto valid = plugin::validatedPayloadUrl(url)) {
    FUZZ_CHECK(valid->rfind("https://", 0) == 0 || valid->rfind("http://", 0) == 0);
    FUZZ_CHECK(valid->find_first_of(" \t\r\n") == std::string::npos);
  }
  // A deep link is recognised only by the two paths, whatever else it holds.
  if (plugin::isPreviewDeepLink(url)) {
    auto parts = plugin::parseUrlParts(url);
    FUZZ_CHECK(parts.has_value());
    const std::string path = plugin::normalizedPreviewPath(*parts);
    FUZZ_CHECK(path == "/preview/channel" || path == "/preview/bundle");
  }
  // A link names a payload only by a web address, and only as a preview deep link.
  if (auto target = plugin::previewLinkTarget(url)) {
    FUZZ_CHECK(plugin::isPreviewDeepLink(url));
    FUZZ_CHECK(plugin::validatedPayloadUrl(target->payloadUrl) == target->payloadUrl);
    (void)plugin::sameOrigin(target->payloadUrl, body);
  }
  return 0;
}
