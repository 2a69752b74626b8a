/* The reader at the far end of the consumer's standard output: reads the pipe
 * and discards, as `cat > /dev/null` would, while counting the bodies that
 * came through and noting when things passed.
 *
 *   sink SIZE MARKER [LINE...]
 *
 * SIZE is the size of every body of the run: qtool fills a queue with bodies
 * of one size whose byte i is 'a' + i % 26. MARKER and the LINEs are whole
 * lines (with their "\n") that the consumer writes besides bodies, such as
 * queue-reader's progress lines; MARKER's first arrival is timed ("" for
 * none). A line is recognised wherever it lands, also inside a long body: it
 * is written with one write shorter than PIPE_BUF, so the pipe never splits
 * it, while a long body's write may let it in between two of its parts.
 * Every other byte must continue the body in progress, or begin a new one;
 * so no line may begin with a lower-case letter.
 *
 * At end of input it prints to standard error, times in nanoseconds of
 * CLOCK_MONOTONIC:
 *   bytes=N body_bytes=N bodies=N partial=N cut=N lines=N stray=N
 *   marker_ns=T first_body_ns=T last_body_ns=T last_ns=T cpu_us=N
 * bodies counts whole bodies only. partial is the length of a last body cut
 * short at the end of input (0 if none): that body is not in bodies. cut
 * counts bodies cut short before another began, stray the bytes that were
 * neither body nor line; with either above 0 the stream was not one of whole
 * bodies and lines, and the counts are not exact. first_body_ns is when the
 * first body byte came, last_body_ns when the last whole body was complete,
 * last_ns when the last byte of any kind came. cpu_us is the sink's own CPU.
 *
 * SIZE 0 counts bytes only (bytes= and the times; every byte a body byte).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

enum { kMaxLines = 16 };

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static const char* lines[kMaxLines];
static size_t line_len[kMaxLines];
static int nlines;

/* The lines still matching after POS bytes that continue with C. */
static unsigned narrow(unsigned alive, size_t pos, char c) {
  unsigned out = 0;
  for (int j = 0; j < nlines; j++)
    if ((alive >> j & 1) && pos < line_len[j] && lines[j][pos] == c) out |= 1u << j;
  return out;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc - 2 > kMaxLines) {
    fprintf(stderr, "usage: sink SIZE MARKER [LINE...]\n");
    return 2;
  }
  const size_t size = strtoull(argv[1], NULL, 10);
  int marker = -1;
  for (int i = 2; i < argc; i++) {
    if (!argv[i][0]) continue;
    if (i == 2) marker = nlines;
    lines[nlines] = argv[i];
    line_len[nlines++] = strlen(argv[i]);
  }
  char* pattern = malloc(size ? size : 1);
  for (size_t i = 0; i < size; i++) pattern[i] = (char)('a' + i % 26);

  static char buf[1 << 20];
  long long bytes = 0, body_bytes = 0, bodies = 0, cut = 0, nseen = 0, stray = 0;
  long long marker_ns = 0, first_body_ns = 0, last_body_ns = 0, last_ns = 0;
  size_t pos = 0;       /* bytes of the body in progress */
  int in_line = 0;      /* a line is in progress */
  size_t line_pos = 0;  /* its bytes so far */
  unsigned alive = 0;   /* the lines those bytes may still be */
  for (;;) {
    ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
    if (got <= 0) break;
    const long long t = now_ns();
    const size_t n = (size_t)got;
    bytes += got;
    last_ns = t;
    if (!size) {
      if (!first_body_ns) first_body_ns = t;
      continue;
    }
    size_t i = 0;
    while (i < n) {
      if (in_line) {
        unsigned next = narrow(alive, line_pos, buf[i]);
        if (!next) {  /* no known line after all: those bytes were stray */
          stray += (long long)line_pos;
          in_line = 0;
          continue;
        }
        alive = next;
        line_pos++;
        i++;
        for (int j = 0; j < nlines; j++) {
          if ((alive >> j & 1) && line_len[j] == line_pos) {
            nseen++;
            if (j == marker && !marker_ns) marker_ns = t;
            in_line = 0;
            break;
          }
        }
        continue;
      }
      /* The run of bytes that continues the body in progress. */
      size_t want = size - pos < n - i ? size - pos : n - i;
      size_t same = want;
      if (memcmp(buf + i, pattern + pos, want) != 0) {
        same = 0;
        while (buf[i + same] == pattern[pos + same]) same++;
      }
      if (same) {
        if (!first_body_ns) first_body_ns = t;
        body_bytes += (long long)same;
        pos += same;
        i += same;
        if (pos == size) {
          bodies++;
          last_body_ns = t;
          pos = 0;
        }
      } else if ((alive = narrow((1u << nlines) - 1, 0, buf[i]))) {
        in_line = 1;
        line_pos = 0;
      } else if (buf[i] == pattern[0]) {
        cut++;  /* a new body began before the one in progress was whole */
        pos = 0;
      } else {
        stray++;
        i++;
      }
    }
  }
  if (in_line) stray += (long long)line_pos;
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  fprintf(stderr,
          "bytes=%lld body_bytes=%lld bodies=%lld partial=%zu cut=%lld lines=%lld stray=%lld "
          "marker_ns=%lld first_body_ns=%lld last_body_ns=%lld last_ns=%lld cpu_us=%lld\n",
          bytes, size ? body_bytes : bytes, bodies, pos, cut, nseen, stray, marker_ns, first_body_ns,
          last_body_ns, last_ns,
          (long long)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000 + ru.ru_utime.tv_usec +
              ru.ru_stime.tv_usec);
  free(pattern);
  return 0;
}
