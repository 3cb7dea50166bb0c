'use strict';
// The relay link when the network misbehaves, end to end: relaykit-e2e-host against the
// fake relay gone wrong. A relay that accepts TCP and never answers TLS, one that falls
// silent both ways, one that stops reading the host's socket while it keeps delivering,
// and a route to the relay that turns into a black hole (run by tests/peers/private-net,
// in a network namespace of its own; skipped elsewhere). The limits are shortened; the
// product's are 30 s and 60 s.
//
//   node relay_faults_e2e.js HARNESS TLS_DIR

const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { execFileSync } = require('child_process');
const { startFakeRelay } = require('../peers/fake-relay/fake-relay.js');
const { startFakeTicket } = require('../peers/fake-ticket/fake-ticket.js');
const { Harness, now } = require('./lib/harness.js');
const { setup, screenOf, pairedScreen } = require('./lib/paired.js');
const { stallWithRequests, MiB } = require('./lib/stall.js');

const [program, tlsDir] = process.argv.slice(2);
const fast = ['--first-backoff-ms', '100', '--backoff-cap-ms', '400'];
const liveness = 1000;

const disconnected = (host, from, match = () => true) =>
  host.waitFor((l) => l.event === 'disconnected' && match(l.error || ''), 20000, from);

test('a relay that takes TCP and never answers TLS is given up at the connect limit', async (t) => {
  const cert = [path.join(tlsDir, 'server.pem'), path.join(tlsDir, 'server.key')];
  const relay = await startFakeRelay({ tls: cert });
  const ticket = await startFakeTicket({});
  const host = new Harness(program, {
    relay: relay.url, ticketUrl: ticket.ticketUrl, args: [...fast, '--connect-limit-ms', '500'],
  });
  t.after(async () => { await host.stop(); await relay.close(); await ticket.close(); });
  await relay.waitFor((e) => e.event === 'hostConnected');

  relay.command({ cmd: 'set', accept: 'silent' });
  const from = host.lines.length;
  const held = relay.events.length;
  relay.command({ cmd: 'drop' });
  const event = await disconnected(host, from, (error) => error !== 'disconnected (1006)');
  assert.match(event.error, /^The relay cannot be reached \(.*timeout.*\)\.$/);
  const status = await host.status();
  assert.strictEqual(status.connected, false);
  assert.strictEqual(status.error, event.error);
  assert.strictEqual(status.openSockets, 0);
  // The back-off goes on with another attempt, which reaches a relay that answers again.
  await relay.waitFor(((n) => (e) => e.event === 'held' && ++n === 2)(0), 20000, held);
  relay.command({ cmd: 'set', accept: 'ok' });
  await host.statusUntil((s) => s.connected, 20000);
});

// A screen of the same device and key as `screen`, through a new relay socket: the channel
// handshake alone opens its channel again.
async function reconnected(env, screen) {
  const again = await screenOf(env, screen.id);
  again.key = screen.key;
  again.hostKey = screen.hostKey;
  assert.strictEqual((await again.handshake(env.hostId)).op, 'hs2');
  again.send({ t: 'ping' });
  await again.nextMessage('pong');
  return again;
}

test('a relay that falls silent is left within the liveness limit; the tablet comes back without pairing again', async (t) => {
  const env = await setup(t, program, ['--liveness-ms', String(liveness)]);
  const screen = await pairedScreen(env, 'quiet-tab');
  const from = env.host.lines.length;
  const frozen = now();
  env.relay.command({ cmd: 'freeze' });
  const event = await disconnected(env.host, from);
  assert.strictEqual(event.error, 'disconnected (1006)');
  assert.ok(event.at - frozen >= liveness / 2, `left after ${event.at - frozen} ms`);
  const closed = await env.host.waitFor((l) => l.event === 'channelClosed' && l.screenId === screen.id, 20000, from);
  assert.strictEqual(closed.reason, 'relay lost');

  await env.host.statusUntil((s) => s.connected && s.generation === 2, 20000);
  await reconnected(env, screen);
  assert.ok(!env.host.lines.slice(from).some((l) => l.event === 'pairingRequested'));
});

test('a relay that stops reading: the queue stays bounded and the link ends, channels with it', async (t) => {
  const env = await setup(t, program, ['--liveness-ms', String(liveness)]);
  const screen = await pairedScreen(env, 'reading-tab');
  const baseline = await env.host.status();
  env.relay.command({ cmd: 'stopReading', chatterMs: 100 });
  const from = env.host.lines.length;
  const requests = 40;
  for (let i = 0; i < requests; i++) screen.send({ t: 'req', id: `large-${i}`, p: `/large/${1 << 20}`, rb64: true });
  let most = { outgoingBytes: 0, rss: 0 };
  let over = false;
  t.after(() => { over = true; });
  const watch = (async () => {
    while (!over) {
      const status = await env.host.status();
      most = { outgoingBytes: Math.max(most.outgoingBytes, status.outgoingBytes), rss: Math.max(most.rss, status.rss) };
      if (!status.connected) return;
      await new Promise((r) => setTimeout(r, 20));
    }
  })();
  const event = await disconnected(env.host, from);
  await watch;
  assert.strictEqual(event.error, 'disconnected (1006)');
  // The queue's limit (8 MiB) and one answer (1 MiB as base64) in pieces.
  assert.ok(most.outgoingBytes <= 8 * 2 ** 20 + 1.5 * 2 ** 20, `queued ${most.outgoingBytes} bytes`);
  const closed = await env.host.waitFor((l) => l.event === 'channelClosed' && l.screenId === screen.id, 20000, from);
  assert.strictEqual(closed.reason, 'relay lost');
  // The relay hears of the end at its next write, and closes the screen's socket.
  assert.strictEqual((await screen.closed).code, 1001);
  const answered = screen.arrivals.filter((type) => type === 'res').length;
  assert.ok(answered < requests, 'every answer went out although the relay read nothing');
  console.log(`# queued at most ${most.outgoingBytes} bytes; resident ${baseline.rss} -> ${most.rss} bytes; ` +
    `${answered} of ${requests} answered`);
});

test('a stalled relay with many requests: what the host holds stays bounded and goes back with the link', async (t) => {
  // Long enough for every request to reach the host before the stalled writer ends the
  // link; no new link meanwhile, so that what the ended one still holds is seen.
  const env = await setup(t, program, ['--liveness-ms', '6000', '--first-backoff-ms', '60000']);
  const screen = await pairedScreen(env, 'many-tab');
  const count = 150;
  const { baseline, most, after, answered } = await stallWithRequests(env, screen, { count });
  const grown = (most.rss - baseline.rss) / MiB;
  console.log(`# held at most ${most.heldBytes} bytes, ${most.requestsInFlight} requests in flight, ` +
    `${most.outgoingBytes} queued; resident +${grown.toFixed(1)} MiB, ` +
    `+${((after.rss - baseline.rss) / MiB).toFixed(1)} MiB after; ${answered} of ${count} answered`);
  // The link's limit on what it holds (16 MiB), one request read past it, and what the
  // answers of one screen's requests in flight add to their requests (a third, as base64).
  assert.ok(most.heldBytes <= 16 * MiB + 2 * MiB + 16 * MiB / 2, `held ${most.heldBytes} bytes`);
  assert.ok(most.requestsInFlight <= 16, `${most.requestsInFlight} requests in flight`);
  assert.ok(grown <= 96, `resident memory grew by ${grown} MiB`);
  assert.strictEqual(after.heldBytes, 0);
  assert.strictEqual(after.requestsInFlight, 0);
  assert.ok(answered < count, 'every answer went out although the relay read nothing');
});

// Every packet to the loopback address is dropped while the black hole is there: the
// rule comes before the local table's, which moves behind it once.
function blackHole(on) {
  const ip = (...args) => execFileSync('ip', args);
  if (!execFileSync('ip', ['rule', 'show']).toString().includes('10:\tfrom all lookup local')) {
    ip('rule', 'add', 'prio', '10', 'table', 'local');
    ip('rule', 'del', 'prio', '0', 'table', 'local');
  }
  if (on) ip('rule', 'add', 'prio', '5', 'blackhole', 'to', '127.0.0.1/32');
  else ip('rule', 'del', 'prio', '5');
}

test('a route to the relay that turns into a black hole is noticed within the liveness limit', {
  skip: process.env.PRIVATE_NET !== '1' && 'needs a network namespace of its own (tests/peers/private-net)',
}, async (t) => {
  const env = await setup(t, program, ['--liveness-ms', String(liveness)]);
  const from = env.host.lines.length;
  const cut = now();
  blackHole(true);
  let open = false;
  t.after(() => { if (!open) blackHole(false); });
  const event = await disconnected(env.host, from);
  assert.strictEqual(event.error, 'disconnected (1006)');
  assert.ok(event.at - cut >= liveness / 2, `left after ${event.at - cut} ms`);
  blackHole(false);
  open = true;
  await env.host.statusUntil((s) => s.connected && s.generation === 2, 20000);
});
