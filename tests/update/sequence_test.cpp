// Update() with a build whose manifest names its own version, and the driver step of a build
// that carries no installer.
#include <gtest/gtest.h>

#include <thread>

#include "platform/capture_driver.h"
#include "platform/paths.h"
#include "support/capture_log.h"
#include "update/update.h"
#include "update/winpcap.h"

namespace {

TEST(Update, OwnVersionSendsCheckingAndSucceeds) {
  testing_support::CapturedLog log;
  base::Channel<update::State> states(0);
  base::Status outcome = base::Fail("not run");
  std::jthread task([&] {
    outcome = update::Update({}, states, platform::ExecutablePath());
    states.Close();  // the caller's part: Update leaves the queue open
  });
  std::vector<update::State> got;
  update::State s;
  while (states.Receive(s) == base::Received::Value) got.push_back(s);
  task.join();
  EXPECT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(got, std::vector<update::State>{update::State::Checking});
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Checking for updates", "No updates available"}));
}

TEST(InstallWinpcap, NoCarriedPackageIsAClearErrorEveryTime) {
  for (int call = 0; call < 2; ++call) {
    base::Status installed = update::InstallWinpcap();
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().text.find(platform::CaptureLibraryMissing), std::string::npos)
        << installed.error().text;
    EXPECT_NE(installed.error().text.find("carries no installer"), std::string::npos) << installed.error().text;
  }
}

}  // namespace
