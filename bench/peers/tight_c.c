/* The tight C consumer on librabbitmq: the ceiling for our job.
 * Connect, prefetch 3, subscribe with explicit acks, write each body to
 * standard output with write(2), then ack it (one ack per message); stop 5 s
 * after the subscription stands and close the connection.
 *
 *   tight_c HOST PORT USER PASSWORD QUEUE [CA_FILE]
 *
 * With CA_FILE it speaks TLS (librabbitmq's OpenSSL socket) and checks the
 * broker's certificate against that CA and HOST against the certificate.
 */
#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static const double kWindow = 5.0;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void die(const char* what) {
  fprintf(stderr, "tight_c: %s failed\n", what);
  exit(1);
}

static void check(amqp_rpc_reply_t r, const char* what) {
  if (r.reply_type != AMQP_RESPONSE_NORMAL) die(what);
}

static int write_all(const void* data, size_t len) {
  const char* p = data;
  while (len > 0) {
    ssize_t n = write(STDOUT_FILENO, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    len -= (size_t)n;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    fprintf(stderr, "usage: tight_c HOST PORT USER PASSWORD QUEUE [CA_FILE]\n");
    return 2;
  }
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock;
  if (argc == 7) {
    sock = amqp_ssl_socket_new(conn);
    if (!sock || amqp_ssl_socket_set_cacert(sock, argv[6]) != AMQP_STATUS_OK) die("TLS set-up");
    amqp_ssl_socket_set_verify_peer(sock, 1);
    amqp_ssl_socket_set_verify_hostname(sock, 1);
  } else {
    sock = amqp_tcp_socket_new(conn);
  }
  if (!sock || amqp_socket_open(sock, argv[1], atoi(argv[2])) != AMQP_STATUS_OK) die("connect");
  check(amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, argv[3], argv[4]), "login");
  amqp_channel_open(conn, 1);
  check(amqp_get_rpc_reply(conn), "channel.open");
  amqp_basic_qos(conn, 1, 0, 3, 0);
  check(amqp_get_rpc_reply(conn), "basic.qos");
  amqp_basic_consume(conn, 1, amqp_cstring_bytes(argv[5]), amqp_empty_bytes, 0, 0, 0,
                     amqp_empty_table);
  check(amqp_get_rpc_reply(conn), "basic.consume");

  const double deadline = now() + kWindow;
  for (;;) {
    double left = deadline - now();
    if (left <= 0) break;
    struct timeval tv = {(time_t)left, (suseconds_t)((left - (time_t)left) * 1e6)};
    amqp_envelope_t env;
    amqp_maybe_release_buffers(conn);
    amqp_rpc_reply_t r = amqp_consume_message(conn, &env, &tv, 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT)
        break;
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
          r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        /* Some other frame than a delivery (e.g. a heartbeat): read it off. */
        amqp_frame_t frame;
        if (amqp_simple_wait_frame(conn, &frame) != AMQP_STATUS_OK) break;
        continue;
      }
      break;
    }
    if (write_all(env.message.body.bytes, env.message.body.len) == 0)
      amqp_basic_ack(conn, 1, env.delivery_tag, 0);
    amqp_destroy_envelope(&env);
  }
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  return 0;
}
