/*
 * Drives app::Program, app::StartupPhase and app::MonitorRuns with scripted update, driver,
 * launcher and monitor functions, on a window host that the test feeds. DrivenHost runs queued
 * actions on the thread that runs the program's loop, then hands out owed frames, then the close,
 * and records each stop message. Script builds the ProgramOps whose lambdas follow its fields and
 * count what they saw from the program's threads. ProgramRun owns one program with its window,
 * manual clock and captured log, and runs the loop on a thread of its own. Each test reaches a
 * point, closes, and checks the exit status, the log, the messages and that the thread count is
 * back where it was.
 */
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/monitor_runs.h"
#include "app/program.h"
#include "app/startup_phase.h"
#include "platform/build_platform.h"
#include "platform/thread_count.h"
#include "support/capture_log.h"
#include "support/manual_clock.h"
#include "ui/window.h"

namespace {

using namespace std::chrono_literals;

// Polls `done` for up to 30 s of real time: long enough for a loaded machine.
bool Eventually(const std::function<bool()>& done) {
  // Measured on the steady clock, not the ManualClock the tests advance, so the limit runs out
  // even while a test's clock stands still.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Used to build the expected clipped message: Repeated("\\n", 489) gives 978 bytes of escaped line
// feeds.
std::string Repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A window host that the test drives: a frame whenever one is owed, actions run on the window
// task, and the close when the test asks for it.
class DrivenHost final : public ui::Host {
 public:
  // Lets a test call the program from the thread that runs its loop; wake makes a waiting
  // NextEvent look at the queue again.
  void OnWindowTask(std::function<void()> action) {
    {
      std::lock_guard lock(m_);
      actions_.push_back(std::move(action));
    }
    wake();
  }
  // NextEvent hands out queued actions and owed frames before the close, so a Close comes after
  // them; err_ travels with the Close event, which is how the window case fails the window itself.
  void Close(std::optional<base::Error> err = std::nullopt) {
    {
      std::lock_guard lock(m_);
      close_ = true;
      err_ = std::move(err);
    }
    wake();
  }

  // As the system's message box: recorded, and answered at once. Without it the program says it
  // in the window.
  bool ShowStopMessage(const std::string& caption, const std::string& text) override {
    std::lock_guard lock(m_);
    messages.push_back(caption + "|" + text);
    // True stands for a box the system showed; false leaves the program to show the message in its
    // window and wait there for the close.
    return systemBox;
  }

  float StartScale() override { return 1; }
  // Loops until it has an event: queued actions first, then an owed frame, then the close; with
  // none of them it marks itself idle and waits for wake.
  ui::Event NextEvent() override {
    std::unique_lock lock(m_);
    for (;;) {
      if (!actions_.empty()) {
        std::function<void()> action = std::move(actions_.front());
        actions_.pop_front();
        // The lock is released while the action runs, so an action may queue more actions or close
        // the host without blocking on m_.
        lock.unlock();
        action();
        lock.lock();
        // Everything is checked again, as the action may have owed a frame or queued more work.
        continue;
      }
      // Every frame is 600 by 400 at scale 1.
      if (takeRedraw()) return ui::Event{ui::Event::Kind::Frame, ui::FrameEvent{0, ui::Metric{1, 1}, {600, 400}}, {}};
      if (close_) return ui::Event{ui::Event::Kind::Close, {}, err_};
      // idle is true only while the task has nothing to do; the failure test reads it to know that
      // the message is drawn and the loop waits for the player.
      idle = true;
      cv_.wait(lock);
      idle = false;
    }
  }
  void NewFrame(const ui::FrameEvent& e) override {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(float(e.size.w), float(e.size.h));
    // A fixed step of one sixtieth of a second keeps ImGui's timing apart from how fast the test
    // runs.
    io.DeltaTime = 1.0f / 60;
  }
  void Present() override {}
  void Rescaled(float) override {}

  // Default true: the program then ends without waiting for a close.
  bool systemBox = true;
  std::vector<std::string> messages;  // caption|text of each stop message
  std::atomic<bool> idle{false};      // the window task waits for an event

 private:
  // Notifies under m_: a NextEvent that has just found nothing keeps m_ until it waits, so the
  // notify cannot fall between its check and its wait and be lost.
  void wake() override {
    std::lock_guard lock(m_);
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> actions_;
  bool close_ = false;
  std::optional<base::Error> err_;
};

// Waits until `token` is stopped.
void WaitForStop(std::stop_token token) {
  // m guards nothing here; condition_variable_any needs a lock to wait on.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never holds, so only the stop request, which this overload of wait reacts to,
  // ends the wait.
  cv.wait(lock, token, [] { return false; });
}

// The stand-ins' script and what they saw.
struct Script {
  // Makes the update phase block until the program's close token is stopped.
  bool updateWaitsForClose = false;
  base::Status updateResult;
  base::Status launchResult;     // Start's call
  base::Status runLaunchResult;  // a run's calls
  bool monitorWaitsForStop = true;
  bool monitorLaunches = false;  // the run's watchdog calls the launcher once, which fails
  base::Status monitorResult;

  // Written on the program's threads and read by the test, hence atomic.
  std::atomic<bool> updateEntered{false}, updateSawClose{false};
  std::atomic<int> monitorsEntered{0}, monitorsStopped{0}, launches{0};

  // The lambdas capture this: the Script must outlive the ops and the program that holds them.
  app::ProgramOps Ops(base::Clock& clock) {
    app::ProgramOps ops;
    ops.updatePhase = [this](std::stop_token closed, base::Channel<update::State>& state,
                             const base::Result<std::string>&) {
      updateEntered = true;
      // Sent without a token, so this call waits until the program takes the state.
      state.Send(update::State::Checking);
      if (updateWaitsForClose) {
        WaitForStop(closed);
        updateSawClose = true;
      }
      return updateResult;
    };
    ops.isWinpcapInstalled = [] { return true; };
    ops.installWinpcap = [] { return base::Status{}; };
    ops.run.launch = [this](const std::string&) {
      // The first call is Start's own; the rest are the runs'.
      return ++launches == 1 ? launchResult : runLaunchResult;
    };
    // As MonitorPackets: each failure names its part.
    ops.monitor = [this](std::stop_token ctx, steam::RunStatus&, base::Redrawable*, steam::RunParts parts) {
      ++monitorsEntered;
      base::Status outcome = monitorResult;
      // A failed monitorResult is tagged as the capture's, which chooses the capture advice.
      if (!outcome) outcome = std::unexpected(base::Of(base::Part::Capture, outcome.error()));
      // A failed launch replaces any capture failure with the launcher's; only a successful or
      // skipped launch leads to the wait for the stop.
      if (base::Status launched = monitorLaunches ? parts.launch(steam::ConnectUri()) : base::Status{}; !launched)
        outcome = std::unexpected(base::Of(base::Part::Launcher, launched.error()));
      else if (monitorWaitsForStop)
        WaitForStop(ctx);
      // Counted on every path, so monitorsStopped equal to monitorsEntered means that each run
      // returned.
      ++monitorsStopped;
      return outcome;
    };
    ops.clock = &clock;
    return ops;
  }
};

// The program on a driven window, its loop on a window task of its own.
struct ProgramRun {
  // ops is built with clock, which is declared earlier and so already constructed.
  explicit ProgramRun(Script& script) : ops(script.Ops(clock)) {}
  void Begin() {
    // Taken before the program exists, so every thread the program starts must be gone for the
    // count to match again.
    threadsBefore = platform::ThreadCount();
    program.emplace(*window, std::string("zorv-desktop"), ops);
    // status stays -1 until Run returns, which the failure test uses to see that the program still
    // waits.
    windowTask = std::thread([this] { status = program->Run(); });
  }
  // The exit status, once the loop has returned.
  int Finish() {
    // status is read after the join, so its value is the one Run returned.
    windowTask.join();
    return status;
  }

  testing_support::CapturedLog log;
  base::ManualClock clock;
  // Kept for the test: the window takes ownership on the next line and deletes the host, so the
  // pointer is valid only while window lives.
  DrivenHost* host = new DrivenHost;
  std::unique_ptr<ui::Window> window = std::make_unique<ui::Window>(std::unique_ptr<ui::Host>(host));
  app::ProgramOps ops;
  // Declared after window and ops, so it is destroyed before either.
  std::optional<app::Program> program;
  // Joined in Finish; a std::thread still joinable when destroyed calls std::terminate.
  std::thread windowTask;
  std::size_t threadsBefore = 0;
  std::atomic<int> status{-1};
};

TEST(Program, CloseStopsAndJoinsEveryThread) {
  struct Case {
    const char* during;
    bool updateWaitsForClose;
    std::function<void(ProgramRun&, Script&)> reach;
  };
  const Case cases[] = {
      {"the update phase", true,
       [](ProgramRun&, Script& s) { ASSERT_TRUE(Eventually([&] { return s.updateEntered.load(); })); }},
      {"a monitor run", false,
       [](ProgramRun& r, Script& s) {
         // Start runs on the window task, and the test waits until the monitor has entered, so the
         // close comes while the run waits on its token.
         r.host->OnWindowTask([&r] { ASSERT_TRUE(r.program->Monitor().Start()); });
         ASSERT_TRUE(Eventually([&] { return s.monitorsEntered.load() == 1; }));
       }},
      {"a status query", false,
       [](ProgramRun& r, Script&) {
         // The action holds asked by reference; the lambda waits for it before returning, so the
         // reference is still valid when the action runs.
         std::atomic<bool> asked{false};
         r.host->OnWindowTask([&] {
           r.program->Monitor().WatchServer(true);
           asked = true;
         });
         ASSERT_TRUE(Eventually([&] { return asked.load(); }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.during);
    Script script;
    script.updateWaitsForClose = c.updateWaitsForClose;
    // A failure that names the close: the log check below shows that the program logs nothing of
    // what the update phase returns after a close.
    script.updateResult = base::Fail("the update phase was told the window closed");
    // Without the wait, the update phase succeeds at once.
    if (!c.updateWaitsForClose) script.updateResult = {};
    ProgramRun run(script);
    run.Begin();
    c.reach(run, script);
    // Timed on the steady clock from the close to the join, and printed rather than checked.
    const auto closed = std::chrono::steady_clock::now();
    run.host->Close();
    EXPECT_EQ(run.Finish(), 0);
    const auto took = std::chrono::steady_clock::now() - closed;
    std::printf("close during %s: loop returned %.1f ms after the close\n", c.during,
                std::chrono::duration<double, std::milli>(took).count());
    // Polled, so a count that settles only after the join still passes.
    EXPECT_TRUE(Eventually([&] { return platform::ThreadCount() == run.threadsBefore; }))
        << platform::ThreadCount() << " threads against " << run.threadsBefore << " before";
    // Only in the update case does the update phase see the close; in the others it has already
    // returned.
    EXPECT_EQ(script.updateSawClose.load(), c.updateWaitsForClose);
    EXPECT_EQ(script.monitorsStopped.load(), script.monitorsEntered.load());
    for (const std::string& line : run.log.Messages())
      EXPECT_EQ(line.find("told the window closed"), std::string::npos) << "a close is no failure: " << line;
  }
}

// Each failure: its line logged once, the player told (the system's box, or the window until
// closed: the line, what to do and the log's path), every thread joined, and exit status 1.
// Outside text in the line is shown as the log shows it, and cut.
TEST(Program, EachFailureLogsItsLineOnceTellsThePlayerAndEndsWithStatus1) {
  struct Case {
    const char* path;
    std::function<void(Script&)> arrange;
    std::function<void(ProgramRun&, Script&)> act;
    std::string line;
    std::string advice;
    std::string shown = "";  // the line as the message shows it, where that is not the line itself
  };
  // Starts a monitor run from the window task; the three cases whose failure comes from Start or a
  // run use it.
  auto start = [](ProgramRun& r, Script&) { r.host->OnWindowTask([&r] { r.program->Monitor().Start(); }); };
  const Case cases[] = {
      {"the update check",
       [](Script& s) { s.updateResult = base::Fail("Get \"https://zorv.invalid/version.json\": no such host"); },
       [](ProgramRun&, Script&) {}, "Get \"https://zorv.invalid/version.json\": no such host", "Start it again later."},
      {"a release that did not start",
       [](Script& s) {
         // With versionBack set, the advice names version 16 as back instead of asking for a later
         // start.
         base::Error back("Version 17 did not start (exit status 3); back to version 16");
         back.versionBack = 16;
         s.updateResult = std::unexpected(back);
       },
       [](ProgramRun&, Script&) {}, "Version 17 did not start (exit status 3); back to version 16",
       "Version 16 is back; start the program again."},
      {"an update check with outside text",
       [](Script& s) {
         s.updateResult = base::Fail("Get \"evil\u202egnp.exe" + std::string(600, '\n') + "\": unsupported URL");
       },
       [](ProgramRun&, Script&) {}, "Get \"evil\u202egnp.exe" + std::string(600, '\n') + "\": unsupported URL",
       "Start it again later.", "Get \"evil\\u202egnp.exe" + Repeated("\\n", 489) + "\u2026"},
      {"a monitor run's capture",
       [](Script& s) {
         // The run returns its failure at once instead of waiting for a stop.
         s.monitorWaitsForStop = false;
         s.monitorResult = base::Fail("No capture device could be opened; not watching the connection");
       },
       start, "No capture device could be opened; not watching the connection",
       std::string(platform::PlatformName) == "windows"
           ? "Install Npcap from https://npcap.com, or start the program as administrator."
           : "Start it with sudo (libpcap0.8 must be installed)."},
      {"a monitor run's launcher",
       [](Script& s) {
         s.monitorWaitsForStop = false;
         s.monitorLaunches = true;
         // Start's own call gets launchResult, which succeeds; only the run's launch fails, so the
         // launcher's advice is expected though monitorResult succeeds.
         s.runLaunchResult = base::Fail("fork/exec: resource temporarily unavailable");
       },
       start, "fork/exec: resource temporarily unavailable",
       "Make sure that Steam is installed, then start the program again."},
      {"the launcher at Start",
       [](Script& s) { s.launchResult = base::Fail("exec: \"xdg-open\": executable file not found in $PATH"); }, start,
       "exec: \"xdg-open\": executable file not found in $PATH",
       "Make sure that Steam is installed, then start the program again."},
      {"the window", [](Script&) {},
       [](ProgramRun& r, Script&) { r.host->Close(base::Error{"starting the window system: no display"}); },
       "starting the window system: no display", "Update the graphics driver, then start the program again."},
  };
  // Each case twice: once answered by the system's box, once shown in the window until closed.
  for (bool systemBox : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (systemBox ? ", system box" : ", in the window"));
      Script script;
      c.arrange(script);
      ProgramRun run(script);
      run.host->systemBox = systemBox;
      // Set before Begin, which builds the program with ops; the message must end with this path.
      run.ops.logPath = "C:\\Users\\player\\AppData\\Local\\Temp\\Velmorandix\\logs.txt";
      run.Begin();
      c.act(run, script);
      // The window case is left out: with the window failed, the test closes nothing more and
      // expects the program to end by itself.
      if (!systemBox && std::string(c.path) != "the window") {
        // The line is drawn in the window, which then waits until the player closes it.
        ASSERT_TRUE(Eventually([&] { return run.log.Contains(base::EscapeLine(c.line)); }));
        ASSERT_TRUE(Eventually([&] { return run.host->idle.load(); }));
        EXPECT_EQ(run.status, -1) << "the program ended before the player saw why";
        // The player's close ends the loop, and the status is still 1, as the failure stands.
        run.host->Close();
      }
      EXPECT_EQ(run.Finish(), 1);
      std::vector<std::string> messages = run.log.Messages();
      // Exactly once, escaped, in either mode.
      EXPECT_EQ(std::count(messages.begin(), messages.end(), base::EscapeLine(c.line)), 1);
      // One stop message, even when it was answered false and the line went to the window.
      ASSERT_EQ(run.host->messages.size(), 1u);
      EXPECT_EQ(run.host->messages[0], "ZORV Desktop stopped|ZORV Desktop stopped:\n\n" +
                                           (c.shown.empty() ? c.line : c.shown) + "\n\n" + c.advice +
                                           "\n\nThe log: " + run.ops.logPath);
      EXPECT_TRUE(Eventually([&] { return platform::ThreadCount() == run.threadsBefore; }));
      EXPECT_EQ(script.monitorsStopped.load(), script.monitorsEntered.load());
    }
  }
}

// A redraw request that the test counts.
struct CountingWindow final : base::Redrawable {
  void Invalidate() override { ++redraws; }
  std::atomic<int> redraws{0};
};

TEST(StartupPhase, RelaysTheStatesThenTheDriverStepThenPausesHalfASecond) {
  // finalState is the number of the last published state: 2 after Restarting, 3
  // (InstallingDependencies) when the driver was absent.
  struct Case {
    std::vector<update::State> sent;
    bool installed;
    base::Status installResult;
    std::int64_t finalState;
    int installs;
    const char* errorLine;
  } cases[] = {
      {{update::State::Checking}, true, {}, 0, 0, nullptr},
      {{update::State::Checking, update::State::Downloading, update::State::Restarting}, true, {}, 2, 0, nullptr},
      {{update::State::Checking}, false, {}, 3, 1, nullptr},
      {{update::State::Checking},
       false,
       base::Fail("exit status 1603"),
       3,
       1,
       "Error installing WinPcap: exit status 1603"},
  };
  for (const Case& c : cases) {
    testing_support::CapturedLog log;
    base::ManualClock clock;
    std::atomic<int> installs{0};
    app::ProgramOps ops;
    ops.updatePhase = [&](std::stop_token, base::Channel<update::State>& state, const base::Result<std::string>&) {
      for (update::State s : c.sent) state.Send(s);
      return base::Status{};
    };
    ops.isWinpcapInstalled = [&] { return c.installed; };
    ops.installWinpcap = [&] {
      ++installs;
      return c.installResult;
    };
    ops.clock = &clock;
    ui::UpdatePhase published;
    CountingWindow window;
    std::optional<base::Error> failure;
    // published and window are declared before phase, so they outlive it.
    app::StartupPhase phase(published, window, ops, std::string("zorv-desktop"), [&](base::Error e) { failure = e; });
    phase.Start();
    // The second Start must not run the phase again: installs stays at the case's 0 or 1.
    phase.Start();  // once only
    // The task sleeps on the clock: the driver step is over and the pause has begun.
    ASSERT_TRUE(clock.Settle());
    EXPECT_EQ(installs.load(), c.installs);
    EXPECT_EQ(published.UpdateState.load(), c.finalState);
    EXPECT_EQ(log.Messages().front(), "Checking if WinPcap is installed");
    if (c.errorLine) {
      EXPECT_TRUE(log.Contains(c.errorLine));
    }
    // A failed install adds just its own line.
    EXPECT_EQ(log.Messages().size(), c.errorLine ? 2u : 1u);

    // The pause is 500 ms on the manual clock: 499 ms leave Done false, and the last 1 ms ends it.
    clock.Advance(499ms);
    EXPECT_FALSE(published.Done.load());
    clock.Advance(1ms, false);
    // Join waits for the task, so Done is read after it was set.
    phase.Join();
    EXPECT_TRUE(published.Done.load());
    // At least one redraw per relayed state, and one more.
    EXPECT_GE(window.redraws.load(), int(c.sent.size()) + 1);
    // Even a failed install is only logged: the phase reports no failure.
    EXPECT_FALSE(failure);
  }
}

// Each Start gets a run of its own with a fresh token; Stop cancels only the current run, and a
// new Start does not wait for the old one. Every run's reconnect attempts use Start's launcher.
TEST(MonitorRuns, EachStartAFreshRunWithStartsLauncher) {
  std::mutex m;
  std::vector<std::stop_token> tokens;
  std::vector<std::string> opened;
  app::ProgramOps ops;
  // Called from the runs' threads as well, hence the lock around opened.
  ops.run.launch = [&](const std::string& url) {
    std::lock_guard lock(m);
    opened.push_back(url);
    return base::Status{};
  };
  ops.monitor = [&](std::stop_token ctx, steam::RunStatus&, base::Redrawable*, steam::RunParts parts) {
    // Each run calls the launcher it was given and records its token before waiting on it.
    EXPECT_TRUE(parts.launch(steam::ConnectUri()));
    {
      std::lock_guard lock(m);
      tokens.push_back(ctx);
    }
    WaitForStop(ctx);
    return base::Status{};
  };
  steam::RunStatus status;
  CountingWindow window;
  app::MonitorRuns runs(status, window, ops, [](base::Error e) { ADD_FAILURE() << e.text; });
  ASSERT_TRUE(runs.Start());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(m);
    return tokens.size() == 1;
  }));
  runs.Stop();
  ASSERT_TRUE(runs.Start());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(m);
    return tokens.size() == 2;
  }));
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(tokens[0].stop_requested());
    EXPECT_FALSE(tokens[1].stop_requested());
    // Four: one call from each of the two Starts and one from each run's monitor.
    EXPECT_EQ(opened, std::vector<std::string>(4, steam::ConnectUri()));
  }
  // Stops the second run as well; tokens is read under m, as the monitors write it under that
  // lock.
  runs.StopAll();
  std::lock_guard lock(m);
  EXPECT_TRUE(tokens[1].stop_requested());
}

}  // namespace
