'use strict';
// The relay link end to end: relaykit-e2e-host against the fake relay and the fake
// ticket service. Registration, reuse and the owner-change wipe, the socket's secret
// and subprotocols, every end code, ticket outcomes, the back-off and the wake, pings.
//
//   node relay_link_e2e.js HARNESS TLS_DIR

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { startFakeRelay } = require('../peers/fake-relay/fake-relay.js');
const { startFakeTicket } = require('../peers/fake-ticket/fake-ticket.js');
const { Harness, now } = require('./lib/harness.js');

const [program, tlsDir] = process.argv.slice(2);
const fast = ['--first-backoff-ms', '100', '--backoff-cap-ms', '400', '--no-ticket-wait-ms', '60000'];

// Starts the fakes and the harness; `t.after` takes them down.
async function setup(t, { relayOpts = {}, ticketOpts = {}, args = fast, dataDir, relayUrl } = {}) {
  const relay = await startFakeRelay(relayOpts);
  const ticket = await startFakeTicket(ticketOpts);
  const host = new Harness(program, { relay: relayUrl || relay.url, ticketUrl: ticket.ticketUrl, dataDir, args });
  t.after(async () => { await host.stop(); await relay.close(); await ticket.close(); });
  return { relay, ticket, host };
}

const count = (relay, name) => relay.events.filter((e) => e.event === name).length;
const nth = (relay, name, n) => relay.waitFor(((seen) => (e) => e.event === name && ++seen === n)(0), 15000);

test('registers, then connects with its secret and both subprotocols', async (t) => {
  const { relay, host, ticket } = await setup(t);
  const register = await relay.waitFor((e) => e.event === 'register');
  const upgrade = await relay.waitFor((e) => e.event === 'upgrade');
  assert.strictEqual(register.authorization, `Bearer ${ticket.ticket()}`);
  assert.strictEqual(register.contentType, 'application/json');
  assert.match(register.body.secret, /^[A-Za-z0-9_-]{43}$/);
  assert.match(register.body.pk, /^[A-Za-z0-9_-]{87}$/);
  assert.strictEqual(upgrade.secret, register.body.secret);
  assert.strictEqual(upgrade.rawProtocols, `lumareth.v1, ticket.${ticket.ticket()}`);
  assert.ok(upgrade.accepted);
  assert.strictEqual((await host.event('connected')).hostId, 'h1');  // the relay's "ready"
  const status = await host.statusUntil((s) => s.generation === 1 && s.connected);
  assert.deepStrictEqual(status.registration, { hostId: 'h1', owner: 'user-1', relay: relay.url });
  assert.strictEqual(status.account, 'signedIn');
  assert.strictEqual(host.state().registration.secret, register.body.secret);
});

test('a stored registration for the same relay and owner is reused; another owner wipes screens', async (t) => {
  const relay = await startFakeRelay({});
  const ticket = await startFakeTicket({ owner: 'anna' });
  t.after(async () => { await relay.close(); await ticket.close(); });
  const relayWithSlashes = relay.url + '//';
  let host = new Harness(program, { relay: relayWithSlashes, ticketUrl: ticket.ticketUrl, args: fast });
  await relay.waitFor((e) => e.event === 'hostConnected');
  await host.stop();
  const dataDir = host.dataDir;
  // Give the stored state paired screens and a replay entry, as earlier runs would have.
  const file = path.join(dataDir, 'remote', 'remote.json');
  const state = JSON.parse(fs.readFileSync(file, 'utf8'));
  state.screens = [{ id: 's1', name: 'Tab', platform: 'ios', pub: 'AAAA', pairedAt: 1 }];
  state.seen = [{ key: 'k:n', exp: 9e15 }];
  fs.writeFileSync(file, JSON.stringify(state));

  host = new Harness(program, { relay: relay.url, ticketUrl: ticket.ticketUrl, dataDir, args: fast });
  await nth(relay, 'hostConnected', 2);
  assert.strictEqual(count(relay, 'register'), 1, 'the same relay and owner register once');
  assert.strictEqual((await host.status()).screens.length, 1);
  await host.stop();

  ticket.set({ owner: 'bert' });
  host = new Harness(program, { relay: relay.url, ticketUrl: ticket.ticketUrl, dataDir, args: fast });
  t.after(() => host.stop());
  await nth(relay, 'hostConnected', 3);
  assert.strictEqual(count(relay, 'register'), 2);
  const saved = host.state();
  assert.deepStrictEqual(saved.screens, []);
  assert.deepStrictEqual(saved.seen, []);
  assert.strictEqual(saved.registration.owner, 'bert');
  assert.strictEqual(saved.registration.hostId, 'h2');
});

test('every end of a connection gives its error text; 4403 and 4404 register anew', async (t) => {
  const { relay, host } = await setup(t);
  const cases = [
    { close: { cmd: 'close', code: 1000, reason: 'bye' }, error: null, registers: false },
    { close: { cmd: 'close', code: 1001, reason: '' }, error: 'disconnected (1001)', registers: false },
    { close: { cmd: 'close', code: 4000, reason: 'maintenance' }, error: 'maintenance', registers: false },
    { close: { cmd: 'close' }, error: 'disconnected (1005)', registers: false },
    { close: { cmd: 'drop' }, error: 'disconnected (1006)', registers: false },
    { close: { cmd: 'close', code: 4403, reason: 'not yours' }, error: 'not yours', registers: true },
    { close: { cmd: 'close', code: 4404, reason: '' }, error: 'disconnected (4404)', registers: true },
  ];
  let connections = 1;
  await nth(relay, 'hostConnected', connections);
  for (const c of cases) {
    const registrations = count(relay, 'register');
    const from = host.lines.length;
    assert.ok(relay.command(c.close));
    const event = await host.waitFor((l) => l.event === 'disconnected', 15000, from);
    assert.deepStrictEqual(event.error, c.error, JSON.stringify(c.close));
    await nth(relay, 'hostConnected', ++connections);
    assert.strictEqual(count(relay, 'register') - registrations, c.registers ? 1 : 0, JSON.stringify(c.close));
  }
});

// Waits for a "disconnected" line whose error is `expected` (text or pattern).
// Only lines from now on count.
const disconnectedWith = (host, expected) => host.waitFor((l) => l.event === 'disconnected' &&
  (typeof expected === 'string' ? l.error === expected : expected.test(l.error || '')), 15000, host.lines.length);

test('failed registrations and upgrades report why and keep trying', async (t) => {
  const { relay, host } = await setup(t, { args: [...fast, '--registration-limit-ms', '300'] });
  await relay.waitFor((e) => e.event === 'hostConnected');
  relay.command({ cmd: 'drop' });
  const cases = [
    [{ upgrade: '401' }, 'The relay cannot be reached (Unexpected server response: 401).'],
    [{ upgrade: 'no-protocol' }, 'The relay cannot be reached (server sent no subprotocol).'],
    [{ upgrade: 'other-protocol' }, 'The relay cannot be reached (server sent an invalid subprotocol).'],
    // From here on the host id is forgotten (404), so every attempt registers.
    [{ upgrade: '404' }, 'The relay cannot be reached (Unexpected server response: 404).'],
    [{ register: '403' }, 'The relay did not register this computer (forbidden host).'],
    [{ register: 'empty-id' }, 'The relay did not register this computer (200).'],
    [{ register: '5xx' }, 'The relay did not register this computer (502).'],
    [{ register: 'bad-id' }, 'The relay did not register this computer (the relay gave an unusable host id).'],
    [{ register: 'refuse' }, /^The relay cannot be reached \((?!Unexpected).+\)\.$/],
    [{ register: 'timeout' }, /^The relay cannot be reached \(.*timeout.*\)\.$/],
  ];
  for (const [switches, expected] of cases) {
    relay.command({ cmd: 'set', register: 'ok', upgrade: 'ok', ...switches });
    await disconnectedWith(host, expected);
  }
  const before = count(relay, 'register');
  const from = relay.events.length;
  relay.command({ cmd: 'set', register: '201', upgrade: 'ok' });
  await relay.waitFor((e) => e.event === 'hostConnected', 15000, from);
  assert.ok(count(relay, 'register') > before);
  assert.strictEqual((await host.status()).registration.hostId, 'h2');
});

test('an upgrade answered 404 empties the stored host id', async (t) => {
  const { relay, host } = await setup(t);
  await relay.waitFor((e) => e.event === 'hostConnected');
  relay.command({ cmd: 'forget', hostId: 'h1' });
  relay.command({ cmd: 'set', register: '403' });
  relay.command({ cmd: 'drop' });
  await relay.waitFor((e) => e.event === 'upgrade' && e.status === 404);
  await relay.waitFor((e) => e.event === 'register' && e.status === 403);
  assert.strictEqual(host.state().registration.hostId, '');
});

test('ticket outcomes: the error text and the account', async (t) => {
  const { relay, ticket, host } = await setup(t);
  await relay.waitFor((e) => e.event === 'hostConnected');
  const cases = [
    ['unauthorized', 'Sign in again.', 'unreachable'],
    ['unavailable', 'no ticket (503)', 'unreachable'],
    ['numericJwt', 'no ticket (200)', 'unreachable'],
    ['message:', '', 'unreachable'],
    ['noSub', 'The ticket does not say whose it is.', 'signedIn'],
    ['notJwt', 'The ticket does not say whose it is.', 'signedIn'],
    ['emptyJwt', 'The ticket does not say whose it is.', 'signedIn'],
  ];
  for (const [mode, error, account] of cases) {
    ticket.set({ mode });
    relay.command({ cmd: 'drop' });
    await disconnectedWith(host, error);
    assert.strictEqual((await host.status()).account, account, mode);
    ticket.set({ mode: 'signedIn' });
    await nth(relay, 'hostConnected', count(relay, 'hostConnected') + 1);
  }
});

test('a service that does not answer, or is not there, is reported as unreachable', async (t) => {
  const { relay, ticket, host } = await setup(t);
  await relay.waitFor((e) => e.event === 'hostConnected');
  await ticket.close();
  relay.command({ cmd: 'drop' });
  await disconnectedWith(host, /^Lumareth's service did not answer: .+/);
  assert.strictEqual((await host.status()).account, 'unreachable');
});

test('signed out: no relay contact, no event, the error cleared, and a wake starts at once', async (t) => {
  const { relay, ticket, host } = await setup(t, { ticketOpts: { mode: 'signedOut' } });
  await host.statusUntil((s) => s.account === 'signedOut');
  assert.strictEqual(count(relay, 'register'), 0);
  assert.ok(!host.lines.some((l) => l.event === 'disconnected'));
  assert.strictEqual((await host.status()).error, null);
  ticket.set({ mode: 'signedIn' });
  const woke = now();
  await host.command('enable');  // wakes the 60 s wait
  await relay.waitFor((e) => e.event === 'hostConnected');
  assert.ok(now() - woke < 10000);
});

// Drops the host's connection and waits for the host's next upgrade. The next one is
// the first recorded after the drop: the upgrade of the dropped connection can carry
// the drop's own millisecond, so the clock cannot tell the two apart.
async function dropAndAwaitUpgrade(relay) {
  const from = relay.events.length;
  const dropped = now();
  assert.ok(relay.command({ cmd: 'drop' }));
  const next = await relay.waitFor((e) => e.event === 'upgrade', 15000, from);
  return { dropped, next };
}

test('failing attempts back off 1, 2, 4 ... up to the cap; a connection that saw ready resets it', async (t) => {
  // Only lower bounds are tight; upper bounds tell neighbouring steps apart, so that a
  // loaded machine's delays do not fail the test.
  const first = 300;
  const cap = 2400;
  const { relay } = await setup(t, {
    relayOpts: { register: '403' },
    args: ['--first-backoff-ms', String(first), '--backoff-cap-ms', String(cap)],
  });
  await nth(relay, 'register', 6);
  const at = relay.events.filter((e) => e.event === 'register').map((e) => e.at);
  const waits = at.slice(1).map((v, i) => v - at[i]);
  const expected = [300, 600, 1200, 2400, 2400];
  waits.forEach((w, i) => {
    assert.ok(w >= expected[i] - 15, `wait ${i} was ${w} ms, expected ${expected[i]}`);
    assert.ok(w < 2 * expected[i], `wait ${i} was ${w} ms, expected ${expected[i]}`);
  });

  // A connection that saw "ready" makes the next wait the first one again ...
  relay.command({ cmd: 'set', register: 'ok' });
  await relay.waitFor((e) => e.event === 'hostConnected');
  relay.command({ cmd: 'set', register: '403' });
  relay.command({ cmd: 'forget', hostId: 'h1' });
  const { dropped, next } = await dropAndAwaitUpgrade(relay);
  assert.ok(next.at - dropped >= first - 15, `after ready: ${next.at - dropped}`);
  assert.ok(next.at - dropped < cap / 2, `after ready: ${next.at - dropped}`);
  // ... and the one after a failure of that attempt twice that.
  const again = await relay.waitFor((e) => e.event === 'register', 15000, relay.events.indexOf(next) + 1);
  assert.ok(again.at - next.at >= 2 * first - 15, `after a failure: ${again.at - next.at}`);
  assert.ok(again.at - next.at < 4 * first, `after a failure: ${again.at - next.at}`);
});

test('a ready message written another way does not reset the back-off', async (t) => {
  const first = 150;
  const { relay } = await setup(t, {
    relayOpts: { onOpen: 'ready-spaced', register: '403' },
    args: ['--first-backoff-ms', String(first), '--backoff-cap-ms', '5000'],
  });
  await nth(relay, 'register', 3);  // the back-off is 1200 ms from here on
  relay.command({ cmd: 'set', register: 'ok' });
  await relay.waitFor((e) => e.event === 'hostConnected');
  const { dropped, next } = await dropAndAwaitUpgrade(relay);
  assert.ok(next.at - dropped >= 8 * first - 15, `the back-off went on: ${next.at - dropped}`);
});

test('pings every period, none before the first period', async (t) => {
  const { relay } = await setup(t, { args: [...fast, '--ping-ms', '300'] });
  const connected = await relay.waitFor((e) => e.event === 'hostConnected');
  const pings = [];
  for (let i = 1; i <= 3; i++) pings.push(await relay.waitFor(((n) => (e) => e.event === 'hostText' && e.text === '{"op":"ping"}' && ++n === i)(0)));
  assert.ok(pings[0].at - connected.at >= 280, `first ping after ${pings[0].at - connected.at} ms`);
  // The relay's clock stamps arrival: on a loaded machine one ping can arrive late and
  // the next on time, so only pings sent back to back are a fault here.
  assert.ok(pings[2].at - pings[1].at >= 150, `pings ${pings[2].at - pings[1].at} ms apart`);
});

test('switching off closes with 1000 "stopping" and no event; switching on connects again', async (t) => {
  const { relay, host } = await setup(t);
  await relay.waitFor((e) => e.event === 'hostConnected');
  const from = host.lines.length;
  await host.command('disable');
  const closed = await relay.waitFor((e) => e.event === 'hostClose');
  assert.strictEqual(closed.code, 1000);
  assert.strictEqual(closed.reason, 'stopping');
  const status = await host.status();
  assert.ok(status.disabled && status.stopping && !status.connected);
  await new Promise((r) => setTimeout(r, 300));
  assert.strictEqual(count(relay, 'hostConnected'), 1);
  assert.ok(!host.lines.slice(from).some((l) => l.event === 'disconnected'));
  await host.command('enable');
  await nth(relay, 'hostConnected', 2);
  assert.strictEqual(host.state().disabled, false);
});

test('starting switched off makes no request until switched on', async (t) => {
  const { relay, ticket, host } = await setup(t, { args: [...fast, '--start-disabled'] });
  await host.event('started');
  await new Promise((r) => setTimeout(r, 300));
  assert.strictEqual(ticket.requests.length, 0);
  await host.command('enable');
  await relay.waitFor((e) => e.event === 'hostConnected');
});

test('wss with the test authority; a certificate for another name or from a stranger is refused', async (t) => {
  const cert = (name) => [path.join(tlsDir, `${name}.pem`), path.join(tlsDir, `${name}.key`)];
  const good = await setup(t, { relayOpts: { tls: cert('server') } });
  assert.ok(good.relay.url.startsWith('https://'));
  await good.relay.waitFor((e) => e.event === 'hostConnected');
  for (const name of ['wrong-host', 'stranger']) {
    const bad = await setup(t, { relayOpts: { tls: cert(name) } });
    const event = await bad.host.event('disconnected');
    assert.match(event.error, /^The relay cannot be reached \(.*certificate verify failed.*\)\.$/, name);
    assert.strictEqual(count(bad.relay, 'register'), 0);
  }
});

test('a hundred relay drops in a row leave no socket, descriptor or task behind', async (t) => {
  const { relay, host } = await setup(t, { args: ['--first-backoff-ms', '20', '--backoff-cap-ms', '200'] });
  await relay.waitFor((e) => e.event === 'hostConnected');
  const baseline = await host.statusUntil((s) => s.openSockets === 1 && s.generation === 1);
  for (let i = 0; i < 100; i++) {
    const from = relay.events.length;
    relay.command(i % 2 ? { cmd: 'drop' } : { cmd: 'close', code: 1001, reason: '' });
    await relay.waitFor((e) => e.event === 'hostConnected', 15000, from);
  }
  // The relay sees the last connection before the host has counted it: wait for both.
  const after = await host.statusUntil(
    (s) => s.openSockets === 1 && s.fds === baseline.fds && s.generation === baseline.generation + 100);
  assert.strictEqual(after.pendingRequests, 0);
  assert.strictEqual(count(relay, 'register'), 1);
});
