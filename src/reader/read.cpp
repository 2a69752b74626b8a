#include "reader/read.hpp"

#include <chrono>
#include <memory>
#include <string>

#include "broker/connection.hpp"
#include "console/fatal.hpp"
#include "console/output.hpp"
#include "console/print.hpp"
#include "loop/loop.hpp"
#include "reader/broker_url.hpp"
#include "reader/globals.hpp"
#include "reader/printer.hpp"

namespace reader {
namespace {

// A write to standard output failed: the broker takes back what it holds,
// then the fatal line, so that a caller sees the failure.
void endIfOutputFailed(const console::Output& out, broker::Connection& connection) {
  if (out.status().ok()) return;
  (void)connection.close();
  console::fatal("write /dev/stdout: " + out.status().failure().text);
}

}  // namespace

void read() {
  // The program's one loop and its standard output, handed to everything
  // below. The loop outlives read: the connection stays on it until the end.
  loop::Loop& loop = loop::main();
  console::Output out(loop);
  // Before the closer: printAndAck may still run while the closing step does.
  Printer printer(loop, out);
  auto connected = broker::Connection::connect(brokerUrl(protocol, username, password, host, port), loop);
  if (!connected.ok()) console::fatal("connection.open: " + connected.failure().text());
  std::unique_ptr<broker::Connection> connection = std::move(connected.value());
  // The closing step runs when read returns; its result is not looked at.
  struct Closer {
    broker::Connection& connection;
    ~Closer() { (void)connection.close(); }
  } closer{*connection};

  console::print(loop, out, "Reading from " + queueName + "\n");
  endIfOutputFailed(out, *connection);
  auto opened = connection->openChannel();
  if (!opened.ok()) console::fatal("channel.open: " + opened.failure().text());
  broker::Channel* channel = opened.value();

  if (auto limited = channel->qos({.prefetchSize = 0, .prefetchCount = 3, .global = false}); !limited.ok()) {
    console::fatal("basic.qos: " + limited.failure().text());
  }
  auto consumed = channel->consume({.queue = queueName,
                                    .consumerTag = "#",
                                    .noLocal = false,
                                    .noAck = false,
                                    .exclusive = false,
                                    .noWait = false,
                                    .arguments = {}});
  if (!consumed.ok()) console::fatal("basic.consume: " + consumed.failure().text());
  broker::DeliveryQueue* deliveries = consumed.value();

  console::print(loop, out, "Read " + std::to_string(deliveries->count()) + " messages\n");
  endIfOutputFailed(out, *connection);
  printer.start(deliveries);
  console::print(loop, out, "Done reading messages...\n");
  endIfOutputFailed(out, *connection);
  // The window, cut short by a failed write.
  loop.runUntil([&] { return !out.status().ok(); }, loop::Clock::now() + std::chrono::nanoseconds(5000000000));
  // The body in progress is finished and acknowledged before the close; a
  // reader that does not read gets only the short Printer::grace.
  printer.stop();
  endIfOutputFailed(out, *connection);
  // The connection object outlives read on purpose: the process ends right
  // after the close, and printAndAck may still hold its deliveries.
  (void)connection.release();
}

}  // namespace reader
