#pragma once
// An in-memory defaults store for unit tests. Counts synchronize() calls, and can be told to refuse
// writes (all, or those whose key matches a predicate) and to fail synchronize(), so a test can show
// what the engine does when its state cannot be saved. Thread-safe.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/defaults_store.h"

namespace lumorel {

class MemoryDefaultsStore final : public DefaultsStore {
 public:
  std::optional<DefaultsValue> get(const std::string& key) const override;
  bool set(const std::string& key, const DefaultsValue& value) override;
  bool remove(const std::string& key) override;
  std::vector<std::string> keys() const override;
  bool synchronize() override;

  // Every synchronize() call, failed ones included.
  int flushCount() const;
  // set() and remove() calls that changed the store.
  int writeCount() const;
  // Writes made since the last successful synchronize() (0 when everything written is flushed).
  int unflushedWrites() const;

  // set() and remove() return false and change nothing.
  void refuseWrites(bool refuse = true);
  void refuseWritesWhere(std::function<bool(const std::string& key)> predicate);
  void failSynchronize(bool fail = true);

  // The whole content, for assertions.
  std::map<std::string, DefaultsValue> snapshot() const;

 private:
  bool refused(const std::string& key) const;

  mutable std::mutex mutex_;
  std::map<std::string, DefaultsValue> values_;
  int flushes_ = 0;
  int writes_ = 0;
  int unflushed_ = 0;
  bool refuseAll_ = false;
  std::function<bool(const std::string&)> refusePredicate_;
  bool failSync_ = false;
};

}  // namespace lumorel
