'use strict';
// What the host holds while the relay has stopped reading its socket and a screen sends
// many large requests: the e2e host with the shell's service handler in front of the
// fake local service, whose /api/echo answers what it received. For each number of 1 MiB
// requests, a fresh host: its resident memory before, at most while the link lasts, and
// once the link has ended, beside the aim (at most +64 MiB, and given back). The liveness
// limit is shortened to 15 s (the product's is 60 s); the memory is reached within seconds.
//
//   node stalled-relay.js HARNESS [COUNT...]

const { withServiceHost } = require('../../tests/relaykit/lib/fake_service.js');
const { pairedScreen } = require('../../tests/relaykit/lib/paired.js');
const { stallWithRequests, MiB } = require('../../tests/relaykit/lib/stall.js');

const [program, ...countTexts] = process.argv.slice(2);
const counts = countTexts.length ? countTexts.map(Number) : [150, 600];
const aimMiB = 64;

const mib = (bytes) => Math.round((bytes / MiB) * 10) / 10;

async function once(count) {
  const args = ['--liveness-ms', '15000', '--first-backoff-ms', '600000'];
  await withServiceHost(program, args, async (env) => {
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
  });
}

async function main() {
  for (const count of counts) await once(count);
}

main().then(() => process.exit(0), (error) => { console.error(error); process.exit(1); });
