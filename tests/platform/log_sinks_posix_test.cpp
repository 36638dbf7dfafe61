// The program's folder and log file natively: what another account may have planted there
// is refused, never followed, never waited on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/log_sinks.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; binary mode keeps the bytes exactly as they are on disk.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a fresh root named after the process id. folder_ is not created here, so the code
// under test or a row's plant step makes it. victim_ lies outside folder_, and its text must stay
// "untouched\n" to show that no write followed a planted link.
class LogFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zorv-log-folder-" + std::to_string(::getpid()));
    // Clears whatever an earlier run with the same process id left behind.
    fs::remove_all(root_);
    fs::create_directories(root_);
    folder_ = root_ / "Velmorandix";
    victim_ = root_ / "root-only.txt";
    std::ofstream(victim_) << "untouched\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_, folder_, victim_;
};

// The second open must append, not truncate, so both lines end up in the file in order. A folder
// that OpenLogFile made itself must then also pass MakeOwnFolder.
TEST_F(LogFolder, OwnFolderAndFileAreUsed) {
  auto sink = platform::OpenLogFile(folder_.string(), "logs.txt");
  ASSERT_TRUE(sink.has_value()) << sink.error().text;
  (*sink)->write("one\n");
  sink = platform::OpenLogFile(folder_.string(), "logs.txt");
  ASSERT_TRUE(sink.has_value()) << sink.error().text;
  (*sink)->write("two\n");
  EXPECT_EQ(Read(folder_ / "logs.txt"), "one\ntwo\n");
  EXPECT_TRUE(platform::MakeOwnFolder(folder_.string()));
}

// Each row plants one thing and gives a piece of text that the refusal's error must contain.
TEST_F(LogFolder, PlantedThingsAreRefused) {
  struct Row {
    const char* name;
    std::function<void()> plant;
    const char* text;
  };
  const Row rows[] = {
      {"log file linked to another file",
       [&] {
         fs::create_directories(folder_);
         fs::create_symlink(victim_, folder_ / "logs.txt");
       },
       "not a regular file"},
      {"log file that is a FIFO",
       [&] {
         fs::create_directories(folder_);
         // An ASSERT inside the lambda returns only from the lambda, so a failed mkfifo is
         // reported but the loop still goes on.
         ASSERT_EQ(::mkfifo((folder_ / "logs.txt").c_str(), 0666), 0);
       },
       "logs.txt"},
      {"folder linked elsewhere",
       [&] {
         fs::create_directories(root_ / "elsewhere");
         fs::create_directory_symlink(root_ / "elsewhere", folder_);
       },
       "not a real folder"},
      {"folder that others may write to",
       [&] {
         fs::create_directories(folder_);
         // perms::all gives mode 0777, so any account may write to the folder.
         fs::permissions(folder_, fs::perms::all);
       },
       "other accounts may write to it"},
      {"folder of another account",
       [&] {
         fs::create_directories(folder_);
         ASSERT_EQ(::chown(folder_.c_str(), 65534, 65534), 0) << "needs root";
       },
       "owned by another account"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (std::string(row.name) == "folder of another account" && ::geteuid() != 0) continue;
    // Clears the previous row's plant so that each row sees only its own.
    fs::remove_all(folder_);
    fs::remove_all(root_ / "elsewhere");
    row.plant();
    auto start = std::chrono::steady_clock::now();
    auto sink = platform::OpenLogFile(folder_.string(), "logs.txt");
    // Opening a FIFO for writing blocks until a reader appears, so an open that did not refuse it
    // would hang; the 30-second bound turns that into a failure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "the open waited";
    ASSERT_FALSE(sink.has_value());
    EXPECT_NE(sink.error().text.find(row.text), std::string::npos) << sink.error().text;
    EXPECT_EQ(Read(victim_), "untouched\n");
    // An empty "elsewhere" shows that the linked folder was not followed.
    EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "logs.txt"));
    // The two rows that plant the log file leave folder_ a plain folder of this account, so only
    // the folder rows also check that MakeOwnFolder refuses with the same text.
    if (std::string(row.text) != "not a regular file" && std::string(row.text) != "logs.txt") {
      base::Status refused = platform::MakeOwnFolder(folder_.string());
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().text.find(row.text), std::string::npos) << refused.error().text;
    }
  }
}

}  // namespace
