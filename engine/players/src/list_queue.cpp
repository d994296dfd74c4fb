/*
 * A bounded first-in, first-out queue of byte blocks: adding copies the data, and when the queue
 * is full the oldest block makes room and can be handed to the caller.
 */
#include "players/list_queue.h"

#include <algorithm>
#include <cstring>

#include "graph/trace.h"

namespace players {

void CListQueue::AddListQueue(const void* data, uint32_t length, std::vector<uint8_t>* dropped) {
  if (dropped) dropped->clear();
  if (!data || length == 0) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (blocks_.size() >= limit_) {
    if (dropped) *dropped = std::move(blocks_.front());
    blocks_.pop_front();
    ++dropped_;
  }
  blocks_.emplace_back(bytes, bytes + length);
}

void CListQueue::DeleteListQueue(void* out, size_t outSize) {
  if (blocks_.empty()) {
    graph::DebugPrint("%s - Queue is empty\n", "CListQueue::DeleteListQueue");
    return;
  }
  const std::vector<uint8_t>& head = blocks_.front();
  // A block larger than the buffer is cut: with 188 bytes queued and room for 100, the last 88 are
  // lost with the pop.
  if (out) std::memcpy(out, head.data(), std::min(head.size(), outSize));
  blocks_.pop_front();
}

}  // namespace players
