// List with sentinels: order, removal, out-of-range indexes, sorting and the
// freeing of nodes and data (checked through the tracked allocator's list).
#include "qva/qva_list.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "qva/qva_malloc.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Packs a number into the pointer itself. There is no memory behind it, so a list filled this way
// must never be asked to free its data.
void* value(intptr_t v) { return reinterpret_cast<void*>(v); }

std::vector<intptr_t> contents(qva_list_t* list) {
  std::vector<intptr_t> out;
  for (int i = 0; i < qva_list_get_count(list); ++i)
    out.push_back(reinterpret_cast<intptr_t>(qva_list_get_at(list, i)));
  return out;
}

// The sort passes list nodes, not their data, hence the step through data. Comparing instead of
// subtracting avoids squeezing an intptr_t difference into an int, where it could change sign.
int by_value(const void* a, const void* b) {
  auto x = reinterpret_cast<intptr_t>(static_cast<const qva_list_node_t*>(a)->data);
  auto y = reinterpret_cast<intptr_t>(static_cast<const qva_list_node_t*>(b)->data);
  return (x > y) - (x < y);
}

// A list holding 1..n as plain values; every tracked block it took must be
// back when the test ends.
class qva_list : public testing::Test {
 protected:
  // Counted before the list is created, so the list's own blocks are part of the balance. Tests
  // may leave entries behind; the count in TearDown then matches only if destroy releases their
  // nodes too.
  void SetUp() override {
    blocks_ = malloc_get_count();
    list_ = qva_list_create();
  }
  void TearDown() override {
    qva_list_destroy(list_);
    EXPECT_EQ(malloc_get_count(), blocks_);
  }
  void fill(std::vector<intptr_t> values) {
    for (intptr_t v : values) qva_list_post_append(list_, value(v));
  }
  int blocks_ = 0;
  qva_list_t* list_ = nullptr;
};

TEST_F(qva_list, AppendsAtBothEnds) {
  EXPECT_EQ(qva_list_get_count(list_), 0);
  // In an empty list the two sentinels point at each other. Both append calls return the new
  // count.
  EXPECT_EQ(list_->head->next, list_->tail);
  EXPECT_EQ(qva_list_post_append(list_, value(2)), 1);
  EXPECT_EQ(qva_list_post_append(list_, value(3)), 2);
  EXPECT_EQ(qva_list_pre_append(list_, value(1)), 3);
  EXPECT_EQ(contents(list_), (std::vector<intptr_t>{1, 2, 3}));
  EXPECT_EQ(list_->tail->prev->data, value(3));
  EXPECT_EQ(list_->head->next->data, value(1));
}

TEST_F(qva_list, RemoveAtUnlinksAndReturnsData) {
  fill({10, 20, 30, 40});
  // Indexes shift after each removal: without 20 the list is 10, 30, 40, so index 2 is now the
  // last entry.
  EXPECT_EQ(qva_list_remove_at(list_, 1), value(20));
  EXPECT_EQ(qva_list_remove_at(list_, 2), value(40));  // the last one
  EXPECT_EQ(qva_list_remove_at(list_, 0), value(10));  // the first one
  EXPECT_EQ(contents(list_), (std::vector<intptr_t>{30}));
  // Checks the links in both directions around the one node left, as reading by index alone need
  // not notice a broken prev.
  EXPECT_EQ(list_->head->next->next, list_->tail);
  EXPECT_EQ(list_->tail->prev->prev, list_->head);
}

TEST_F(qva_list, AppendAfterRemoveAllStartsAfresh) {
  fill({1, 2, 3});
  // The 0 leaves the data alone, which matters here because the entries are plain numbers and not
  // allocated blocks.
  EXPECT_EQ(qva_list_remove_all(list_, 0), 0);
  EXPECT_EQ(qva_list_get_count(list_), 0);
  EXPECT_EQ(list_->head->next, list_->tail);
  EXPECT_EQ(list_->tail->prev, list_->head);
  EXPECT_EQ(qva_list_post_append(list_, value(7)), 1);
  EXPECT_EQ(contents(list_), (std::vector<intptr_t>{7}));
  EXPECT_EQ(list_->tail->prev->data, value(7));
}

TEST_F(qva_list, IndexOutsideTheListGivesNullAndChangesNothing) {
  fill({1, 2, 3});
  // With three entries the valid indexes are 0 to 2, so 3 is the first one past the end.
  for (int index : {-1, 3, 4, INT_MAX, INT_MIN}) {
    CaptureStdout();
    EXPECT_EQ(qva_list_get_at(list_, index), nullptr) << index;
    EXPECT_EQ(qva_list_remove_at(list_, index), nullptr) << index;
    EXPECT_NE(GetCapturedStdout(), "") << "index " << index << " not logged";
  }
  EXPECT_EQ(contents(list_), (std::vector<intptr_t>{1, 2, 3}));
}

TEST_F(qva_list, SortsTheFirstNEntriesOnly) {
  fill({5, 3, 9, 1, 4, 2});
  // Only 5, 3, 9, 1 are sorted; 4 and 2 keep their places although they are smaller than 5. The
  // result is the number of entries sorted.
  EXPECT_EQ(qva_list_qsort(list_, 4, by_value), 4);
  EXPECT_EQ(contents(list_), (std::vector<intptr_t>{1, 3, 5, 9, 4, 2}));
}

TEST_F(qva_list, SortOfMoreThanTheCountSortsTheWholeList) {
  fill({3, 1, 2});
  // The output is captured only to keep it out of the test log; its text is not checked.
  CaptureStdout();
  EXPECT_EQ(qva_list_qsort(list_, 100, by_value), 3);
  GetCapturedStdout();
  EXPECT_EQ(contents(list_), (std::vector<intptr_t>{1, 2, 3}));
}

TEST_F(qva_list, RemoveAllCanFreeTheData) {
  qva_list_post_append(list_, qva_malloc_alloc(16, "data.c", 1));
  qva_list_post_append(list_, nullptr);
  qva_list_post_append(list_, qva_malloc_alloc(16, "data.c", 2));
  CaptureStdout();
  // With 1 the data goes back to the tracked allocator, so each non-null entry has to come from
  // qva_malloc_alloc.
  qva_list_remove_all(list_, 1);
  EXPECT_EQ(GetCapturedStdout(), "");  // the null entry is skipped, not "freed"
  EXPECT_EQ(qva_list_get_count(list_), 0);
  // TearDown checks that the data went back too.
}

// Unlike destroy in the fixture above, free also releases the data, so the block count must return
// to its start without a remove_all first.
TEST(qva_list_free, FreesDataNodesAndList) {
  int blocks = malloc_get_count();
  qva_list_t* list = qva_list_create();
  for (int i = 0; i < 5; ++i) qva_list_post_append(list, qva_malloc_alloc(8, "data.c", i));
  qva_list_post_append(list, nullptr);
  CaptureStdout();
  EXPECT_EQ(qva_list_free(list), nullptr);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(malloc_get_count(), blocks);
}

TEST(qva_list_null, EveryOperationIsHarmless) {
  EXPECT_EQ(qva_list_post_append(nullptr, value(1)), 0);
  EXPECT_EQ(qva_list_pre_append(nullptr, value(1)), 0);
  EXPECT_EQ(qva_list_get_count(nullptr), 0);
  EXPECT_EQ(qva_list_get_at(nullptr, 0), nullptr);
  EXPECT_EQ(qva_list_remove_at(nullptr, 0), nullptr);
  EXPECT_EQ(qva_list_remove_all(nullptr, 1), 0);
  EXPECT_EQ(qva_list_qsort(nullptr, 1, by_value), 0);
  EXPECT_EQ(qva_list_free(nullptr), nullptr);
  // Returns nothing to compare, so getting past this call is the check.
  qva_list_destroy(nullptr);
}

}  // namespace
