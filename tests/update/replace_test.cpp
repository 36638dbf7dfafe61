// Download, verification and the swap, on a copy of a real executable in a scratch folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/files.h"
#include "platform/log_file.h"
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

std::string HexDigest(const std::string& s) { return update::hexText(platform::Sha256(Bytes(s))); }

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

TEST(Replace, SwapsInTheNewFile) {
  Scratch s("swap", "zorv desktop.exe");
  auto digest = platform::Sha256(Bytes(kNewBuild));
  ASSERT_FALSE(update::replaceExecutable(s.Target(), Bytes(kNewBuild), digest));
  EXPECT_EQ(ReadFile(s.target), kNewBuild);
  // The copy runs nowhere, so its old file could be deleted.
  EXPECT_EQ(Names(s.dir), std::set<std::string>{"zorv desktop.exe"});
}

TEST(Replace, OldFileOfAnEarlierUpdateIsDeletedFirst) {
  Scratch s("stale", "tool.exe");
  update_test::WriteFile(s.Beside(".tool.exe.old"), "stale");
  ASSERT_FALSE(update::replaceExecutable(s.Target(), Bytes(kNewBuild), platform::Sha256(Bytes(kNewBuild))));
  EXPECT_EQ(Names(s.dir), std::set<std::string>{"tool.exe"});
}

// Every failure row: what is returned and what is left on disk.
TEST(Replace, FailureRows) {
  auto digest = platform::Sha256(Bytes(kNewBuild));
  const std::string target = "tool.exe", fresh = ".tool.exe.new", old = ".tool.exe.old";
  auto failWhen = [](std::string from) {
    update::ReplaceOps ops;
    ops.rename = [from](const std::string& a, const std::string& b) -> base::Status {
      if (a.ends_with(from)) return base::Error{"injected: cannot move " + from};
      return platform::ReplaceRename(a, b);
    };
    return ops;
  };

  {
    SCOPED_TRACE("digest mismatch: nothing written");
    Scratch s("mismatch", target);
    auto err = update::replaceExecutable(s.Target(), Bytes("an error page"), digest);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "Updated file has wrong checksum. Expected: " + update::hexText(digest) +
                             ", got: " + HexDigest("an error page"));
    EXPECT_EQ(Names(s.dir), std::set<std::string>{target});
    EXPECT_EQ(ReadFile(s.target), s.original);
  }
  {
    SCOPED_TRACE("the new file cannot be created");
    Scratch s("create", target);
    std::filesystem::create_directory(s.Beside(fresh));
    EXPECT_TRUE(update::replaceExecutable(s.Target(), Bytes(kNewBuild), digest));
    EXPECT_EQ(ReadFile(s.target), s.original);
    EXPECT_EQ(Names(s.dir), (std::set<std::string>{target, fresh}));
  }
  {
    SCOPED_TRACE("the executable cannot be moved aside");
    Scratch s("aside", target);
    std::filesystem::create_directories(s.Beside(old) / "occupied");
    EXPECT_TRUE(update::replaceExecutable(s.Target(), Bytes(kNewBuild), digest));
    EXPECT_EQ(ReadFile(s.target), s.original);
    EXPECT_EQ(ReadFile(s.Beside(fresh)), kNewBuild);
  }
  {
    SCOPED_TRACE("the new file cannot be moved in: moved back");
    Scratch s("movein", target);
    auto err = update::replaceExecutable(s.Target(), Bytes(kNewBuild), digest, failWhen(fresh));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "injected: cannot move " + fresh);
    EXPECT_EQ(ReadFile(s.target), s.original);
    EXPECT_EQ(Names(s.dir), (std::set<std::string>{target, fresh}));
  }
  {
    SCOPED_TRACE("the move back fails too: the target path is empty");
    Scratch s("moveback", target);
    update::ReplaceOps ops = failWhen(fresh);
    auto firstRename = ops.rename;
    ops.rename = [&](const std::string& a, const std::string& b) -> base::Status {
      if (a.ends_with(old)) return base::Error{"injected: no way back"};
      return firstRename(a, b);
    };
    auto err = update::replaceExecutable(s.Target(), Bytes(kNewBuild), digest, ops);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "injected: cannot move " + fresh);  // the move back's error is not reported
    EXPECT_EQ(Names(s.dir), (std::set<std::string>{fresh, old}));
    EXPECT_EQ(ReadFile(s.Beside(old)), s.original);
  }
  {
    SCOPED_TRACE("the old file cannot be deleted: hidden, and success");
    Scratch s("hide", target);
    update::ReplaceOps ops;
    int removals = 0;
    ops.remove = [&](const std::string& path) -> base::Status {
      // The first removal clears an earlier update's old file; the second is the real one.
      if (++removals == 2) return base::Error{"injected: in use"};
      return platform::RemoveFile(path);
    };
    EXPECT_FALSE(update::replaceExecutable(s.Target(), Bytes(kNewBuild), digest, ops));
    EXPECT_EQ(ReadFile(s.target), kNewBuild);
    EXPECT_EQ(ReadFile(s.Beside(old)), s.original);
    EXPECT_TRUE(platform::FileHidden(s.Beside(old).string()));
  }
}

// update(): the checksum rules end to end with a real download from the loopback server.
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
      {"empty", update_test::EchoUrl(kNewBuild), "",
       "Updated file has wrong checksum. Expected: , got: " + lower},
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
    auto err = update::update({row.url, row.checksum}, s.Target(), update::DownloadLimits());
    EXPECT_TRUE(log.Lines().empty()) << "no line of its own on success or returned errors";
    if (row.error.empty()) {
      EXPECT_FALSE(err) << err->text;
      EXPECT_EQ(ReadFile(s.target), kNewBuild);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err->text.find(row.error), std::string::npos) << err->text;
      EXPECT_EQ(Names(s.dir), std::set<std::string>{"tool.exe"});
      EXPECT_EQ(ReadFile(s.target), s.original);
    }
  }
}

TEST(UpdateDeathTest, NoResponseIsLoggedAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Scratch s("noresponse", "tool.exe");
  const std::string url = update_test::HttpsUrl("/echo?body=x");
  EXPECT_EXIT(
      {
        base::SetLogSink(&platform::StartupLogSink());
        update::update({url, HexDigest("x")}, s.Target(), update::DownloadLimits());
      },
      testing::ExitedWithCode(1), "Get \"https://127.0.0.1");
  EXPECT_EQ(Names(s.dir), std::set<std::string>{"tool.exe"});
}

// Runs in a copy of this executable (see RunningExecutableReplacesItself): the running file
// itself is swapped for another one.
TEST(Replace, DISABLED_RunningSelf) {
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self);
  std::string replacement = ReadFile(std::getenv("ZORV_REPLACEMENT"));
  ASSERT_FALSE(update::replaceExecutable(*self, Bytes(replacement), platform::Sha256(Bytes(replacement))));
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
  std::string old = s.Beside(".runner.exe.old").string();
  if (ZORV_TEST_ON_WINDOWS) {
    // A running executable's file cannot be deleted on Windows: it stays, hidden.
    ASSERT_FALSE(platform::FileMissing(old));
    EXPECT_TRUE(platform::FileHidden(old));
    EXPECT_EQ(ReadFile(old), s.original);
  } else {
    EXPECT_TRUE(platform::FileMissing(old));
  }
}

}  // namespace
