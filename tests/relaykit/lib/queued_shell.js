'use strict';
// The shell (its test program, lumareth-test-shell) behind the slow uplink of
// tests/peers/queued-link: started in the link's host namespace under Xvfb with a private
// D-Bus session, in development mode on the stand-in local service, with the fake relay
// and the tablets on the relay's side. Driven through the test program's control lines
// (switching remote access on, allowing a pairing, the remote status) and watched
// through its printed host events. Shared by the tests and the benchmark.

const assert = require('node:assert');
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { startFakeRelay } = require('../../peers/fake-relay/fake-relay.js');
const { FakeScreen } = require('../../peers/fake-screen.js');
const { now } = require('./harness.js');

const kServiceRoot = path.join(__dirname, '../../peers/fake-service');

class QueuedShell {
  // `limits`: livenessMs and heldBytes shorten the host's own (none: the product's).
  constructor(program, link, relayUrl, { livenessMs, heldBytes } = {}) {
    this.work = fs.mkdtempSync(path.join(os.tmpdir(), 'lumareth-queued-'));
    this.lines = [];
    this.waiters = [];
    const env = {
      ...process.env,
      XDG_DATA_HOME: path.join(this.work, 'data'),
      LUMARETH_DEV_ROOT: kServiceRoot,
      LUMARETH_NODE: process.execPath,
      LUMARETH_RELAY: 'http://127.0.0.1:9', // a real host, whose relay is the next one
      LUMARETH_TEST_RELAY: relayUrl,
      LUMARETH_TEST_CONTROL: '1',
      ...(livenessMs ? { LUMARETH_TEST_RELAY_LIVENESS_MS: String(livenessMs) } : {}),
      ...(heldBytes ? { LUMARETH_TEST_LINK_HELD_BYTES: String(heldBytes) } : {}),
    };
    this.child = spawn('ip', link.inHost(['xvfb-run', '-a', '-s', '-screen 0 1280x1024x24', 'dbus-run-session', '--',
      program]), { env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const entry = { line, at: now() };
      this.lines.push(entry);
      this.waiters = this.waiters.filter((w) => !w(entry));
    });
  }

  // The first line from index `from` on that matches (a regular expression); its match.
  waitFor(pattern, ms = 30000, from = 0) {
    const test = (entry) => { const m = pattern.exec(entry.line); return m && Object.assign(m, { at: entry.at }); };
    for (const entry of this.lines.slice(from)) {
      const found = test(entry);
      if (found) return Promise.resolve(found);
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`shell: no line matching ${pattern} in ${ms} ms; ` +
        `last: ${JSON.stringify(this.lines.slice(-5).map((l) => l.line))}`)), ms);
      timer.unref(); // a wait nobody needs any more keeps nothing running
      this.waiters.push((entry) => {
        const found = test(entry);
        if (!found) return false;
        clearTimeout(timer);
        resolve(found);
        return true;
      });
    });
  }

  control(command) { this.child.stdin.write(JSON.stringify(command) + '\n'); }

  async status() {
    const from = this.lines.length;
    this.control({ status: true });
    return JSON.parse((await this.waitFor(/^remote status (.*)$/, 30000, from))[1]);
  }

  async statusUntil(check, what, ms = 60000) {
    const deadline = now() + ms;
    for (;;) {
      const status = await this.status();
      if (check(status)) return status;
      if (now() > deadline) throw new Error(`shell: timed out waiting for ${what}: ${JSON.stringify(status)}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  disconnected(from) { return this.waitFor(/^host event disconnected ?(.*)$/, 120000, from); }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.control({ exit: 0 });
      this.child.stdin.end();
    }
    const result = await Promise.race([this.exited, new Promise((r) => setTimeout(() => r(null), 15000))]);
    if (!result) this.child.kill('SIGKILL');
    fs.rmSync(this.work, { recursive: true, force: true });
    return result || this.exited;
  }
}

// A connected shell behind the link and its fake relay; both stop when the test ends.
async function setupQueuedShell(t, program, link, limits = {}) {
  const relay = await startFakeRelay({ address: link.relayAddr });
  const shell = new QueuedShell(program, link, `http://${link.relayAddr}:${relay.port}`, limits);
  t.after(async () => { await shell.stop(); await relay.close(); });
  await shell.waitFor(/^remote host started$/, 60000);
  shell.control({ enable: true });
  await shell.waitFor(/^host event connected$/, 60000);
  const hostId = (await relay.waitFor((e) => e.event === 'hostConnected')).hostId;
  const env = { relay, shell, hostId, screens: [] };
  t.after(() => env.screens.forEach((s) => s.close()));
  return env;
}

// A tablet on the relay's side, paired through the whole exchange, with an open channel.
async function pairedTablet(env, device) {
  const url = new URL(env.relay.url.replace(/^http/, 'ws') + '/screen');
  url.searchParams.set('device', device);
  url.searchParams.set('host', env.hostId);
  const opened = env.relay.events.length;
  const screen = await FakeScreen.connect(url.href, { id: device });
  env.screens.push(screen);
  await env.relay.waitFor((e) => e.event === 'screenOpen' && e.device === device, 30000, opened);
  const from = env.shell.lines.length;
  await screen.pair();
  const id = (await env.shell.waitFor(/^host event requested (.*)$/, 30000, from))[1];
  env.shell.control({ allow: id });
  assert.strictEqual(await screen.result(30000), 'ok');
  assert.strictEqual((await screen.handshake(env.hostId)).op, 'hs2');
  return screen;
}

module.exports = { QueuedShell, setupQueuedShell, pairedTablet };
