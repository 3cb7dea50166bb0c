'use strict';
// A relay that stops reading the host's socket while a paired screen sends many large
// requests to the echoing application behind the host: what the host holds while the
// link lasts, and what it still holds once the link has ended. Shared by the test and
// the benchmark.

const { now } = require('./harness.js');

const MiB = 2 ** 20;

function largest(most, status) {
  return {
    rss: Math.max(most.rss, status.rss),
    heldBytes: Math.max(most.heldBytes, status.heldBytes ?? Infinity),
    requestsInFlight: Math.max(most.requestsInFlight, status.requestsInFlight ?? Infinity),
    outgoingBytes: Math.max(most.outgoingBytes, status.outgoingBytes),
  };
}

// Sends `count` POST requests to `path` of `bytes` each (as base64) once the relay has stopped reading,
// watches the host's status until the link ends, then until what it held is given back
// (at most `settleMs`). Returns the status before, the largest figures seen while
// connected, the status after, and how many requests were answered.
async function stallWithRequests(env, screen, { count, bytes = MiB, path = '/echo', settleMs = 10000 }) {
  const body = Buffer.alloc(bytes, 'x').toString('base64');
  const baseline = await env.host.status();
  env.relay.command({ cmd: 'stopReading', chatterMs: 100 });
  const from = env.host.lines.length;
  const started = now();
  // One request at a time, between looks at the host's status.
  const sent = (async () => {
    for (let i = 0; i < count; i++) {
      screen.send({ t: 'req', id: `stalled-${i}`, m: 'POST', p: path, b: body, b64: true });
      await new Promise((r) => setImmediate(r));
    }
  })();
  let most = { rss: 0, heldBytes: 0, requestsInFlight: 0, outgoingBytes: 0 };
  for (;;) {
    const status = await env.host.status();
    if (!status.connected) break;
    most = largest(most, status);
    await new Promise((r) => setTimeout(r, 20));
  }
  await sent;
  const ended = await env.host.waitFor((l) => l.event === 'disconnected', 20000, from);
  let after;
  try {
    after = await env.host.statusUntil((s) => s.heldBytes === 0 && s.requestsInFlight === 0, settleMs);
  } catch (e) {
    after = await env.host.status();
  }
  const answered = screen.arrivals.filter((type) => type === 'res').length;
  return { baseline, most, after, ended, answered, stalledMs: ended.at - started };
}

module.exports = { stallWithRequests, MiB };
