// Runs only in the Windows build (under Wine): the real system calls behind the paths.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/process.h"

namespace {

std::wstring Widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

class TempEnv : public ::testing::Test {
 protected:
  void TearDown() override { SetEnvironmentVariableW(L"TMP", oldTmp_.empty() ? nullptr : oldTmp_.c_str()); }
  void SetUp() override {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(L"TMP", buf, 32768);
    oldTmp_.assign(buf, n);
  }
  std::wstring oldTmp_;
};

TEST_F(TempEnv, GetTempPathAnswersAreTrimmedAndConverted) {
  struct Case {
    std::string tmp;
    std::string want;
  } cases[] = {
      {"C:\\zorv temp\\", "C:\\zorv temp"},
      {"D:\\", "D:\\"},
      {"C:\\t\xc3\xa9mp\xe2\x82\xac", "C:\\t\xc3\xa9mp\xe2\x82\xac"},  // UTF-16 back to UTF-8
      // Wine refuses temporary paths past 259 units, so the re-ask for a longer answer only
      // runs on Windows itself; the longest path Wine gives back still comes through whole.
      {"C:\\" + std::string(254, 'l'), "C:\\" + std::string(254, 'l')},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", Widen(c.tmp).c_str()));
    auto got = platform::TempDirectory();
    ASSERT_TRUE(got.has_value()) << c.tmp.size() << ": " << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(WindowsCommandLine, RoundTripsThroughCommandLineToArgvW) {
  std::vector<std::vector<std::string>> cases = {
      {"C:\\Program Files\\zorv-desktop.exe", "--flag", "two words", "", "say \"hi\"", "C:\\dir\\",
       "C:\\dir with space\\", "a\\\\b", "a\\\"b", "\\\\server\\share\\"},
  };
  for (const auto& argv : cases) {
    std::wstring line = Widen(platform::QuoteCommandLine(argv));
    int n = 0;
    wchar_t** parsed = CommandLineToArgvW(line.c_str(), &n);
    ASSERT_NE(parsed, nullptr);
    ASSERT_EQ(static_cast<std::size_t>(n), argv.size());
    for (int i = 0; i < n; ++i) EXPECT_EQ(std::wstring(parsed[i]), Widen(argv[static_cast<std::size_t>(i)])) << i;
    LocalFree(parsed);
  }
}

TEST(ExecutablePath, IsTheRunningModule) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  auto got = platform::ExecutablePath();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Widen(*got), std::wstring(buf, n));
  auto system = platform::SystemDirectory();
  ASSERT_TRUE(system.has_value());
  EXPECT_NE(system->find("system32"), std::string::npos) << *system;
}

}  // namespace
