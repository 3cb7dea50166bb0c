#!/usr/bin/env node
'use strict';
// A slow uplink on the loopback: a TCP proxy that passes what its client sends on to the
// target no faster than a set rate, and what the target sends back at once. It stands
// where a rate-limited route would (ADSL, tethering), for tests that need one on a kernel
// without a traffic-shaping queue.
//
// The rate is kept by reading: a token bucket gives each read of the client's socket the
// time its bytes take on the link, and the socket is not read again until they have gone
// (then they are passed on). So the kernel's receive buffer fills, the window closes and
// the client's writes pile up in its own socket, as they would behind a slow route. Node
// sets no receive buffer size (SO_RCVBUF) on a TCP socket; what waits on the proxy's side
// is kept small instead by small reads, at most 16 KiB at a time into one buffer, which
// keep the kernel from growing the receive buffer (it grows it for a reader that takes
// much at once): it stays at its first size, about 128 KiB on Linux.
//
// Run:  node slow-link.js --to PORT --rate BYTES_PER_SECOND
//   prints {"event":"listening","port":N} and forwards 127.0.0.1:N to 127.0.0.1:PORT.
// Or:   const { startSlowLink } = require('./slow-link');
//       const link = await startSlowLink({ to: port, rate }); link.port, link.close().

const net = require('net');

// Bytes the link may carry at once after it has been idle; so a timer of the proxy's
// that fires late (a loaded machine) costs the link none of its rate.
const kBurstBytes = 64 * 1024;

// The time each read takes on the link: a read leaves once the link has carried the
// ones before it and itself.
class TokenBucket {
  constructor(rate) {
    this.rate = rate; // bytes per second
    this.free = -Infinity; // when the link has carried everything taken so far, in ms
  }

  // Milliseconds from now until `bytes` taken now have crossed the link.
  take(bytes) {
    const now = performance.now();
    const idleFrom = now - (kBurstBytes * 1000) / this.rate;
    this.free = Math.max(this.free, idleFrom) + (bytes * 1000) / this.rate;
    return Math.max(0, this.free - now);
  }
}

// Reads of the client's socket take at most this much, into one buffer of the proxy's.
const kReadBytes = 16 * 1024;

// The accepted socket again, reading into a buffer of its own: Node reads a socket in
// reads of up to 64 KiB into buffers it queues, and on a pause only stops once a
// highWaterMark's worth waits; with `onread` each read is at most kReadBytes and a pause
// stops the next one. Node takes `onread` only where a socket is made, so the accepted
// socket's handle moves into a new one, which startSlowLink keeps track of.
function readingInto(accepted, onData) {
  const handle = accepted._handle;
  accepted._handle = null;
  accepted.destroy(); // the server no longer counts it, and counts nothing in its place
  const buffer = Buffer.alloc(kReadBytes);
  return new net.Socket({ handle, onread: { buffer, callback: (size) => onData(Buffer.from(buffer.subarray(0, size))) } });
}

// One client connection and its connection to the target.
function proxy(accepted, to, rate) {
  const target = net.connect({ port: to, host: '127.0.0.1' });
  const bucket = new TokenBucket(rate);
  let timer = null;
  let ended = false;
  const client = readingInto(accepted, (data) => {
    client.pause();
    timer = setTimeout(() => {
      timer = null;
      target.write(data);
      if (ended) target.end();
      else client.resume();
    }, bucket.take(data.length));
  });
  const end = () => {
    clearTimeout(timer);
    client.destroy();
    target.destroy();
  };
  client.on('error', end);
  target.on('error', end);
  client.on('end', () => {
    ended = true;
    if (!timer) target.end();
  });
  target.on('close', end);
  target.on('data', (data) => client.write(data));
  client.resume();
  return { client, end };
}

async function startSlowLink({ to, rate }) {
  const ends = new Set();
  const server = net.createServer({ pauseOnConnect: true, noDelay: true }, (accepted) => {
    const { client, end } = proxy(accepted, to, rate);
    ends.add(end);
    client.on('close', () => ends.delete(end));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    close() {
      for (const end of ends) end();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

module.exports = { startSlowLink, TokenBucket };

if (require.main === module) {
  const argv = process.argv.slice(2);
  const option = (name) => Number(argv[argv.indexOf(`--${name}`) + 1]);
  startSlowLink({ to: option('to'), rate: option('rate') }).then((link) => {
    process.stdout.write(JSON.stringify({ event: 'listening', port: link.port }) + '\n');
  });
}
