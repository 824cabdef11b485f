/*
 * Keeps the ids of unfinished deletes as one comma-joined string in the defaults store. Adding and
 * removing read the whole set, change it and write it back under a single lock, and their result
 * tells whether the new state was both stored and flushed.
 */
#include "LumorelPlugin/bundle/pending_deletes.h"

namespace lumorel {

PendingDeletes::PendingDeletes(std::shared_ptr<EngineEnvironment> env) : env_(std::move(env)) {}

std::set<std::string> PendingDeletes::read() const {
  std::set<std::string> out;
  const auto joined = env_->defaults().string(std::string(PENDING_DELETE_IDS));
  if (!joined) return out;
  size_t start = 0;
  while (start <= joined->size()) {
    size_t end = joined->find(',', start);
    if (end == std::string::npos) end = joined->size();
    // Empty parts are skipped, so "a,,b" yields a and b.
    if (end > start) out.insert(joined->substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool PendingDeletes::write(const std::set<std::string>& ids) {
  bool stored;
  if (ids.empty()) {
    stored = env_->defaults().remove(std::string(PENDING_DELETE_IDS));
  } else {
    std::string joined;
    for (const std::string& id : ids) {
      if (!joined.empty()) joined += ",";
      joined += id;
    }
    stored = env_->defaults().set(std::string(PENDING_DELETE_IDS), joined);
  }
  // Flushed even when the store call failed, and both must succeed: an id that is not yet durable
  // could be lost in a kill, and its delete would not be retried.
  const bool flushed = env_->defaults().synchronize();
  return stored && flushed;
}

std::set<std::string> PendingDeletes::ids() const {
  MutexLock lock(mutex_);
  return read();
}

bool PendingDeletes::add(const std::string& id) {
  if (id.empty()) return true;
  MutexLock lock(mutex_);
  auto ids = read();
  // An id already listed counts as success and costs no write.
  if (!ids.insert(id).second) return true;
  return write(ids);
}

bool PendingDeletes::remove(const std::string& id) {
  if (id.empty()) return true;
  MutexLock lock(mutex_);
  auto ids = read();
  if (ids.erase(id) == 0) return true;
  return write(ids);
}

}  // namespace lumorel
