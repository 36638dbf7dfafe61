// The capture library as the test system has it: libpcap natively, Wine's wpcap.dll under Wine.
#include <gtest/gtest.h>

#include "platform/capture_library.h"
#include "platform/capture_library_api.h"
#include "support/capture_log.h"

namespace {

TEST(CaptureLibrary, NamesItselfOnceAndOffersNoEventOfWines) {
  testing_support::CapturedLog log;
  ASSERT_TRUE(platform::FindAllCaptureDevices());
  ASSERT_TRUE(platform::FindAllCaptureDevices());
  std::vector<std::string> named;
  for (const std::string& m : log.Messages())
    if (m.starts_with("Capture library: ")) named.push_back(m);
  ASSERT_EQ(named.size(), 1u) << "one line, when the library is first loaded";
  EXPECT_NE(named[0].find("libpcap"), std::string::npos) << named[0];
  // libpcap has no frame event; Wine's wpcap.dll exports one as a stub that ends the process.
  EXPECT_EQ(platform::pcap::Loaded().getevent, nullptr);
  EXPECT_EQ(platform::pcap::Loaded().setmintocopy, nullptr);
}

}  // namespace
