#include <gtest/gtest.h>

#include <filesystem>

#include "capture_support.h"

namespace {

using namespace steam_test;

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(Capture, StartAndStopManyTimesLeavesNothingBehind) {
  testing_support::CapturedLog log;
  {  // one run first, so that the library and the log's one-time state exist before counting
    MonitorRun run(nullptr, &log);
    run.Stop();
  }
  std::size_t threads = entries("/proc/self/task");
  std::size_t fds = entries("/proc/self/fd");
  for (int i = 0; i < 200; ++i) {
    // Half the runs stop at once, half once a device is capturing.
    long before = Count(log.Messages(), "Start monitoring packets");
    MonitorRun run(nullptr, &log);
    if (i % 2) {
      ASSERT_TRUE(Eventually([&] { return Count(log.Messages(), "Start monitoring packets") > before; }));
    }
    run.Stop();
  }
  EXPECT_EQ(entries("/proc/self/task"), threads);
  EXPECT_EQ(entries("/proc/self/fd"), fds);
  auto m = log.Messages();
  EXPECT_EQ(Count(m, "Closed all devices"), 201);
  EXPECT_EQ(Count(m, "Stop watching packets. Context cancelled"), 201);
  EXPECT_EQ(Count(m, "Start monitoring packets"), Count(m, "Stop monitoring packets. Context cancelled"));
}

}  // namespace
