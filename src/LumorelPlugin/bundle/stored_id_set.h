#pragma once
// A set of ids kept in the defaults store under one key, as the ids sorted ascending and joined with
// ","; empty parts are ignored when reading and the key is removed when the set becomes empty. Each
// change is a read-modify-write (followed by a flush unless told otherwise), serialised by a lock of
// its own.
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "LumorelPlugin/bundle/engine_environment.h"
#include "platform/thread_annotations.h"

namespace lumorel {

class StoredIdSet {
 public:
  // A set whose loss costs only repeated work can skip the flush, which costs a disk sync.
  enum class Flush { AfterEachChange, No };

  StoredIdSet(std::shared_ptr<EngineEnvironment> env, std::string key, Flush flush = Flush::AfterEachChange);

  // The ids of a stored value, as read() takes them (also for readers without an engine).
  static std::set<std::string> parse(std::string_view joined);

  std::set<std::string> ids() const;
  // False when the set could not be written (or flushed, when it is).
  bool add(const std::string& id);
  bool remove(const std::string& id);

 private:
  std::set<std::string> read() const LUMOREL_REQUIRES(mutex_);
  bool write(const std::set<std::string>& ids) LUMOREL_REQUIRES(mutex_);

  std::shared_ptr<EngineEnvironment> env_;
  const std::string key_;
  const Flush flush_;
  // Serialises the read-modify-write of the stored set (the set itself lives in the defaults store).
  mutable Mutex mutex_;
};

}  // namespace lumorel
