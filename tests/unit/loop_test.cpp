// The event loop with sources of its own: due wake-ups, deadlines, sources
// ready without a wait, a poll that fails, and tasks resumed from the loop;
// and the one wait with a deadline that the loop and the connect step share.
#include "loop/loop.hpp"
#include "loop/wait.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace std::chrono_literals;

// Nothing to watch; due at `at`, once.
struct Timer : loop::Source {
  loop::Time at;
  int woken = 0;
  explicit Timer(loop::Time due) : at(due) {}
  int fd() const override { return -1; }
  short events() const override { return 0; }
  void ready(short) override {}
  loop::Time wakeAt() const override { return woken ? loop::Time::max() : at; }
  void wake() override { ++woken; }
};

TEST(Loop, WakesSourcesThatAreDueWhateverTheirTime) {
  // A time long past must not overflow the poll's time limit.
  for (loop::Time due : {loop::Time::min(), loop::Clock::now(), loop::Clock::now() + 20ms}) {
    loop::Loop loop;
    Timer timer(due);
    loop.add(&timer);
    EXPECT_TRUE(loop.runUntil([&] { return timer.woken > 0; }, loop::Clock::now() + 5s));
    loop.remove(&timer);
    EXPECT_EQ(timer.woken, 1);
  }
}

TEST(Loop, DeadlineEndsTheRun) {
  loop::Loop loop;
  auto began = loop::Clock::now();
  EXPECT_FALSE(loop.runUntil([] { return false; }, began + 30ms));
  EXPECT_GE(loop::Clock::now() - began, 30ms);
}

// A pipe's read end, counting how often the loop asks and calls.
struct PipeEnd : loop::Source {
  int fds[2];
  bool now = false;  // ready without a wait, for good
  mutable int asked = 0;
  int calls = 0;
  short got = 0;
  PipeEnd() { EXPECT_EQ(pipe(fds), 0); }
  ~PipeEnd() override {
    close(fds[0]);
    close(fds[1]);
  }
  int fd() const override { return fds[0]; }
  short events() const override {
    ++asked;
    return POLLIN;
  }
  void ready(short revents) override {
    ++calls;
    got |= revents;
  }
  bool readyNow() const override { return now; }
};

TEST(Loop, SourceReadyNowIsCalledWithoutStarvingTheOthers) {
  loop::Loop loop;
  PipeEnd busy, idle;
  busy.now = true;
  ASSERT_EQ(write(idle.fds[1], "x", 1), 1);
  loop.add(&busy);
  loop.add(&idle);
  EXPECT_TRUE(loop.runUntil([&] { return idle.got & POLLIN; }, loop::Clock::now() + 5s));
  loop.remove(&busy);
  loop.remove(&idle);
  // The busy source goes on without a poll for a few rounds, then one poll
  // without a wait gives the other its turn.
  EXPECT_GE(busy.calls, 1);
  EXPECT_LE(busy.calls, 16);
}

TEST(Loop, FailingPollDoesNotSpin) {
  // A poll of more descriptors than the process may open fails at once.
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  loop::Loop loop;
  PipeEnd source;
  loop.add(&source);
  rlimit none = was;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  loop.runUntil([] { return false; }, loop::Clock::now() + 100ms);
  setrlimit(RLIMIT_NOFILE, &was);
  loop.remove(&source);
  EXPECT_EQ(source.calls, 0);
  EXPECT_LE(source.asked, 30);  // a round every few milliseconds, not thousands
}

TEST(Wait, AtTheDeadlineOrWhenReadyOrFailed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pollfd p{fds[0], POLLIN, 0};
  // Nothing to read: 0, not before the deadline.
  auto began = loop::Clock::now();
  EXPECT_EQ(loop::waitFor({&p, 1}, began + 20ms), 0);
  EXPECT_GE(loop::Clock::now() - began, 20ms);
  // A deadline long past still looks once.
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(loop::waitFor({&p, 1}, loop::Time::min()), 1);
  EXPECT_EQ(p.revents, POLLIN);
  // A poll of more descriptors than the process may open fails at once.
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit none = was;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  int got = loop::waitFor({&p, 1}, loop::Time::max());
  int err = errno;
  setrlimit(RLIMIT_NOFILE, &was);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(err, EINVAL);
  close(fds[0]);
  close(fds[1]);
}

struct Resumed {
  loop::Loop& loop;
  bool await_ready() const { return false; }
  void await_suspend(std::coroutine_handle<> task) { loop.resume(task); }
  void await_resume() const {}
};

loop::Task twice(loop::Loop& loop, int& steps) {
  ++steps;
  co_await Resumed{loop};
  ++steps;
}

TEST(Loop, TasksRunUntilTheyWaitAndResumeFromTheLoop) {
  loop::Loop loop;
  int steps = 0;
  twice(loop, steps);
  EXPECT_EQ(steps, 1);  // suspended until the loop runs
  EXPECT_TRUE(loop.runUntil([&] { return steps == 2; }, loop::Clock::now() + 1s));
}

}  // namespace
