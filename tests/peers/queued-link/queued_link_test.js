'use strict';
// The queued link itself: what the host side sends crosses whole and in order, no faster
// than the uplink's rate, and a queue that overflows drops packets at its tail, which
// TCP sends again.
//
//   queued-link.py -- node queued_link_test.js
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('crypto');
const { spawn } = require('child_process');
const { queuedLink } = require('./control.js');
const { collector } = require('../collector.js');

const link = queuedLink();

// Sends `bytes` from the host side to the target and waits for its "ok".
function sendFromHost(port, bytes) {
  const script = `const s = require('net').connect(${port}, '${link.relayAddr}');` +
    'process.stdin.pipe(s, { end: false }); s.once("data", (d) => { process.stdout.write(d); process.exit(0); });';
  const child = spawn('ip', link.inHost([process.execPath, '-e', script]), { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdin.end(bytes);
  return new Promise((resolve) => {
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('exit', () => resolve(out));
  });
}

test('bytes cross whole and in order at no more than the rate; an overflowing queue drops at its tail', {
  skip: !link && 'needs tests/peers/queued-link',
}, async (t) => {
  const rate = 1_000_000; // bits a second
  await link.command({ cmd: 'set', upRate: rate, downRate: 10_000_000, delayMs: 10, upQueue: 8, downQueue: 100,
    loss: 0 });
  const bytes = crypto.randomBytes(384 * 1024);
  const target = await collector(bytes.length, link.relayAddr);
  t.after(() => target.close());
  const before = (await link.stats()).up;
  const started = performance.now();
  const answer = await sendFromHost(target.port, bytes);
  const took = performance.now() - started;
  assert.strictEqual(answer, 'ok');
  assert.ok((await target.all).equals(bytes));
  const after = (await link.stats()).up;
  // Every byte took its time on the line (headers too, which this leaves out).
  assert.ok(took >= (bytes.length * 8 * 1000) / rate, `crossed in ${took} ms`);
  assert.ok(after.mostQueued <= 8, `${after.mostQueued} packets queued`);
  assert.ok(after.dropped > before.dropped, 'a queue of 8 packets never overflowed');
});
