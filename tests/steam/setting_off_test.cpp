// A build made with ZORV_RECONNECT_WAITS_FOR_SERVER off: its runs ask at every expiry, whatever
// the server does (the timing itself: reconnect_test.cpp).
#include <gtest/gtest.h>

#include "base/settings.h"
#include "steam/watch_packets.h"

TEST(ReconnectWaitsForServer, OffReachesEveryRun) {
  EXPECT_FALSE(settings::ReconnectWaitsForServer);
  EXPECT_FALSE(steam::RunParts{}.waitForServer);
}
