/*
 * Checks base::Channel: a bounded queue that keeps order and blocks a sender when full, TrySend
 * that fails instead of waiting, an unbuffered channel whose Send waits for a receiver, stop
 * tokens that end a blocked Send or Receive, a Receive deadline on a ManualClock, and a Close
 * after which queued values are still received before Closed. Short real sleeps give the other
 * thread time to block before the test checks that it has not finished.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/channel.h"
#include "base/wait_group.h"
#include "support/manual_clock.h"

namespace {

using base::Channel;
using base::Received;

TEST(Channel, BoundedKeepsOrderAndBlocksWhenFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  std::atomic<bool> third{false};
  std::jthread sender([&] { third = ch.Send(3); });
  // 20 ms lets the sender reach the full queue; the check shows only that it has not finished.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(third.load());  // full: the third send waits
  int v = 0;
  for (int want : {1, 2, 3}) {
    ASSERT_EQ(ch.Receive(v), Received::Value);
    EXPECT_EQ(v, want);
  }
  sender.join();
  EXPECT_TRUE(third.load());
}

TEST(Channel, TrySendNeverWaits) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));  // full
  int v = 0;
  ASSERT_EQ(ch.Receive(v), Received::Value);
  EXPECT_EQ(v, 1);
  Channel<int> unbuffered(0);
  // With capacity 0, a value passes only to a waiting receiver, and there is none.
  EXPECT_FALSE(unbuffered.TrySend(1));  // no receiver can have taken it yet
  ch.Close();
  EXPECT_FALSE(ch.TrySend(3));
}

TEST(Channel, UnbufferedSendWaitsForTheReceiver) {
  Channel<int> ch(0);
  std::atomic<int> sent{0};
  std::jthread sender([&] {
    for (int i = 0; i < 3; ++i) {
      ch.Send(i);
      sent = i + 1;
    }
    ch.Close();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // After 20 ms no Send has returned: the first one waits for a Receive.
  EXPECT_EQ(sent.load(), 0);
  int v = -1;
  std::vector<int> got;
  while (ch.Receive(v) == Received::Value) got.push_back(v);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(Channel, CancellationEndsBlockedSendAndReceive) {
  Channel<int> full(1);
  full.Send(0);
  Channel<int> empty(1);
  std::stop_source stop;
  std::atomic<bool> sendResult{true};
  Received recvResult = Received::Value;
  base::WaitGroup wg;
  wg.Add(2);
  std::jthread a([&] {
    // Blocks: the one place is taken by the 0 sent above.
    sendResult = full.Send(1, stop.get_token());
    wg.Done();
  });
  std::jthread b([&] {
    int v;
    recvResult = empty.Receive(v, stop.get_token());
    wg.Done();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  wg.Wait();
  EXPECT_FALSE(sendResult.load());
  EXPECT_EQ(recvResult, Received::Cancelled);
  // The queue still holds only the 0.
  EXPECT_EQ(full.Size(), 1u);  // the cancelled value never entered
}

TEST(Channel, ReceiveTimesOutOnTheGivenClock) {
  base::ManualClock clock;
  Channel<int> ch(1);
  // Value marks not yet returned: with nothing sent, Receive cannot return it.
  std::atomic<Received> r = Received::Value;
  base::TimePoint deadline = clock.Now() + std::chrono::seconds(30);
  std::jthread waiter([&] {
    int v;
    r = ch.Receive(v, {}, clock, deadline);
  });
  clock.Advance(std::chrono::seconds(29));
  EXPECT_EQ(r.load(), Received::Value);  // still waiting
  // Reaching the deadline exactly ends the wait with Timeout.
  clock.Advance(std::chrono::seconds(1));
  waiter.join();
  EXPECT_EQ(r.load(), Received::Timeout);
}

TEST(Channel, CloseDrainsThenReportsClosed) {
  Channel<int> ch(4);
  ch.Send(7);
  ch.Close();
  EXPECT_FALSE(ch.Send(8));
  int v = 0;
  EXPECT_EQ(ch.Receive(v), Received::Value);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(ch.Receive(v), Received::Closed);
}

}  // namespace
