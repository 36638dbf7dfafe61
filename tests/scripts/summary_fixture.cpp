// A GoogleTest executable for the test run's summary: one case passes, one skips, and one
// fails when ZORV_FIXTURE_FAIL is set.
#include <gtest/gtest.h>

#include <cstdlib>

TEST(Fixture, Passes) {}
TEST(Fixture, Skips) {
  GTEST_SKIP() << "skipped on purpose";
}
TEST(Fixture, FailsWhenAsked) {
  EXPECT_EQ(std::getenv("ZORV_FIXTURE_FAIL"), nullptr);
}
