'use strict';
// Pairings per second through the fake relay on loopback, host side: fake screens pair
// with relaykit-e2e-host, which allows each request as soon as it is shown, up to 20 at
// a time (the host's limit of pending pairings). Prints one JSON line with the rate.
//
//   node pairing-rate.js HARNESS [PAIRINGS]

const { startFakeRelay } = require('../../tests/peers/fake-relay/fake-relay.js');
const { startFakeTicket } = require('../../tests/peers/fake-ticket/fake-ticket.js');
const { FakeScreen } = require('../../tests/peers/fake-screen.js');
const { Harness } = require('../../tests/relaykit/lib/harness.js');

const [program, countText = '200'] = process.argv.slice(2);
const total = Number(countText);
const concurrency = 20;

async function main() {
  const relay = await startFakeRelay({});
  const ticket = await startFakeTicket({});
  const host = new Harness(program, { relay: relay.url, ticketUrl: ticket.ticketUrl });
  const status = await host.statusUntil((s) => s.connected);
  const hostId = status.registration.hostId;
  const screenUrl = (device) => {
    const url = new URL(relay.url.replace(/^http/, 'ws') + '/screen');
    url.searchParams.set('device', device);
    url.searchParams.set('host', hostId);
    return url.href;
  };
  // Allow every request the host shows.
  let scanned = 0;
  const allowAll = setInterval(() => {
    for (; scanned < host.lines.length; scanned++) {
      const line = host.lines[scanned];
      if (line.event === 'pairingRequested') host.send(`allow ${line.request.id}`);
    }
  }, 1);

  let next = 0;
  const start = process.hrtime.bigint();
  async function worker() {
    while (next < total) {
      const device = `bench-${next++}`;
      const screen = await FakeScreen.connect(screenUrl(device), { id: device });
      await relay.waitFor((e) => e.event === 'screenOpen' && e.device === device, 15000);
      await screen.pair();
      if ((await screen.result()) !== 'ok') throw new Error(`pairing ${device} failed`);
      screen.close();
    }
  }
  await Promise.all(Array.from({ length: concurrency }, worker));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  clearInterval(allowAll);
  console.log(JSON.stringify({ pairings: total, seconds: Number(seconds.toFixed(3)), pairings_per_s: Math.round(total / seconds) }));
  await host.stop();
  await relay.close();
  await ticket.close();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
