/*
 * Tests the platform layer's string helpers: trimming a temporary directory path, cleaning a path,
 * quoting a Windows command line and writing an exit status as text. Each test is a table of
 * input, separator where one applies, and the exact text wanted, checked one row at a time.
 * Nothing here touches the file system or starts a process, so the same rows hold on every build.
 */
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/process.h"

namespace {

// Trailing separators are dropped unless what is left would be a bare root: "D:\\\\" loses one
// backslash and stops at "D:\\", and "/" stays as it is.
TEST(TempDirectory, TrailingSeparatorRule) {
  struct Case {
    const char* in;
    char sep;
    const char* want;
  } cases[] = {
      {"C:\\Users\\me\\AppData\\Local\\Temp\\", '\\', "C:\\Users\\me\\AppData\\Local\\Temp"},
      {"C:\\Temp", '\\', "C:\\Temp"},
      {"D:\\", '\\', "D:\\"},  // a drive root keeps its backslash
      {"D:\\\\", '\\', "D:\\"},
      {"\\\\server\\share\\", '\\', "\\\\server\\share"},
      {"/tmp/", '/', "/tmp"},
      {"/", '/', "/"},
      {"/var/tmp", '/', "/var/tmp"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::TrimTempDirectory(c.in, c.sep), c.want) << c.in;
  // The folder path of the log: a drive root gives two backslashes in a row.
  std::string root = platform::TrimTempDirectory("D:\\", '\\');
  // A root keeps its separator, so joining with another separator doubles it; this pins that
  // result rather than hiding it.
  EXPECT_EQ(root + "\\Velmorandix", "D:\\\\Velmorandix");
}

// A ".." past the root of an absolute path is dropped ("C:\\..\\x.exe" gives "C:\\x.exe"), but in
// a relative path one with nothing left to cancel is kept: "a/../../b" cancels "a" once and keeps
// "../b".
TEST(CleanPath, DropsRepeatsDotsAndDotDots) {
  struct Case {
    const char* in;
    char sep;
    const char* want;
  } cases[] = {
      {"C:\\a\\\\b\\.\\c\\..\\zorv-desktop.exe", '\\', "C:\\a\\b\\zorv-desktop.exe"},
      {"C:\\..\\x.exe", '\\', "C:\\x.exe"},
      {"/opt//zorv/./bin/../zorv-desktop", '/', "/opt/zorv/zorv-desktop"},
      {"/", '/', "/"},
      {"a/../../b", '/', "../b"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::CleanPath(c.in, c.sep), c.want) << c.in;
}

// An argument is quoted only if it is empty or holds a space or a quote. Backslashes are doubled
// only where they come before a quote, and that includes the closing quote: "C:\\dir with space\\"
// ends with two backslashes and then the quote.
TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> argv;
    const char* want;
  } cases[] = {
      {{"C:\\Program Files\\zorv.exe", "plain"}, "\"C:\\Program Files\\zorv.exe\" plain"},
      {{"x", ""}, "x \"\""},
      {{"x", "two words"}, "x \"two words\""},
      {{"x", "say \"hi\""}, "x \"say \\\"hi\\\"\""},
      {{"x", "C:\\dir with space\\"}, "x \"C:\\dir with space\\\\\""},
      {{"x", "a\\\\b"}, "x a\\\\b"},  // backslashes not before a quote stay as they are
      {{"x", "a\\\"b"}, "x \"a\\\\\\\"b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::QuoteCommandLine(c.argv), c.want);
}

// Values up to 65535 are written in decimal; from 65536 on they are written in lowercase hex with
// "0x".
TEST(ExitStatus, DecimalThenHex) {
  EXPECT_EQ(platform::ExitStatusText(1), "exit status 1");
  EXPECT_EQ(platform::ExitStatusText(3010), "exit status 3010");
  EXPECT_EQ(platform::ExitStatusText(65535), "exit status 65535");
  EXPECT_EQ(platform::ExitStatusText(65536), "exit status 0x10000");
  EXPECT_EQ(platform::ExitStatusText(0xC0000005), "exit status 0xc0000005");
}

}  // namespace
