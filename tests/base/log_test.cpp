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
  };
  for (const Case& c : cases) EXPECT_EQ(base::FormatLogLine(c.when, c.file, c.line, c.message), c.want);
}

// Whatever a message holds, the line is one line that shows it as it was: a server name that
// carries a line feed and a whole forged line stays inside the line it came in. The stop message
// shows outside text the same way.
TEST(LogLine, MessagesAreEscapedIntoOneLine) {
  struct Case {
    std::string message;
    std::string want;  // the message piece as written, without the line's own line feed
  } cases[] = {
      {"Server status: Dust\n2026/12/17 00:00:00 watch_packets.cpp:92: No connection for 30 seconds. Trying to "
       "connect to server, de_dust2",
       "Server status: Dust\\n2026/12/17 00:00:00 watch_packets.cpp:92: No connection for 30 seconds. Trying to "
       "connect to server, de_dust2"},
      {"two\nlines\n", "two\\nlines"},
      {"\n\n", "\\n"},
      {"cr\rtab\tnul" + std::string(1, '\0') + "esc\x1b[2Jdel\x7f\x01\x1f",
       "cr\\rtab\\tnul\\x00esc\\x1b[2Jdel\\x7f\\x01\\x1f"},
      // Windows paths and other backslashes are written as they are.
      {"C:\\Users\\p\\AppData\\Local\\Temp\\Velmorandix\\logs.txt",
       "C:\\Users\\p\\AppData\\Local\\Temp\\Velmorandix\\logs.txt"},
      // Well-formed UTF-8 stays, so names in any script read as sent.
      {"caf\u00e9 \u0417\u043e\u0440\u0432 \u6e38\u620f \U0001f3ae \u2026",
       "caf\u00e9 \u0417\u043e\u0440\u0432 \u6e38\u620f \U0001f3ae \u2026"},
      // Bidirectional controls would show the text in another order than it was written.
      {"evil\u202egnp.exe \u202a\u202b\u202c\u202d \u2066\u2067\u2068\u2069 \u200e\u200f\u061c",
       "evil\\u202egnp.exe \\u202a\\u202b\\u202c\\u202d \\u2066\\u2067\\u2068\\u2069 \\u200e\\u200f\\u061c"},
      // C1 controls (NEL breaks lines in some viewers, CSI starts terminal sequences) and the
      // Unicode line and paragraph separators.
      {"a\u0085b\u009bc\u2028d\u2029e", "a\\u0085b\\u009bc\\u2028d\\u2029e"},
      // Ill-formed UTF-8: a stray continuation byte, a lead byte cut short (also at the end), an
      // overlong slash, a surrogate, beyond U+10FFFF, bytes that never occur.
      {"\x80|\xe2\x80|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xfe\xff|\xe2",
       "\\x80|\\xe2\\x80|\\xc0\\xaf|\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80|\\xfe\\xff|\\xe2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::FormatLogLine(At(2026, 12, 17, 1, 2, 3), "a.cpp", 7, c.message),
              "2026/12/17 01:02:03 a.cpp:7: " + c.want + "\n");
    EXPECT_EQ(base::EscapeLine(c.message), c.want);
  }
}

TEST(LogLine, OutsideTextIsClipped) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"short", 5, "short"},
      {"longer", 5, "longe\u2026"},
      {"", 0, ""},
      // A cut inside a character moves back to its start.
      {"ab\u00e9", 3, "ab\u2026"},
      {"\U0001f3ae\U0001f3ae", 7, "\U0001f3ae\u2026"},
      // Continuation bytes with no start: cut where asked.
      {"a\x80\x80\x80\x80\x80", 5, "a\x80\x80\x80\x80\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::Clip(c.text, c.max), c.want) << c.text;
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
