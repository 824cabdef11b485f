/*
 * Gathers incoming bytes into batches on the caller's thread and digests them in order, there or
 * on a queue thread. The draining flag gives the checksum to one thread at a time, while the mutex
 * guards the list, the count and the flags. Calls of update must come from one thread at a time,
 * since batch_ has no lock, and before finalizeHex.
 */
#include "LumorelPlugin/crypto/pipelined_checksum.h"

#include <algorithm>
#include <utility>

namespace lumorel {

PipelinedChecksum::PipelinedChecksum(Dispatcher* dispatcher) {
  if (dispatcher) queue_ = &dispatcher->global(QoS::UserInitiated);
}

void PipelinedChecksum::update(const void* data, std::size_t size) {
  if (!queue_) {
    shared_->checksum.update(data, size);
    return;
  }
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    if (batch_.capacity() < kBatch) batch_.reserve(kBatch);
    const std::size_t take = std::min(size, kBatch - batch_.size());
    batch_.insert(batch_.end(), bytes, bytes + take);
    bytes += take;
    size -= take;
    if (batch_.size() == kBatch) submit();
  }
}

void PipelinedChecksum::submit() {
  if (batch_.empty()) return;
  bool queue = false;
  {
    MutexLock lock(shared_->mutex);
    shared_->pending += batch_.size();
    shared_->batches.push_back(std::move(batch_));
    // At most one drain waits to start. A running one takes this batch too, as it clears draining
    // only on finding the list empty under this lock.
    if (!shared_->draining && !shared_->queued) queue = shared_->queued = true;
  }
  batch_ = {};
  if (queue) {
    queue_->async([shared = shared_] {
      {
        MutexLock lock(shared->mutex);
        shared->queued = false;
        // The caller may have begun draining in settle before this task got its thread.
        if (shared->draining) return;
        shared->draining = true;
      }
      shared->drain();
    });
  }
  settle(kMaximumPending);
}

void PipelinedChecksum::settle(std::size_t limit) {
  Shared& shared = *shared_;
  shared.mutex.lock();
  // At the end a zero count is not enough: the drainer keeps the flag until it finds the list
  // empty.
  while (shared.pending > limit || (limit == 0 && shared.draining)) {
    if (shared.draining) {
      shared.changed.wait(shared.mutex);
      continue;
    }
    shared.draining = true;
    shared.mutex.unlock();
    shared.drain();
    shared.mutex.lock();
  }
  shared.mutex.unlock();
}

void PipelinedChecksum::Shared::drain() {
  for (;;) {
    std::vector<char> batch;
    {
      MutexLock lock(mutex);
      if (batches.empty()) {
        draining = false;
        changed.notify_all();
        return;
      }
      batch = std::move(batches.front());
      batches.pop_front();
    }
    checksum.update(batch.data(), batch.size());
    MutexLock lock(mutex);
    // Subtracted only after digesting, so the limit also counts the batch in hand.
    pending -= batch.size();
    changed.notify_all();
  }
}

std::string PipelinedChecksum::finalizeHex() {
  if (queue_) {
    submit();
    settle(0);
  }
  return shared_->checksum.finalizeHex();
}

}  // namespace lumorel
