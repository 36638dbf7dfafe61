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

// Started by root through sudo, the handler runs as the user who asked, with that user's
// groups and home. The user exists only in this test's own copy of the user database, seen
// through a private mount namespace of a child process.
TEST(Launcher, UnderSudoTheHandlerRunsAsTheInvokingUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  FakePath path(true,
                "printf '%s\\n' \"$(id -u)\" \"$(id -g)\" \"$(id -G)\" \"$HOME\" \"$USER\" \"$1\" > \"$0.tmp\"\n");
  fs::path etc = path.record.parent_path() / "etc";
  fs::create_directory(etc);
  {
    std::ifstream passwd("/etc/passwd"), group("/etc/group");
    std::ofstream(etc / "passwd") << passwd.rdbuf() << "zorvplayer:x:54321:54321::/home/zorvplayer:/bin/sh\n";
    std::ofstream(etc / "group") << group.rdbuf() << "zorvplayer:x:54321:\nzorvextra:x:54322:zorvplayer\n";
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              mount((etc / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
              mount((etc / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0;
    setenv("SUDO_UID", "54321", 1);
    setenv("SUDO_GID", "54321", 1);
    _exit(ok && platform::StartUriHandler(steam::ConnectUri()).has_value() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not start the handler as the user";
  ASSERT_TRUE(Eventually([&] { return fs::exists(path.record); })) << "xdg-open never ran";
  std::ifstream in(path.record);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "54321\n54321\n54321 54322\n/home/zorvplayer\nzorvplayer\nsteam://connect/127.0.0.1:27015\n");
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
