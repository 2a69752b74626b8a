/* Queue helper for the benchmark, on librabbitmq: fill one of the bench's own
 * queues to a given depth, read its depth, or delete it.
 *
 *   qtool HOST PORT USER PASSWORD fill QUEUE SIZE DEPTH   top the queue up to DEPTH bodies of SIZE bytes
 *   qtool HOST PORT USER PASSWORD depth QUEUE             print the queue's depth
 *   qtool HOST PORT USER PASSWORD idle QUEUE              wait until the queue has no consumer
 *                                                         (10 s at most), print "DEPTH CONSUMERS"
 *   qtool HOST PORT USER PASSWORD delete QUEUE            delete the queue
 *
 * The queue is declared non-durable and the messages are transient, so the
 * broker keeps them in memory and the fill is quick. fill prints the depth it
 * reached once the broker counts every message published.
 *
 * The depth counts messages ready, not those delivered and unacknowledged. A
 * consumer's unacknowledged messages go back to the queue when its channel
 * ends, in the same step that removes the consumer, so once the queue reports
 * no consumer the depth after a run is final: idle waits for that.
 */
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static amqp_connection_state_t conn;

static void die(const char* what) {
  fprintf(stderr, "qtool: %s failed\n", what);
  exit(1);
}

static void check(const char* what) {
  if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) die(what);
}

static long consumers;

static long declare(const char* queue, int passive) {
  amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue), passive, 0, 0, 0, amqp_empty_table);
  check("queue.declare");
  consumers = (long)ok->consumer_count;
  return (long)ok->message_count;
}

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: qtool HOST PORT USER PASSWORD fill|depth|idle|delete QUEUE [SIZE DEPTH]\n");
    return 2;
  }
  const char* cmd = argv[5];
  const char* queue = argv[6];
  conn = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  if (!sock || amqp_socket_open(sock, argv[1], atoi(argv[2])) != AMQP_STATUS_OK) die("connect");
  if (amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, argv[3], argv[4]).reply_type !=
      AMQP_RESPONSE_NORMAL)
    die("login");
  amqp_channel_open(conn, 1);
  check("channel.open");

  if (strcmp(cmd, "depth") == 0) {
    printf("%ld\n", declare(queue, 1));
  } else if (strcmp(cmd, "idle") == 0) {
    long depth = declare(queue, 1);
    for (int tries = 0; consumers > 0 && tries < 200; tries++) {
      usleep(50000);
      depth = declare(queue, 1);
    }
    printf("%ld %ld\n", depth, consumers);
  } else if (strcmp(cmd, "delete") == 0) {
    amqp_queue_delete(conn, 1, amqp_cstring_bytes(queue), 0, 0);
    check("queue.delete");
  } else if (strcmp(cmd, "fill") == 0 && argc == 9) {
    size_t size = strtoul(argv[7], NULL, 10);
    long target = strtol(argv[8], NULL, 10);
    char* body = malloc(size ? size : 1);
    for (size_t i = 0; i < size; i++) body[i] = (char)('a' + i % 26);
    amqp_bytes_t payload = {size, body};
    amqp_basic_properties_t props;
    props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = 1;
    for (long n = declare(queue, 0); n < target; n++) {
      if (amqp_basic_publish(conn, 1, amqp_empty_bytes, amqp_cstring_bytes(queue), 0, 0, &props,
                             payload) != AMQP_STATUS_OK)
        die("basic.publish");
    }
    /* Publishing is asynchronous: wait until the queue counts them all. */
    long depth = 0;
    for (int tries = 0; tries < 1200; tries++) {
      depth = declare(queue, 1);
      if (depth >= target) break;
      usleep(50000);
    }
    printf("%ld\n", depth);
    free(body);
  } else {
    fprintf(stderr, "qtool: unknown command %s\n", cmd);
    return 2;
  }
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  return 0;
}
