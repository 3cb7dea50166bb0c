'use strict';
// Round trip of a small screen request on loopback: a fake screen's "req" through the
// fake relay, the host's channel and the shell's service handler to the fake local
// service and back, next to the same GET sent straight to the fake service over HTTP
// (a new connection per request, as the handler makes). The two alternate request by
// request, the order swapping every pair, so that a change of the machine's load hits
// both. Prints one JSON line with p50 and p99 of both in milliseconds and the median of
// the pairs' differences, then that figure beside its aim (under 2 ms).
//
//   node screen-request-rtt.js HARNESS [REQUESTS]

const http = require('http');
const { withServiceHost } = require('../../tests/relaykit/lib/fake_service.js');
const { pairedScreen } = require('../../tests/relaykit/lib/paired.js');

const [program, countText = '1000'] = process.argv.slice(2);
const total = Number(countText);
const warmUp = 100;
const requestPath = '/api/status/200';

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, { agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    }).on('error', reject);
  });
}

const elapsedMs = async (once) => {
  const start = process.hrtime.bigint();
  await once();
  return Number(process.hrtime.bigint() - start) / 1e6;
};

// Milliseconds of `count` calls of each of `a` and `b`, a pair at a time, the order
// swapping every pair; each list sorted, and the pairs' differences (a - b) sorted.
async function alternating(count, a, b) {
  const first = [], second = [], differences = [];
  for (let i = 0; i < count; i++) {
    let msA, msB;
    if (i % 2 === 0) {
      msA = await elapsedMs(a);
      msB = await elapsedMs(b);
    } else {
      msB = await elapsedMs(b);
      msA = await elapsedMs(a);
    }
    first.push(msA);
    second.push(msB);
    differences.push(msA - msB);
  }
  const sorted = (list) => list.sort((x, y) => x - y);
  return [sorted(first), sorted(second), sorted(differences)];
}
const at = (sorted, p) => sorted[Math.floor(p * (sorted.length - 1))];
const round = (ms) => Math.round(ms * 1000) / 1000;

async function main() {
  await withServiceHost(program, [], async (env, service) => {
    const screen = await pairedScreen(env, 'rtt-tab');
    const viaChannel = async () => {
      const res = await screen.request({ p: requestPath });
      if (res.s !== 200) throw new Error(`the channel answered ${JSON.stringify(res)}`);
    };
    const direct = async () => {
      const status = await get(new URL(requestPath, service.url));
      if (status !== 200) throw new Error(`the service answered ${status}`);
    };
    await alternating(warmUp, viaChannel, direct);
    const [channel, straight, added] = await alternating(total, viaChannel, direct);
    console.log(JSON.stringify({
      requests: total,
      channel_p50_ms: round(at(channel, 0.5)), channel_p99_ms: round(at(channel, 0.99)),
      direct_p50_ms: round(at(straight, 0.5)), direct_p99_ms: round(at(straight, 0.99)),
      added_p50_ms: round(at(added, 0.5)),
    }));
    console.log(`screen request through relay, channel and handler over direct HTTP, median of alternating pairs: ` +
      `+${round(at(added, 0.5))} ms (aim under 2)`);
  });
}

main().then(() => process.exit(0), (error) => { console.error(error); process.exit(1); });
