#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/log.h"
#include "support/capture_log.h"

namespace {

std::tm At(int year, int mon, int day, int h, int m, int s) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

TEST(LogLine, Format) {
  struct Case {
    std::tm when;
    const char* file;
    int line;
    const char* message;
    const char* want;
  } cases[] = {
      {At(2023, 6, 5, 7, 8, 9), "src/steam/monitor_packets.cpp", 42, "Start monitoring packets",
       "2023/06/05 07:08:09 monitor_packets.cpp:42: Start monitoring packets\n"},
      {At(2024, 12, 31, 23, 59, 58), "C:\\src\\update\\winpcap.cpp", 7, "Installing WinPcap\n",
       "2024/12/31 23:59:58 winpcap.cpp:7: Installing WinPcap\n"},
      {At(987, 1, 1, 0, 0, 0), "main.cpp", 1, "", "0987/01/01 00:00:00 main.cpp:1: \n"},
      {At(2025, 1, 2, 3, 4, 5), "a.cpp", 100, "two\nlines", "2025/01/02 03:04:05 a.cpp:100: two\nlines\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::FormatLogLine(c.when, c.file, c.line, c.message), c.want);
}

TEST(LogLine, ConcurrentWritersProduceWholeLines) {
  testing_support::CapturedLog log;
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 500; ++i) LOGF("writer %d line %d %s", t, i, std::string(100, 'x').c_str());
    });
  }
  for (auto& w : writers) w.join();
  auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 8u * 500u);
  std::set<std::string> seen(messages.begin(), messages.end());
  EXPECT_EQ(seen.size(), messages.size());
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_NE(line.find("log_test.cpp:"), std::string::npos);
  }
}

}  // namespace
