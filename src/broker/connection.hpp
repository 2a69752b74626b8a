#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "amqp/session.hpp"
#include "broker/channel.hpp"
#include "broker/delivery_queue.hpp"
#include "broker/loop_adapter.hpp"
#include "broker/requests.hpp"
#include "broker/transport.hpp"
#include "broker/url.hpp"
#include "loop/loop.hpp"

namespace broker {

// An AMQP 0-9-1 connection on an event loop the caller owns: the session
// does the protocol, this moves its bytes through the transport, hands its
// deliveries to the subscriptions, and wakes it for heartbeats and deadlines.
// Each request waits for its reply by running the loop, so heartbeats, closes
// and deliveries are handled meanwhile. Its channels and their queues make
// their requests through it (Requests).
class Connection final : private Requests {
 public:
  // The connect step: URL rules, transport, handshake, on `loop`. On failure
  // the connection stays as the failure left it until the process ends.
  static Result<std::unique_ptr<Connection>> connect(const BrokerUrl& url, loop::Loop& loop);
  // Its second half, the handshake on a transport that stands, by
  // `deadline`: what the connect step runs once it has dialed, and what a
  // test runs on a transport of its own.
  static Result<std::unique_ptr<Connection>> open(std::unique_ptr<Transport> transport,
                                                  const amqp::Login& login, loop::Loop& loop,
                                                  loop::Time deadline);

  ~Connection();

  // The closing step: connection.close 200 "kthxbai", the wait for
  // close-ok, then the end of the connection. Sends nothing once the
  // connection has ended.
  Status close();

  // Opens the lowest free channel number. The channel lives as long as the
  // connection object.
  Result<Channel*> openChannel();

  // Its I/O, which the loop's adapter (LoopAdapter) calls. The socket to
  // watch, or -1 while there is nothing to watch.
  int socket() const;
  // What the next read waits for, and the next write, 0 while nothing is
  // left to write: POLLIN or POLLOUT. A TLS read may wait for writable and
  // a TLS write for readable.
  short readWaits() const;
  short writeWaits() const;
  // A read is due without a wait: the last one stopped at its cap with
  // bytes left, or the stream is flowing.
  bool readyNow() const;
  // Reads what the broker sent, or writes what the session has to send,
  // and acts on what the session then tells; nothing once the connection
  // has ended.
  void readSome();
  void writeSome();
  // When heartbeats and deadlines are next due, and their call.
  loop::Time wakeAt() const;
  void wake();

 private:
  Connection(std::unique_ptr<Transport> transport, loop::Loop& loop);

  // What channels and their queues ask, and the handle they hold for it.
  Requests& requests() { return *this; }
  Status qos(uint16_t channel, const BasicQos& request) override;
  Result<DeliveryQueue*> consume(uint16_t channel, const BasicConsume& request) override;
  Status ack(uint16_t channel, uint64_t deliveryTag, bool multiple) override;

  // Runs the loop until the request waiting on `channel` has its reply.
  Status wait(uint16_t channel);
  // Acts on what the session has to tell.
  void dispatch();
  // Writes the session's output until it is all out or the socket takes no
  // more; the failure of a write that failed.
  result::Result<result::Done> writeOut();
  // The connection ended: what is left to send goes out if the socket takes
  // it at once, then the transport closes and the loop lets go.
  void closeTransport();

  loop::Loop& loop_;
  LoopAdapter<Connection> source_{*this};
  std::unique_ptr<Transport> transport_;
  amqp::Session session_;
  bool transportClosed_ = false;
  // The next round reads before it polls: a read stopped at the cap with
  // bytes left, or the stream is flowing.
  bool readyNow_ = false;
  std::map<uint16_t, Status> replies_;
  std::map<uint16_t, std::unique_ptr<Channel>> channels_;
  std::vector<std::unique_ptr<Channel>> retired_;
  // By the session's subscription number; kept for late receivers.
  std::vector<std::unique_ptr<DeliveryQueue>> subscriptions_;
};

}  // namespace broker
