// The reply budget of the discovery responders: a few replies a second for each source, a bound for all of them.
#include "base/replybudget.h"

#include <gtest/gtest.h>

namespace {

int granted(ReplyBudget* budget, uint32_t source, uint64_t now, int asks) {
  int n = 0;
  for (int i = 0; i < asks; ++i) n += budget->take(source, now) ? 1 : 0;
  return n;
}

TEST(ReplyBudget, EachSourceGetsItsShareAndAllTogetherTheirBound) {
  ReplyBudget budget(3, 10);
  EXPECT_EQ(3, granted(&budget, 1, 1000, 50)) << "one source floods";
  EXPECT_EQ(3, granted(&budget, 2, 1010, 5)) << "another still gets its answers";
  EXPECT_EQ(0, granted(&budget, 1, 1099, 5)) << "within the same second";
  EXPECT_EQ(3, granted(&budget, 1, 1100, 5)) << "the next second";
  // Forged sources, each new: the bound for all of them holds.
  int forged = 0;
  for (uint32_t source = 100; source < 200; ++source) forged += granted(&budget, source, 1150, 1);
  EXPECT_EQ(10 - 3, forged);
  EXPECT_EQ(0, granted(&budget, 2, 1199, 1));
  EXPECT_EQ(1, granted(&budget, 2, 1250, 1)) << "a second later the bound starts over";
}

}  // namespace
