'use strict';
// The shell's relay link behind a slow uplink with a real queue, end to end: the shell's
// test program (the real shell with its host, on the stand-in local service) in the host
// namespace of tests/peers/queued-link, the fake relay and the tablets on the relay's
// side, a 1000-packet queue in front of the uplink, reno on the shell's side. The
// host's liveness limit is shortened (the product's is 60 s), the link's rate is not.
//
//   queued-link.py --relay-rmem "4096 8388608 8388608" -- node queued_link_e2e.js SHELL

const test = require('node:test');
const assert = require('node:assert');
const { queuedLink } = require('../../peers/queued-link/control.js');
const { setupQueuedShell, pairedTablet } = require('../lib/queued_shell.js');
const { now } = require('../lib/harness.js');

const [program] = process.argv.slice(2);
const link = queuedLink();
const skip = !link && 'needs tests/peers/queued-link';
const MiB = 2 ** 20;
const UPLINK = 2_000_000; // bits a second
// The path as a slow uplink has it: 50 ms of round trip and a 1000-packet queue.
const kPath = { cmd: 'set', upRate: UPLINK, downRate: 50_000_000, delayMs: 25, upQueue: 1000, downQueue: 1000, loss: 0 };

const waitUntil = async (check, what, ms = 30000) => {
  const deadline = now() + ms;
  while (!check()) {
    if (now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
};

// A large answer under way: the tablet has had some of its pieces.
async function largeAnswerUnderWay(screen, bytes) {
  screen.send({ t: 'req', id: 'large', m: 'GET', p: `/api/large/${bytes}` });
  const first = screen.receiveCounter;
  await waitUntil(() => screen.receiveCounter >= first + 4n, 'the large answer to start', 60000);
}

// A relay that hangs while its kernel still takes megabytes (the relay side's receive
// buffer is 8 MiB): the acknowledgements go on, the relay answers no ping.
for (const how of ['freeze', 'stopReading']) {
  test(`hung relay: a relay that does "${how}" during a large answer is left within the liveness bounds`, { skip },
    async (t) => {
      const liveness = 4000;
      await link.command(kPath);
      const env = await setupQueuedShell(t, program, link, { livenessMs: liveness });
      const screen = await pairedTablet(env, `${how}-tab`);
      await largeAnswerUnderWay(screen, 8 * MiB);
      const from = env.shell.lines.length;
      const hung = now();
      env.relay.command({ cmd: how, chatterMs: how === 'stopReading' ? 100 : undefined });
      const ended = await env.shell.disconnected(from);
      const took = ended.at - hung;
      console.log(`# ${how}: left after ${took} ms`);
      // A ping within a sixth of the limit, its bytes through the queue, then half the
      // limit for its pong; the relay's buffer alone would have kept it for 30 s.
      assert.ok(took <= 2.5 * liveness, `left after ${took} ms`);
      assert.strictEqual((await env.shell.status()).connected, false);
    });
}

// The host holds all it may (a slow local service holds the tablet's requests): the
// reader still hears the relay.
const kHeldLiveness = 4000;
const kHeld = MiB;
async function heldBack(t) {
  await link.command(kPath);
  const env = await setupQueuedShell(t, program, link, { livenessMs: kHeldLiveness, heldBytes: kHeld });
  const screen = await pairedTablet(env, 'held-tab');
  const body = Buffer.alloc(512 * 1024, 'x').toString('base64');
  for (let i = 0; i < 3; i++) screen.send({ t: 'req', id: `slow-${i}`, m: 'POST', p: '/api/slow/60000', b: body, b64: true });
  await env.shell.statusUntil((s) => s.heldBytes >= kHeld, 'the host to hold its limit');
  return env;
}

test("held reader: the relay's pings are answered while the host holds its limit", { skip }, async (t) => {
  const env = await heldBack(t);
  for (let i = 0; i < 3; i++) {
    const from = env.relay.events.length;
    const asked = now();
    env.relay.command({ cmd: 'ping', data: `held ${i}` });
    const pong = await env.relay.waitFor((e) => e.event === 'pong', 10000, from);
    assert.strictEqual(pong.data, `held ${i}`);
    console.log(`# pong after ${pong.at - asked} ms`);
  }
  assert.ok((await env.shell.status()).heldBytes >= kHeld, 'the host still holds its limit');
});

test('held reader: a relay that freezes while the host holds its limit is left', { skip }, async (t) => {
  const env = await heldBack(t);
  const from = env.shell.lines.length;
  const frozen = now();
  env.relay.command({ cmd: 'freeze' });
  const ended = await env.shell.disconnected(from);
  console.log(`# frozen: left after ${ended.at - frozen} ms`);
  assert.ok(ended.at - frozen <= 2.5 * kHeldLiveness, `left after ${ended.at - frozen} ms`);
});

test("held reader: the relay's close is seen while the host holds its limit", { skip }, async (t) => {
  const env = await heldBack(t);
  const from = env.shell.lines.length;
  const closed = now();
  env.relay.command({ cmd: 'close', code: 4000, reason: 'closing now' });
  const ended = await env.shell.disconnected(from);
  assert.strictEqual(ended[1], 'closing now');
  console.log(`# close seen after ${ended.at - closed} ms`);
  assert.ok(ended.at - closed <= kHeldLiveness, `seen after ${ended.at - closed} ms`);
});

// One tablet's large answer at 2 Mbit/s while another echoes twice a second: the host
// keeps the bytes in flight near what the path needs, so the network's queue stays
// short and the other tablet's requests do not wait behind it.
test("queue: another tablet does not wait behind the network's queue", { skip }, async (t) => {
  await link.command(kPath);
  const env = await setupQueuedShell(t, program, link);
  const large = await pairedTablet(env, 'large-tab');
  const small = await pairedTablet(env, 'small-tab');
  const before = (await link.stats()).up;
  let done = false;
  const answer = large.request({ m: 'GET', p: `/api/large/${4 * MiB}` }, 120000).finally(() => { done = true; });
  const waits = [];
  while (!done) {
    const asked = now();
    const echo = await small.request({ m: 'GET', p: '/api/echo/small' }, 30000);
    waits.push(now() - asked);
    assert.strictEqual(echo.s, 200);
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
  const res = await answer;
  assert.strictEqual(res.s, 200);
  const after = (await link.stats()).up;
  console.log(`# ${waits.length} echoes, longest wait ${Math.max(...waits)} ms; at most ${after.mostQueued} ` +
    `packets queued; ${after.dropped - before.dropped} dropped`);
  // Twice the path's bytes in flight are about 20 packets; a loss-based sender that fills
  // the queue reaches its 1000.
  assert.ok(after.mostQueued <= 150, `${after.mostQueued} packets in the network's queue`);
});

// An outage shorter than the limit: no packet crosses for a while, then the path is
// back, the link with it, and the answer under way arrives whole. A short queue keeps
// the round trip, and with it TCP's first retransmission time, short: its backed-off
// retransmissions then come at 0.25, 0.75, 1.75, 3.75 and 7.75 s into the outage.
test('outage: a link whose network comes back within the limit survives an outage', { skip }, async (t) => {
  const liveness = 6000;
  await link.command({ ...kPath, upQueue: 30 });
  const env = await setupQueuedShell(t, program, link, { livenessMs: liveness });
  const screen = await pairedTablet(env, 'outage-tab');
  const from = env.shell.lines.length;
  const answer = screen.request({ m: 'GET', p: `/api/large/${MiB}` }, 120000);
  const first = screen.receiveCounter;
  await waitUntil(() => screen.receiveCounter >= first + 2n, 'the answer to start');
  await link.command({ cmd: 'outage', ms: 4000 });
  const ended = env.shell.disconnected(from).then((l) => { throw new Error(`the link ended: ${l[1]}`); }, () => {});
  const res = await Promise.race([answer, ended]);
  assert.strictEqual(res.s, 200);
  assert.strictEqual(res.b64 ? Buffer.from(res.b, 'base64').length : Buffer.byteLength(res.b), MiB);
  assert.ok(!env.shell.lines.slice(from).some((l) => /^host event disconnected/.test(l.line)), 'the link ended');
  assert.strictEqual((await env.shell.status()).connected, true);
});
