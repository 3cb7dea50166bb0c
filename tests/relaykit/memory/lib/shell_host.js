'use strict';
// The real lumareth with tablets already paired, for the tests and benchmarks of what
// the relay link makes the shell hold. The shell runs in development mode on the
// stand-in service (inside xvfb-run and dbus-run-session), its remote store seeded with
// a host key and the tablets' records, so that no pairing prompt is needed; it reaches
// the fake relay through a proxy of this file that can stop reading the shell's side.
// Tablets reach the relay directly and open their channels at once.

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const { startFakeRelay } = require('../../../peers/fake-relay/fake-relay.js');
const { FakeScreen, newKey, b64u, PIECE_MAX } = require('../../../peers/fake-screen.js');
const { Lumareth, until, sleep } = require('../../../pairing/lib/desktop.js');
const { startSlowLink } = require('../../../peers/slow-link/slow-link.js');

const MiB = 2 ** 20;

// A TCP proxy to the relay whose reading of the shell's side can be stopped: the shell's
// writes then stall in its socket, as behind a relay that has stopped reading.
async function startRelayProxy(port) {
  const clients = new Set();
  let paused = false;
  const server = net.createServer((client) => {
    const upstream = net.connect(port, '127.0.0.1');
    clients.add(client);
    client.on('data', (data) => { if (!upstream.write(data)) client.pause(); });
    upstream.on('drain', () => { if (!paused) client.resume(); });
    upstream.on('data', (data) => client.write(data));
    const end = () => { client.destroy(); upstream.destroy(); clients.delete(client); };
    client.on('error', end).on('close', end);
    upstream.on('error', end).on('close', end);
    if (paused) client.pause();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    stopReading() { paused = true; for (const c of clients) c.pause(); },
    resumeReading() { paused = false; for (const c of clients) c.resume(); },
    close() { for (const c of clients) c.destroy(); return new Promise((resolve) => server.close(resolve)); },
  };
}

// The host key in the store's form, and the public point tablets pin.
function newHostKey() {
  const { privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const jwk = privateKey.export({ format: 'jwk' });
  const pub = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
  return {
    stored: { jwk: { crv: 'P-256', d: jwk.d, ext: true, key_ops: ['deriveBits'], kty: 'EC', x: jwk.x, y: jwk.y }, pub: b64u(pub) },
    pub,
  };
}

function seedStore(dataDir, hostKey, tablets) {
  const remote = path.join(dataDir, 'remote');
  fs.mkdirSync(remote, { recursive: true });
  const screens = tablets.map((t) => ({
    id: t.id, name: t.name, platform: 'ios', pub: b64u(t.key.pub), signingKey: null, pairedAt: Date.now(),
    lastSeen: null, push: null,
  }));
  const state = { version: 1, key: hostKey.stored, registration: null, screens, seen: [], disabled: false };
  fs.writeFileSync(path.join(remote, 'remote.json'), JSON.stringify(state, null, 2) + '\n');
}

function getText(url) {
  return new Promise((resolve, reject) => {
    http.get(url, { agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    }).on('error', reject);
  });
}

// The shell with `tabletIds` paired, connected to the relay. `close()` ends it all.
// With `uplinkRate` (bytes per second), what the shell sends the relay crosses a slow link.
async function startShellHost(program, tabletIds, { uplinkRate } = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lumareth-memory-'));
  const tablets = tabletIds.map((id) => ({ id, name: `Tablet ${id}`, key: newKey() }));
  const hostKey = newHostKey();
  seedStore(path.join(work, 'data', 'dev.tessavar.lumareth'), hostKey, tablets);
  const relay = await startFakeRelay({});
  const proxy = await startRelayProxy(relay.port);
  const uplink = uplinkRate ? await startSlowLink({ to: proxy.port, rate: uplinkRate }) : null;
  const report = path.join(work, 'service-report.json');
  const shell = new Lumareth(program, {
    work, env: { LUMARETH_RELAY: `http://127.0.0.1:${(uplink ?? proxy).port}`, FAKE_SERVICE_REPORT: report },
  });
  const connected = await relay.waitFor((e) => e.event === 'hostConnected', 120000);
  const env = {
    shell, relay, proxy, hostKey, hostId: connected.hostId, screens: [],
    tablet: (id) => tablets.find((t) => t.id === id),
    servicePid: () => JSON.parse(fs.readFileSync(report, 'utf8')).pid,
    async close() {
      env.screens.forEach((s) => s.close());
      const exited = await shell.remove();
      if (uplink) await uplink.close();
      await proxy.close();
      await relay.close();
      return exited;
    },
  };
  countRelayIntake(env);
  return env;
}

// The resident memory of the shell's own process, in bytes.
function shellRss(env) {
  const status = fs.readFileSync(`/proc/${env.shell.child.pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

// Counts the bytes the relay has taken from each screen connection (by cid): once it has
// taken them, it has passed them on to the shell's socket.
function countRelayIntake(env) {
  const taken = new Map();
  env.relay.on('event', (e) => {
    if (e.event !== 'screenOpen') return;
    const screen = env.relay.screens.get(e.cid);
    taken.set(e.cid, 0);
    screen.ws.on('message', (data) => taken.set(e.cid, taken.get(e.cid) + data.length));
  });
  env.relayTaken = (cid) => taken.get(cid) ?? 0;
}

// A paired tablet's new connection with its channel open. Frames it sends are counted
// in `sentBytes`, so that relayHasAll() can tell when the relay has them all.
async function openTablet(env, id) {
  const tablet = env.tablet(id);
  const url = new URL(env.relay.url.replace(/^http/, 'ws') + '/screen');
  url.searchParams.set('device', id);
  url.searchParams.set('name', tablet.name);
  url.searchParams.set('platform', 'ios');
  url.searchParams.set('host', env.hostId);
  const from = env.relay.events.length;
  const screen = await FakeScreen.connect(url.href, { id, name: tablet.name });
  const opened = await env.relay.waitFor((e) => e.event === 'screenOpen' && e.device === id, 30000, from);
  screen.relayCid = opened.cid;
  screen.key = tablet.key;
  screen.hostKey = env.hostKey.pub;
  const hs2 = await screen.handshake(env.hostId);
  if (hs2.op !== 'hs2') throw new Error(`no channel for ${id}: ${JSON.stringify(hs2)}`);
  screen.sentBytes = 0;
  const sendFrame = screen.sendFrame.bind(screen);
  screen.sendFrame = (frame) => { screen.sentBytes += frame.length; sendFrame(frame); };
  env.screens.push(screen);
  screen.send({ t: 'ping' });
  await screen.nextMessage('pong', 30000);
  return screen;
}

// Sends `count` pieces of `kind` whose text is `piece`, each once the one before has gone
// into the socket, so that what waits to be sent stays small.
async function sendPieces(screen, kind, piece, count) {
  const plain = Buffer.concat([Buffer.from([kind]), piece]);
  for (let i = 0; i < count; i++) {
    const frame = screen.sealFrame(plain);
    screen.sentBytes += frame.length;
    await new Promise((resolve, reject) => screen.socket.send(frame, { binary: true }, (e) => (e ? reject(e) : resolve())));
  }
}

// Sends a JSON message in pieces, each once the one before has gone into the socket.
async function sendMessage(screen, message) {
  const text = Buffer.from(JSON.stringify(message));
  for (let offset = 0; offset < text.length; offset += PIECE_MAX) {
    const end = Math.min(offset + PIECE_MAX, text.length);
    await sendPieces(screen, end === text.length ? 0 : 1, text.subarray(offset, end), 1);
  }
}

// Resolves once the relay has taken every frame the screen sent, or the screen's socket
// has closed (when a frame sent as it closed may never arrive).
function relayHasAll(env, screen) {
  const done = () => env.relayTaken(screen.relayCid) >= screen.sentBytes || screen.socket.readyState === screen.socket.CLOSED;
  return until(done, 'the relay to take every frame', 120000);
}

// The highest resident memory seen while `during` runs, sampled every 50 ms.
async function peakRss(env, during) {
  let peak = shellRss(env);
  let running = true;
  const sampler = (async () => {
    while (running) {
      try { peak = Math.max(peak, shellRss(env)); } catch (e) { /* the shell has ended */ }
      await sleep(50);
    }
  })();
  try {
    const value = await during();
    return { peak, value };
  } finally {
    running = false;
    await sampler;
  }
}

// Texts `text(0)`, `text(1)`, ... sent on the open stream `sid` while the local service is
// stopped, until the shell ends the stream or `count` are sent; then the service goes on
// and is awaited until it has seen the stream end. The shell's highest resident memory
// meanwhile, the close the tablet got and what the service took (its /api/sink state).
async function sendWhileServiceStopped(env, tablet, stream, sid, count, text) {
  const service = env.servicePid();
  process.kill(service, 'SIGSTOP');
  let sent = 0;
  let closed;
  const { peak } = await peakRss(env, async () => {
    const close = stream.next('close', 120000).then((message) => { closed = message; });
    while (!closed && sent < count) await sendMessage(tablet, { t: 'text', sid, d: text(sent++) });
    await close;
  }).finally(() => process.kill(service, 'SIGCONT'));
  const sink = await until(async () => {
    const state = await serviceJson(env, '/api/sink');
    return state.closed && state;
  }, 'the service to see the stream end', 60000);
  return { sent, closed, peak, sink };
}

// Resolves once `probe()` has given the same value for `quietMs`.
async function settled(probe, what, quietMs = 1000, ms = 120000) {
  const deadline = Date.now() + ms;
  let last = await probe();
  let since = Date.now();
  for (;;) {
    await sleep(100);
    const now = await probe();
    if (JSON.stringify(now) !== JSON.stringify(last)) {
      last = now;
      since = Date.now();
    } else if (Date.now() - since >= quietMs) {
      return now;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} to settle`);
  }
}

// The text of a GET to the stand-in service, straight from it.
async function serviceText(env, pathname) {
  return getText(`${await env.shell.base()}${pathname}`);
}

async function serviceJson(env, pathname) {
  return JSON.parse(await serviceText(env, pathname));
}

const mib = (bytes) => Math.round((bytes / MiB) * 10) / 10;

module.exports = {
  MiB, mib, startShellHost, shellRss, openTablet, sendPieces, sendMessage, relayHasAll, peakRss, sendWhileServiceStopped, settled, serviceText, serviceJson, until, sleep,
};
