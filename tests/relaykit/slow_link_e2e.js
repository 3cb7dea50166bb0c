'use strict';
// Tablets on a slow uplink, end to end: relaykit-e2e-host reaches the fake relay through
// tests/peers/slow-link (the screens reach the relay directly). One tablet's large answer
// must not keep the others waiting: the host sends the screens' pieces in turn, and gives
// the others room in its queue while the large answer fills it.
//
//   node slow_link_e2e.js HARNESS

const test = require('node:test');
const assert = require('node:assert');
const { setup, pairedScreen } = require('./lib/paired.js');
const { now } = require('./lib/harness.js');

const [program] = process.argv.slice(2);
const UPLINK = 256 * 1024; // bytes per second
// 9.3 MiB as base64, more than the link's queue takes (8 MiB): about 37 s on the link.
const LARGE = 7 * 1024 * 1024;
// A small answer waits for at most a piece or two of the other tablet's (0.75 s each
// here); a generous bound, as this shows starvation, not speed.
const SMALL_WAIT_MAX = 5000;

test('two tablets on a slow link: the small requests of one are answered while the other takes a large answer', async (t) => {
  const env = await setup(t, program, [], { uplink: UPLINK });
  const large = await pairedScreen(env, 'large-tab');
  const small = await pairedScreen(env, 'small-tab');

  let done = false;
  const answer = large.request({ p: `/large/${LARGE}`, rb64: true }, 150000).finally(() => { done = true; });
  const waits = [];
  while (!done) {
    const asked = now();
    const echo = await small.request({ p: '/echo', id: `echo-${waits.length}` }, SMALL_WAIT_MAX);
    waits.push(now() - asked);
    assert.strictEqual(echo.s, 200);
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
  const res = await answer;
  assert.deepStrictEqual([res.s, res.b64, res.b.length], [200, true, Math.ceil(LARGE / 3) * 4]);
  assert.deepStrictEqual(large.frameErrors, []);
  assert.deepStrictEqual(small.frameErrors, []);
  // The large answer took long enough for the small tablet to be answered many times.
  assert.ok(waits.length >= 5, `only ${waits.length} small requests during the large answer`);
  console.log(`# ${waits.length} small requests, longest wait ${Math.max(...waits)} ms`);
});
