#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "broker/delivery.hpp"

namespace {

using broker::Delivery;
using broker::DeliveryQueue;

void pushTagged(DeliveryQueue& queue, Delivery& record, uint64_t tag) {
  record.deliveryTag = tag;
  record.body = "body " + std::to_string(tag);
  queue.push(record);
}

// Pushes and receives interleaved so the ring wraps, then grows while
// wrapped: the order must survive both.
TEST(DeliveryQueue, KeepsOrderAcrossWrapAndGrowth) {
  DeliveryQueue queue;
  Delivery in, out;
  uint64_t next = 1, expected = 1;
  for (int step = 0; step < 6; ++step) {
    for (int i = 0; i < 3; ++i) pushTagged(queue, in, next++);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(queue.receive(out));
      EXPECT_EQ(out.deliveryTag, expected);
      EXPECT_EQ(out.body, "body " + std::to_string(expected));
      ++expected;
    }
  }
  queue.cancel();
  while (queue.receive(out)) EXPECT_EQ(out.deliveryTag, expected++);
  EXPECT_EQ(expected, next);
}

// The pusher's record comes back empty, whatever a spare held before.
TEST(DeliveryQueue, PushHandsBackAnEmptyRecord) {
  DeliveryQueue queue;
  Delivery in, out;
  pushTagged(queue, in, 1);
  ASSERT_TRUE(queue.receive(out));  // `out` held an empty record: now a spare
  out.consumerTag = "old";
  ASSERT_TRUE(out.body == "body 1");
  pushTagged(queue, in, 2);
  ASSERT_TRUE(queue.receive(out));  // the delivered one's buffers become the spare
  pushTagged(queue, in, 3);
  EXPECT_TRUE(in.body.empty());
  EXPECT_TRUE(in.consumerTag.empty());
  EXPECT_EQ(in.deliveryTag, 0u);
  EXPECT_EQ(in.channel, nullptr);
}

TEST(DeliveryQueue, CancelHandsOverWhatIsHeldThenCloses) {
  DeliveryQueue queue;
  Delivery in, out;
  pushTagged(queue, in, 1);
  pushTagged(queue, in, 2);
  queue.cancel();
  pushTagged(queue, in, 3);  // after the cancel: dropped
  ASSERT_TRUE(queue.receive(out));
  EXPECT_EQ(out.deliveryTag, 1u);
  ASSERT_TRUE(queue.receive(out));
  EXPECT_EQ(out.deliveryTag, 2u);
  EXPECT_FALSE(queue.receive(out));
  EXPECT_EQ(queue.count(), 0);
}

TEST(DeliveryQueue, ShutdownDropsWhatIsHeldAndWakesTheReceiver) {
  DeliveryQueue queue;
  Delivery in, out;
  bool received = true;
  std::thread receiver([&] { received = queue.receive(out); });
  queue.shutdown();
  receiver.join();
  EXPECT_FALSE(received);

  DeliveryQueue held;
  pushTagged(held, in, 1);
  held.shutdown();
  EXPECT_FALSE(held.receive(out));
}

// A receiver woken by one push must see every later one, in order, with the
// pusher never waiting for it.
TEST(DeliveryQueue, ReceiverOnAnotherThreadGetsEverything) {
  DeliveryQueue queue;
  constexpr uint64_t total = 20000;
  uint64_t seen = 0;
  bool ordered = true;
  std::thread receiver([&] {
    Delivery out;
    while (queue.receive(out)) {
      ordered = ordered && out.deliveryTag == seen + 1 && out.body == "body " + std::to_string(seen + 1);
      ++seen;
    }
  });
  Delivery in;
  for (uint64_t tag = 1; tag <= total; ++tag) pushTagged(queue, in, tag);
  queue.cancel();
  receiver.join();
  EXPECT_EQ(seen, total);
  EXPECT_TRUE(ordered);
}

}  // namespace
