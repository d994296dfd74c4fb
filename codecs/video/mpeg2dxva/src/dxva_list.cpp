/*
 * Splices nodes into and out of a doubly linked chain, taking a null neighbour pointer as the
 * chain's end.
 */
#include "dxva_list.h"

namespace vantra::mpeg2dxva {

ListNode* ListNodeInit(ListNode* node, void* payload) {
  node->prev = nullptr;
  node->next = nullptr;
  node->payload = payload;
  return node;
}

int ListLinkBefore(ListNode* node, ListNode* position) {
  if (!position) return 0;
  // The old neighbour is redirected first, because position->prev is the only path to it and is
  // overwritten below.
  if (position->prev) position->prev->next = node;
  node->prev = position->prev;
  node->next = position;
  position->prev = node;
  return 1;
}

int ListLinkAfter(ListNode* node, ListNode* position) {
  if (!position) return 0;
  if (position->next) position->next->prev = node;
  node->next = position->next;
  node->prev = position;
  position->next = node;
  return 1;
}

void ListNodeUnlink(ListNode* node) {
  if (node->prev) node->prev->next = node->next;
  if (node->next) node->next->prev = node->prev;
}

ListNode* ListNodeRemove(ListNode* node, unsigned flags) {
  ListNodeUnlink(node);
  // After a freeing removal the returned pointer must not be dereferenced; DxvaList::take reads
  // the payload beforehand.
  if (flags & 1) delete node;
  return node;
}

}  // namespace vantra::mpeg2dxva
