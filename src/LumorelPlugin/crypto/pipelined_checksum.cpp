#include "LumorelPlugin/crypto/pipelined_checksum.h"

#include <utility>

namespace lumorel {

PipelinedChecksum::PipelinedChecksum(Dispatcher* dispatcher) {
  // One at a time: the digest needs the batches in the order they came.
  if (dispatcher) queue_ = dispatcher->makeOperationQueue("checksum", 1, QoS::UserInitiated);
}

void PipelinedChecksum::update(const void* data, std::size_t size) {
  if (!queue_) {
    digest_->checksum.update(data, size);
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
  if (digest_->pending.load() + batch_.size() > kMaximumPending) queue_->waitUntilAllFinished();
  digest_->pending += batch_.size();
  queue_->addOperation([digest = digest_, batch = std::move(batch_)] {
    digest->checksum.update(batch.data(), batch.size());
    digest->pending -= batch.size();
  });
  batch_ = {};
}

std::string PipelinedChecksum::finalizeHex() {
  if (queue_) {
    submit();
    queue_->waitUntilAllFinished();
  }
  return digest_->checksum.finalizeHex();
}

}  // namespace lumorel
