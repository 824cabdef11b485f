#pragma once
// A set of ids kept in the defaults store under one key, as the ids sorted ascending and joined with
// ","; empty parts are ignored when reading and the key is removed when the set becomes empty. Each
// change is a read-modify-write followed by a flush, serialised by a lock of its own.
#include <memory>
#include <set>
#include <string>

#include "LumorelPlugin/bundle/engine_environment.h"
#include "platform/thread_annotations.h"

namespace lumorel {

class StoredIdSet {
 public:
  StoredIdSet(std::shared_ptr<EngineEnvironment> env, std::string key);

  std::set<std::string> ids() const;
  // False when the set could not be written and flushed (the change is then not durable).
  bool add(const std::string& id);
  bool remove(const std::string& id);

 private:
  std::set<std::string> read() const LUMOREL_REQUIRES(mutex_);
  bool write(const std::set<std::string>& ids) LUMOREL_REQUIRES(mutex_);

  std::shared_ptr<EngineEnvironment> env_;
  const std::string key_;
  // Serialises the read-modify-write of the stored set (the set itself lives in the defaults store).
  mutable Mutex mutex_;
};

}  // namespace lumorel
