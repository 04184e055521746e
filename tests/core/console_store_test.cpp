// The console's store keeps the newest lines within its byte budget.
#include "core/console_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct StoreCase {
  const char* name;
  std::vector<size_t> line_sizes;
  std::vector<size_t> kept;  // sizes left, oldest first
};

class CompactedLogStoreTest : public testing::TestWithParam<StoreCase> {};

// Recomputes the total from the surviving lines, at one byte more than the length of each, to
// prove that the running total stays right after evictions.
TEST_P(CompactedLogStoreTest, KeepsTheNewestLinesWithinTheBudget) {
  CompactedLogStore store = init_compacted_log_store(120000);
  for (size_t size : GetParam().line_sizes) append_compacted_log_line(store, std::string(size, 'x'));
  std::vector<size_t> kept;
  uint64_t total = 0;
  for (const std::string& line : store.lines) {
    kept.push_back(line.size());
    total += line.size() + 1;
  }
  EXPECT_EQ(kept, GetParam().kept);
  EXPECT_EQ(store.total, total);
  EXPECT_LE(store.total, store.budget);
}

// The budget is 120000 and every line costs its length plus one. 119999 therefore fits exactly,
// while 120000 costs 120001 and is itself dropped. In OldestGoFirst the costs 60000 + 60000 + 11
// exceed the budget by 11, and removing the first line leaves 60011.
INSTANTIATE_TEST_SUITE_P(
    Budgets, CompactedLogStoreTest,
    testing::Values(StoreCase{"ExactFit", {119999}, {119999}}, StoreCase{"OneByteOver", {120000}, {}},
                    StoreCase{"HugeLineEmptiesTheStore", {10, 20, 200000}, {}},
                    StoreCase{"OldestGoFirst", {59999, 59999, 10}, {59999, 10}},
                    StoreCase{"EmptyLinesCountOneByte", {0, 0, 119997}, {0, 0, 119997}},
                    StoreCase{"EmptyLineOverflows", {0, 0, 119998}, {0, 119998}}),
    [](const testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

// Each line, the last included, is joined with a newline, which is the extra byte counted per
// line. Clearing must reset the total along with the lines.
TEST(CompactedLogStore, JoinAndClear) {
  CompactedLogStore store = init_compacted_log_store(100);
  append_compacted_log_line(store, "a");
  append_compacted_log_line(store, "bc");
  EXPECT_EQ(join_log_lines(store), "a\nbc\n");
  clear_compacted_log(store);
  EXPECT_EQ(join_log_lines(store), "");
  EXPECT_EQ(store.total, 0u);
}

}  // namespace
