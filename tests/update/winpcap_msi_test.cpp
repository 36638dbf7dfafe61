// The driver step with a real installer package that asks for a restart: the Windows Installer
// opens the package while this process holds it read-only, installs it, and answers 3010,
// which counts as success.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/capture_log.h"
#include "update/winpcap.h"

namespace {

TEST(InstallWinpcap, RealPackageThatNeedsARestart) {
  testing_support::CapturedLog log;
  base::Status installed = update::InstallWinpcap();
  std::string package =
      platform::JoinPath(platform::JoinPath(*platform::TempDirectory(), "Velmorandix"), "Win10Pcap-v10.2-5002.msi");
  // Take the package out of the shared prefix again, whatever happened.
  auto removed = platform::RunAndWait(platform::JoinPath(*platform::SystemDirectory(), "msiexec.exe"),
                                      {"/x", package, "/quiet", "/norestart"}, platform::Stdio::Null);

  EXPECT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "Installing WinPcap",
                "WinPcap installed; Windows must restart before capture works (msiexec exit status 3010)",
                "WinPcap installed"}));
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_TRUE(*removed == 0 || *removed == 3010) << *removed;
}

}  // namespace
