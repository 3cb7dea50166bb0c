'use strict';
// What the relay link makes the real shell hold, beside the aims: lumareth in development
// mode on the stand-in service, with tablets paired in its store, the fake relay and fake
// screens (see tests/relaykit/memory/lib/shell_host.js). Each case runs on a fresh shell;
// memory is the shell's own resident memory, at most while the case runs and once it is
// over, against what it was before. Resident memory includes what the allocator keeps
// after it was given back: glibc's arena per thread keeps freed blocks of a megabyte for
// the thread's next ones (MALLOC_ARENA_MAX=1 in the environment shows the rest alone).
// - messages left unfinished: 10 connections each sending 60 MiB of a message and never its
//   end, from 10 tablets and from one (aim at most +256 MiB, given back once they close);
// - 4 tablets each uploading 30 MiB over 60 s (aim: all answered);
// - a stream toward a stalled relay, across a slow uplink, and toward a stopped service
//   (aim at most +64 MiB each, every text not refused arriving in order);
// - one screen with 200 requests waiting: another screen's requests' wait (aim at most 1 s).
//
//   node relay-memory.js LUMARETH [--upload-seconds N]   (inside xvfb-run and dbus-run-session)

const { PIECE_MAX } = require('../../tests/peers/fake-screen.js');
const h = require('../../tests/relaykit/memory/lib/shell_host.js');

const args = process.argv.slice(2);
const program = args[0];
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i > 0 ? Number(args[i + 1]) : fallback;
};
const uploadSeconds = option('--upload-seconds', 60);
const { MiB, mib } = h;

const memory = async (env) => (await h.settled(() => Math.round(h.shellRss(env) / MiB), "the shell's memory")) * MiB;
const kicks = (env, from) => env.relay.events.slice(from).filter((e) => e.event === 'hostText')
  .map((e) => JSON.parse(e.text)).filter((op) => op.op === 'kick');
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function withShell(tabletIds, options, run) {
  const env = await h.startShellHost(program, tabletIds, options);
  try {
    return await run(env);
  } finally {
    await env.close();
  }
}

// 10 connections, each 60 MiB of a message it never finishes: from 10 tablets at once,
// or from one tablet, one connection after another.
async function unfinished(fromOne) {
  const each = 60 * MiB;
  const count = 10;
  const ids = fromOne ? ['one'] : Array.from({ length: count }, (_, i) => `tab-${i}`);
  const piece = Buffer.alloc(PIECE_MAX, 0x20);
  await withShell([...ids, 'probe'], {}, async (env) => {
    const probe = await h.openTablet(env, 'probe');
    const screens = [];
    if (!fromOne) for (const id of ids) screens.push(await h.openTablet(env, id));
    const before = await memory(env);
    const from = env.relay.events.length;
    const send = (s) => h.sendPieces(s, 1, piece, each / PIECE_MAX).catch(() => {});
    const { peak } = await h.peakRss(env, async () => {
      if (fromOne) {
        for (let i = 0; i < count; i++) {
          const screen = await h.openTablet(env, 'one');
          screens.push(screen);
          await send(screen);
          await h.relayHasAll(env, screen);
        }
      } else {
        await Promise.all(screens.map(send));
        await Promise.all(screens.map((s) => h.relayHasAll(env, s)));
      }
      probe.send({ t: 'ping' });
      await probe.nextMessage('pong', 60000);
    });
    const ended = {};
    for (const kick of kicks(env, from)) ended[kick.reason] = (ended[kick.reason] ?? 0) + 1;
    for (const s of screens) s.close();
    await h.until(() => screens.every((s) => s.socket.readyState === s.socket.CLOSED), 'the connections to close');
    probe.send({ t: 'ping' });
    await probe.nextMessage('pong', 60000);
    const after = await memory(env);
    const where = fromOne ? 'from one tablet' : `from ${count} tablets`;
    console.log(JSON.stringify({ case: `unfinished ${where}`, before_mib: mib(before), most_mib: mib(peak), after_mib: mib(after), ended }));
    console.log(`${count} x ${each / MiB} MiB left unfinished ${where}: resident +${mib(peak - before)} MiB ` +
      `(aim at most +256 MiB), +${mib(after - before)} MiB once they closed (aim: given back); ended: ` +
      Object.entries(ended).map(([reason, n]) => `${n} "${reason}"`).join(', '));
  });
}

// Sends a JSON message's pieces spread evenly over `ms`.
async function sendSpread(screen, message, ms) {
  const text = Buffer.from(JSON.stringify(message));
  const pieces = Math.ceil(text.length / PIECE_MAX);
  const start = Date.now();
  for (let i = 0; i < pieces; i++) {
    const wait = start + (i * ms) / pieces - Date.now();
    if (wait > 0) await h.sleep(wait);
    const end = Math.min((i + 1) * PIECE_MAX, text.length);
    await h.sendPieces(screen, end === text.length ? 0 : 1, text.subarray(i * PIECE_MAX, end), 1);
  }
}

async function uploads() {
  const ids = ['up-0', 'up-1', 'up-2', 'up-3'];
  const size = 30 * MiB;
  await withShell(ids, {}, async (env) => {
    const screens = [];
    for (const id of ids) screens.push(await h.openTablet(env, id));
    const before = await memory(env);
    const body = 'u'.repeat(size);
    const { peak, value: answers } = await h.peakRss(env, () => Promise.all(screens.map(async (s, i) => {
      const answer = s.nextMessage('res', (uploadSeconds + 120) * 1000);
      await sendSpread(s, { t: 'req', id: `up${i}`, m: 'POST', p: '/api/echo', b: body }, uploadSeconds * 1000);
      return answer;
    })));
    const answered = answers.filter((a) => a.s === 200 && a.b.endsWith(body)).length;
    console.log(JSON.stringify({ case: 'uploads', before_mib: mib(before), most_mib: mib(peak), answered }));
    console.log(`4 tablets each uploading 30 MiB over ${uploadSeconds} s: ${answered} of 4 answered in full (aim: all), ` +
      `resident +${mib(peak - before)} MiB`);
  });
}

const numbered = (i) => `${i}:`.padEnd(MiB, 'f');

// The service floods a stream with `count` numbered 1 MiB texts toward the tablet, while
// `hinder` keeps the shell's side from sending; every text must arrive, in order.
async function floodToward(env, tablet, count, sid, hinder) {
  const stream = tablet.openStream(sid, '/api/ws/echo');
  await stream.next('opened', 30000);
  const before = await memory(env);
  let inOrder = true;
  let arrived = 0;
  const { peak } = await h.peakRss(env, async () => {
    const release = await hinder.start();
    stream.text(`flood:${count}:${MiB}`);
    await hinder.during();
    release();
    for (; arrived < count; arrived++) {
      const message = await stream.next(undefined, 120000);
      if (message.t !== 'text' || message.d !== numbered(arrived)) {
        inOrder = false;
        break;
      }
    }
  });
  stream.close(1000, 'done');
  return { grown: peak - before, before, peak, arrived, inOrder };
}

async function streamCases() {
  const count = 200;
  await withShell(['st-a'], {}, async (env) => {
    const tablet = await h.openTablet(env, 'st-a');
    const stalled = await floodToward(env, tablet, count, 1, {
      start: async () => {
        env.proxy.stopReading();
        return () => env.proxy.resumeReading();
      },
      during: () => h.settled(() => h.serviceJson(env, '/api/flood'), "the service's writes", 2000),
    });
    report('a stream toward a stalled relay', count, stalled);

    const stream = tablet.openStream(2, '/api/ws/sink');
    await stream.next('opened', 30000);
    const before = await memory(env);
    const { sent, closed, peak, sink } = await h.sendWhileServiceStopped(env, tablet, stream, 2, count, numbered);
    console.log(JSON.stringify({ case: 'stopped service', before_mib: mib(before), most_mib: mib(peak), sent, closed, sink }));
    console.log(`a stream toward a stopped service, ${sent} x 1 MiB sent: resident +${mib(peak - before)} MiB ` +
      `(aim at most +64 MiB); ended with ${closed.code} "${closed.reason}"; the service got ${sink.count} texts ` +
      `${sink.inOrder ? 'in order' : 'OUT OF ORDER'} and the close ${sink.closed.code} (aim: all not refused, in order)`);
  });

  const rate = 4 * MiB;
  const slowCount = 100;
  await withShell(['st-b'], { uplinkRate: rate }, async (env) => {
    const tablet = await h.openTablet(env, 'st-b');
    const slow = await floodToward(env, tablet, slowCount, 1, { start: async () => () => {}, during: async () => {} });
    report(`a stream across a ${rate / MiB} MiB/s uplink`, slowCount, slow);
  });
}

function report(what, count, { before, peak, grown, arrived, inOrder }) {
  console.log(JSON.stringify({ case: what, before_mib: mib(before), most_mib: mib(peak), arrived, in_order: inOrder }));
  console.log(`${what}, ${count} x 1 MiB from the service: resident +${mib(grown)} MiB (aim at most +64 MiB); ` +
    `${arrived} of ${count} arrived ${inOrder ? 'in order' : 'OUT OF ORDER'} (aim: all, in order)`);
}

async function otherScreen() {
  const waiting = 200;
  const tries = 21;
  await withShell(['busy', 'other'], {}, async (env) => {
    const busy = await h.openTablet(env, 'busy');
    const other = await h.openTablet(env, 'other');
    const waits = async () => {
      const ms = [];
      for (let i = 0; i < tries; i++) {
        const start = process.hrtime.bigint();
        const answer = await other.request({ m: 'GET', p: '/api/status/200' }, 60000);
        if (answer.s !== 200) throw new Error(`the other screen's request was answered ${answer.s}`);
        ms.push(Number(process.hrtime.bigint() - start) / 1e6);
      }
      return ms;
    };
    const alone = await waits();
    const body = 'b'.repeat(128 * 1024);
    const held = Array.from({ length: waiting }, (_, i) => busy.request({ id: `w${i}`, m: 'POST', p: '/api/raw/stall', b: body }, 120000));
    await h.relayHasAll(env, busy);
    const beside = await waits();
    await h.serviceText(env, '/api/raw/release');
    const refused = (await Promise.all(held)).filter((a) => a.s === 429).length;
    const round = (v) => Math.round(v * 10) / 10;
    console.log(JSON.stringify({ case: 'other screen', alone_median_ms: round(median(alone)), beside_median_ms: round(median(beside)), beside_max_ms: round(Math.max(...beside)), refused }));
    console.log(`another screen's request beside one with ${waiting} waiting: median ${round(median(beside))} ms, ` +
      `at most ${round(Math.max(...beside))} ms (aim at most 1000 ms; ${round(median(alone))} ms with none waiting); ` +
      `${refused} of the ${waiting} refused as too many`);
  });
}

async function main() {
  await unfinished(false);
  await unfinished(true);
  await streamCases();
  await otherScreen();
  await uploads();
}

main().then(() => process.exit(0), (error) => { console.error(error); process.exit(1); });
