// Node amqplib consumer doing the queue reader's job: prefetch 3, explicit
// acks, each body written to standard output and acknowledged in the write's
// callback (so the ack follows the write even where stdout is asynchronous);
// stops 5 s after the subscription stands and closes the connection.
//
//   node amqplib_consumer.js HOST PORT USER PASSWORD QUEUE
'use strict';
const amqp = require('amqplib');

const WINDOW_MS = 5000;

async function main() {
  const [host, port, username, password, queue] = process.argv.slice(2, 7);
  const conn = await amqp.connect({ protocol: 'amqp', hostname: host, port: Number(port), username, password });
  const ch = await conn.createChannel();
  await ch.prefetch(3);
  let closing = false;
  await ch.consume(queue, (msg) => {
    if (msg === null) return;
    process.stdout.write(msg.content, (err) => {
      // A write that completes once the close has begun is not acknowledged:
      // the broker requeues that message.
      if (!err && !closing) ch.ack(msg);
    });
  }, { noAck: false });
  setTimeout(() => {
    closing = true;
    conn.close().catch(() => {}).finally(() => process.exit(0));
  }, WINDOW_MS);
}

main().catch((err) => {
  process.stderr.write(`amqplib_consumer: ${err.message}\n`);
  process.exit(1);
});
