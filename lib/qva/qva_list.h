// Doubly linked list with head and tail sentinel nodes.
//
// The header, both sentinels and every node are tracked blocks. A list has no
// lock of its own: its owner serialises every use. Every operation given a
// null list does nothing and returns 0 or null.
#pragma once

#include <cstdint>

struct qva_list_node_t {
  qva_list_node_t* next;
  qva_list_node_t* prev;
  void* data;
};

struct qva_list_t {
  qva_list_node_t* head;  // sentinel before the first node
  qva_list_node_t* tail;  // sentinel after the last node
  int32_t count;
};

// Compares two node images (next and prev null, data set), as qsort does.
typedef int (*qva_list_compare_t)(const void* a, const void* b);

qva_list_t* qva_list_create(void);

// Add a node at the end / at the start. Return the new count.
int qva_list_post_append(qva_list_t* list, void* data);
int qva_list_pre_append(qva_list_t* list, void* data);

int qva_list_get_count(qva_list_t* list);

// The data of the node at index (0 = first). Both walk from the head. An index
// outside 0 to count - 1 is logged and gives null.
void* qva_list_get_at(qva_list_t* list, int index);
// Unlinks and frees the node at index and returns its data (not freed).
void* qva_list_remove_at(qva_list_t* list, int index);

// Frees every node, and with free_data non-zero every non-null data through
// qva_malloc_free. The list stays usable (empty). Returns 0.
int qva_list_remove_all(qva_list_t* list, int free_data);

// Sorts the data of the first n nodes with qsort; n above the count is
// logged and clamped to the count. Returns the number of entries sorted.
int qva_list_qsort(qva_list_t* list, int n, qva_list_compare_t compare);

// Frees every non-null data (through qva_malloc_free) with its node, then
// destroys the list. Returns null.
qva_list_t* qva_list_free(qva_list_t* list);

// Frees the nodes (not the data), both sentinels and the header.
void qva_list_destroy(qva_list_t* list);
