#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "capture_support.h"
#include "platform/uri_handler.h"
#include "steam/steam.h"

namespace {

namespace fs = std::filesystem;
using steam_test::Eventually;

// A folder put first on PATH for one test, with a recording xdg-open when asked.
class FakePath {
 public:
  explicit FakePath(bool withXdgOpen) {
    std::string pattern = (fs::temp_directory_path() / "zorv-xdg-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    record = dir_ / "record";
    if (withXdgOpen) {
      fs::path script = dir_ / "xdg-open";
      std::ofstream(script) << "#!/bin/sh\n"
                               "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                               "printf '%s\\n' \"$#\" \"$@\" \"$streams\" > \"$0.tmp\"\n"
                               "mv \"$0.tmp\" \"$(dirname \"$0\")/record\"\n";
      fs::permissions(script, fs::perms::owner_all);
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
  steam::Openbrowser(steam::ConnectUri());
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
    ASSERT_FALSE(platform::StartUriHandler("steam://connect/127.0.0.1:27015"));
    ASSERT_TRUE(Eventually([&] { return fs::exists(path.record); }));
  }
}

TEST(Launcher, MissingHandlerEndsTheProcessWithItsError) {
  FakePath path(false);
  base::Status err = platform::StartUriHandler("steam://connect/127.0.0.1:27015");
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("xdg-open"), std::string::npos) << err->text;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct Stderr final : base::LogSink {
          void write(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), stderr); }
        };
        static Stderr sink;
        base::SetLogSink(&sink);
        steam::Openbrowser(steam::ConnectUri());
      },
      testing::ExitedWithCode(1), "xdg-open");
}

}  // namespace
