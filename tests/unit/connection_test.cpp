// The driver on a loop of the test's own: two connections side by side, each
// against a broker scripted here byte by byte on a thread of its own;
// printAndAck on such a connection, writing to an output of its own; and a
// connection on a scripted transport, for what a socket won't do on demand.
#include "broker/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/codec_bytes.hpp"
#include "console/output.hpp"
#include "fake_transport.hpp"
#include "full_pipe.hpp"
#include "listener.hpp"
#include "reader/printer.hpp"

using namespace codec_test;
using namespace std::chrono_literals;

namespace {

std::string method(unsigned channel, unsigned cls, unsigned mth, const std::string& fields = "") {
  return methodFrame(channel, u16(cls) + u16(mth) + fields);
}
std::string frame(unsigned type, unsigned channel, const std::string& payload) {
  return bytes({type}) + u16(channel) + u32(static_cast<uint32_t>(payload.size())) + payload +
         bytes({0xCE});
}

// The program's prefetch limit and subscription, on queue "q".
const amqp::BasicQos prefetch{.prefetchSize = 0, .prefetchCount = 3, .global = false};
const amqp::BasicConsume subscription{.queue = "q",
                                      .consumerTag = "#",
                                      .noLocal = false,
                                      .noAck = false,
                                      .exclusive = false,
                                      .noWait = false,
                                      .arguments = {}};

// One connection's broker: it answers the handshake, channel.open, basic.qos
// and basic.consume, delivers `body` as delivery-tag 7, and records the
// class and method of every method frame the client sends until its close.
class Broker {
 public:
  explicit Broker(std::string body) : body_(std::move(body)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Broker() { join(); }
  // Waits for the script's end: the close exchange.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  broker::BrokerUrl url() const {
    broker::BrokerUrl url;
    url.text = "amqp://kvol:";
    url.passwordAt = url.text.size();
    url.passwordLen = 4;
    url.text += "kvol@127.0.0.1:" + std::to_string(listener_.port) + "/";
    return url;
  }
  // "class.method" of each method frame the client sent, the ack's tag and
  // the heartbeat of the tune-ok.
  std::vector<std::string> methods;
  uint64_t ackedTag = 0;
  unsigned tunedHeartbeat = 0;

 private:
  bool readExactly(std::string& into, size_t n) {
    into.resize(n);
    for (size_t got = 0; got < n;) {
      ssize_t r = recv(peer_, into.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // The next method frame's class and method; heartbeats are skipped.
  std::string next() {
    std::string header, rest;
    for (;;) {
      if (!readExactly(header, 7)) return "eof";
      auto* h = reinterpret_cast<const unsigned char*>(header.data());
      size_t size = (size_t{h[3]} << 24) | (size_t{h[4]} << 16) | (size_t{h[5]} << 8) | h[6];
      if (!readExactly(rest, size + 1)) return "eof";
      if (h[0] != 1) continue;
      auto* p = reinterpret_cast<const unsigned char*>(rest.data());
      std::string id = std::to_string(p[0] << 8 | p[1]) + "." + std::to_string(p[2] << 8 | p[3]);
      if (id == "60.80") {
        for (int i = 4; i < 12; ++i) ackedTag = ackedTag << 8 | p[i];
      }
      if (id == "10.31") tunedHeartbeat = p[10] << 8 | p[11];  // after channel-max and frame-max
      methods.push_back(id);
      return id;
    }
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  void serve() {
    peer_ = accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer_, 0);
    std::string header;
    ASSERT_TRUE(readExactly(header, 8));
    EXPECT_EQ(header, std::string("AMQP\0\0\x09\x01", 8));
    send(method(0, 10, 10, bytes({0, 9}) + table("") + lstr("PLAIN") + lstr("en_US")));
    EXPECT_EQ(next(), "10.11");
    send(method(0, 10, 30, u16(0) + u32(131072) + u16(60)));
    EXPECT_EQ(next(), "10.31");
    EXPECT_EQ(next(), "10.40");
    send(method(0, 10, 41, sstr("")));
    EXPECT_EQ(next(), "20.10");
    send(method(1, 20, 11, lstr("")));
    EXPECT_EQ(next(), "60.10");
    send(method(1, 60, 11));
    EXPECT_EQ(next(), "60.20");
    send(method(1, 60, 21, sstr("#")) +
         method(1, 60, 60, sstr("#") + u64(7) + bytes({0}) + sstr("") + sstr("q")) +
         frame(2, 1, u16(60) + u16(0) + u64(body_.size()) + u16(0)) + frame(3, 1, body_));
    // The ack, then the close, which is answered.
    while (next() == "60.80") {
    }
    EXPECT_EQ(methods.back(), "10.50");
    send(method(0, 10, 51));
    close(peer_);
  }

  std::string body_;
  Listener listener_;
  int peer_ = -1;
  std::thread thread_;
};

loop::Task takeAll(broker::DeliveryQueue* deliveries, std::string& bodies) {
  std::vector<std::unique_ptr<broker::Delivery>> batch;
  while (co_await deliveries->receive(batch)) {
    for (auto& delivery : batch) {
      bodies += delivery->body;
      EXPECT_TRUE(deliveries->ack(*delivery).ok());
    }
  }
}

TEST(Connection, TwoSideBySideOnALoopOfTheirOwn) {
  loop::Loop loop;
  Broker brokerA("body of a"), brokerB("body of b");
  std::string bodies[2];
  std::unique_ptr<broker::Connection> connections[2];
  Broker* brokers[2] = {&brokerA, &brokerB};
  for (int i = 0; i < 2; ++i) {
    auto connected = broker::Connection::connect(brokers[i]->url(), loop);
    ASSERT_TRUE(connected.ok()) << connected.failure().text();
    connections[i] = std::move(connected.value());
    auto channel = connections[i]->openChannel();
    ASSERT_TRUE(channel.ok());
    ASSERT_TRUE(channel.value()->qos(prefetch).ok());
    auto deliveries = channel.value()->consume(subscription);
    ASSERT_TRUE(deliveries.ok());
    takeAll(deliveries.value(), bodies[i]);
  }
  EXPECT_TRUE(loop.runUntil([&] { return !bodies[0].empty() && !bodies[1].empty(); },
                            loop::Clock::now() + 10s));
  for (auto& connection : connections) EXPECT_TRUE(connection->close().ok());
  // The tasks see their queues closed and end.
  loop.runUntil([] { return true; });
  EXPECT_EQ(bodies[0], "body of a");
  EXPECT_EQ(bodies[1], "body of b");
  // Each connection's ack went to its own broker, before the close.
  for (Broker* broker : brokers) {
    broker->join();
    EXPECT_EQ(broker->ackedTag, 7u);
    EXPECT_EQ(broker->tunedHeartbeat, 10u);  // the client's 10 s against the broker's 60
    EXPECT_EQ(broker->methods.back(), "10.50");
  }
}

// A body is acknowledged only once it is written in full: when the window
// ends, one in progress is finished and acknowledged before the close, and
// one not begun is dropped unacknowledged, so the broker keeps it.
TEST(PrintAndAck, AcknowledgesOnlyWhatTheOutputTookWhole) {
  const std::string body(10000, 'b');  // bigger than the pipe: written in parts
  for (bool readerReads : {false, true}) {
    SCOPED_TRACE(readerReads ? "the reader reads on" : "the reader stopped");
    loop::Loop loop;
    FullPipe pipe;
    auto out = std::make_unique<console::Output>(loop, pipe.fds[1]);
    Broker broker(body);
    auto connected = broker::Connection::connect(broker.url(), loop);
    ASSERT_TRUE(connected.ok()) << connected.failure().text();
    std::unique_ptr<broker::Connection> connection = std::move(connected.value());
    auto channel = connection->openChannel();
    ASSERT_TRUE(channel.ok());
    ASSERT_TRUE(channel.value()->qos(prefetch).ok());
    auto deliveries = channel.value()->consume(subscription);
    ASSERT_TRUE(deliveries.ok());

    reader::Printer printer(loop, *out);
    printer.start(deliveries.value());
    // The body is there and the full pipe holds it back.
    ASSERT_TRUE(loop.runUntil([&] { return out->events() & POLLOUT; }, loop::Clock::now() + 10s));
    std::string read;
    std::thread reader;
    if (readerReads) {
      EXPECT_EQ(pipe.read(pipe.size), std::string(pipe.size, 'f'));
      // The body's first part goes in; the rest waits for the reader.
      ASSERT_TRUE(loop.runUntil([&] { return pipe.held() == pipe.size; }, loop::Clock::now() + 10s));
      reader = std::thread([&] { read = pipe.read(body.size()); });
    }
    printer.stop(readerReads ? 30s : reader::Printer::grace);
    EXPECT_TRUE(connection->close().ok());
    loop.runUntil([] { return true; });  // the task sees its queue closed and ends
    broker.join();
    // The reader sees the end of the pipe, whatever was written.
    out.reset();
    close(pipe.fds[1]);
    pipe.fds[1] = -1;
    if (reader.joinable()) reader.join();
    if (readerReads) {
      EXPECT_TRUE(read == body) << read.size() << " bytes read";
      EXPECT_EQ(broker.ackedTag, 7u);
    } else {
      EXPECT_EQ(pipe.held(), pipe.size);  // the filler alone
      EXPECT_EQ(broker.ackedTag, 0u);
    }
    EXPECT_EQ(broker.methods.back(), "10.50");
  }
}

// basic.deliver with its content header and body, as delivery-tag `tag`.
std::string delivery(uint64_t tag, const std::string& body) {
  return method(1, 60, 60, sstr("#") + u64(tag) + bytes({0}) + sstr("") + sstr("q")) +
         frame(2, 1, u16(60) + u16(0) + u64(body.size()) + u16(0)) + frame(3, 1, body);
}

// The CPU time this thread spends while `loop` runs for `wall` or until
// `done`: a loop that sleeps while nothing happens spends next to none.
std::chrono::microseconds cpuWhile(loop::Loop& loop, std::chrono::milliseconds wall,
                                   const std::function<bool()>& done) {
  auto used = [] {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  auto before = used();
  loop.runUntil(done, loop::Clock::now() + wall);
  return used() - before;
}

// A connection on a scripted transport that answers the handshake,
// channel.open, basic.qos, basic.consume and connection.close as a broker
// would.
class Scripted : public ::testing::Test {
 protected:
  void SetUp() override {
    auto transport = std::make_unique<FakeTransport>();
    fake = transport.get();
    fake->replies = {
        {{0, 0}, method(0, 10, 10, bytes({0, 9}) + table("") + lstr("PLAIN") + lstr("en_US"))},
        {{10, 11}, method(0, 10, 30, u16(0) + u32(131072) + u16(60))},
        {{10, 40}, method(0, 10, 41, sstr(""))},
        {{20, 10}, method(1, 20, 11, lstr(""))},
        {{60, 10}, method(1, 60, 11)},
        {{60, 20}, method(1, 60, 21, sstr("#"))},
        {{10, 50}, method(0, 10, 51)},
    };
    auto opened = broker::Connection::open(std::move(transport), amqp::Login{"kvol", "kvol", "/"}, loop,
                                           loop::Clock::now() + 5s);
    ASSERT_TRUE(opened.ok()) << opened.failure().text();
    connection = std::move(opened.value());
  }
  void TearDown() override {
    if (connection) (void)connection->close();
  }
  // Channel 1 and the subscription under "#", its bodies taken into `bodies`.
  void subscribe() {
    auto channel = connection->openChannel();
    ASSERT_TRUE(channel.ok()) << channel.failure().text();
    ASSERT_TRUE(channel.value()->qos(prefetch).ok());
    auto consumed = channel.value()->consume(subscription);
    ASSERT_TRUE(consumed.ok()) << consumed.failure().text();
    takeAll(consumed.value(), bodies);
  }
  bool ended() const { return connection->socket() < 0; }

  loop::Loop loop;
  FakeTransport* fake = nullptr;
  std::unique_ptr<broker::Connection> connection;
  std::string bodies;
};

// A channel.close for a channel that is not open: the client answers it
// with channel.close-ok, a write that no request waits for.
const std::string strayClose = method(5, 20, 40, u16(200) + sstr("bye") + u16(0) + u16(0));

TEST_F(Scripted, AFailedWriteOfTheCloseEndsItsWait) {
  // The close-ok it waits for never comes: the failed write must end the wait.
  EXPECT_EXIT(
      {
        alarm(5);
        fake->failWrites();
        broker::Status closed = connection->close();
        std::string text = closed.ok() ? "ok" : closed.failure().text();
        fprintf(stderr, "%s\n", text.c_str());
        _exit(text == "Exception (501) Reason: \"write tcp fake:5672: Broken pipe\"" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Scripted, AFailedReadOrWriteEndsTheConnectionAtOnceWithoutASpin) {
  // The failure stays, as a socket's does: it is read, or written, once.
  for (bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "a read fails" : "a write fails");
    if (!connection) SetUp();
    int reads = fake->readCalls, writes = fake->writeCalls;
    if (reading) {
      fake->pushFailure();
    } else {
      fake->failWrites();
      fake->push(strayClose);
    }
    auto cpu = cpuWhile(loop, 500ms, [&] { return ended(); });
    EXPECT_TRUE(ended());
    EXPECT_EQ(fake->readCalls - reads, 1);
    EXPECT_EQ(fake->writeCalls - writes, reading ? 0 : 1);
    EXPECT_LT(cpu, 250ms);
    EXPECT_FALSE(connection->close().ok());  // ended: nothing is sent
    connection.reset();
  }
}

TEST_F(Scripted, WritingWaitsOnlyWhileOutputIsLeft) {
  // Nothing to send: the loop sleeps, and writes nothing.
  EXPECT_EQ(connection->writeWaits(), 0);
  int writes = fake->writeCalls;
  EXPECT_LT(cpuWhile(loop, 300ms, [] { return false; }), 150ms);
  EXPECT_EQ(fake->writeCalls, writes);
  // A reply that the socket takes in pieces, after a write that would block:
  // it waits for writable while some is left, and goes out whole.
  fake->script({FakeTransport::Write::wouldBlock, FakeTransport::Write::takeSome});
  fake->push(strayClose);
  std::string closeOk = method(5, 20, 41);
  ASSERT_TRUE(loop.runUntil([&] { return fake->written.ends_with(closeOk); }, loop::Clock::now() + 5s));
  EXPECT_EQ(fake->writeCalls - writes, 3);
  EXPECT_EQ(connection->writeWaits(), 0);
  EXPECT_FALSE(ended());
}

TEST_F(Scripted, BytesLeftInTheTransportAreReadWithoutAWait) {
  // Only the first read comes through the descriptor; the rest of the
  // delivery is reached only because each read said bytes were left, as
  // OpenSSL's buffer holds a whole record that the socket no longer shows.
  // Past 64 reads in a row the loop looks at the rest and comes back.
  subscribe();
  const std::string body(300, 'b');
  const std::string bytes = delivery(7, body);
  for (size_t step : {bytes.size() / 2 + 1, size_t{3}}) {
    SCOPED_TRACE(std::to_string((bytes.size() + step - 1) / step) + " reads");
    bodies.clear();
    for (size_t at = 0; at < bytes.size(); at += step) {
      bool last = at + step >= bytes.size();
      fake->push(bytes.substr(at, step), !last, at == 0);
    }
    EXPECT_TRUE(loop.runUntil([&] { return bodies == body; }, loop::Clock::now() + 2s));
  }
}

}  // namespace
