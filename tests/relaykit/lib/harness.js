'use strict';
// Drives relaykit-e2e-host from a Node test: starts it with a data folder, a ticket URL
// and LUMARETH_RELAY, collects its JSON lines and waits for the ones a test expects.

const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');

const now = () => Number(process.hrtime.bigint() / 1000000n);

class Harness {
  constructor(program, { relay, ticketUrl, dataDir, args = [], env = {} }) {
    this.dataDir = dataDir || fs.mkdtempSync(path.join(os.tmpdir(), 'relaykit-e2e-'));
    this.lines = [];
    this.waiters = [];
    this.child = spawn(program, ['--data', this.dataDir, '--ticket-url', ticketUrl, ...args], {
      env: { ...process.env, LUMARETH_RELAY: relay, ...env },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const entry = { ...JSON.parse(line), at: now() };
      this.lines.push(entry);
      this.waiters = this.waiters.filter((w) => !w(entry));
    });
  }

  // The first line from index `from` on that matches.
  waitFor(match, ms = 15000, from = 0) {
    const found = this.lines.slice(from).find(match);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`harness: no matching line in ${ms} ms; last: ${JSON.stringify(this.lines.slice(-5))}`)), ms);
      this.waiters.push((entry) => {
        if (!match(entry)) return false;
        clearTimeout(timer);
        resolve(entry);
        return true;
      });
    });
  }

  event(name, from = 0, ms) { return this.waitFor((l) => l.event === name, ms, from); }

  send(line) { this.child.stdin.write(line + '\n'); }

  async status() {
    const from = this.lines.length;
    this.send('status');
    return (await this.waitFor((l) => l.status !== undefined, 15000, from)).status;
  }

  // Polls the status until `check` holds.
  async statusUntil(check, ms = 15000) {
    const deadline = now() + ms;
    for (;;) {
      const status = await this.status();
      if (check(status)) return status;
      if (now() > deadline) throw new Error(`harness: status never matched: ${JSON.stringify(status)}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  async command(line) {
    const from = this.lines.length;
    this.send(line);
    return this.waitFor((l) => l.reply !== undefined, 15000, from);
  }

  state() { return JSON.parse(fs.readFileSync(path.join(this.dataDir, 'remote', 'remote.json'), 'utf8')); }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.send('stop');
      this.child.stdin.end();
    }
    const result = await Promise.race([this.exited, new Promise((r) => setTimeout(() => r(null), 10000))]);
    if (!result) { this.child.kill('SIGKILL'); return this.exited; }
    return result;
  }
}

module.exports = { Harness, now };
