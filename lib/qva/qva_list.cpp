// Doubly linked list with sentinels, every piece a tracked block.
#include "qva/qva_list.h"

#include <cstdio>
#include <cstdlib>

#include "qva/qva_malloc.h"

namespace {

// Builds a list whose first and last nodes are sentinels, so linking and unlinking never have to
// treat an end as a special case. Public calls reach a node by walking from a sentinel, then link
// or unlink it and adjust the count. Nodes come from the tracked allocator, which aborts rather
// than return null, so no allocation here is checked. The list stores data pointers as given, and
// freeing the data is a choice of the call used.
qva_list_node_t* new_node(void* data) {
  auto* node = static_cast<qva_list_node_t*>(qva_malloc_alloc(sizeof(qva_list_node_t), __FILE__, __LINE__));
  node->data = data;
  return node;
}

// Expects prev and next to be neighbours; a node between them would drop out of the chain.
void link_between(qva_list_node_t* node, qva_list_node_t* prev, qva_list_node_t* next) {
  node->prev = prev;
  node->next = next;
  prev->next = node;
  next->prev = node;
}

// The node's own links stay as they were, so the caller must free it or link it anew.
void unlink_node(qva_list_node_t* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
}

qva_list_node_t* node_at(qva_list_t* list, int index, const char* who) {
  // Keeps the walk below from running onto the tail sentinel, whose next is null.
  if (index < 0 || index >= list->count) {
    std::printf("%s: index %d out of range (count %d)\n", who, index, static_cast<int>(list->count));
    return nullptr;
  }
  qva_list_node_t* node = list->head->next;
  for (int i = 0; i < index; ++i) node = node->next;
  return node;
}

}  // namespace

qva_list_t* qva_list_create(void) {
  auto* list = static_cast<qva_list_t*>(qva_malloc_alloc(sizeof(qva_list_t), __FILE__, __LINE__));
  list->head = new_node(nullptr);
  list->tail = new_node(nullptr);
  list->head->next = list->tail;
  list->tail->prev = list->head;
  list->count = 0;
  return list;
}

int qva_list_post_append(qva_list_t* list, void* data) {
  if (!list) return 0;
  link_between(new_node(data), list->tail->prev, list->tail);
  return ++list->count;
}

int qva_list_pre_append(qva_list_t* list, void* data) {
  if (!list) return 0;
  link_between(new_node(data), list->head, list->head->next);
  return ++list->count;
}

int qva_list_get_count(qva_list_t* list) { return list ? list->count : 0; }

void* qva_list_get_at(qva_list_t* list, int index) {
  if (!list) return nullptr;
  qva_list_node_t* node = node_at(list, index, "qva_list_get_at");
  return node ? node->data : nullptr;
}

void* qva_list_remove_at(qva_list_t* list, int index) {
  if (!list) return nullptr;
  qva_list_node_t* node = node_at(list, index, "qva_list_remove_at");
  if (!node) return nullptr;
  // Saved before the node is freed, because the data outlives it and passes to the caller.
  void* data = node->data;
  unlink_node(node);
  qva_malloc_free(node, __FILE__, __LINE__);
  --list->count;
  return data;
}

int qva_list_remove_all(qva_list_t* list, int free_data) {
  if (!list) return 0;
  qva_list_node_t* node = list->head->next;
  while (node != list->tail) {
    // Read before the node is freed, since its links are gone afterwards.
    qva_list_node_t* next = node->next;
    if (free_data && node->data) qva_malloc_free(node->data, __FILE__, __LINE__);
    qva_malloc_free(node, __FILE__, __LINE__);
    node = next;
  }
  // The sentinels still point at freed nodes here; joining them makes the list empty and usable
  // again.
  list->head->next = list->tail;
  list->tail->prev = list->head;
  list->count = 0;
  return 0;
}

int qva_list_qsort(qva_list_t* list, int n, qva_list_compare_t compare) {
  if (!list || !compare) return 0;
  if (n > list->count) {
    std::printf("qva_list_qsort: %d entries asked, list holds %d\n", n, static_cast<int>(list->count));
    n = list->count;
  }
  // Nothing to sort, but a list of one still reports 1; a negative n reports 0.
  if (n < 2) return n < 0 ? 0 : n;

  // Node images on the heap: lists can be long and threads' stacks are small.
  auto* images = static_cast<qva_list_node_t*>(
      qva_malloc_alloc(sizeof(qva_list_node_t) * static_cast<size_t>(n), __FILE__, __LINE__));
  qva_list_node_t* node = list->head->next;
  // The allocator zeroes the images, so their links stay null and compare may use data alone.
  for (int i = 0; i < n; ++i, node = node->next) images[i].data = node->data;

  std::qsort(images, static_cast<size_t>(n), sizeof(qva_list_node_t), compare);

  node = list->head->next;
  // Only the data pointers move. The nodes keep their places, and entries from n onwards are
  // untouched.
  for (int i = 0; i < n; ++i, node = node->next) node->data = images[i].data;
  qva_malloc_free(images, __FILE__, __LINE__);
  return n;
}

qva_list_t* qva_list_free(qva_list_t* list) {
  if (!list) return nullptr;
  qva_list_node_t* node = list->tail->prev;
  while (node != list->head) {
    qva_list_node_t* prev = node->prev;
    // A node without data is left linked here; qva_list_destroy frees it with the sentinels and
    // the header.
    if (node->data) {
      qva_malloc_free(node->data, __FILE__, __LINE__);
      unlink_node(node);
      qva_malloc_free(node, __FILE__, __LINE__);
      --list->count;
    }
    node = prev;
  }
  qva_list_destroy(list);
  return nullptr;
}

void qva_list_destroy(qva_list_t* list) {
  if (!list) return;
  // Must come before the sentinels are freed, because the walk starts at the head and stops at the
  // tail.
  qva_list_remove_all(list, 0);
  qva_malloc_free(list->head, __FILE__, __LINE__);
  qva_malloc_free(list->tail, __FILE__, __LINE__);
  qva_malloc_free(list, __FILE__, __LINE__);
}
