#pragma once
// SHA-256 of data handed over piece by piece, computed on a global queue of the dispatcher while the
// caller's thread goes on receiving, decrypting or writing the next piece. Digesting a large archive
// takes about as long as receiving it; side by side, the two take the time of one.
//
// Pieces are gathered into batches and digested in order. At most kMaximumPending bytes wait; beyond
// that, and at the end, the caller digests what waits itself unless a queue thread is at it. So the
// caller never waits for a thread the pool may not have free (every pool thread may be a download
// waiting on its own checksum), and without a dispatcher everything happens on the calling thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "LumorelPlugin/crypto/running_checksum.h"
#include "platform/dispatch.h"
#include "platform/thread_annotations.h"

namespace lumorel {

class PipelinedChecksum {
 public:
  static constexpr std::size_t kBatch = std::size_t{1} << 20;
  static constexpr std::size_t kMaximumPending = std::size_t{8} << 20;

  explicit PipelinedChecksum(Dispatcher* dispatcher);
  PipelinedChecksum(const PipelinedChecksum&) = delete;
  PipelinedChecksum& operator=(const PipelinedChecksum&) = delete;
  // A queue thread still digesting keeps the shared state alive; nothing waits for it.
  ~PipelinedChecksum() = default;

  void update(const void* data, std::size_t size);
  // Digests whatever still waits, then ends the computation; call once.
  std::string finalizeHex();

 private:
  // Shared with the queued drain, which may outlive this object.
  struct Shared {
    Mutex mutex;
    CondVar changed;
    std::deque<std::vector<char>> batches LUMOREL_GUARDED_BY(mutex);
    std::size_t pending LUMOREL_GUARDED_BY(mutex) = 0;
    // A thread is taking batches; only that thread touches `checksum`.
    bool draining LUMOREL_GUARDED_BY(mutex) = false;
    // A drain is queued and has not started yet.
    bool queued LUMOREL_GUARDED_BY(mutex) = false;
    RunningChecksum checksum;

    // Takes batches until none is left; the caller has set `draining`.
    void drain();
  };

  void submit();
  // Returns once no more than `limit` bytes wait and, for a zero limit, nobody is digesting.
  void settle(std::size_t limit);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  Queue* queue_ = nullptr;
  std::vector<char> batch_;
};

}  // namespace lumorel
