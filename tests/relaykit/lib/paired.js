'use strict';
// The common start of the channel tests: a host harness connected to the fake relay and
// ticket service, fake screens on the relay's screen endpoint, and pairing through to an
// open channel.

const assert = require('node:assert');
const { startFakeRelay } = require('../../peers/fake-relay/fake-relay.js');
const { startFakeTicket } = require('../../peers/fake-ticket/fake-ticket.js');
const { startSlowLink } = require('../../peers/slow-link/slow-link.js');
const { FakeScreen } = require('../../peers/fake-screen.js');
const { Harness } = require('./harness.js');

// A connected host; everything stops when the test ends. With `uplink` (bytes per
// second) the host reaches the relay through a slow link of that rate; screens do not.
async function setup(t, program, args = [], { uplink } = {}) {
  const relay = await startFakeRelay({});
  const ticket = await startFakeTicket({});
  const link = uplink && await startSlowLink({ to: relay.port, rate: uplink });
  const relayUrl = link ? relay.url.replace(`:${relay.port}`, `:${link.port}`) : relay.url;
  const host = new Harness(program, { relay: relayUrl, ticketUrl: ticket.ticketUrl, args });
  t.after(async () => {
    await host.stop();
    if (link) await link.close();
    await relay.close();
    await ticket.close();
  });
  const status = await host.statusUntil((s) => s.connected);
  const env = { relay, host, hostId: status.registration.hostId, screens: [] };
  t.after(() => env.screens.forEach((s) => s.close()));
  return env;
}

// A screen connected through the relay, not paired yet.
async function screenOf(env, device, options = {}) {
  const url = new URL(env.relay.url.replace(/^http/, 'ws') + '/screen');
  url.searchParams.set('device', device);
  url.searchParams.set('host', env.hostId);
  const opened = env.relay.events.length;
  const screen = await FakeScreen.connect(url.href, { id: device, ...options });
  await env.relay.waitFor((e) => e.event === 'screenOpen' && e.device === device, 15000, opened);
  env.screens.push(screen);
  return screen;
}

// The pairing request the harness printed for a screen.
async function requested(env, device, from = 0) {
  const line = await env.host.waitFor((l) => l.event === 'pairingRequested' && l.request.screenId === device, 15000, from);
  return line.request;
}

// A screen paired through the whole exchange, with an open channel that has greeted it.
async function pairedScreen(env, device, options) {
  const screen = await screenOf(env, device, options);
  const from = env.host.lines.length;
  screen.shown = await screen.pair();
  const request = await requested(env, device, from);
  await env.host.command(`allow ${request.id}`);
  assert.strictEqual(await screen.result(), 'ok');
  const hs2 = await screen.handshake(env.hostId);
  assert.strictEqual(hs2.op, 'hs2');
  screen.send({ t: 'ping' });
  await screen.nextMessage('pong');
  await screen.nextMessage('host');
  return screen;
}

module.exports = { setup, screenOf, requested, pairedScreen };
