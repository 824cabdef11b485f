// SecureStorage on the real Secret Service with many items: for each count N (300 and 1,000 unless
// given as arguments), the time to store N items one call after another, to list them, to read one,
// to replace one, and to clear them all, and how long a read issued right after the clear started
// waited for its answer. Run by bench/secure_storage.sh, which gives it a keyring of its own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/linux/secret_service_keychain.h"
#include "support/secure_storage_caller.h"

namespace {

using namespace lumorel;
using Steady = std::chrono::steady_clock;

double secondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {300, 1000};
  SecretServiceKeychain keychain;
  std::printf("%6s %9s %9s %9s %9s %9s %14s\n", "items", "store s", "per call", "list s", "read ms", "clear s",
              "read in clear");
  for (int count : counts) {
    test::SecureStorageCaller storage(keychain, "dev.lumorel.bench." + std::to_string(::getpid()) + "." +
                                                    std::to_string(count));
    auto start = Steady::now();
    for (int i = 0; i < count; ++i) {
      auto set = storage.call("internalSetItem", {{"prefixedKey", "item_" + std::to_string(i)}, {"data", "v"}});
      if (!set->wasResolved()) {
        std::fprintf(stderr, "store %d failed: %s\n", i, set->rejectMessage().value_or("").c_str());
        return 1;
      }
    }
    const double stored = secondsSince(start);
    start = Steady::now();
    storage.data("item_7");
    const double read = secondsSince(start) * 1000;
    start = Steady::now();
    const size_t listed = storage.keys().size();
    const double list = secondsSince(start);

    if (listed != static_cast<size_t>(count)) {
      std::fprintf(stderr, "listed %zu of %d\n", listed, count);
      return 1;
    }
    // The clear and a read behind it, on the plug-in's queue; the read's answer time counts from the
    // clear's start.
    auto clear = FakePluginCall::make("clearItemsWithPrefix", {{"prefix", "item_"}});
    auto get = FakePluginCall::make("internalGetItem", {{"prefixedKey", "item_3"}});
    start = Steady::now();
    storage.plugin.handleCall(clear);
    storage.plugin.handleCall(get);
    double readWaited = -1;
    while (storage.dispatcher.runOne()) {
      if (readWaited < 0 && get->isFinished()) readWaited = secondsSince(start);
    }
    const double cleared = secondsSince(start);
    if (!clear->wasResolved() || !storage.keys().empty()) {
      std::fprintf(stderr, "the clear failed\n");
      return 1;
    }
    std::printf("%6d %9.2f %7.1fms %9.3f %9.2f %9.2f %12.3fs\n", count, stored, stored * 1000 / count, list, read,
                cleared, readWaited);
  }
  return 0;
}
