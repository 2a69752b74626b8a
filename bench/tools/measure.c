/* Runs a consumer and reports what it used, from wait4's rusage.
 *
 *   measure REPORT STOP_AFTER KILL_AFTER COMMAND [ARGS...]
 *
 * Started from a small C parent, the child's peak RSS is its own: a fork of
 * a large parent (Python) would carry that parent's resident size into the
 * child's ru_maxrss across the exec. STOP_AFTER seconds after the start the
 * child gets SIGTERM (0: never), KILL_AFTER seconds after it SIGKILL. REPORT
 * receives, times in nanoseconds of CLOCK_MONOTONIC:
 *   start_ns=T status=S utime_us=N stime_us=N maxrss_kib=N nvcsw=N nivcsw=N
 * status is the exit status, or 128+signal.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: measure REPORT STOP_AFTER KILL_AFTER COMMAND [ARGS...]\n");
    return 2;
  }
  const long long stop_ns = (long long)(atof(argv[2]) * 1e9);
  const long long kill_ns = (long long)(atof(argv[3]) * 1e9);
  const long long start = now_ns();
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execvp(argv[4], argv + 4);
    perror("measure: exec");
    _exit(127);
  }
  int status = 0, stopped = 0;
  struct rusage ru;
  for (;;) {
    pid_t got = wait4(pid, &status, WNOHANG, &ru);
    if (got == pid) break;
    long long t = now_ns() - start;
    if (stop_ns > 0 && !stopped && t >= stop_ns) {
      kill(pid, SIGTERM);
      stopped = 1;
    }
    if (t >= kill_ns) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &ru);
      break;
    }
    usleep(2000);
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FILE* f = fopen(argv[1], "w");
  if (!f) return 1;
  fprintf(f, "start_ns=%lld status=%d utime_us=%lld stime_us=%lld maxrss_kib=%ld nvcsw=%ld nivcsw=%ld\n",
          start, code, (long long)ru.ru_utime.tv_sec * 1000000 + ru.ru_utime.tv_usec,
          (long long)ru.ru_stime.tv_sec * 1000000 + ru.ru_stime.tv_usec, ru.ru_maxrss, ru.ru_nvcsw,
          ru.ru_nivcsw);
  fclose(f);
  return 0;
}
