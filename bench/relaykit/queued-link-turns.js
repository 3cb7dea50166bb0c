'use strict';
// Two tablets behind a slow uplink with a real queue: the real shell (its test program,
// at the product's limits) in the host namespace of tests/peers/queued-link, the uplink at
// 2 Mbit/s with 50 ms of round trip and a 1000-packet queue, reno on the shell's side.
// One tablet takes an 8 MiB answer while the other sends a small request every quarter
// second. Prints one JSON line, then the other tablet's longest wait and the large
// answer's share of the link, each beside its aim (at most 3 s; at least 0.85).
//
//   queued-link.py -- node queued-link-turns.js SHELL [LARGE_BYTES]

const { queuedLink } = require('../../tests/peers/queued-link/control.js');
const { setupQueuedShell, pairedTablet } = require('../../tests/relaykit/lib/queued_shell.js');
const { takeTurns } = require('./turns.js');

const [program, largeText = String(8 * 1024 * 1024)] = process.argv.slice(2);
const UPLINK = 2_000_000; // bits a second
const RATE = UPLINK / 8;
const WAIT_AIM_MS = 3000;
const SHARE_AIM = 0.85;

async function main() {
  const link = queuedLink();
  const cleanups = [];
  const t = { after: (fn) => cleanups.push(fn) };
  try {
    await link.command({ cmd: 'set', upRate: UPLINK, downRate: 50_000_000, delayMs: 25, upQueue: 1000,
      downQueue: 1000, loss: 0 });
    const env = await setupQueuedShell(t, program, link);
    const large = await pairedTablet(env, 'bench-large');
    const small = await pairedTablet(env, 'bench-small');
    const before = (await link.stats()).up;
    const { res, longest, share, figures } = await takeTurns(
      () => large.request({ m: 'GET', p: `/api/large/${Number(largeText)}` }, 600000),
      () => small.request({ m: 'GET', p: '/api/echo/small' }, 600000), RATE);
    if (res.s !== 200) throw new Error(`the large answer failed: ${res.s}`);
    const after = (await link.stats()).up;
    console.log(JSON.stringify({ ...figures, mostQueuedPackets: after.mostQueued, dropped: after.dropped - before.dropped }));
    console.log(`queued link: other tablet's longest wait: ${longest.ms} ms (aim <= ${WAIT_AIM_MS} ms)`);
    console.log(`queued link: large answer's share of the link: ${share.toFixed(3)} (aim >= ${SHARE_AIM})`);
  } finally {
    for (const fn of cleanups.reverse()) await fn();
  }
}

main().then(() => process.exit(0), (error) => { console.error(error); process.exit(1); });
