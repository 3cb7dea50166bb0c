'use strict';
// The slow link itself: what crosses it arrives whole, in order, and no faster than its rate.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('crypto');
const net = require('net');
const { startSlowLink } = require('./slow-link.js');
const { collector } = require('../collector.js');

test('bytes cross whole and in order, at no more than the rate; answers come back', async (t) => {
  const rate = 512 * 1024;
  const bytes = crypto.randomBytes(384 * 1024);
  const target = await collector(bytes.length);
  const link = await startSlowLink({ to: target.port, rate });
  t.after(() => { link.close(); target.close(); });

  const started = performance.now();
  const client = net.connect({ port: link.port, host: '127.0.0.1' });
  const answer = new Promise((resolve) => client.once('data', resolve));
  client.write(bytes);
  assert.ok((await target.all).equals(bytes));
  const took = performance.now() - started;
  assert.strictEqual(String(await answer), 'ok');
  client.destroy();
  // Bytes of a burst may leave at once, nothing more before its time.
  assert.ok(took >= ((bytes.length - 64 * 1024) * 1000) / rate, `crossed in ${took} ms`);
});
