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

// The pusher's record comes back empty; a new delivery starts from the
// latest record the receiver is done with, reset but with its body buffer,
// and from nothing while the receiver still holds every record.
TEST(DeliveryQueue, PushEmptiesTheRecordAndReuseHandsBackTheLatestSpare) {
  DeliveryQueue queue;
  Delivery in, out;
  const std::string big(100000, 'x');
  in.body = big;
  in.consumerTag = "tag";
  in.channel = reinterpret_cast<broker::Channel*>(&queue);
  queue.push(in);
  EXPECT_TRUE(in.body.empty());
  EXPECT_TRUE(in.consumerTag.empty());
  EXPECT_EQ(in.channel, nullptr);

  ASSERT_TRUE(queue.receive(out));  // the big record, held by the receiver
  queue.reuse(in);
  EXPECT_LT(in.body.capacity(), big.size());

  pushTagged(queue, in, 2);
  ASSERT_TRUE(queue.receive(out));  // done with the big record: now the latest spare
  queue.reuse(in);
  EXPECT_GE(in.body.capacity(), big.size());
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
