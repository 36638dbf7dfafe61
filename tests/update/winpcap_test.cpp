// The driver step with a small fixture package carried in place of the real installer.
#include <gtest/gtest.h>

#include "base/settings.h"
#include "platform/capture_driver.h"
#include "platform/files.h"
#include "support/capture_log.h"
#include "update/winpcap.h"
#include "update_files.h"

namespace {

namespace fs = std::filesystem;
using update_test::ReadFile;

TEST(FileMissing, OnlyNonExistenceCounts) {
  fs::path dir = fs::path(*platform::TempDirectory()) / "zorv-missing-test";
  fs::create_directories(dir / "folder");
  update_test::WriteFile(dir / "file", "x");
  EXPECT_TRUE(platform::FileMissing((dir / "nothing").string()));
  EXPECT_TRUE(platform::FileMissing((dir / "no folder" / "wpcap.dll").string()));
  EXPECT_FALSE(platform::FileMissing((dir / "file").string()));
  EXPECT_FALSE(platform::FileMissing((dir / "folder").string()));  // a directory of that name counts as present
  fs::remove_all(dir);
  // Both test systems have the capture library (libpcap; Wine's own wpcap.dll).
  EXPECT_TRUE(update::IsWinpcapInstalled());
}

// One test, since the package is released once per process.
TEST(InstallWinpcap, WritesThePackageRunsTheInstallerOnce) {
  auto package = settings::WinPcapFile();
  ASSERT_GT(package.size(), 0u) << "this test is built with a fixture package";
  fs::path folder = fs::path(*platform::TempDirectory()) / "Velmorandix";
  fs::path file = folder / "Win10Pcap-v10.2-5002.msi";
  if (!ZORV_TEST_ON_WINDOWS) {
    // A folder that another account planted as a link: nothing is written through it, and the
    // package is kept for a later try.
    fs::path elsewhere = folder.parent_path() / "elsewhere";
    fs::remove_all(folder);
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, folder);
    base::Status refused = update::InstallWinpcap();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("installer folder"), std::string::npos) << refused.error().text;
    EXPECT_NE(refused.error().text.find("not a real folder"), std::string::npos) << refused.error().text;
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove(folder);
    fs::remove_all(elsewhere);
  }
  ASSERT_TRUE(platform::MakeDirectories(folder.string()));
  // An installer left by an earlier run, longer than the package: overwritten, not appended to.
  update_test::WriteFile(file, std::string(package.size() * 3, 'o'));

  testing_support::CapturedLog log;
  base::Status installed = update::InstallWinpcap();
  ASSERT_FALSE(installed);
  if (ZORV_TEST_ON_WINDOWS) {
    // The real msiexec rejects a package that is no installer database.
    EXPECT_EQ(installed.error().text.rfind("exit status 16", 0), 0u) << installed.error().text;
  } else {
    EXPECT_EQ(installed.error().text, platform::CaptureLibraryMissing);
  }
  EXPECT_EQ(ReadFile(file), std::string(package.begin(), package.end()));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Installing WinPcap"});
  EXPECT_EQ(log.Lines().size(), 1u);

  fs::remove(file);
  installed = update::InstallWinpcap();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text, "WinPcapFile is nil. Most likely InstallWinpcap was already called");
  EXPECT_FALSE(fs::exists(file)) << "the second call touched the disk";
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Installing WinPcap", "Installing WinPcap"}));
}

}  // namespace
