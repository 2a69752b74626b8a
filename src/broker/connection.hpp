#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/channel.hpp"
#include "broker/codec/frame.hpp"
#include "broker/codec/methods.hpp"
#include "broker/error.hpp"
#include "broker/reply_slot.hpp"
#include "broker/transport.hpp"
#include "broker/url.hpp"

namespace broker {

// An AMQP 0-9-1 connection. Its reading task is the only reader of the
// socket; every task writes whole frames under one send lock. The
// connection ends once, for whichever cause comes first.
class Connection {
 public:
  // The connect step: URL rules, transport, handshake. On failure the
  // connection stays as the failure left it until the process ends.
  static Result<std::unique_ptr<Connection>> connect(const BrokerUrl& url);

  ~Connection();

  // The closing step: connection.close 200 "kthxbai", the wait for
  // close-ok, then the end of the connection. Sends nothing once the
  // connection has ended.
  Status close();

  // Opens the lowest free channel number. The channel lives as long as the
  // connection object.
  Result<Channel*> openChannel();

  uint16_t channelMax() const { return channelMax_; }
  uint32_t frameMax() const { return frameMax_; }
  std::chrono::seconds heartbeatInterval() const { return interval_; }

 private:
  friend class Channel;

  explicit Connection(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

  Status handshake(const BrokerAddress& address);
  void startHeartbeats();
  void heartbeatLoop(Clock::time_point start);

  // Writes one whole frame, unless the connection (or the given channel)
  // has ended. A failed write ends the connection.
  Status sendFrame(std::string_view frame, const std::atomic<bool>* channelClosed = nullptr,
                   bool heartbeat = false);
  Status sendMethod(uint16_t channel, const Method& method,
                    const std::atomic<bool>* channelClosed = nullptr);
  // channel.close-ok, and the channel's closed flag set before the send
  // lock is let go, so that no acknowledgement follows it.
  void answerChannelClose(Channel& channel, ErrorRecord cause);

  void readLoop();
  // Each gives false when the reading task is done.
  bool handleFrame(const Frame& frame);
  bool handleConnectionMethod(Method&& method);
  void handleUnopenedChannel(uint16_t id, const Method& method);
  // Closes the connection on the client's own error record and reads on
  // until close-ok.
  void protocolError(const ErrorRecord& record);

  // Ends the connection once: closed flag, heartbeats, waiting request,
  // channels, socket.
  void end(std::optional<ErrorRecord> cause);

  Channel* findChannel(uint16_t id);
  void releaseChannel(uint16_t id);

  std::unique_ptr<Transport> transport_;
  std::mutex sendLock_;
  std::atomic<bool> closed_{false};
  ReplySlot replies_;  // channel 0
  std::thread reader_;

  std::thread heartbeat_;
  std::mutex heartbeatLock_;
  std::condition_variable heartbeatWake_;
  bool heartbeatStop_ = false;
  std::atomic<bool> heartbeating_{false};
  std::atomic<Clock::rep> lastWrite_{0};  // of a frame other than a heartbeat

  uint16_t channelMax_ = 0;
  uint32_t frameMax_ = 0;
  std::chrono::seconds interval_{10};

  std::mutex channelsLock_;
  std::map<uint16_t, Channel*> open_;
  std::vector<std::unique_ptr<Channel>> channels_;

  std::mutex protocolErrorLock_;
  std::optional<ErrorRecord> protocolError_;  // our own connection.close, pending
};

}  // namespace broker
