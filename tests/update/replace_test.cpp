// Download, verification and the swap, on a copy of a real executable in a scratch folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "support/capture_log.h"
#include "test_server.h"
#include "update/self_replace.h"
#include "update_files.h"

namespace {

using update_test::Names;
using update_test::ReadFile;
using update_test::Scratch;

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string HexDigest(const std::string& s) {
  return update::hexText(platform::Sha256(Bytes(s)));
}

const std::string kNewBuild = "new build \x00\x01\xff bytes";

TEST(Checksum, Decoding) {
  struct Row {
    std::string text;
    bool ok;
    std::string detail;  // the bytes as hex when ok, else a part of the error
  };
  const Row rows[] = {
      {"", true, ""},
      {"00ff7A", true, "00ff7a"},
      {"ABCDEF0123456789", true, "abcdef0123456789"},
      {"abc", false, "odd length"},
      {"ab0g", false, "'g' at position 3"},
      {"g", false, "'g' at position 0"},  // the bad character is named before the odd length
      {"12 34", false, "' ' at position 2"},
      {"\xc3\xa9", false, "byte 0xc3 at position 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = update::decodeChecksum(row.text);
    ASSERT_EQ(got.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(update::hexText(*got), row.detail);
    } else {
      EXPECT_NE(got.error().text.find(row.detail), std::string::npos) << got.error().text;
    }
  }
}

// A clock that jumps to whatever deadline it is asked to wait for: the retries of a held file
// run through their ten seconds at once.
class JumpingClock final : public base::Clock {
 public:
  base::TimePoint Now() override { return now_; }
  void WaitUntil(std::condition_variable_any&, std::unique_lock<std::mutex>&, base::TimePoint deadline) override {
    now_ = std::max(now_, deadline);
  }
  base::Duration Elapsed() const { return now_.time_since_epoch(); }

 private:
  base::TimePoint now_{};
};

// Both ways of swapping: the one-step rename over the target (POSIX) and the two renames of
// Windows, whichever system the test runs on.
struct Dance {
  const char* name;
  bool oneStep;
};
const Dance kDances[] = {{"one step", true}, {"two renames", false}};

update::ReplaceOps OpsFor(const Dance& dance) {
  update::ReplaceOps ops;
  ops.renameOverRunning = dance.oneStep;
  return ops;
}

TEST(Replace, SwapsInTheNewFile) {
  for (const Dance& dance : kDances) {
    SCOPED_TRACE(dance.name);
    Scratch s("swap", "zorv desktop.exe");
    // An old file of an earlier update is cleared first.
    update_test::WriteFile(s.Beside(".zorv desktop.exe.old"), "stale");
    auto digest = platform::Sha256(Bytes(kNewBuild));
    auto done = update::replaceExecutable(s.Target(), Bytes(kNewBuild), digest, OpsFor(dance));
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(*done, update::Outcome::Replaced);
    EXPECT_EQ(ReadFile(s.target), kNewBuild);
    // The old build is kept, hidden, until the new one has shown that it starts.
    EXPECT_EQ(Names(s.dir), (std::set<std::string>{"zorv desktop.exe", ".zorv desktop.exe.old"}));
    EXPECT_EQ(ReadFile(s.Beside(".zorv desktop.exe.old")), s.original);
    EXPECT_TRUE(platform::FileHidden(s.Beside(".zorv desktop.exe.old").string()));
  }
}

// The file at the path is the downloaded build already: nothing is written or moved.
TEST(Replace, SameBuildIsLeftAlone) {
  Scratch s("same", "tool.exe");
  update::ReplaceOps ops;
  int calls = 0;
  ops.write = [&](const std::string&, std::span<const std::uint8_t>, unsigned) -> base::Status {
    ++calls;
    return {};
  };
  ops.rename = [&](const std::string&, const std::string&) -> platform::RenameStatus {
    ++calls;
    return {};
  };
  auto done = update::replaceExecutable(s.Target(), Bytes(s.original), platform::Sha256(Bytes(s.original)), ops);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(*done, update::Outcome::SameBuild);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Names(s.dir), std::set<std::string>{"tool.exe"});

  // Same size, one byte differs: a real update.
  std::string other = s.original;
  other[other.size() / 2] ^= 1;
  done = update::replaceExecutable(s.Target(), Bytes(other), platform::Sha256(Bytes(other)));
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(*done, update::Outcome::Replaced);
  EXPECT_EQ(ReadFile(s.target), other);
}

// Every failure row, for both ways of swapping: what is returned and what is left on disk.
// Whatever fails, the executable stays at its path (but for the failed move back) and no new
// file is left behind.
TEST(Replace, FailureRows) {
  auto digest = platform::Sha256(Bytes(kNewBuild));
  const std::string target = "tool.exe", fresh = ".tool.exe.new", old = ".tool.exe.old";
  auto failWhen = [](update::ReplaceOps ops, std::string from) {
    ops.rename = [from](const std::string& a, const std::string& b) -> platform::RenameStatus {
      if (a.ends_with(from))
        return std::unexpected(platform::RenameError{base::Error{"injected: cannot move " + from}});
      return platform::ReplaceRename(a, b);
    };
    return ops;
  };

  for (const Dance& dance : kDances) {
    SCOPED_TRACE(dance.name);
    {
      SCOPED_TRACE("digest mismatch: nothing written");
      Scratch s("mismatch", target);
      auto err = update::replaceExecutable(s.Target(), Bytes("an error page"), digest, OpsFor(dance));
      ASSERT_FALSE(err);
      EXPECT_EQ(err.error().text, "Updated file has wrong checksum. Expected: " + update::hexText(digest) +
                                      ", got: " + HexDigest("an error page"));
      EXPECT_EQ(Names(s.dir), std::set<std::string>{target});
      EXPECT_EQ(ReadFile(s.target), s.original);
    }
    {
      SCOPED_TRACE("the new file cannot be written in full: the partial file is removed");
      Scratch s("write", target);
      update::ReplaceOps ops = OpsFor(dance);
      ops.write = [](const std::string& path, std::span<const std::uint8_t> bytes, unsigned mode) -> base::Status {
        (void)platform::WriteNewFile(path, bytes.first(bytes.size() / 2), mode);
        return base::Fail("injected: disk full");
      };
      auto err = update::replaceExecutable(s.Target(), Bytes(kNewBuild), digest, ops);
      ASSERT_FALSE(err);
      EXPECT_EQ(err.error().text, "injected: disk full");
      EXPECT_EQ(Names(s.dir), std::set<std::string>{target});
      EXPECT_EQ(ReadFile(s.target), s.original);
    }
    {
      SCOPED_TRACE("the new file cannot be created");
      Scratch s("create", target);
      std::filesystem::create_directories(s.Beside(fresh) / "occupied");
      EXPECT_FALSE(update::replaceExecutable(s.Target(), Bytes(kNewBuild), digest, OpsFor(dance)));
      EXPECT_EQ(ReadFile(s.target), s.original);
    }
    {
      SCOPED_TRACE("the old file's name is taken: the executable stays");
      Scratch s("aside", target);
      std::filesystem::create_directories(s.Beside(old) / "occupied");
      update::ReplaceOps ops = OpsFor(dance);
      JumpingClock clock;  // Windows reports a folder in the way as access denied, as it does a held file
      ops.clock = &clock;
      EXPECT_FALSE(update::replaceExecutable(s.Target(), Bytes(kNewBuild), digest, ops));
      EXPECT_EQ(ReadFile(s.target), s.original);
      EXPECT_EQ(Names(s.dir), (std::set<std::string>{target, old}));
    }
    {
      SCOPED_TRACE("the new file cannot be moved in: the executable stays or is moved back");
      Scratch s("movein", target);
      auto err = update::replaceExecutable(s.Target(), Bytes(kNewBuild), digest, failWhen(OpsFor(dance), fresh));
      ASSERT_FALSE(err);
      EXPECT_EQ(err.error().text, "injected: cannot move " + fresh);
      EXPECT_EQ(ReadFile(s.target), s.original);
      EXPECT_EQ(Names(s.dir), std::set<std::string>{target});
    }
    {
      SCOPED_TRACE("once the new build started, an old file that cannot be deleted stays hidden");
      Scratch s("hide", target);
      update::ReplaceOps ops = OpsFor(dance);
      auto done = update::replaceExecutable(s.Target(), Bytes(kNewBuild), digest, ops);
      ASSERT_TRUE(done) << done.error().text;
      ops.remove = [&](const std::string&) -> base::Status { return base::Fail("injected: in use"); };
      update::dropOldBuild(s.Target(), ops);
      EXPECT_EQ(ReadFile(s.target), kNewBuild);
      EXPECT_EQ(ReadFile(s.Beside(old)), s.original);
      EXPECT_TRUE(platform::FileHidden(s.Beside(old).string()));
      update::dropOldBuild(s.Target(), OpsFor(dance));
      EXPECT_EQ(Names(s.dir), std::set<std::string>{target});
    }
  }
  {
    SCOPED_TRACE("two renames, and the move back fails too: the target path is empty");
    Scratch s("moveback", target);
    update::ReplaceOps ops = failWhen(OpsFor(kDances[1]), fresh);
    auto firstRename = ops.rename;
    ops.rename = [&](const std::string& a, const std::string& b) -> platform::RenameStatus {
      if (a.ends_with(old)) return std::unexpected(platform::RenameError{base::Error{"injected: no way back"}});
      return firstRename(a, b);
    };
    auto err = update::replaceExecutable(s.Target(), Bytes(kNewBuild), digest, ops);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().text, "injected: cannot move " + fresh);  // the move back's error is not reported
    EXPECT_EQ(Names(s.dir), std::set<std::string>{old});
    EXPECT_EQ(ReadFile(s.Beside(old)), s.original);
  }
}

// A rename that another program blocks is tried again for 10 s, with one log line, on either
// of the two files and in both ways of swapping.
TEST(Replace, HeldFileIsTriedAgain) {
  auto digest = platform::Sha256(Bytes(kNewBuild));
  struct Row {
    const char* name;
    bool oneStep;
    std::string heldFile;  // renames from this file fail as held
    std::chrono::seconds heldFor;
    bool ok;
  };
  const Row rows[] = {
      {"new file held 3 s", true, ".tool.exe.new", std::chrono::seconds(3), true},
      {"new file held 15 s", true, ".tool.exe.new", std::chrono::seconds(15), false},
      {"two renames: executable held 3 s", false, "tool.exe", std::chrono::seconds(3), true},
      {"two renames: executable held 15 s", false, "tool.exe", std::chrono::seconds(15), false},
      {"two renames: new file held 3 s", false, ".tool.exe.new", std::chrono::seconds(3), true},
      {"two renames: new file held 15 s", false, ".tool.exe.new", std::chrono::seconds(15), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch s("held", "tool.exe");
    JumpingClock clock;
    update::ReplaceOps ops;
    ops.renameOverRunning = row.oneStep;
    ops.clock = &clock;
    bool targetPresentAtEveryTry = true;
    ops.rename = [&](const std::string& a, const std::string& b) -> platform::RenameStatus {
      std::string from = std::filesystem::path(a).filename().string();
      // Each try starts with the executable at its path.
      if (from == "tool.exe" || row.oneStep) targetPresentAtEveryTry &= !platform::FileMissing(s.Target());
      if (from == row.heldFile && clock.Elapsed() < row.heldFor) {
        return std::unexpected(platform::RenameError{base::Error{"injected: held " + from}, true});
      }
      return platform::ReplaceRename(a, b);
    };
    testing_support::CapturedLog log;
    auto done = update::replaceExecutable(s.Target(), Bytes(kNewBuild), digest, ops);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Another program holds the file (injected: held " +
                                                       row.heldFile + "); trying again for up to 10 s"});
    EXPECT_TRUE(targetPresentAtEveryTry) << "a held new file sends the executable back before the next try";
    if (row.ok) {
      ASSERT_TRUE(done) << done.error().text;
      EXPECT_EQ(ReadFile(s.target), kNewBuild);
      EXPECT_GE(clock.Elapsed(), row.heldFor);
      EXPECT_EQ(Names(s.dir), (std::set<std::string>{"tool.exe", ".tool.exe.old"}));
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text, "injected: held " + row.heldFile);
      EXPECT_EQ(clock.Elapsed(), update::HeldFileRetryLimit);
      EXPECT_EQ(ReadFile(s.target), s.original);
      EXPECT_EQ(Names(s.dir), std::set<std::string>{"tool.exe"});
    }
  }
}

// downloadAndReplace(): the checksum rules end to end with a real download from the loopback server.
TEST(Update, ChecksumForms) {
  std::string lower = HexDigest(kNewBuild);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Nothing must be fetched for these: port 9 has no listener, and a fetch there would end the process.
  const std::string nowhere = "http://127.0.0.1:9/never";
  struct Row {
    const char* name;
    std::string url;
    std::string checksum;
    std::string error;  // empty: success
  };
  const Row rows[] = {
      {"upper case", update_test::EchoUrl(kNewBuild), upper, ""},
      {"empty", update_test::EchoUrl(kNewBuild), "", "Updated file has wrong checksum. Expected: , got: " + lower},
      {"62 digits", update_test::EchoUrl(kNewBuild), lower.substr(0, 62),
       "Updated file has wrong checksum. Expected: " + lower.substr(0, 62) + ", got: " + lower},
      {"odd length, before any fetch", nowhere, lower.substr(0, 63), "odd length"},
      {"not hexadecimal, before any fetch", nowhere, "zz" + lower.substr(2), "'z' at position 0"},
      {"error page fails the digest", update_test::EchoUrl("<html>Not Found</html>", 404), lower,
       "got: " + HexDigest("<html>Not Found</html>")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch s("forms", "tool.exe");
    testing_support::CapturedLog log;
    auto done = update::downloadAndReplace({row.url, row.checksum}, s.Target(), update::DownloadLimits());
    EXPECT_TRUE(log.Lines().empty()) << "no line of its own on success or returned errors";
    if (row.error.empty()) {
      EXPECT_TRUE(done) << done.error().text;
      EXPECT_EQ(ReadFile(s.target), kNewBuild);
    } else {
      ASSERT_FALSE(done);
      EXPECT_NE(done.error().text.find(row.error), std::string::npos) << done.error().text;
      EXPECT_EQ(Names(s.dir), std::set<std::string>{"tool.exe"});
      EXPECT_EQ(ReadFile(s.target), s.original);
    }
  }
}

TEST(Update, NoResponseIsReturnedAndWritesNothing) {
  Scratch s("noresponse", "tool.exe");
  const std::string url = update_test::HttpsUrl("/echo?body=x");
  testing_support::CapturedLog log;
  auto done = update::downloadAndReplace({url, HexDigest("x")}, s.Target(), update::DownloadLimits());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text.rfind("Get \"https://127.0.0.1", 0), 0u) << done.error().text;
  EXPECT_TRUE(log.Lines().empty()) << "the caller logs it";
  EXPECT_EQ(Names(s.dir), std::set<std::string>{"tool.exe"});
}

// "urls" after "url": any address that yields no answer or other bytes lets the next try, with
// a line that names its host and why; the last failure is returned when all fail.
TEST(Update, FurtherUrlsAfterAFailure) {
  const std::string digest = HexDigest(kNewBuild);
  const std::string refused = "http://127.0.0.1:9/zorv-desktop.exe";
  const std::string other = update_test::EchoUrl("another build");
  const std::string right = update_test::OnMirror(update_test::EchoUrl(kNewBuild));
  const std::string page404 = update_test::OnMirror(update_test::EchoUrl("<html>Not Found</html>", 404));
  const std::string mismatch = "Updated file has wrong checksum. Expected: " + digest + ", got: ";
  struct Row {
    const char* name;
    std::string url;
    std::vector<std::string> urls;
    std::vector<std::string> reasons;  // the start of each failure's reason, in order
    bool done;
  };
  const Row rows[] = {
      {"other bytes, then the right ones", other, {"", right}, {mismatch + HexDigest("another build")}, true},
      {"no answer, an error page, then the right ones",
       refused,
       {page404, right},
       {"Get \"" + refused + "\": ", mismatch + HexDigest("<html>Not Found</html>")},
       true},
      {"every address fails", refused, {other}, {"Get \"" + refused + "\": ", mismatch}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch s("further", "tool.exe");
    testing_support::CapturedLog log;
    update::DownloadInfo download{row.url, digest};
    download.Urls = row.urls;
    auto done = update::downloadAndReplace(download, s.Target(), update::DownloadLimits());
    std::vector<std::string> tried{row.url};
    for (const std::string& url : row.urls) {
      if (!url.empty()) tried.push_back(url);
    }
    std::vector<std::string> messages = log.Messages();
    ASSERT_EQ(messages.size(), row.done ? row.reasons.size() : row.reasons.size() - 1);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      std::string start = "Download from " + update::urlHost(tried[i]) + " failed: " + row.reasons[i];
      EXPECT_TRUE(messages[i].starts_with(start)) << messages[i];
      EXPECT_TRUE(messages[i].ends_with("; trying " + update::urlHost(tried[i + 1]))) << messages[i];
    }
    if (row.done) {
      ASSERT_TRUE(done) << done.error().text;
      EXPECT_EQ(ReadFile(s.target), kNewBuild);
    } else {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().text.starts_with(row.reasons.back())) << done.error().text;
      EXPECT_EQ(ReadFile(s.target), s.original);
      EXPECT_EQ(Names(s.dir), std::set<std::string>{"tool.exe"});
    }
  }
}

// Runs in a copy of this executable (see RunningExecutableReplacesItself): the running file
// itself is swapped for another one.
TEST(Replace, DISABLED_RunningSelf) {
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self);
  std::string replacement = ReadFile(std::getenv("ZORV_REPLACEMENT"));
  auto done = update::replaceExecutable(*self, Bytes(replacement), platform::Sha256(Bytes(replacement)));
  ASSERT_TRUE(done) << done.error().text;
}

TEST(Replace, RunningExecutableReplacesItself) {
  Scratch s("running", "runner.exe");
  update_test::WriteFile(s.Beside("replacement.bin"), kNewBuild);
  // The child finds the replacement through its environment, which it inherits.
  static std::string assignment;
  assignment = "ZORV_REPLACEMENT=" + s.Beside("replacement.bin").string();
  ASSERT_EQ(putenv(assignment.data()), 0);
  auto code = platform::RunAndWait(s.Target(),
                                   {"--gtest_also_run_disabled_tests", "--gtest_filter=Replace.DISABLED_RunningSelf"},
                                   platform::Stdio::Inherit);
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(ReadFile(s.target), kNewBuild);
  EXPECT_TRUE(platform::FileMissing(s.Beside(".runner.exe.new").string()));
  // Kept, hidden, for the new build's first start.
  std::string old = s.Beside(".runner.exe.old").string();
  ASSERT_FALSE(platform::FileMissing(old));
  EXPECT_TRUE(platform::FileHidden(old));
  EXPECT_EQ(ReadFile(old), s.original);
}

// Runs in a copy of this executable (see FileHeldByAnotherProgram): the running file is swapped
// while the parent process holds it open. Marks ZORV_HELD_MARK when a rename first meets the
// held file, and writes "ok" or the error's text to ZORV_HELD_RESULT.
TEST(Replace, DISABLED_RunningSelfWhileHeld) {
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self);
  const std::string mark = std::getenv("ZORV_HELD_MARK"), result = std::getenv("ZORV_HELD_RESULT");
  update::ReplaceOps ops;
  ops.rename = [&](const std::string& a, const std::string& b) {
    platform::RenameStatus renamed = platform::ReplaceRename(a, b);
    if (!renamed && renamed.error().held && platform::FileMissing(mark)) update_test::WriteFile(mark, "held");
    return renamed;
  };
  auto done = update::replaceExecutable(*self, Bytes(kNewBuild), platform::Sha256(Bytes(kNewBuild)), ops);
  update_test::WriteFile(result, done ? "ok" : done.error().text);
}

// Windows: another process holds the executable without delete sharing, as a virus scanner
// does. Held for 3 s the swap waits and succeeds; held past the 10 s of retrying it fails and
// the executable stays whole at its path.
TEST(Replace, FileHeldByAnotherProgram) {
  if (!ZORV_TEST_ON_WINDOWS) GTEST_SKIP() << "POSIX renames do not mind open files";
  struct Row {
    const char* name;
    std::chrono::seconds hold;
    bool ok;
  };
  for (const Row row :
       {Row{"held 3 s", std::chrono::seconds(3), true}, Row{"held 15 s", std::chrono::seconds(15), false}}) {
    SCOPED_TRACE(row.name);
    Scratch s("heldreal", "runner.exe");
    static std::string markVar, resultVar;
    markVar = "ZORV_HELD_MARK=" + s.Beside("held.mark").string();
    resultVar = "ZORV_HELD_RESULT=" + s.Beside("result.txt").string();
    ASSERT_EQ(putenv(markVar.data()), 0);
    ASSERT_EQ(putenv(resultVar.data()), 0);

    auto hold = std::make_optional(platform::ReadLock::Open(s.Target()));
    ASSERT_TRUE(*hold);
    std::jthread child([&] {
      auto code = platform::RunAndWait(
          s.Target(), {"--gtest_also_run_disabled_tests", "--gtest_filter=Replace.DISABLED_RunningSelfWhileHeld"},
          platform::Stdio::Null);
      EXPECT_TRUE(code && *code == 0);
    });
    // The hold is counted from the child's first try, however slowly it started. Polled: the
    // mark is another process's file.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (platform::FileMissing(s.Beside("held.mark").string()) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(platform::FileMissing(s.Beside("held.mark").string())) << "the child never met the held file";
    auto heldSince = std::chrono::steady_clock::now();
    if (row.ok) {
      std::this_thread::sleep_for(row.hold);
      hold.reset();
      child.join();
      EXPECT_EQ(ReadFile(s.Beside("result.txt")), "ok");
      EXPECT_EQ(ReadFile(s.target), kNewBuild);
    } else {
      child.join();  // it gives up while the file is still held
      EXPECT_LT(std::chrono::steady_clock::now() - heldSince, row.hold);
      hold.reset();
      EXPECT_NE(ReadFile(s.Beside("result.txt")).find("rename"), std::string::npos);
      EXPECT_EQ(ReadFile(s.target), s.original);
    }
    EXPECT_TRUE(platform::FileMissing(s.Beside(".runner.exe.new").string()));
  }
}

}  // namespace
