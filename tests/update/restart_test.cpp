// restartSelf through a probe program that restarts itself: arguments with spaces, quotes and
// backslashes arrive unchanged, the environment and the working directory are inherited, and
// a non-zero exit status comes back as "exit status N".
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process.h"
#include "update_files.h"

namespace {

namespace fs = std::filesystem;
using update_test::ReadFile;

struct Probe {
  std::string children;  // what the restarted probe wrote
  std::string parent;    // what restartSelf returned
};

// The probe is built beside this test.
std::string ProbePath() { return (fs::path(*platform::ExecutablePath()).parent_path() / ZORV_PROBE_NAME).string(); }

Probe RunProbe(const fs::path& dir, const std::vector<std::string>& args, const std::string& exitCode) {
  static std::string out, code;
  out = "ZORV_PROBE_OUT=" + (dir / "probe.txt").string();
  code = "ZORV_PROBE_EXIT=" + exitCode;
  putenv(out.data());
  putenv(code.data());
  fs::remove(dir / "probe.txt");
  fs::remove(dir / "probe.txt.parent");
  auto started = platform::RunAndWait(ProbePath(), args, platform::Stdio::Inherit);
  if (!started) {
    ADD_FAILURE() << started.error().text;
  } else {
    EXPECT_EQ(*started, 0u);
  }
  return {ReadFile(dir / "probe.txt"), ReadFile(dir / "probe.txt.parent")};
}

TEST(RestartSelf, SameArgumentsEnvironmentAndDirectory) {
  fs::path dir = fs::path(*platform::TempDirectory()) / "zorv-restart test";
  fs::create_directories(dir);
  fs::path before = fs::current_path();
  fs::current_path(dir);
  const std::vector<std::string> args = {
      "plain", "with space", "", "quote\"inside", "trailing backslash\\", "back\\\\slashes\\\"and quote",
      "\\\\server\\share\\", "tab\there", "caf\xc3\xa9 \xe2\x82\xac"};
  Probe p = RunProbe(dir, args, "0");
  fs::current_path(before);

  std::string expected;
  for (const std::string& a : args) expected += a + "\n";
  expected += "cwd=" + dir.string() + "\n";
  EXPECT_EQ(p.children, expected);
  EXPECT_EQ(p.parent, "ok");
  fs::remove_all(dir);
}

TEST(RestartSelf, ExitStatusOfTheChild) {
  fs::path dir = fs::path(*platform::TempDirectory()) / "zorv-restart-status";
  fs::create_directories(dir);
  std::vector<std::pair<std::string, std::string>> rows = {{"0", "ok"}, {"1", "exit status 1"}, {"3", "exit status 3"}};
  // Windows hands back the whole 32-bit code; from 65536 on it reads in hexadecimal.
  if (ZORV_TEST_ON_WINDOWS) rows.push_back({"3221225477", "exit status 0xc0000005"});
  for (const auto& [code, text] : rows) {
    SCOPED_TRACE(code);
    EXPECT_EQ(RunProbe(dir, {"x"}, code).parent, text);
  }
  fs::remove_all(dir);
}

}  // namespace
