// The event loop with sources of its own: due wake-ups, deadlines, and tasks
// resumed from the loop.
#include "loop/loop.hpp"

#include <gtest/gtest.h>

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
  // Time::min() says "now", as a TLS layer holding bytes does.
  for (loop::Time due : {loop::Time::min(), loop::Clock::now(), loop::Clock::now() + 20ms}) {
    Timer timer(due);
    loop::main().add(&timer);
    EXPECT_TRUE(loop::main().runUntil([&] { return timer.woken > 0; }, loop::Clock::now() + 5s));
    loop::main().remove(&timer);
    EXPECT_EQ(timer.woken, 1);
  }
}

TEST(Loop, DeadlineEndsTheRun) {
  auto began = loop::Clock::now();
  EXPECT_FALSE(loop::main().runUntil([] { return false; }, began + 30ms));
  EXPECT_GE(loop::Clock::now() - began, 30ms);
}

struct Resumed {
  bool await_ready() const { return false; }
  void await_suspend(std::coroutine_handle<> task) { loop::main().resume(task); }
  void await_resume() const {}
};

loop::Task twice(int& steps) {
  ++steps;
  co_await Resumed{};
  ++steps;
}

TEST(Loop, TasksRunUntilTheyWaitAndResumeFromTheLoop) {
  int steps = 0;
  twice(steps);
  EXPECT_EQ(steps, 1);  // suspended until the loop runs
  EXPECT_TRUE(loop::main().runUntil([&] { return steps == 2; }, loop::Clock::now() + 1s));
}

}  // namespace
