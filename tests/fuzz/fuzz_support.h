#pragma once
// Shared pieces of the fuzz targets: a check that aborts with a message (so libFuzzer records the
// input), a map-backed defaults store, and a private scratch folder per process.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

#include "platform/defaults_store.h"

#define FUZZ_CHECK(condition)                                                              \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "fuzz invariant broken: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace lumorel::fuzz {

class MapDefaultsStore final : public DefaultsStore {
 public:
  std::optional<DefaultsValue> get(const std::string& key) const override {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  bool set(const std::string& key, const DefaultsValue& value) override {
    values_[key] = value;
    return true;
  }
  bool remove(const std::string& key) override {
    values_.erase(key);
    return true;
  }
  std::vector<std::string> keys() const override {
    std::vector<std::string> out;
    for (const auto& [key, value] : values_) out.push_back(key);
    return out;
  }
  bool synchronize() override { return true; }

 private:
  std::map<std::string, DefaultsValue> values_;
};

// A folder of its own for this process, removed at exit; libFuzzer's forked jobs each get one.
inline const std::filesystem::path& scratchFolder() {
  static const std::filesystem::path folder = [] {
    auto base = std::filesystem::temp_directory_path() / ("lumorel-fuzz-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    static const std::filesystem::path removeAtExit = base;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    return base;
  }();
  return folder;
}

}  // namespace lumorel::fuzz
