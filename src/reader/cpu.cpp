#include "reader/cpu.hpp"

#include <dirent.h>
#include <sched.h>

#include <cstdlib>

namespace reader {
namespace {

cpu_set_t allowed;
bool shared = false;
bool batched = false;

}  // namespace

void shareOneCpu() {
  shared = batched = false;
  int cpu = sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  shared = sched_setaffinity(0, sizeof one, &one) == 0;
  // Batch threads are not preempted by the wake-up of another: the reading
  // task woken by the broker's bytes lets printAndAck finish its write and
  // acknowledgement first, instead of two extra switches per message. Only
  // from the default policy, so that one the operator chose is kept.
  if (shared && sched_getscheduler(0) == SCHED_OTHER) {
    sched_param none{};
    batched = sched_setscheduler(0, SCHED_BATCH, &none) == 0;
  }
}

void spreadOut() {
  if (!shared) return;
  auto restore = [](pid_t tid) {
    (void)sched_setaffinity(tid, sizeof allowed, &allowed);
    if (batched) {
      sched_param none{};
      (void)sched_setscheduler(tid, SCHED_OTHER, &none);
    }
  };
  // Every task of the process, the reading task among them.
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) {
    restore(0);
    return;
  }
  while (dirent* task = readdir(tasks)) {
    if (int tid = std::atoi(task->d_name); tid > 0) restore(tid);
  }
  closedir(tasks);
}

}  // namespace reader
