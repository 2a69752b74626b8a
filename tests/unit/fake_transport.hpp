#pragma once
// A transport scripted by the test, for the connection on a loop of the
// test's own: what each read gives (bytes, bytes left without the descriptor
// ever becoming readable, the end, a failure) and what each write does (takes
// all, some, would block, fails), with the calls counted, so that a spin shows
// as a read or write called again and again with nothing new.
//
// It answers like a broker where told to: each method the client writes
// whose class and method have a reply in `replies` makes that reply the next
// read. Its descriptor is one end of a socket pair: always writable, and
// readable exactly while the next read is one that comes through it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "broker/transport.hpp"

class FakeTransport final : public broker::Transport {
 public:
  struct Read {
    enum Kind { bytes, end, failure } kind = bytes;
    std::string data;
    // The read says bytes are ready now for the next one.
    bool readyNow = false;
    // The descriptor is readable while this read is next; otherwise only
    // readyNow or the connection's own reading again reaches it.
    bool viaFd = true;
  };
  enum class Write { takeAll, takeSome, wouldBlock, fail };

  FakeTransport() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair_); }
  ~FakeTransport() override {
    ::close(pair_[0]);
    ::close(pair_[1]);
  }

  // The next reads, in turn. An end or a failure stays: every later read
  // gives it again, through a readable descriptor, as a socket's does.
  void push(Read read) {
    reads_.push_back(std::move(read));
    markReadable();
  }
  void push(std::string data, bool readyNow = false, bool viaFd = true) {
    push(Read{Read::bytes, std::move(data), readyNow, viaFd});
  }
  void pushEnd() { push(Read{Read::end, "", false, true}); }
  void pushFailure() { push(Read{Read::failure, "", false, true}); }
  // What the next writes do; once they are done, every write takes all.
  void script(std::vector<Write> writes) { writes_.assign(writes.begin(), writes.end()); }
  void failWrites() { failing_ = true; }

  std::map<std::pair<uint16_t, uint16_t>, std::string> replies;
  std::string written;                                  // every byte taken
  std::vector<std::pair<uint16_t, uint16_t>> methods;   // class and method of each method frame written
  int readCalls = 0;
  int writeCalls = 0;
  bool closed = false;

  int fd() const override { return pair_[0]; }
  const std::string& peer() const override { return peer_; }

  result::Result<Io> read(char* buffer, size_t size) override {
    ++readCalls;
    Io io;
    if (reads_.empty()) {
      io.status = Io::wouldBlock;
      return io;
    }
    Read& next = reads_.front();
    if (next.kind == Read::end) {
      io.status = Io::end;
      return io;
    }
    if (next.kind == Read::failure) return broker::streamFailure("read", peer_, ECONNRESET);
    io.bytes = std::min(size, next.data.size());
    next.data.copy(buffer, io.bytes);
    next.data.erase(0, io.bytes);
    io.readyNow = !next.data.empty() || next.readyNow;
    if (next.data.empty()) reads_.pop_front();
    markReadable();
    return io;
  }

  result::Result<Io> write(std::string_view bytes) override {
    ++writeCalls;
    Io io;
    Write what = Write::takeAll;
    if (!writes_.empty()) {
      what = writes_.front();
      writes_.pop_front();
    }
    if (closed || failing_ || what == Write::fail) return broker::streamFailure("write", peer_, EPIPE);
    if (what == Write::wouldBlock) {
      io.status = Io::wouldBlock;
      return io;
    }
    io.bytes = what == Write::takeSome ? (bytes.size() + 1) / 2 : bytes.size();
    taken(bytes.substr(0, io.bytes));
    return io;
  }

  short readWaits() const override { return POLLIN; }
  short writeWaits() const override { return POLLOUT; }
  void close() override { closed = true; }

 private:
  // The descriptor is readable exactly while the next read comes through it.
  void markReadable() {
    bool readable = !reads_.empty() && reads_.front().viaFd;
    char byte = 0;
    if (readable && !marked_) marked_ = ::write(pair_[1], "r", 1) == 1;
    if (!readable && marked_) marked_ = ::read(pair_[0], &byte, 1) != 1;
  }

  // Frames the client wrote, the protocol header first; a method with a
  // reply in `replies` has it read next.
  void taken(std::string_view bytes) {
    written += bytes;
    pending_ += bytes;
    if (!headerSeen_ && pending_.size() >= 8) {
      pending_.erase(0, 8);
      headerSeen_ = true;
      answer({0, 0});
    }
    while (headerSeen_ && pending_.size() >= 7) {
      auto at = [&](size_t i) { return static_cast<uint8_t>(pending_[i]); };
      size_t size = size_t{at(3)} << 24 | size_t{at(4)} << 16 | size_t{at(5)} << 8 | at(6);
      if (pending_.size() < size + 8) break;
      if (at(0) == 1 && size >= 4) {
        std::pair<uint16_t, uint16_t> id{static_cast<uint16_t>(at(7) << 8 | at(8)),
                                         static_cast<uint16_t>(at(9) << 8 | at(10))};
        methods.push_back(id);
        answer(id);
      }
      pending_.erase(0, size + 8);
    }
  }
  void answer(std::pair<uint16_t, uint16_t> id) {
    auto reply = replies.find(id);
    if (reply != replies.end()) push(reply->second);
  }

  int pair_[2] = {-1, -1};
  bool marked_ = false;
  std::string peer_ = "fake:5672";
  std::deque<Read> reads_;
  std::deque<Write> writes_;
  bool failing_ = false;
  std::string pending_;
  bool headerSeen_ = false;
};
