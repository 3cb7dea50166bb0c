'use strict';
// Two tablets on a slow uplink: the host reaches the fake relay through the rate-limited
// proxy (tests/peers/slow-link) at 2 Mbit/s while one tablet takes an 8 MiB answer and the
// other sends a small request every quarter second. Prints one JSON line, then the other
// tablet's longest wait and the large answer's share of the link's rate, each beside its
// aim (at most 3 s: a 192 KiB piece takes 0.75 s at that rate; at least 0.9).
//
//   node slow-link-turns.js HARNESS [LARGE_BYTES]

const { setup, pairedScreen } = require('../../tests/relaykit/lib/paired.js');
const { takeTurns } = require('./turns.js');

const [program, largeText = String(8 * 1024 * 1024)] = process.argv.slice(2);
const RATE = 2 * 1024 * 1024 / 8; // bytes per second
const WAIT_AIM_MS = 3000;
const SHARE_AIM = 0.9;

async function main() {
  const cleanups = [];
  const t = { after: (fn) => cleanups.push(fn) };
  try {
    const env = await setup(t, program, [], { uplink: RATE });
    const large = await pairedScreen(env, 'bench-large');
    const small = await pairedScreen(env, 'bench-small');
    let sent = 0;
    const { longest, share, figures } = await takeTurns(
      () => large.request({ p: `/large/${Number(largeText)}`, rb64: true }, 600000),
      () => small.request({ p: '/echo', id: `small-${sent++}` }, 600000), RATE);
    console.log(JSON.stringify(figures));
    console.log(`other tablet's longest wait: ${longest.ms} ms (aim <= ${WAIT_AIM_MS} ms)`);
    console.log(`large answer's share of the link: ${share.toFixed(3)} (aim >= ${SHARE_AIM})`);
  } finally {
    for (const fn of cleanups.reverse()) await fn();
  }
}

main().then(() => process.exit(0), (error) => { console.error(error); process.exit(1); });
