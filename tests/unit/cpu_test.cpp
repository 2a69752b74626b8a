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

// The tasks started after shareOneCpu inherit the one CPU and the batch
// policy; spreadOut, called from any of them, gives every thread its old CPUs
// and the default policy back.
TEST(Cpu, SharedThenSpreadForEveryThread) {
  ASSERT_EQ(sched_getscheduler(0), SCHED_OTHER);
  const cpu_set_t before = affinity();
  reader::shareOneCpu();
  const cpu_set_t shared = affinity();
  EXPECT_EQ(CPU_COUNT(&shared), 1);
  EXPECT_EQ(sched_getscheduler(0), SCHED_BATCH);

  cpu_set_t inThread{}, afterSpread{};
  int policyInThread = -1, policyAfterSpread = -1;
  std::thread task([&] {
    inThread = affinity();
    policyInThread = sched_getscheduler(0);
    reader::spreadOut();
    afterSpread = affinity();
    policyAfterSpread = sched_getscheduler(0);
  });
  task.join();
  EXPECT_TRUE(CPU_EQUAL(&inThread, &shared));
  EXPECT_EQ(policyInThread, SCHED_BATCH);
  EXPECT_TRUE(CPU_EQUAL(&afterSpread, &before));
  EXPECT_EQ(policyAfterSpread, SCHED_OTHER);
  const cpu_set_t main = affinity();
  EXPECT_TRUE(CPU_EQUAL(&main, &before));
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

// A policy other than the default one, chosen by whoever started the
// program, is left alone, before and after spreading.
TEST(Cpu, KeepsAPolicyChosenBeforehand) {
  int shared = -1, spread = -1;
  std::thread task([&] {
    sched_param none{};
    ASSERT_EQ(sched_setscheduler(0, SCHED_IDLE, &none), 0);
    reader::shareOneCpu();
    shared = sched_getscheduler(0);
    reader::spreadOut();
    spread = sched_getscheduler(0);
  });
  task.join();
  EXPECT_EQ(shared, SCHED_IDLE);
  EXPECT_EQ(spread, SCHED_IDLE);
}

}  // namespace
