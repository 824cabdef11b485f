// Request bodies of the reference server (update checks, size queries, channel requests,
// statistics batches) decided against a small releases folder, the statistics stored in memory.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "bounded_json.h"
#include "fuzz_support.h"
#include "release_catalog.h"
#include "server_database.h"
#include "service_answers.h"

namespace fs = std::filesystem;
using namespace lumorel;
using namespace lumorel::server;

namespace {

const Catalog& catalog() {
  static const Catalog loaded = [] {
    const fs::path root = fuzz::scratchFolder() / "releases";
    const Json release = {
        {"format", 1},
        {"version", "1.2.0"},
        {"created_at", "2026-12-15T07:30:00Z"},
        {"checksum", std::string(64, 'a')},
        {"archive", {{"path", "bundle.zip"}, {"size", 1234}, {"sha256", std::string(64, 'b')}}},
        {"manifest",
         Json::array({{{"file_name", "index.html"}, {"file_hash", std::string(64, 'c')}, {"path", "files/index.html"},
                       {"size", 10}},
                      {{"file_name", "app.js.br"}, {"file_hash", std::string(64, 'd')}, {"path", "files/app.js.br"},
                       {"size", 20}}})}};
    for (const char* channel : {"production", "beta"}) {
      fs::create_directories(root / channel / "1.2.0");
      std::ofstream(root / channel / "1.2.0" / "release.json") << release.dump();
    }
    return loadCatalog(root, "production");
  }();
  return loaded;
}

ServerDatabase& database() {
  static const auto db = openServerDatabase(":memory:");
  return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const int endpoint = input.ConsumeIntegralInRange(0, 5);
  // A device's chosen channel comes from the server's own database, where only channels of the
  // catalog are stored (checked below); a channel since removed from the folder is the odd one.
  static const char* const kChoices[] = {"production", "beta", "retired"};
  const std::string chosen = kChoices[input.ConsumeIntegralInRange(0, 2)];
  // As the server parses every body: nesting deeper than any request needs is refused unparsed.
  const Json body = parseBoundedJson(input.ConsumeRemainingBytesAsString());
  if (body.is_discarded()) return 0;  // the server answers 400 before deciding anything

  Answer answer;
  switch (endpoint) {
    case 0:
      answer = answerUpdateCheck(catalog(), body, std::nullopt, "http://127.0.0.1:1");
      break;
    case 1:
      answer = answerUpdateCheck(catalog(), body, chosen, "http://127.0.0.1:1");
      break;
    case 2:
      answer = answerManifestSize(catalog(), body);
      break;
    case 3: {
      const SetChannelAnswer set = answerSetChannel(catalog(), body);
      // Only a channel of the catalog is ever stored as a device's choice.
      if (set.storeChoice) FUZZ_CHECK(catalog().find(*set.storeChoice) != nullptr);
      answer = set.answer;
      break;
    }
    case 4:
      answer = answerGetChannel(catalog(), body, chosen);
      break;
    default:
      (void)database().appendEvents(body, 1765783800000);
      return 0;
  }
  FUZZ_CHECK(answer.status >= 200 && answer.status < 600);
  (void)answer.body.dump();
  return 0;
}
