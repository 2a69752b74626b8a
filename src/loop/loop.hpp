#pragma once
#include <coroutine>
#include <exception>
#include <functional>
#include <vector>

#include "loop/wait.hpp"

namespace loop {

// What the loop watches: a descriptor, the moment it wants to be woken, and
// output it writes whenever it can.
class Source {
 public:
  virtual ~Source() = default;
  virtual int fd() const = 0;          // -1 while there is nothing to watch
  virtual short events() const = 0;    // POLLIN, POLLOUT: what to wait for now
  // What poll reported for fd(), or 0 when the source was called because it
  // was ready now.
  virtual void ready(short revents) = 0;
  // Work that needs no wait on fd(), such as a read stopped at its cap:
  // the loop calls ready() without sleeping first.
  virtual bool readyNow() const { return false; }
  virtual Time wakeAt() const { return Time::max(); }
  virtual void wake() {}
  // Writes what it can without waiting; run before the loop sleeps.
  virtual void flush() {}
};

// A task of the program's own on the loop, such as printAndAck: it starts at
// once, runs until it first waits, and is resumed by the loop when what it
// waits for is there. Nothing waits for it to end.
struct Task {
  struct promise_type {
    Task get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

// The program's one event loop, on the main thread: the broker's socket,
// standard output, the heartbeats and deadlines of the connection, and the
// tasks waiting on them. Blocking steps of the program (the connect step, a
// request, the reading window) run it until what they wait for is done.
class Loop {
 public:
  void add(Source* source);
  void remove(Source* source);
  // The task resumes from the loop, not from inside whatever made it ready.
  void resume(std::coroutine_handle<> task) { ready_.push_back(task); }

  // Runs until `done()` holds or `deadline` passes; false on the deadline.
  bool runUntil(const std::function<bool()>& done, Time deadline = Time::max());

 private:
  static constexpr size_t maxSources = 8;
  // Rounds in a row that skip the poll for a source ready now, before one
  // poll without a wait lets the others have their turn.
  static constexpr int skipsInARow = 8;

  void runReady();
  void flush();
  void wait(Time deadline);
  template <typename F>
  void forEach(F&& f);

  std::vector<Source*> sources_;
  std::vector<std::coroutine_handle<>> ready_;
  std::vector<std::coroutine_handle<>> running_;
  int skipped_ = 0;
};

Loop& main();

}  // namespace loop
