/* A broker that answers at once, for the consumer's own share of the round
 * trip: it takes one connection on 127.0.0.1:PORT, replies to the handshake,
 * then keeps WINDOW deliveries of SIZE bytes in flight, sending the next one
 * the moment an ack comes in, for SECONDS. It prints the acks it received per
 * second. With WINDOW 1 the rate is 1 / (the consumer's delivery-to-ack
 * latency + this loop's own, which is a read and a write).
 *
 *     pingpong PORT SIZE WINDOW SECONDS
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int fd;
static unsigned char in[1 << 16];
static size_t have;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static void put(const void* p, size_t n) {
  const char* c = p;
  while (n) {
    ssize_t w = write(fd, c, n);
    if (w <= 0) exit(0);
    c += w;
    n -= (size_t)w;
  }
}

/* Appends a frame of TYPE on CHANNEL with PAYLOAD to OUT. */
static size_t frame(unsigned char* out, int type, int channel, const unsigned char* payload, size_t n) {
  out[0] = (unsigned char)type;
  out[1] = (unsigned char)(channel >> 8);
  out[2] = (unsigned char)channel;
  out[3] = (unsigned char)(n >> 24);
  out[4] = (unsigned char)(n >> 16);
  out[5] = (unsigned char)(n >> 8);
  out[6] = (unsigned char)n;
  memcpy(out + 7, payload, n);
  out[7 + n] = 0xCE;
  return n + 8;
}

static void method(int channel, const unsigned char* payload, size_t n) {
  unsigned char out[512];
  put(out, frame(out, 1, channel, payload, n));
}

/* Reads the next whole frame; gives its payload and size, or exits at EOF. */
static const unsigned char* next(size_t* n, size_t* used) {
  for (;;) {
    if (have >= 7) {
      size_t size = ((size_t)in[3] << 24) | ((size_t)in[4] << 16) | ((size_t)in[5] << 8) | in[6];
      if (have >= size + 8) {
        *n = size;
        *used = size + 8;
        return in + 7;
      }
    }
    ssize_t r = read(fd, in + have, sizeof in - have);
    if (r <= 0) exit(0);
    have += (size_t)r;
  }
}

static void consume(size_t used) {
  memmove(in, in + used, have - used);
  have -= used;
}

/* Waits for a method frame of CLASS.METHOD, skipping anything else; copies
 * up to 512 bytes of its payload to COPY. */
static void expect(int cls, int id, unsigned char* copy, size_t* copied) {
  for (;;) {
    size_t n, used;
    const unsigned char* p = next(&n, &used);
    int match = in[0] == 1 && n >= 4 && ((p[0] << 8) | p[1]) == cls && ((p[2] << 8) | p[3]) == id;
    if (match && copy) {
      *copied = n < 512 ? n : 512;
      memcpy(copy, p, *copied);
    }
    consume(used);
    if (match) return;
  }
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: pingpong PORT SIZE WINDOW SECONDS\n");
    return 2;
  }
  int port = atoi(argv[1]);
  size_t size = (size_t)atol(argv[2]);
  int window = atoi(argv[3]);
  double seconds = atof(argv[4]);

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr*)&address, sizeof address) || listen(listener, 1)) {
    perror("pingpong: listen");
    return 1;
  }
  printf("listening\n");
  fflush(stdout);
  fd = accept(listener, NULL, NULL);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  unsigned char header[8];
  for (size_t got = 0; got < 8;) {
    ssize_t r = read(fd, header + got, 8 - got);
    if (r <= 0) return 0;
    got += (size_t)r;
  }
  static const unsigned char start[] = {0, 10, 0, 10, 0, 9, 0, 0, 0, 0,
                                        0, 0, 0, 5, 'P', 'L', 'A', 'I', 'N', 0, 0, 0, 5, 'e', 'n', '_', 'U', 'S'};
  method(0, start, sizeof start);
  expect(10, 11, NULL, NULL);
  static const unsigned char tune[] = {0, 10, 0, 30, 0x07, 0xFF, 0, 2, 0, 0, 0, 0};
  method(0, tune, sizeof tune);
  expect(10, 31, NULL, NULL);
  expect(10, 40, NULL, NULL);
  static const unsigned char openOk[] = {0, 10, 0, 41, 0};
  method(0, openOk, sizeof openOk);
  expect(20, 10, NULL, NULL);
  static const unsigned char channelOk[] = {0, 20, 0, 11, 0, 0, 0, 0};
  method(1, channelOk, sizeof channelOk);
  expect(60, 10, NULL, NULL);
  static const unsigned char qosOk[] = {0, 60, 0, 11};
  method(1, qosOk, sizeof qosOk);

  /* basic.consume: reserved short, queue, consumer tag; the tag is echoed,
   * or made up when the client leaves it to the broker. */
  unsigned char consumeArgs[512];
  size_t consumeSize = 0;
  expect(60, 20, consumeArgs, &consumeSize);
  const unsigned char* queue = consumeArgs + 6;
  const unsigned char* tag = queue + 1 + queue[0];
  if (consumeSize < 8 || (size_t)(tag - consumeArgs) + 1 + tag[0] > consumeSize) {
    fprintf(stderr, "pingpong: basic.consume too short\n");
    return 1;
  }
  char tagText[256] = "ctag";
  size_t tagSize = 4;
  if (tag[0]) {
    tagSize = tag[0];
    memcpy(tagText, tag + 1, tagSize);
  }
  unsigned char consumeOk[300] = {0, 60, 0, 21, (unsigned char)tagSize};
  memcpy(consumeOk + 5, tagText, tagSize);
  method(1, consumeOk, 5 + tagSize);

  /* One delivery: deliver + header + body, the tag patched in per send. */
  unsigned char deliverArgs[300] = {0, 60, 0, 60, (unsigned char)tagSize};
  memcpy(deliverArgs + 5, tagText, tagSize);
  size_t tagAt = 5 + tagSize;
  size_t deliverSize = tagAt + 8 + 1 + 1 + 1 + 2;  /* tag, redelivered, exchange "", key "q" */
  memset(deliverArgs + tagAt, 0, 11);
  deliverArgs[tagAt + 10] = 1;
  deliverArgs[tagAt + 11] = 'q';
  unsigned char contentHeader[14] = {0, 60, 0, 0};
  for (int i = 0; i < 8; ++i) contentHeader[4 + i] = (unsigned char)((uint64_t)size >> (56 - 8 * i));
  unsigned char* body = malloc(size ? size : 1);
  memset(body, 'x', size);
  unsigned char* out = malloc(size + 1024);

  uint64_t sent = 0, acked = 0;
  double end = now() + seconds;
  for (;;) {
    while (sent - acked < (uint64_t)window) {
      ++sent;
      for (int i = 0; i < 8; ++i) deliverArgs[tagAt + i] = (unsigned char)(sent >> (56 - 8 * i));
      size_t n = frame(out, 1, 1, deliverArgs, deliverSize);
      n += frame(out + n, 2, 1, contentHeader, sizeof contentHeader);
      if (size) n += frame(out + n, 3, 1, body, size);  /* an empty body has no body frame */
      put(out, n);
    }
    size_t n, used;
    const unsigned char* p = next(&n, &used);
    int cls = n >= 4 ? (p[0] << 8) | p[1] : 0, id = n >= 4 ? (p[2] << 8) | p[3] : 0;
    consume(used);
    if (cls == 60 && id == 80) {
      ++acked;
      if (now() >= end) break;
    } else if (cls == 20 && id == 40) {
      static const unsigned char closeOk[] = {0, 20, 0, 41};
      method(1, closeOk, sizeof closeOk);
    } else if (cls == 10 && id == 50) {
      static const unsigned char closeOk[] = {0, 10, 0, 51};
      method(0, closeOk, sizeof closeOk);
      break;
    }
  }
  printf("acks/s %.0f\n", acked / seconds);
  return 0;
}
