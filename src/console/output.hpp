#pragma once
#include <coroutine>
#include <cstddef>
#include <deque>
#include <string_view>
#include <vector>

#include "loop/loop.hpp"
#include "result/result.hpp"

struct iovec;

namespace console {

// One print on its way to standard output, a line or a message body, written
// whole. It belongs to the caller and must stay where it is until it is
// finished.
struct Print {
  enum class State { waiting, written, failed, dropped };
  std::string_view bytes;
  size_t done = 0;  // bytes written so far
  State state = State::waiting;
  bool finished() const { return state != State::waiting; }
};

// Standard output on the event loop. Prints go out in the order they came,
// each whole and in full before the next begins, several at once in one
// write where they are ready together; to a pipe, one write holds a single
// print or whole prints of at most PIPE_BUF bytes together, so that a pipe
// shared with other writers keeps them whole. A stalled reader never stalls
// the loop: the inherited file description is left as the caller made it
// (its flags are shared with the shell); a pipe or terminal is reopened as a
// private description that does not block, a socket is written with
// MSG_DONTWAIT, and anything else (a regular file) is written directly. A
// pipe or terminal that cannot be reopened is written on the caller's
// description only when poll says it takes more, a little at a time.
// After the first failed write nothing more is written: every print waiting
// or queued later fails, and status() tells why.
class Output : public loop::Source {
 public:
  // Standard output, or another descriptor a test writes to, on `loop`.
  explicit Output(loop::Loop& loop, int fd = 1);
  ~Output() override;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void queue(Print* print);

  // Waits until `print` is finished; true when it was written in full.
  struct Finished {
    Output& out;
    Print& print;
    bool await_ready() {
      if (!print.finished()) out.write();
      return print.finished();
    }
    void await_suspend(std::coroutine_handle<> task) { out.waiters_.push_back({&print, task}); }
    bool await_resume() const { return print.state == Print::State::written; }
  };
  Finished finished(Print& print) { return {*this, print}; }

  // The prints not yet begun are dropped; the one in progress, if any, goes on.
  void dropWaiting();
  // Every print is dropped, the one in progress cut short: nothing more of
  // it is written, and it counts as not written.
  void cut();

  // Done while every write succeeded; else the first failed write's fault,
  // the system's text for it ("No space left on device").
  const result::Result<result::Done>& status() const { return status_; }

  // The loop's side.
  int fd() const override { return fd_; }
  short events() const override;
  void ready(short revents) override;
  void flush() override { write(); }

 private:
  enum class Kind { pipe, terminal, socket, direct };

  // Writes what it can; after a failed write every print fails.
  void write();
  // What the next write takes, from the front: at most `room` iovecs.
  int gather(iovec* iov, int room) const;
  // Drops the prints after the first `keep`, newest first.
  void dropAfter(size_t keep);
  void finish(Print* print, Print::State state);
  void failAll();

  loop::Loop& loop_;
  int given_;  // the caller's descriptor, left open
  int fd_;
  Kind kind_ = Kind::direct;
  // The caller's own description of a pipe or terminal, which may block:
  // each write waits for POLLOUT and stays small enough not to block.
  bool shared_ = false;
  bool blocked_ = false;  // the last write would have blocked
  result::Result<result::Done> status_ = result::Done{};
  std::deque<Print*> prints_;
  struct Waiter {
    Print* print;
    std::coroutine_handle<> task;
  };
  std::vector<Waiter> waiters_;
};

}  // namespace console
