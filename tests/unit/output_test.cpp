// Standard output on a loop of the test's own, and printAndAck on it with the
// connection played by the test: what is dropped when the window ends, and
// that nothing is written after a failed write.
#include "console/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "broker/delivery_queue.hpp"
#include "full_pipe.hpp"
#include "reader/printer.hpp"

using namespace std::chrono_literals;
using console::Print;

namespace {

TEST(Output, DropWaitingDropsWhatHasNotBegunAndFinishesTheOneInProgress) {
  for (bool begun : {false, true}) {
    SCOPED_TRACE(begun ? "the first print begun" : "nothing begun");
    loop::Loop loop;
    FullPipe pipe;
    console::Output out(loop, pipe.fds[1]);
    // Room for a part of the first print, which is bigger than the pipe.
    if (begun) pipe.read(pipe.size);
    const std::string first(3 * pipe.size, 'a'), second(10, 'b');
    Print prints[2] = {{first}, {second}};
    for (Print& print : prints) out.queue(&print);
    loop.runUntil([&] { return out.events() & POLLOUT; }, loop::Clock::now() + 1s);
    EXPECT_EQ(prints[0].done > 0, begun);
    out.dropWaiting();
    EXPECT_EQ(prints[1].state, Print::State::dropped);
    // The reader reads on: only the print in progress goes on, to its end.
    std::string read;
    std::thread reader([&] { read = pipe.read(begun ? first.size() : pipe.size); });
    loop.runUntil([&] { return prints[0].finished(); }, loop::Clock::now() + 1s);
    reader.join();
    loop.runUntil([] { return false; }, loop::Clock::now() + 50ms);
    EXPECT_EQ(prints[0].state, begun ? Print::State::written : Print::State::dropped);
    EXPECT_TRUE(read == (begun ? first : std::string(pipe.size, 'f')));
    EXPECT_EQ(pipe.held(), 0u);
  }
}

TEST(Output, NothingIsWrittenAfterAFailedWrite) {
  loop::Loop loop;
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  console::Output out(loop, fd);
  Print body{"a body"};
  out.queue(&body);
  loop.runUntil([&] { return body.finished(); }, loop::Clock::now() + 1s);
  EXPECT_EQ(body.state, Print::State::failed);
  ASSERT_FALSE(out.status().ok());
  EXPECT_EQ(out.status().failure().text, std::strerror(ENOSPC));
  // The same descriptor takes writes again: a line queued after the failure
  // fails at once all the same, and nothing reaches it.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(dup2(fds[1], fd), fd);
  Print line{"Done reading messages...\n"};
  out.queue(&line);
  EXPECT_EQ(line.state, Print::State::failed);
  loop.runUntil([] { return false; }, loop::Clock::now() + 50ms);
  char got[64];
  EXPECT_EQ(read(fds[0], got, sizeof got), -1);
  close(fds[0]);
  close(fds[1]);
  close(fd);
}

// The connection, as printAndAck's acknowledgements reach it.
struct Acks : broker::Requests {
  std::vector<uint64_t> tags;
  broker::Status qos(uint16_t, const broker::BasicQos&) override { return amqp::Done{}; }
  broker::Result<broker::DeliveryQueue*> consume(uint16_t, const broker::BasicConsume&) override {
    return amqp::notOpenError();
  }
  broker::Status ack(uint16_t, uint64_t tag, bool) override {
    tags.push_back(tag);
    return amqp::Done{};
  }
};

TEST(PrintAndAck, NoBodyBeginsOnceTheWindowHasEnded) {
  // A body waiting on a full pipe when the window ends is dropped, not
  // begun when the reader makes room during the grace: it would be cut
  // short, or written whole and delivered again. Nor is one that arrives
  // after the window, while the connection closes, though the pipe has room.
  loop::Loop loop;
  FullPipe pipe;
  console::Output out(loop, pipe.fds[1]);
  Acks connection;
  amqp::DeliveryPool records;
  broker::DeliveryQueue deliveries(connection, 1, records, loop);
  reader::Printer printer(loop, out);
  printer.start(&deliveries);
  auto deliver = [&](uint64_t tag, const char* body) {
    auto delivery = records.take();
    delivery->deliveryTag = tag;
    delivery->body = body;
    deliveries.push(std::move(delivery));
  };
  deliver(7, "a body that came too late");
  ASSERT_TRUE(loop.runUntil([&] { return out.events() & POLLOUT; }, loop::Clock::now() + 1s));
  std::thread reader([&] { pipe.read(pipe.size); });
  printer.stop(200ms);
  reader.join();
  loop.runUntil([] { return false; }, loop::Clock::now() + 50ms);
  EXPECT_EQ(pipe.held(), 0u);
  deliver(8, "a body that came after the window");
  loop.runUntil([] { return false; }, loop::Clock::now() + 50ms);
  EXPECT_EQ(pipe.held(), 0u);
  EXPECT_TRUE(connection.tags.empty());
}

}  // namespace
