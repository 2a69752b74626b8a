// A channel and a delivery queue on their own, with the connection played by
// the test through the handle they hold (Requests): what they ask reaches it
// with their channel's number, and the queue hands deliveries over or drops
// them as a cancel and the channel's end differ.
#include "broker/channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/delivery_queue.hpp"
#include "loop/loop.hpp"

using namespace std::chrono_literals;

namespace {

// Plays the connection: it notes each request as one line of text and answers with success, so a
// test can compare the whole list, its order and the channel numbers in one go.
struct Requests : broker::Requests {
  std::vector<std::string> asked;
  // Left null by the tests here, so consume succeeds with a null queue; the Channel test looks at
  // ok() alone.
  broker::DeliveryQueue* queue = nullptr;

  broker::Status qos(uint16_t channel, const broker::BasicQos& r) override {
    // The count comes before the size: "qos 5 3 0 0" is channel 5, count 3, size 0, global off.
    asked.push_back("qos " + std::to_string(channel) + " " + std::to_string(r.prefetchCount) + " " +
                    std::to_string(r.prefetchSize) + " " + std::to_string(r.global));
    return amqp::Done{};
  }
  broker::Result<broker::DeliveryQueue*> consume(uint16_t channel, const broker::BasicConsume& r) override {
    // Flags print as 0 or 1, and the arguments only by their number, so a table of one entry shows
    // as "arguments 1".
    asked.push_back("consume " + std::to_string(channel) + " " + r.queue + " " + r.consumerTag + " noLocal " +
                    std::to_string(r.noLocal) + " noAck " + std::to_string(r.noAck) + " exclusive " +
                    std::to_string(r.exclusive) + " noWait " + std::to_string(r.noWait) + " arguments " +
                    std::to_string(r.arguments.size()));
    return queue;
  }
  broker::Status ack(uint16_t channel, uint64_t tag, bool multiple) override {
    asked.push_back("ack " + std::to_string(channel) + " " + std::to_string(tag) + " " + std::to_string(multiple));
    return amqp::Done{};
  }
};

TEST(Channel, AsksOnItsOwnNumber) {
  Requests connection;
  broker::Channel channel(connection, 5);
  EXPECT_TRUE(channel.qos({.prefetchSize = 0, .prefetchCount = 3, .global = false}).ok());
  // The request as it was asked, each flag by its name.
  EXPECT_TRUE(channel.consume({.queue = "q",
                               .consumerTag = "#",
                               .noLocal = true,
                               .noAck = true,
                               .exclusive = false,
                               .noWait = false,
                               .arguments = amqp::FieldTable(1)})
                  .ok());
  // Each flag is the opposite of the first consume's, so each is seen both set and clear.
  EXPECT_TRUE(channel.consume({.queue = "q",
                               .consumerTag = "t",
                               .noLocal = false,
                               .noAck = false,
                               .exclusive = true,
                               .noWait = true,
                               .arguments = {}})
                  .ok());
  EXPECT_EQ(connection.asked, (std::vector<std::string>{
                                  "qos 5 3 0 0",
                                  "consume 5 q # noLocal 1 noAck 1 exclusive 0 noWait 0 arguments 1",
                                  "consume 5 q t noLocal 0 noAck 0 exclusive 1 noWait 1 arguments 0",
                              }));
}

// A coroutine that keeps references to its arguments, so the queue, tags and closed must outlive
// it.
loop::Task takeAll(broker::DeliveryQueue& queue, std::vector<uint64_t>& tags, bool& closed) {
  std::vector<std::unique_ptr<broker::Delivery>> batch;
  // Ends when receive yields false, which is how the queue reports its end; until then one batch
  // vector serves all the receives.
  while (co_await queue.receive(batch)) {
    for (auto& delivery : batch) {
      tags.push_back(delivery->deliveryTag);
      // The acknowledgement goes through the queue, which adds its channel number before it
      // reaches Requests.
      EXPECT_TRUE(queue.ack(*delivery).ok());
    }
  }
  closed = true;
}

TEST(DeliveryQueue, CancelHandsOverWhatIsHeldTheChannelsEndDropsIt) {
  // Both endings run on a fresh loop, connection and queue, so nothing noted in one round shows in
  // the other.
  for (bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "channel ended");
    loop::Loop loop;
    Requests connection;
    amqp::DeliveryPool records;
    // Declared after the connection, the records and the loop it is given, so it is destroyed
    // before them.
    broker::DeliveryQueue queue(connection, 5, records, loop);
    std::vector<uint64_t> tags;
    bool closed = false;
    takeAll(queue, tags, closed);
    for (uint64_t tag : {7, 8}) {
      auto delivery = records.take();
      delivery->deliveryTag = tag;
      queue.push(std::move(delivery));
    }
    // Both arrive before the task runs again; then the end.
    if (cancelled) {
      queue.cancel();
    } else {
      queue.shutdown();
    }
    // The one-second limit turns a task that never sees the end into a failure instead of a hang.
    EXPECT_TRUE(loop.runUntil([&] { return closed; }, loop::Clock::now() + 1s));
    if (cancelled) {
      // Both held deliveries came out in order, and each was acknowledged alone: the last 0 is
      // multiple.
      EXPECT_EQ(tags, (std::vector<uint64_t>{7, 8}));
      EXPECT_EQ(connection.asked, (std::vector<std::string>{"ack 5 7 0", "ack 5 8 0"}));
    } else {
      // The task still finished, but it was handed nothing and so acknowledged nothing.
      EXPECT_TRUE(tags.empty());
      EXPECT_TRUE(connection.asked.empty());
    }
  }
}

}  // namespace
