// Doubly linked node operations and the first-in, first-out surface lists of the accelerator
// layer: a head and a tail sentinel, elements appended before the tail and taken after the head.
#pragma once

#include <cstdint>

namespace vantra::mpeg2dxva {

struct ListNode {
  ListNode* prev;
  ListNode* next;
  void* payload;
};

ListNode* ListNodeInit(ListNode* node, void* payload);
// Links `node` in front of / right after `position`: 1, or 0 without a change for a null position.
int ListLinkBefore(ListNode* node, ListNode* position);
int ListLinkAfter(ListNode* node, ListNode* position);
// Joins the node's neighbours to each other; the node's own links stay as they were.
void ListNodeUnlink(ListNode* node);
// Unlinks the node and, with bit 0 of flags, frees it (it must come from new). Returns the node.
ListNode* ListNodeRemove(ListNode* node, unsigned flags);

template <class T>
class DxvaList {
 public:
  DxvaList() {
    ListNodeInit(&head_, nullptr);
    ListNodeInit(&tail_, nullptr);
    ListLinkAfter(&tail_, &head_);
  }
  ~DxvaList() { clear(); }
  DxvaList(const DxvaList&) = delete;
  DxvaList& operator=(const DxvaList&) = delete;

  int count() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Appends before the tail; a null payload does nothing.
  void append(T* item) {
    if (!item) return;
    ListLinkBefore(ListNodeInit(new ListNode, item), &tail_);
    ++count_;
  }
  // The oldest element (right after the head), or null.
  T* front() const { return count_ ? static_cast<T*>(head_.next->payload) : nullptr; }
  // The newest element (right before the tail), or null.
  T* back() const { return count_ ? static_cast<T*>(tail_.prev->payload) : nullptr; }
  T* take() {
    if (!count_) return nullptr;
    ListNode* n = head_.next;
    T* item = static_cast<T*>(n->payload);
    ListNodeRemove(n, 1);
    --count_;
    return item;
  }
  // Removes the first node holding `item`; false when none does.
  bool remove(const T* item) {
    for (ListNode* n = head_.next; n != &tail_; n = n->next)
      if (n->payload == item) {
        ListNodeRemove(n, 1);
        --count_;
        return true;
      }
    return false;
  }
  bool contains(const T* item) const {
    for (const ListNode* n = head_.next; n != &tail_; n = n->next)
      if (n->payload == item) return true;
    return false;
  }
  void clear() {
    while (take()) {
    }
  }
  // The element `k` places after the oldest, or null.
  T* at(int k) const {
    const ListNode* n = head_.next;
    for (int i = 0; i < k && n != &tail_; ++i) n = n->next;
    return n == &tail_ ? nullptr : static_cast<T*>(n->payload);
  }

 private:
  ListNode head_, tail_;
  int count_ = 0;
};

}  // namespace vantra::mpeg2dxva
