/*
 * Checks packetRing's two-step write and its reads: a producer takes a slot with Reserve, fills it
 * and publishes it with Commit, and Pop hands the slots back in order; Close still lets the reader
 * drain what was committed, and a requested stop ends a wait on either side.
 */
#include <gtest/gtest.h>

#include <thread>

#include "steam/packet_ring.h"

namespace {

using base::Received;

TEST(PacketRing, KeepsOrderAcrossWrapAroundAndDrainsBeforeClosed) {
  steam::packetRing ring(70);  // slots come in chunks: wraps across a partial last chunk
  constexpr std::uint32_t total = 2500;
  std::jthread producer([&](std::stop_token stop) {
    for (std::uint32_t i = 0; i < total; ++i) {
      steam::Packet* slot = ring.Reserve(stop);
      ASSERT_NE(slot, nullptr);
      slot->len = i;
      ring.Commit();
    }
    ring.Close();
  });
  steam::Packet p;
  std::uint32_t want = 0;
  while (ring.Pop(p, {}) == Received::Value) EXPECT_EQ(p.len, want++);
  EXPECT_EQ(want, total);
  EXPECT_EQ(ring.Pop(p, {}), Received::Closed);
}

TEST(PacketRing, CancellationEndsWaitsOnBothSides) {
  steam::packetRing ring(1);
  std::stop_source stopReader;
  ASSERT_NE(ring.Reserve(stopReader.get_token()), nullptr);
  ring.Commit();
  // Full: the next reservation waits until its stop is requested.
  std::jthread reader([&] { EXPECT_EQ(ring.Reserve(stopReader.get_token()), nullptr); });
  stopReader.request_stop();
  reader.join();

  steam::Packet p;
  EXPECT_EQ(ring.Pop(p, {}), Received::Value);
  std::stop_source ctx;
  // The ring is empty after the earlier Pop, so this Pop can only end through the stop requested
  // next; the jthread joins when the test ends.
  std::jthread consumer([&] { EXPECT_EQ(ring.Pop(p, ctx.get_token()), Received::Cancelled); });
  ctx.request_stop();
}

}  // namespace
