// restartSelf through a probe program that restarts itself: arguments with spaces, quotes and
// backslashes arrive unchanged, the environment and the working directory are inherited, and
// a non-zero exit status after the child's health report comes back as "exit status N". And
// startNewBuild on a scratch folder: a new build that does not start gives way to the old one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

#include "platform/files.h"
#include "platform/health_report.h"
#include "platform/process.h"
#include "update/restart.h"
#include "update_files.h"

namespace {

namespace fs = std::filesystem;
using update_test::ReadFile;

struct Probe {
  std::string children;  // what the restarted probe wrote
  std::string parent;    // what restartSelf returned
};

// The probe is built beside this test.
std::string ProbePath() {
  return (fs::path(*platform::ExecutablePath()).parent_path() / ZORV_PROBE_NAME).string();
}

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
  const std::vector<std::string> args = {"plain",
                                         "with space",
                                         "",
                                         "quote\"inside",
                                         "trailing backslash\\",
                                         "back\\\\slashes\\\"and quote",
                                         "\\\\server\\share\\",
                                         "tab\there",
                                         "caf\xc3\xa9 \xe2\x82\xac"};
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
  // The child reports healthy first: after that its status is its own. Windows hands back the
  // whole 32-bit code; from 65536 on it reads in hexadecimal.
  if (ZORV_TEST_ON_WINDOWS) rows.push_back({"3221225477", "exit status 0xc0000005"});
  for (const auto& [code, text] : rows) {
    SCOPED_TRACE(code);
    EXPECT_EQ(RunProbe(dir, {"x"}, code).parent, text);
  }
  fs::remove_all(dir);
}

struct NewBuildRow {
  const char* name;
  bool program;                   // the probe, else a file that is no program at all
  std::vector<std::string> args;  // the probe's
  const char* startError;         // what startNewBuild returns, between "Version 17 did not start (" and ")"
  const char* waitError;          // what waitForNewBuild returns after a report; nullptr: success
};

TEST(NewBuild, OneThatDoesNotStartGivesWayToTheOldBuild) {
  const std::string name = ZORV_TEST_ON_WINDOWS ? "zorv-desktop.exe" : "zorv-desktop";
  const std::vector<NewBuildRow> rows = {
      {"exits 3 at once", true, {"exit", "3"}, "exit status 3", nullptr},
      {"exits 0 at once", true, {"exit", "0"}, "exit status 0", nullptr},
      {"not a program", false, {}, "start ", nullptr},
      {"reports, then ends with 1", true, {"report", "1"}, nullptr, "exit status 1"},
      {"reports, then ends with 0", true, {"report", "0"}, nullptr, nullptr},
  };
  const std::string oldBuild = "build 16, the one that ran";
  for (const NewBuildRow& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path dir = fs::path(*platform::TempDirectory()) / "zorv-new-build";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path target = dir / name, old = dir / ("." + name + ".old"), failed = dir / ("." + name + ".failed");
    if (row.program) {
      fs::copy_file(ProbePath(), target);
    } else {
      update_test::WriteFile(target, "#!not a program\n");
      fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }
    const std::string newBuild = ReadFile(target);
    update_test::WriteFile(old, oldBuild);
    platform::HideFile(old.string());
    // An earlier failure's file, hidden: Windows refuses to overwrite a hidden file in place.
    update_test::WriteFile(failed, "15\n");
    platform::HideFile(failed.string());

    auto child = update::startNewBuild(target.string(), row.args, 17, 16);
    if (row.startError) {
      ASSERT_FALSE(child);
      const std::string& text = child.error().text;
      EXPECT_TRUE(text.starts_with("Version 17 did not start (" + std::string(row.startError))) << text;
      EXPECT_TRUE(text.ends_with("); back to version 16")) << text;
      EXPECT_EQ(ReadFile(target), oldBuild);
      EXPECT_FALSE(platform::FileHidden(target.string())) << "the old build is back in plain sight";
      EXPECT_TRUE(platform::FileMissing(old.string()));
      EXPECT_EQ(ReadFile(failed), "17\n");
      EXPECT_TRUE(platform::FileHidden(failed.string()));
      EXPECT_EQ(update::failedVersion(target.string()), 17);
    } else {
      ASSERT_TRUE(child) << child.error().text;
      base::Status ended = update::waitForNewBuild(*child);
      if (row.waitError) {
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().text, row.waitError);
      } else {
        EXPECT_TRUE(ended) << ended.error().text;
      }
      EXPECT_EQ(ReadFile(target), newBuild) << "the new build stays";
      EXPECT_TRUE(platform::FileMissing(old.string())) << "nothing runs from the old file here: it is deleted";
      EXPECT_EQ(ReadFile(failed), "15\n");
    }
    fs::remove_all(dir);
  }
}

// A child checks what the variable names before it signals: a value that no parent handed down
// is refused (the probe then exits with 100), and without the variable no one waits.
TEST(NewBuild, ReportChannelIsChecked) {
  // Removing a variable: "NAME" for glibc, "NAME=" for Windows, where no value can be empty.
  static std::string unset = std::string(platform::HealthReportVariable) + (ZORV_TEST_ON_WINDOWS ? "=" : "");
  std::vector<std::pair<const char*, unsigned long>> rows = {{nullptr, 0}, {"abc", 100}, {"0", 100},
                                                             {"-3", 100},  {"3 ", 100},  {"99999999999", 100}};
  // Descriptor 3 is closed in a child of RunAndWait.
  if (!ZORV_TEST_ON_WINDOWS) rows.insert(rows.end(), {{"", 100}, {"3", 100}});
  for (const auto& [value, code] : rows) {
    SCOPED_TRACE(value ? value : "(unset)");
    // putenv keeps the string itself: each one lives as long as the process.
    static std::deque<std::string> assignments;
    assignments.push_back(std::string(platform::HealthReportVariable) + "=" + (value ? value : ""));
    putenv(value ? assignments.back().data() : unset.data());
    auto ended = platform::RunAndWait(ProbePath(), {"report", "0"}, platform::Stdio::Inherit);
    ASSERT_TRUE(ended) << ended.error().text;
    EXPECT_EQ(*ended, code);
  }
  putenv(unset.data());
}

// What a later start reads: only a whole number on one line counts.
TEST(NewBuild, FailedVersionFile) {
  fs::path dir = fs::path(*platform::TempDirectory()) / "zorv-failed-version";
  fs::create_directories(dir);
  const fs::path target = dir / "tool.exe";
  EXPECT_EQ(update::failedVersion(target.string()), std::nullopt);
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> rows = {
      {"17\n", 17},
      {"-3\n", -3},
      {"17", std::nullopt},
      {"17\n\n", std::nullopt},
      {"x17\n", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999\n", std::nullopt}};
  for (const auto& [text, version] : rows) {
    SCOPED_TRACE(text);
    update_test::WriteFile(dir / ".tool.exe.failed", text);
    EXPECT_EQ(update::failedVersion(target.string()), version);
  }
  fs::remove_all(dir);
}

}  // namespace
