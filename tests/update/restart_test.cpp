// restartSelf through a probe program that restarts itself: arguments with spaces, quotes and
// backslashes arrive unchanged, the environment and the working directory are inherited, and
// a non-zero exit status after the child's health report comes back as "exit status N". And
// runNewBuild on a scratch folder, on a hand-moved clock: a new build that does not start
// within its bound gives way to the old one, one that has started is waited for.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>

#include "platform/files.h"
#include "platform/health_report.h"
#include "platform/process.h"
#include "platform/update_lock.h"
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

// A fresh folder for one case: the executable's path in it, and its companions beside it.
struct Folder {
  explicit Folder(const char* leaf) : dir(fs::path(*platform::TempDirectory()) / leaf) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  fs::path Companion(const char* suffix) const { return dir / ("." + Name + suffix); }

  static inline const std::string Name = ZORV_TEST_ON_WINDOWS ? "zorv-desktop.exe" : "zorv-desktop";
  fs::path dir;
  fs::path target = dir / Name;
  fs::path old = Companion(".old"), failed = Companion(".failed"), mark = Companion(".probation");
};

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
  bool family = false;     // it starts a process of its own first (the probe's ZORV_PROBE_LOCK)
};

// Sets `name` to `value` in this process's environment, or removes it (nullptr).
void SetVariable(const std::string& name, const char* value) {
  // putenv keeps the string itself: each one lives as long as the process. Removing: "NAME" for
  // glibc, "NAME=" for Windows, where no value can be empty.
  static std::deque<std::string> assignments;
  std::string& assignment = assignments.emplace_back(name);
  if (value || ZORV_TEST_ON_WINDOWS) assignment += '=';
  if (value) assignment += value;
  putenv(assignment.data());
}

// Whether a process holds the update lock of `path` (the probe's "hold"); with `until`, waits up
// to 30 s for that answer.
bool LockHeld(const fs::path& path, std::optional<bool> until = std::nullopt) {
  for (int i = 0;; ++i) {
    auto taken = platform::UpdateLock::TryTake(path.string());
    bool held = taken && !*taken;
    if (!until || held == *until || i == 3000) return held;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(NewBuild, OneThatDoesNotStartGivesWayToTheOldBuild) {
  // Windows hands down no channel that a build could close: one that says nothing is held to the bound.
  const char* closed = ZORV_TEST_ON_WINDOWS ? "no report within 60 s" : "it closed its report channel without a word";
  const std::vector<NewBuildRow> rows = {
      {"exits 3 at once", true, {"exit", "3"}, Then::Nothing, "exit status 3", nullptr},
      {"exits 0 at once", true, {"exit", "0"}, Then::Nothing, "exit status 0", nullptr},
      {"not a program", false, {}, Then::Nothing, "start ", nullptr},
      {"hangs before drawing", true, {"hang", "120"}, Then::PassTheBound, "no report within 60 s", nullptr, true},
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
       nullptr,
       true},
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
      {"reports, then ends with 0", true, {"report", "0"}, Then::Nothing, nullptr, nullptr, true},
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
    const Folder folder("zorv-new-build");
    const fs::path &dir = folder.dir, &target = folder.target, &old = folder.old, &failed = folder.failed;
    const fs::path go = dir / "go", &mark = folder.mark;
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
    update_test::WriteFile(mark, "17 16 1\n");
    std::vector<std::string> args = row.args;
    for (std::string& a : args) {
      if (a == "GO") a = go.string();
    }
    const fs::path family = dir / "family";
    SetVariable("ZORV_PROBE_LOCK", row.family ? family.string().c_str() : nullptr);
    SetVariable("ZORV_PROBE_HOLDER", ProbePath().c_str());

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
    // The probation ends with the old build's return or the new one's health; a build left
    // running before either keeps it.
    EXPECT_EQ(fs::exists(mark), row.then == Then::CloseAfterStart);
    if (row.family) {
      // A build taken back leaves nothing running; a healthy one's processes live on.
      EXPECT_EQ(LockHeld(family), !row.notStarted) << "the new build's own process";
      update_test::WriteFile(family.string() + ".go", "");
      EXPECT_FALSE(LockHeld(family, false)) << "the process of the new build's own did not end";
    }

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
    SetVariable(platform::HealthReportVariable, value);
    auto ended = platform::RunAndWait(ProbePath(), {"report", "0"}, platform::Stdio::Inherit);
    ASSERT_TRUE(ended) << ended.error().text;
    EXPECT_EQ(*ended, code);
  }
  SetVariable(platform::HealthReportVariable, nullptr);
}

// Waits (at most 30 s) until `path` exists.
bool Appears(const fs::path& path) {
  for (int i = 0; i < 3000 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(path);
}

// Build 17 at the path, on probation, build 16 kept as ".old", at a start of 17.
TEST(Probation, AStartThatFindsAnEarlierOneThatNeverGotFarGoesBack) {
  struct Row {
    const char* name;
    const char* mark;      // the probation mark; nullptr: none
    const char* after;     // the mark then; nullptr: none
    bool back = false;     // 16 goes back
    bool old = true;       // ".old" stands beside it
    bool locked = false;   // another instance holds the update lock
    bool running = false;  // 17 runs from the path (Windows renames it only away)
  };
  const std::vector<Row> rows = {
      {"no mark", nullptr, nullptr},
      {"the first start of 17", "17 16 0\n", "17 16 1\n"},
      {"a start of 17 began before", "17 16 1\n", nullptr, true},
      {"the same while 17 runs", "17 16 1\n", nullptr, true, true, false, true},
      {"nothing to go back to", "17 16 1\n", "17 16 1\n", false, false},
      {"another instance holds the lock", "17 16 1\n", "17 16 1\n", false, true, true},
      {"another build's mark", "18 17 0\n", nullptr},
      {"another build's mark, the lock held", "18 17 0\n", "18 17 0\n", false, true, true},
      {"no mark of any build", "17 16\n", nullptr},
  };
  const std::string oldBuild = "build 16";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Folder folder("zorv-probation");
    const fs::path &dir = folder.dir, &target = folder.target, &old = folder.old, &failed = folder.failed;
    const fs::path& mark = folder.mark;
    fs::copy_file(ProbePath(), target);
    const std::string newBuild = ReadFile(target);
    if (row.old) update_test::WriteFile(old, oldBuild);
    if (row.mark) update_test::WriteFile(mark, row.mark);
    if (row.locked) {
      ASSERT_TRUE(platform::StartDetached(ProbePath(), {"hold", target.string()}));
      ASSERT_TRUE(Appears(target.string() + ".held"));
    }
    std::optional<platform::ReportingChild> running;
    if (row.running) {
      auto started = platform::StartReporting(target.string(), {"hang", "60"});
      ASSERT_TRUE(started) << started.error().text;
      running.emplace(std::move(*started));
    }

    base::Status outcome = update::checkProbation(target.string(), 17);
    if (running) {
      running->End();
      (void)running->Wait();
    }
    if (row.locked) {
      update_test::WriteFile(target.string() + ".go", "");
      EXPECT_FALSE(LockHeld(target, false));
    }

    if (row.back) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().text, "Version 17 did not start last time; back to version 16");
      EXPECT_EQ(outcome.error().versionBack, 16) << "the player is told which version is back";
      EXPECT_TRUE(ReadFile(target) == oldBuild) << "16 is back";
      EXPECT_FALSE(platform::FileHidden(target.string()));
      EXPECT_EQ(ReadFile(failed), "17\n");
      EXPECT_TRUE(platform::FileHidden(failed.string()));
      // Where 17 ran on, Windows leaves it as the old file, hidden, for the next update to delete.
      if (ZORV_TEST_ON_WINDOWS && row.running) {
        EXPECT_TRUE(ReadFile(old) == newBuild);
        EXPECT_TRUE(platform::FileHidden(old.string()));
      } else {
        EXPECT_TRUE(platform::FileMissing(old.string()));
      }
    } else {
      EXPECT_TRUE(outcome) << outcome.error().text;
      EXPECT_TRUE(ReadFile(target) == newBuild) << "17 stays";
      EXPECT_EQ(fs::exists(old), row.old);
      EXPECT_TRUE(platform::FileMissing(failed.string()));
    }
    if (row.after) {
      EXPECT_EQ(ReadFile(mark), row.after);
      EXPECT_TRUE(platform::FileHidden(mark.string()));
    } else {
      EXPECT_TRUE(platform::FileMissing(mark.string()));
    }
    fs::remove_all(dir);
  }
}

// The build that swaps 17 in marks it before the swap; a mark ends only for the build it names.
TEST(Probation, BeginAndEnd) {
  fs::path dir = fs::path(*platform::TempDirectory()) / "zorv-probation-marks";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string target = (dir / "tool.exe").string();
  const fs::path mark = dir / ".tool.exe.probation";
  ASSERT_TRUE(update::beginProbation(target, 17, 16));
  EXPECT_EQ(ReadFile(mark), "17 16 0\n");
  EXPECT_TRUE(platform::FileHidden(mark.string()));
  update::endProbation(target, 16);
  EXPECT_EQ(ReadFile(mark), "17 16 0\n") << "another build's mark stays";
  update::endProbation(target, 17);
  EXPECT_TRUE(platform::FileMissing(mark.string()));
  update::endProbation(target, 17);
  fs::remove_all(dir);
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
