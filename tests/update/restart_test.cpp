// restartSelf through a probe program that restarts itself: arguments with spaces, quotes and
// backslashes arrive unchanged, the environment and the working directory are inherited, and
// a non-zero exit status after the child's health report comes back as "exit status N". And
// runNewBuild on a scratch folder, on a hand-moved clock: a new build that does not start
// within its bound gives way to the old one, one that has started is waited for.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <thread>

#include "platform/files.h"
#include "platform/health_report.h"
#include "platform/process.h"
#include "support/manual_clock.h"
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

// What the test does while the new build runs.
enum class Then {
  Nothing,           // lets it run to its end
  CloseBeforeRun,    // closes the window before the build is run at all
  PassTheBound,      // moves the clock past the 60 s for a first frame
  CloseBeforeStart,  // closes the window before the build's first frame
  SlowMainScreen,    // after its first frame: two minutes on the clock, then its main screen
  CloseAfterStart,   // closes the window after its first frame
};

struct NewBuildRow {
  const char* name;
  bool program;                   // the probe, else a file that is no program at all
  std::vector<std::string> args;  // the probe's; "GO" stands for the file that lets it go on
  Then then;
  const char* notStarted;  // between "Version 17 did not start (" and ")"; nullptr: it started
  const char* ended;       // what a build that started ends with; nullptr: success
};

TEST(NewBuild, OneThatDoesNotStartGivesWayToTheOldBuild) {
  const std::string name = ZORV_TEST_ON_WINDOWS ? "zorv-desktop.exe" : "zorv-desktop";
  // Windows hands down no channel that a build could close: one that says nothing is held to the bound.
  const char* closed = ZORV_TEST_ON_WINDOWS ? "no report within 60 s" : "it closed its report channel without a word";
  const std::vector<NewBuildRow> rows = {
      {"exits 3 at once", true, {"exit", "3"}, Then::Nothing, "exit status 3", nullptr},
      {"exits 0 at once", true, {"exit", "0"}, Then::Nothing, "exit status 0", nullptr},
      {"not a program", false, {}, Then::Nothing, "start ", nullptr},
      {"hangs before drawing", true, {"hang", "120"}, Then::PassTheBound, "no report within 60 s", nullptr},
      {"closes its channel and runs on",
       true,
       {"silent", "120"},
       ZORV_TEST_ON_WINDOWS ? Then::PassTheBound : Then::Nothing,
       closed,
       nullptr},
      {"exits 1 while its child keeps the channel",
       true,
       {"orphan", ProbePath()},
       Then::Nothing,
       "exit status 1",
       nullptr},
      {"window closed before it was run",
       true,
       {"report", "0"},
       Then::CloseBeforeRun,
       "the window was closed before it started",
       nullptr},
      {"window closed before it started",
       true,
       {"hang", "120"},
       Then::CloseBeforeStart,
       "the window was closed before it started",
       nullptr},
      {"reports, then ends with 1", true, {"report", "1"}, Then::Nothing, nullptr, "exit status 1"},
      {"reports, then ends with 0", true, {"report", "0"}, Then::Nothing, nullptr, nullptr},
      {"slow update check before its main screen",
       true,
       {"started", "GO", "0"},
       Then::SlowMainScreen,
       nullptr,
       nullptr},
      {"window closed after it started", true, {"started", "GO", "0"}, Then::CloseAfterStart, nullptr, nullptr},
  };
  const std::string oldBuild = "build 16, the one that ran";
  for (const NewBuildRow& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path dir = fs::path(*platform::TempDirectory()) / "zorv-new-build";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path target = dir / name, old = dir / ("." + name + ".old"), failed = dir / ("." + name + ".failed");
    const fs::path go = dir / "go";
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
    std::vector<std::string> args = row.args;
    for (std::string& a : args) {
      if (a == "GO") a = go.string();
    }

    base::ManualClock clock;
    std::stop_source window;
    std::atomic<bool> started{false}, done{false};
    update::RestartOps ops;
    ops.clock = &clock;
    ops.started = [&] {
      started = true;
      started.notify_all();
    };
    base::Status outcome;
    if (row.then == Then::CloseBeforeRun) window.request_stop();
    std::jthread run([&] {
      outcome = update::runNewBuild(window.get_token(), target.string(), args, 17, 16, ops);
      done = true;
    });
    switch (row.then) {
      case Then::Nothing:
      case Then::CloseBeforeRun: break;
      case Then::PassTheBound:
        clock.Settle();
        clock.Advance(std::chrono::seconds(59));
        EXPECT_FALSE(done) << "taken back before the bound";
        clock.Advance(std::chrono::seconds(2));
        break;
      case Then::CloseBeforeStart:
        clock.Settle();
        window.request_stop();
        break;
      case Then::SlowMainScreen:
        started.wait(false);
        clock.Advance(std::chrono::minutes(2));
        EXPECT_FALSE(done) << "a build that has started is waited for";
        update_test::WriteFile(go, "");
        break;
      case Then::CloseAfterStart:
        started.wait(false);
        window.request_stop();
        break;
    }
    run.join();
    update_test::WriteFile(go, "");  // a build left running goes its way

    if (row.notStarted) {
      ASSERT_FALSE(outcome);
      const std::string& text = outcome.error().text;
      EXPECT_TRUE(text.starts_with("Version 17 did not start (" + std::string(row.notStarted))) << text;
      EXPECT_TRUE(text.ends_with("); back to version 16")) << text;
      EXPECT_EQ(outcome.error().versionBack, 16);
      EXPECT_TRUE(ReadFile(target) == oldBuild) << "the old build is back";
      EXPECT_FALSE(platform::FileHidden(target.string())) << "the old build is back in plain sight";
      EXPECT_TRUE(platform::FileMissing(old.string()));
      // A build that the player did not wait for may start next time.
      const bool remembered = row.then != Then::CloseBeforeStart && row.then != Then::CloseBeforeRun;
      EXPECT_EQ(ReadFile(failed), remembered ? "17\n" : "15\n");
      EXPECT_TRUE(platform::FileHidden(failed.string()));
      EXPECT_EQ(update::failedVersion(target.string()), remembered ? 17 : 15);
    } else {
      if (row.ended) {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text, row.ended);
      } else {
        EXPECT_TRUE(outcome) << outcome.error().text;
      }
      EXPECT_TRUE(ReadFile(target) == newBuild) << "the new build stays";
      // The old file goes once the new build is healthy; one left to run on keeps it for now.
      EXPECT_EQ(platform::FileMissing(old.string()), row.then != Then::CloseAfterStart);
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
  // 88 and 108 name events of the probe's own under Wine: not inherited, so not a channel. A
  // name of the right form whose events nobody made names nothing either.
  std::vector<std::pair<const char*, unsigned long>> rows = {
      {nullptr, 0}, {"abc", 100},         {"0", 100},
      {"-3", 100},  {"3 ", 100},          {"88", 100},
      {"108", 100}, {"99999999999", 100}, {"zorv-desktop-report-00000000000000000000000000000000", 100}};
  // Descriptor 3 is closed in a child of RunAndWait.
  if (!ZORV_TEST_ON_WINDOWS) rows.insert(rows.end(), {{"", 100}, {"3", 100}, {"3+started", 100}});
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
