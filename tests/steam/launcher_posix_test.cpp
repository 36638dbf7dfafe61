#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "capture_support.h"
#include "platform/uri_handler.h"
#include "steam/steam.h"

namespace {

namespace fs = std::filesystem;
using steam_test::Eventually;

// What the recording xdg-open writes: its arguments and where its standard streams go.
constexpr const char* recordArguments =
    "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
    "printf '%s\\n' \"$#\" \"$@\" \"$streams\" > \"$0.tmp\"\n";

// A folder put first on PATH for one test, with a recording xdg-open when asked. Started by
// root through sudo, the handler would run as someone else: the variables go for the test.
class FakePath {
 public:
  explicit FakePath(bool withXdgOpen, const char* record = recordArguments) {
    for (const char* name : {"SUDO_UID", "SUDO_GID", "PKEXEC_UID"}) unsetenv(name);
    std::string pattern = (fs::temp_directory_path() / "zorv-xdg-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    this->record = dir_ / "record";
    if (withXdgOpen) {
      fs::path script = dir_ / "xdg-open";
      std::ofstream(script) << "#!/bin/sh\n" << record << "mv \"$0.tmp\" \"$(dirname \"$0\")/record\"\n";
      // Readable and writable by anyone: the handler may run as another user.
      fs::permissions(dir_, fs::perms::all);
      fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir_.string() + (withXdgOpen ? ":" + oldPath_ : "")).c_str(), 1);
  }
  ~FakePath() {
    setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  fs::path record;

 private:
  fs::path dir_;
  std::string oldPath_;
};

bool hasZombieChild() {
  for (auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && state == 'Z') return true;
  }
  return false;
}

TEST(Launcher, HandsTheConnectUriToXdgOpenAndReapsIt) {
  FakePath path(true);
  ASSERT_TRUE(steam::Openbrowser(steam::ConnectUri()));
  ASSERT_TRUE(Eventually([&] { return fs::exists(path.record); })) << "xdg-open never ran";
  std::ifstream in(path.record);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "1\nsteam://connect/127.0.0.1:27015\n/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_TRUE(Eventually([] { return !hasZombieChild(); })) << "the handler was not reaped";
}

TEST(Launcher, EachCallStartsItsOwnProcess) {
  FakePath path(true);
  for (int i = 0; i < 3; ++i) {
    std::error_code ignored;
    fs::remove(path.record, ignored);
    ASSERT_TRUE(platform::StartUriHandler("steam://connect/127.0.0.1:27015"));
    ASSERT_TRUE(Eventually([&] { return fs::exists(path.record); }));
  }
}

// Started by root through sudo or pkexec, the handler runs as the user who asked, with that
// user's groups and home, or not at all: never as root by mistake. The users exist only in this
// test's own copy of the user database, seen through a private mount namespace of a child
// process that sets the variables and starts the handler.
TEST(Launcher, UnderSudoOrPkexecTheHandlerRunsAsTheDesktopUserOrNotAtAll) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  FakePath path(true, "printf '%s\\n' \"$(id -u) $(id -g) $(id -G)\" \"$HOME\" \"$USER\" \"$1\" > \"$0.tmp\"\n");
  fs::path etc = path.record.parent_path() / "etc";
  fs::create_directory(etc);
  {
    std::ifstream passwd("/etc/passwd"), group("/etc/group");
    std::ofstream(etc / "passwd") << passwd.rdbuf() << "zorvplayer:x:54321:54321::/home/zorvplayer:/bin/sh\n";
    std::ofstream(etc / "group") << group.rdbuf() << "zorvplayer:x:54321:\nzorvextra:x:54322:zorvplayer\n";
  }
  const std::string player = "/home/zorvplayer\nzorvplayer\nsteam://connect/127.0.0.1:27015\n";
  const std::string refused = "; not starting xdg-open as root";
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string ran;    // what the handler recorded: "uid gid groups", home, user, URI
    std::string error;  // or the launcher's error, the line that gets logged
  } cases[] = {
      {{{"SUDO_UID", "54321"}, {"SUDO_GID", "54321"}}, "54321 54321 54321 54322\n" + player, ""},
      {{{"SUDO_UID", "54321"}}, "54321 54321 54321 54322\n" + player, ""},
      // After newgrp: another of the user's own groups.
      {{{"SUDO_UID", "54321"}, {"SUDO_GID", "54322"}}, "54321 54322 54322 54321\n" + player, ""},
      {{{"PKEXEC_UID", "54321"}}, "54321 54321 54321 54322\n" + player, ""},
      {{{"PKEXEC_UID", "54321"}, {"SUDO_GID", "0"}}, "54321 54321 54321 54322\n" + player, ""},
      // Root ran sudo itself.
      {{{"SUDO_UID", "0"}, {"SUDO_GID", "0"}}, "", ""},
      {{{"SUDO_UID", "abc"}, {"SUDO_GID", "54321"}}, "", "SUDO_UID 'abc' is not a user id" + refused},
      {{{"SUDO_UID", ""}, {"PKEXEC_UID", "54321"}}, "", "SUDO_UID '' is not a user id" + refused},
      {{{"SUDO_UID", "-1"}}, "", "SUDO_UID '-1' is not a user id" + refused},
      {{{"SUDO_UID", " 54321"}}, "", "SUDO_UID ' 54321' is not a user id" + refused},
      {{{"SUDO_UID", "4294967295"}}, "", "SUDO_UID '4294967295' is not a user id" + refused},
      // 2^32 + 54321, which a cast to 32 bits would make the player.
      {{{"SUDO_UID", "4295021617"}}, "", "SUDO_UID '4295021617' is not a user id" + refused},
      {{{"PKEXEC_UID", "54321abc"}}, "", "PKEXEC_UID '54321abc' is not a user id" + refused},
      {{{"SUDO_UID", "54329"}, {"SUDO_GID", "54329"}}, "", "SUDO_UID 54329 names no user" + refused},
      {{{"SUDO_UID", "54321"}, {"SUDO_GID", "0"}}, "", "SUDO_GID 0 is not a group of user zorvplayer" + refused},
      {{{"SUDO_UID", "54321"}, {"SUDO_GID", "4295021617"}}, "", "SUDO_GID '4295021617' is not a group id" + refused},
  };
  for (const Case& c : cases) {
    std::string env;
    for (auto& [name, value] : c.env) env += std::string(name) + "=" + value + " ";
    SCOPED_TRACE(env);
    std::error_code ignored;
    fs::remove(path.record, ignored);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(report[0]);
      bool ok = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount((etc / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
                mount((etc / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0;
      for (auto& [name, value] : c.env) setenv(name, value, 1);
      base::Status started = ok ? platform::StartUriHandler(steam::ConnectUri()) : base::Fail("no mount namespace");
      std::string text = started ? "" : started.error().text;
      _exit(write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(report[1]);
    std::string error;
    char buf[512];
    for (ssize_t got; (got = read(report[0], buf, sizeof buf)) > 0;) error.append(buf, static_cast<std::size_t>(got));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(error, c.error);
    if (!c.error.empty()) {
      EXPECT_FALSE(fs::exists(path.record)) << "the handler ran";
      continue;
    }
    ASSERT_TRUE(Eventually([&] { return fs::exists(path.record); })) << "xdg-open never ran";
    std::ifstream in(path.record);
    std::stringstream got;
    got << in.rdbuf();
    if (c.ran.empty()) {
      EXPECT_EQ(got.str().rfind("0 0 ", 0), 0u) << got.str();
    } else {
      EXPECT_EQ(got.str(), c.ran);
    }
  }
}

TEST(Launcher, MissingHandlerIsReturnedAsItsError) {
  FakePath path(false);
  testing_support::CapturedLog log;
  base::Status launched = steam::Openbrowser(steam::ConnectUri());
  ASSERT_FALSE(launched);
  EXPECT_NE(launched.error().text.find("xdg-open"), std::string::npos) << launched.error().text;
  EXPECT_TRUE(log.Lines().empty()) << "the caller decides what to log";
}

}  // namespace
