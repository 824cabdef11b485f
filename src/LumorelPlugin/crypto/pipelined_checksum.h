#pragma once
// SHA-256 of data handed over piece by piece, computed on an operation queue of the dispatcher while
// the caller's thread goes on receiving, decrypting or writing the next piece. Digesting a large
// archive takes about as long as receiving it; side by side, the two take the time of one.
//
// Pieces are gathered into batches and digested in order; at most kMaximumPending bytes wait, beyond
// that update() waits for the queue. Without a dispatcher everything happens on the calling thread.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "LumorelPlugin/crypto/running_checksum.h"
#include "platform/dispatch.h"

namespace lumorel {

class PipelinedChecksum {
 public:
  static constexpr std::size_t kBatch = std::size_t{1} << 20;
  static constexpr std::size_t kMaximumPending = std::size_t{8} << 20;

  explicit PipelinedChecksum(Dispatcher* dispatcher);
  PipelinedChecksum(const PipelinedChecksum&) = delete;
  PipelinedChecksum& operator=(const PipelinedChecksum&) = delete;
  // Batches still queued are digested and dropped; nothing waits for them.
  ~PipelinedChecksum() = default;

  void update(const void* data, std::size_t size);
  // Waits for every batch, then ends the computation; call once.
  std::string finalizeHex();

 private:
  void submit();

  // Shared with the queued batches, which may outlive this object.
  struct Digest {
    RunningChecksum checksum;
    std::atomic<std::size_t> pending{0};
  };
  std::shared_ptr<Digest> digest_ = std::make_shared<Digest>();
  OperationQueuePtr queue_;
  std::vector<char> batch_;
};

}  // namespace lumorel
