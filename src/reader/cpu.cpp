#include "reader/cpu.hpp"

#include <dirent.h>
#include <sched.h>

#include <cstdlib>

namespace reader {
namespace {

cpu_set_t allowed;
bool shared = false;

}  // namespace

void shareOneCpu() {
  int cpu = sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  shared = sched_setaffinity(0, sizeof one, &one) == 0;
}

void spreadOut() {
  if (!shared) return;
  // Every task of the process, the reading task among them.
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) {
    (void)sched_setaffinity(0, sizeof allowed, &allowed);
    return;
  }
  while (dirent* task = readdir(tasks)) {
    if (int tid = std::atoi(task->d_name); tid > 0) (void)sched_setaffinity(tid, sizeof allowed, &allowed);
  }
  closedir(tasks);
}

}  // namespace reader
