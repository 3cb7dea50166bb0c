'use strict';
// What the host holds while the relay has stopped reading its socket and a screen sends
// many large requests: the e2e host with the shell's service handler in front of the
// fake local service, whose /api/echo answers what it received. For each number of 1 MiB
// requests, a fresh host: its resident memory before, at most while the link lasts, and
// once the link has ended, beside the aim (at most +64 MiB, and given back). The liveness
// limit is shortened to 15 s (the product's is 60 s); the memory is reached within seconds.
//
//   node stalled-relay.js HARNESS [COUNT...]

const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');
const { startFakeRelay } = require('../../tests/peers/fake-relay/fake-relay.js');
const { startFakeTicket } = require('../../tests/peers/fake-ticket/fake-ticket.js');
const { Harness } = require('../../tests/relaykit/lib/harness.js');
const { pairedScreen } = require('../../tests/relaykit/lib/paired.js');
const { stallWithRequests, MiB } = require('../../tests/relaykit/lib/stall.js');

const [program, ...countTexts] = process.argv.slice(2);
const counts = countTexts.length ? countTexts.map(Number) : [150, 600];
const remoteToken = 'r'.repeat(64);
const aimMiB = 64;

function startService() {
  const main = path.join(__dirname, '../../tests/peers/fake-service/server/dist/src/main.js');
  const child = spawn(process.execPath, [main], {
    env: { ...process.env, LUMARETH_REMOTE_TOKEN: remoteToken }, stdio: ['pipe', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`the fake service ended (${code})`)));
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const ready = /^LUMARETH_READY (\S+)/.exec(line);
      if (ready) resolve({ child, url: ready[1] });
    });
  });
}

const mib = (bytes) => Math.round((bytes / MiB) * 10) / 10;

async function once(count) {
  const service = await startService();
  const relay = await startFakeRelay({});
  const ticket = await startFakeTicket({});
  const host = new Harness(program, {
    relay: relay.url,
    ticketUrl: ticket.ticketUrl,
    args: ['--service', service.url, '--remote-token', remoteToken, '--liveness-ms', '15000',
      '--first-backoff-ms', '600000'],
  });
  const env = { relay, host, screens: [], hostId: (await host.statusUntil((s) => s.connected)).registration.hostId };
  try {
    const screen = await pairedScreen(env, 'stall-tab');
    const figures = await stallWithRequests(env, screen, { count, path: '/api/echo', settleMs: 20000 });
    const { baseline, most, after } = figures;
    const grown = mib(most.rss - baseline.rss);
    const left = mib(after.rss - baseline.rss);
    console.log(JSON.stringify({
      requests: count, before_mib: mib(baseline.rss), most_mib: mib(most.rss), after_mib: mib(after.rss),
      grown_mib: grown, left_mib: left, held_most_mib: mib(most.heldBytes), queued_most_mib: mib(most.outgoingBytes),
      in_flight_most: most.requestsInFlight, held_after: after.heldBytes, in_flight_after: after.requestsInFlight,
      stalled_ms: figures.stalledMs,
    }));
    console.log(`stalled relay, ${count} x 1 MiB requests: resident +${grown} MiB while the link lasted ` +
      `(aim at most +${aimMiB}), +${left} MiB once it ended with ${after.heldBytes} bytes held ` +
      `(aim: given back, 0 held)`);
  } finally {
    env.screens.forEach((s) => s.close());
    await host.stop();
    await relay.close();
    await ticket.close();
    service.child.stdin.end();
  }
}

async function main() {
  for (const count of counts) await once(count);
}

main().then(() => process.exit(0), (error) => { console.error(error); process.exit(1); });
