#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "reader/cpu.hpp"

namespace {

cpu_set_t affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return set;
}

// The tasks started after shareOneCpu inherit the one CPU; spreadOut, called
// from any of them, gives every thread its old CPUs back.
TEST(Cpu, SharedThenSpreadForEveryThread) {
  const cpu_set_t before = affinity();
  reader::shareOneCpu();
  const cpu_set_t shared = affinity();
  EXPECT_EQ(CPU_COUNT(&shared), 1);

  cpu_set_t inThread{}, afterSpread{};
  std::thread task([&] {
    inThread = affinity();
    reader::spreadOut();
    afterSpread = affinity();
  });
  task.join();
  EXPECT_TRUE(CPU_EQUAL(&inThread, &shared));
  EXPECT_TRUE(CPU_EQUAL(&afterSpread, &before));
  const cpu_set_t main = affinity();
  EXPECT_TRUE(CPU_EQUAL(&main, &before));
}

}  // namespace
