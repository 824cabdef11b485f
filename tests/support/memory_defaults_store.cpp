/*
 * Keeps defaults in a map behind one mutex, with switches that make saving fail on demand. Writes
 * first pass the refusal check, then change the map and raise two counters: one runs for the life
 * of the store, the other falls back to zero at a successful synchronize(). Reads hand out copies,
 * so a caller's result doesn't change with later writes.
 */
#include "support/memory_defaults_store.h"

namespace lumorel {

std::optional<DefaultsValue> MemoryDefaultsStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// Call with mutex_ held. The predicate runs under that lock, so it must not call back into the
// store.
bool MemoryDefaultsStore::refused(const std::string& key) const {
  return refuseAll_ || (refusePredicate_ && refusePredicate_(key));
}

bool MemoryDefaultsStore::set(const std::string& key, const DefaultsValue& value) {
  std::lock_guard lock(mutex_);
  if (refused(key)) return false;
  values_[key] = value;
  ++writes_;
  ++unflushed_;
  return true;
}

bool MemoryDefaultsStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (refused(key)) return false;
  // Removing an absent key succeeds but counts as no write.
  if (values_.erase(key) > 0) {
    ++writes_;
    ++unflushed_;
  }
  return true;
}

std::vector<std::string> MemoryDefaultsStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  result.reserve(values_.size());
  for (const auto& [key, value] : values_) result.push_back(key);
  return result;
}

bool MemoryDefaultsStore::synchronize() {
  std::lock_guard lock(mutex_);
  ++flushes_;
  // After two set() calls and a failed flush, flushCount() is 1 and unflushedWrites() is still 2.
  if (failSync_) return false;
  unflushed_ = 0;
  return true;
}

int MemoryDefaultsStore::flushCount() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

int MemoryDefaultsStore::writeCount() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

int MemoryDefaultsStore::unflushedWrites() const {
  std::lock_guard lock(mutex_);
  return unflushed_;
}

void MemoryDefaultsStore::refuseWrites(bool refuse) {
  std::lock_guard lock(mutex_);
  refuseAll_ = refuse;
}

void MemoryDefaultsStore::refuseWritesWhere(std::function<bool(const std::string& key)> predicate) {
  std::lock_guard lock(mutex_);
  refusePredicate_ = std::move(predicate);
}

void MemoryDefaultsStore::failSynchronize(bool fail) {
  std::lock_guard lock(mutex_);
  failSync_ = fail;
}

std::map<std::string, DefaultsValue> MemoryDefaultsStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return values_;
}

}  // namespace lumorel
