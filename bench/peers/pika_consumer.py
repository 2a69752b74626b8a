"""Python pika consumer doing the queue reader's job: prefetch 3, explicit
acks, each body written to standard output and flushed, then acknowledged on
its own; stops 5 s after the subscription stands and closes the connection.

    pika_consumer.py HOST PORT USER PASSWORD QUEUE
"""
import sys
import time

import pika

WINDOW = 5.0


def main():
    host, port, user, password, queue = sys.argv[1:6]
    params = pika.ConnectionParameters(
        host=host, port=int(port), virtual_host="/",
        credentials=pika.PlainCredentials(user, password))
    connection = pika.BlockingConnection(params)
    channel = connection.channel()
    channel.basic_qos(prefetch_count=3)
    out = sys.stdout.buffer

    def on_message(ch, method, _properties, body):
        out.write(body)
        out.flush()
        ch.basic_ack(delivery_tag=method.delivery_tag)

    channel.basic_consume(queue=queue, on_message_callback=on_message, auto_ack=False)
    deadline = time.monotonic() + WINDOW
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        connection.process_data_events(time_limit=left)
    connection.close()


if __name__ == "__main__":
    main()
