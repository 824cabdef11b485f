/*
 * Stores a set of ids as one string and rebuilds the set on each call, so nothing is cached here.
 * Changes read, edit and write while the mutex is held; otherwise two concurrent additions could
 * start from the same set and one would be lost.
 */
#include "LumorelPlugin/bundle/stored_id_set.h"

namespace lumorel {

StoredIdSet::StoredIdSet(std::shared_ptr<EngineEnvironment> env, std::string key, Flush flush)
    : env_(std::move(env)), key_(std::move(key)), flush_(flush) {}

std::set<std::string> StoredIdSet::parse(std::string_view joined) {
  std::set<std::string> out;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find(',', start);
    if (end == std::string_view::npos) end = joined.size();
    if (end > start) out.emplace(joined.substr(start, end - start));
    // After the last part this passes the size and ends the loop: for "a,b" start goes 0, 2, 4.
    start = end + 1;
  }
  return out;
}

std::set<std::string> StoredIdSet::read() const {
  const auto joined = env_->defaults().string(key_);
  return joined ? parse(*joined) : std::set<std::string>{};
}

bool StoredIdSet::write(const std::set<std::string>& ids) {
  bool stored;
  if (ids.empty()) {
    stored = env_->defaults().remove(key_);
  } else {
    std::string joined;
    // Ids must not contain a comma, since "a,b" would be read back as two ids.
    for (const std::string& id : ids) {
      if (!joined.empty()) joined += ",";
      joined += id;
    }
    stored = env_->defaults().set(key_, joined);
  }
  // False does not mean unchanged: the store call may have succeeded before the flush failed.
  if (flush_ == Flush::AfterEachChange && !env_->defaults().synchronize()) return false;
  return stored;
}

std::set<std::string> StoredIdSet::ids() const {
  MutexLock lock(mutex_);
  return read();
}

bool StoredIdSet::add(const std::string& id) {
  if (id.empty()) return true;
  MutexLock lock(mutex_);
  auto ids = read();
  if (!ids.insert(id).second) return true;
  return write(ids);
}

bool StoredIdSet::remove(const std::string& id) {
  if (id.empty()) return true;
  MutexLock lock(mutex_);
  auto ids = read();
  // Removing an absent id succeeds without a write or a flush.
  if (ids.erase(id) == 0) return true;
  return write(ids);
}

}  // namespace lumorel
