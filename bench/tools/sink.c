/* The reader at the far end of the consumer's standard output: reads the pipe
 * and discards, as `cat > /dev/null` would, while noting when things passed.
 *
 *   sink SKIP MARKER
 *
 * SKIP is the number of leading bytes that are not message bodies (our
 * program's progress lines); MARKER is a text whose first arrival is timed
 * ("" for none). At end of input it prints to standard error, in nanoseconds
 * of CLOCK_MONOTONIC:
 *   bytes=N marker_ns=T first_body_ns=T last_ns=T
 * first_body_ns is when byte SKIP+1 arrived, last_ns when the last byte did.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: sink SKIP MARKER\n");
    return 2;
  }
  const long long skip = atoll(argv[1]);
  const char* marker = argv[2];
  const size_t mlen = strlen(marker);
  static char buf[1 << 20];
  /* The first 64 KiB are kept to find the marker; progress lines come first. */
  static char head[1 << 16];
  size_t head_len = 0;
  long long bytes = 0, marker_ns = 0, first_body_ns = 0, last_ns = 0;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    long long t = now_ns();
    bytes += n;
    last_ns = t;
    if (!first_body_ns && bytes > skip) first_body_ns = t;
    if (mlen && !marker_ns && head_len < sizeof head) {
      size_t take = (size_t)n < sizeof head - head_len ? (size_t)n : sizeof head - head_len;
      memcpy(head + head_len, buf, take);
      head_len += take;
      if (memmem(head, head_len, marker, mlen)) marker_ns = t;
    }
  }
  fprintf(stderr, "bytes=%lld marker_ns=%lld first_body_ns=%lld last_ns=%lld\n", bytes, marker_ns,
          first_body_ns, last_ns);
  return 0;
}
