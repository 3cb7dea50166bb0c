'use strict';
// The real lumareth on the desktop of a test (run inside xvfb-run and
// dbus-run-session): started in development mode on the stand-in service,
// driven through the page bridge of its windows, its dialogs answered with
// xdotool, its notices read from the fake notification service.

const { spawn, execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const readline = require('readline');

const kPeers = path.join(__dirname, '../../peers');
const kServiceRoot = path.join(kPeers, 'fake-service');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One request on a connection of its own (a kept-alive one may be closed by
// the service just as it is used again); the answer's JSON.
function requestJson(method, url, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        try { resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))); } catch (e) { reject(e); }
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Polls `probe` until it gives a truthy value. The deadline only bounds a
// failure; it is generous so that the checks hold on a loaded machine.
async function until(probe, what, ms = 60000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Lines of a child's stream, kept and waited for.
class Lines {
  constructor(stream) {
    this.all = [];
    this.waiters = [];
    readline.createInterface({ input: stream }).on('line', (line) => {
      this.all.push(line);
      this.waiters = this.waiters.filter((w) => !w(line));
    });
  }

  waitFor(match, what, ms = 60000, from = 0) {
    const found = this.all.slice(from).find(match);
    if (found !== undefined) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no line with ${what} in ${ms} ms`)), ms);
      this.waiters.push((line) => {
        if (!match(line)) return false;
        clearTimeout(timer);
        resolve(line);
        return true;
      });
    });
  }
}

class Lumareth {
  // program: the lumareth executable (or what starts it, with `args`); env:
  // added to the environment, `unset`: taken out of it; `dev`: whether to
  // choose development mode on the stand-in service here.
  constructor(program, { args = [], env = {}, unset = [], dev = true, work = fs.mkdtempSync(path.join(os.tmpdir(), 'lumareth-road-')) } = {}) {
    this.work = work;
    this.dataDir = path.join(work, 'data', 'dev.tessavar.lumareth');
    this.portFile = path.join(work, `port-${crypto.randomBytes(4).toString('hex')}`);
    this.driveToken = crypto.randomBytes(16).toString('hex');
    const inherited = { ...process.env };
    for (const name of unset) delete inherited[name];
    this.child = spawn(program, args, {
      env: {
        ...inherited,
        XDG_DATA_HOME: path.join(work, 'data'),
        ...(dev ? { LUMARETH_DEV_ROOT: kServiceRoot, LUMARETH_NODE: process.execPath } : {}),
        FAKE_SERVICE_PORT_FILE: this.portFile,
        FAKE_SERVICE_DRIVE_TOKEN: this.driveToken,
        ...env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.stdout = new Lines(this.child.stdout);
    this.stderr = new Lines(this.child.stderr);
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
  }

  async base() {
    if (!this.url) {
      const port = await until(() => fs.existsSync(this.portFile) && fs.readFileSync(this.portFile, 'utf8'),
        "the service's port");
      this.url = `http://127.0.0.1:${port}`;
    }
    return this.url;
  }

  async pages() {
    return requestJson('GET', `${await this.base()}/_drive/pages`, { 'x-drive-token': this.driveToken });
  }

  pageOf(label) {
    return until(async () => (await this.pages()).filter((p) => p.label === label).pop(), `a page of ${label}`);
  }

  // Runs an app command in the newest page of the window: {ok: value} or {err: text}.
  async call(label, name, args = null) {
    return requestJson('POST', `${await this.base()}/_drive/call`, { 'x-drive-token': this.driveToken },
      JSON.stringify({ label, name, args }));
  }

  // The value of a command that must succeed.
  async value(name, args = null, label = 'main') {
    const answer = await this.call(label, name, args);
    if (!('ok' in answer)) throw new Error(`${name} failed: ${JSON.stringify(answer)}`);
    return answer.ok;
  }

  // The remote status once `check` holds, woken by the host's change counter.
  async statusUntil(check, what, ms = 60000) {
    const deadline = Date.now() + ms;
    let seen = Number.MAX_SAFE_INTEGER;
    for (;;) {
      const status = await this.value('remote_status');
      if (check(status)) return status;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(status)}`);
      seen = await this.value('remote_wait', { seen });
    }
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    return this.exited;
  }

  // Stops the run and removes its folder.
  async remove() {
    const exited = await this.stop();
    fs.rmSync(this.work, { recursive: true, force: true });
    return exited;
  }
}

// The fake notification service on the session bus.
class Notifications {
  constructor() {
    this.child = spawn('/usr/bin/python3', [path.join(kPeers, 'fake-notifications/fake_notifications.py'), 'accept'],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = new Lines(this.child.stdout);
  }

  ready() { return this.lines.waitFor((l) => l === 'ready', 'ready'); }

  // Every Notify call so far as [app, replaces, icon, title, body].
  get notices() { return this.lines.all.filter((l) => l.startsWith('[')).map((l) => JSON.parse(l)); }

  async notice(title, ms = 60000) {
    const line = await this.lines.waitFor((l) => l.startsWith('[') && JSON.parse(l)[3] === title, title, ms);
    return JSON.parse(line);
  }

  stop() { this.child.stdin.end(); }
}

// Top-level windows of one title (an anchored pattern), as xdotool finds them.
function windowsNamed(pattern) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', pattern], { encoding: 'utf8' })
      .split(/\s+/).filter(Boolean);
  } catch (e) {
    return []; // xdotool exits 1 when nothing matches
  }
}

function geometry(wid) {
  const out = execFileSync('xdotool', ['getwindowgeometry', '--shell', wid], { encoding: 'utf8' });
  const value = (k) => Number(new RegExp(`${k}=(\\d+)`).exec(out)[1]);
  return { width: value('WIDTH'), height: value('HEIGHT') };
}

// A GTK message dialog lays its buttons out as one row across its foot: with
// two, the cancelling one fills the left half and the affirmative the right.
function clickButton(wid, where) {
  const { width, height } = geometry(wid);
  const x = { left: Math.round(width / 4), middle: Math.round(width / 2), right: Math.round((3 * width) / 4) }[where];
  execFileSync('xdotool', ['mousemove', '--window', wid, String(x), String(height - 20), 'click', '1']);
}

function gone(wid) {
  try {
    execFileSync('xdotool', ['getwindowname', wid], { stdio: 'ignore' });
    return false;
  } catch (e) {
    return true;
  }
}

// Types the keys into the window once it has the input focus, as a person
// would: the window manager sees them too (alt+F4 closes the window).
async function pressKeys(wid, ...keys) {
  await until(() => {
    execFileSync('xdotool', ['windowactivate', '--sync', wid], { stdio: 'ignore' });
    return execFileSync('xdotool', ['getwindowfocus'], { encoding: 'utf8' }).trim() === wid;
  }, `the focus on window ${wid}`);
  execFileSync('xdotool', ['key', '--clearmodifiers', ...keys]);
}

// Sends the window manager an event: a property change on the root window.
function nudgeWindowManager() {
  execFileSync('xprop', ['-root', '-f', '_LUMARETH_TEST_NUDGE', '32c', '-set', '_LUMARETH_TEST_NUDGE',
    String(Math.floor(Math.random() * 2 ** 30))]);
}

module.exports = { Lumareth, Notifications, windowsNamed, clickButton, pressKeys, gone, nudgeWindowManager, until, sleep };
