'use strict';
// The whole road of a tablet on a real desktop: the real lumareth in
// development mode on the stand-in service, whose page switches remote access
// on; the fake relay; fake screens that pair and are answered in the shell's
// real prompt with xdotool (Allow, Deny, closing it, a late Allow); a paired
// screen's request and stream reaching the service; the notices on the fake
// notification service; and a removal from the page.
//
//   node road_test.js LUMARETH   (inside xvfb-run and dbus-run-session)

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('child_process');
const { startFakeRelay } = require('../peers/fake-relay/fake-relay.js');
const { FakeScreen } = require('../peers/fake-screen.js');
const { Lumareth, Notifications, windowsNamed, clickButton, pressKeys, gone, nudgeWindowManager, until } = require(
  './lib/desktop.js');

const [program] = process.argv.slice(2);
const kPrompt = '^Pair a tablet with Lumareth\\?$';
const kPairedTitle = 'Lumareth: a tablet was paired';
const kRemovedTitle = 'Lumareth: a tablet was removed';

const env = {};
const seenPrompts = new Set();

async function screenOf(device, name) {
  const url = new URL(`${env.relay.url.replace(/^http/, 'ws')}/screen`);
  url.searchParams.set('device', device);
  url.searchParams.set('name', name);
  url.searchParams.set('platform', 'ios');
  url.searchParams.set('host', env.hostId);
  const from = env.relay.events.length;
  const screen = await FakeScreen.connect(url.href, { id: device, name });
  const opened = await env.relay.waitFor((e) => e.event === 'screenOpen' && e.device === device, 30000, from);
  screen.relayCid = opened.cid;
  return screen;
}

// The prompt that opened for the newest pairing request.
async function newPrompt() {
  const wid = await until(() => windowsNamed(kPrompt).find((w) => !seenPrompts.has(w)), 'a pairing prompt');
  seenPrompts.add(wid);
  return wid;
}

// A screen that has asked to pair, its code shown in a waiting request.
async function askingScreen(device, name) {
  const screen = await screenOf(device, name);
  const shown = await screen.pair();
  const prompt = await newPrompt();
  const status = await env.shell.statusUntil((s) => s.pairings.some((p) => p.screenId === device), 'the request');
  const request = status.pairings.find((p) => p.screenId === device);
  assert.strictEqual(request.code, shown.code);
  assert.strictEqual(request.fingerprint, shown.fingerprint);
  assert.strictEqual(request.name, name);
  return { screen, prompt };
}

const pairedIds = async () => (await env.shell.value('remote_status')).screens.map((s) => s.id);

// The channel's answer to one request.
async function request(screen, id, path) {
  screen.send({ t: 'req', id, m: 'GET', p: path });
  const answer = await screen.messages.next((m) => m.message.t === 'res' && m.message.id === id, `res ${id}`, 30000);
  return answer.message;
}

describe('a tablet on the road from pairing to removal', () => {
  before(async () => {
    env.wm = spawn('openbox', [], { stdio: 'ignore' });
    env.relay = await startFakeRelay({});
    env.notifications = new Notifications();
    await env.notifications.ready();
    env.shell = new Lumareth(program, { env: { LUMARETH_RELAY: env.relay.url } });
    await env.shell.pageOf('main');
  });

  after(async () => {
    const exited = await env.shell.remove();
    env.notifications.stop();
    await env.relay.close();
    env.wm.kill();
    assert.deepStrictEqual(exited, { code: 0, signal: null });
  });

  it('switching remote access on in the page connects the host with a ticket from the service', async () => {
    const off = await env.shell.value('remote_status');
    assert.strictEqual(off.enabled, false);
    const on = await env.shell.value('remote_set_enabled', { on: true });
    assert.strictEqual(on.enabled, true);
    const status = await env.shell.statusUntil((s) => s.connected && s.hostId, 'the relay connection');
    assert.strictEqual(status.account, 'signedIn');
    assert.strictEqual(status.relay, env.relay.url);
    env.hostId = status.hostId;
    const registered = env.relay.events.find((e) => e.event === 'register' && e.status === 200);
    const payload = JSON.parse(Buffer.from(registered.authorization.split('.')[1], 'base64url'));
    assert.strictEqual(payload.sub, 'dev-user');
  });

  it('Allow in the prompt pairs the tablet', async () => {
    const { screen, prompt } = await askingScreen('tab-allow', 'Kitchen tablet');
    clickButton(prompt, 'right');
    assert.strictEqual(await screen.result(30000), 'ok');
    await until(() => gone(prompt), 'the prompt to close');
    const status = await env.shell.statusUntil((s) => s.screens.some((x) => x.id === 'tab-allow'), 'the paired screen');
    const paired = status.screens.find((x) => x.id === 'tab-allow');
    assert.deepStrictEqual([paired.name, paired.platform, status.pairings], ['Kitchen tablet', 'ios', []]);
    assert.strictEqual((await screen.handshake(env.hostId)).op, 'hs2');
    env.paired = screen;
  });

  it("the paired tablet's requests reach the service with the bridge's three headers", async () => {
    const echo = await request(env.paired, 1, '/api/echo/road?x=1');
    assert.strictEqual(echo.s, 200);
    const head = (echo.b64 ? Buffer.from(echo.b, 'base64').toString('latin1') : echo.b).split('\r\n\r\n')[0];
    const headers = Object.fromEntries(head.split('\r\n').slice(1).map((l) => l.split(': ')).map(([k, v]) => [k.toLowerCase(), v]));
    assert.match(head, /^GET \/api\/echo\/road\?x=1 HTTP\/1\.1\r\n/);
    assert.match(headers['x-lumareth-remote'], /^[0-9a-f]{64}$/);
    assert.strictEqual(headers['x-lumareth-screen'], 'tab-allow');
    assert.strictEqual(headers['x-lumareth-screen-name'], 'Kitchen%20tablet');
    env.remoteToken = headers['x-lumareth-remote'];
    // The service knows its caller by the remote token it was started with.
    const whoami = await request(env.paired, 2, '/api/whoami');
    assert.deepStrictEqual([whoami.s, JSON.parse(whoami.b)], [200, { screen: 'tab-allow', name: 'Kitchen tablet' }]);
  });

  it("the paired tablet's stream is bridged to the service and echoed", async () => {
    const screen = env.paired;
    screen.send({ t: 'open', sid: 7, p: '/api/ws/echo' });
    assert.deepStrictEqual(await screen.nextMessage('opened', 30000), { t: 'opened', sid: 7 });
    screen.send({ t: 'text', sid: 7, d: 'over the road' });
    assert.deepStrictEqual(await screen.nextMessage('text', 30000), { t: 'text', sid: 7, d: 'echo:over the road' });
    screen.send({ t: 'text', sid: 7, d: 'headers' });
    const seen = JSON.parse((await screen.nextMessage('text', 30000)).d);
    assert.deepStrictEqual([seen.remote, seen.screen, seen.name], [env.remoteToken, 'tab-allow', 'Kitchen%20tablet']);
    screen.send({ t: 'close', sid: 7, code: 1000, reason: 'done' });
  });

  it('the paired notice reaches the notification service', async () => {
    const [app, , , title, body] = await env.notifications.notice(kPairedTitle);
    assert.strictEqual(app, 'Lumareth');
    assert.strictEqual(title, kPairedTitle);
    assert.match(body, /^(Kitchen tablet|A tablet \(Kitchen tablet\)) can now work on Lumareth on this computer\. Remove it in Settings → Devices\.$/);
  });

  it('Deny in the prompt refuses the tablet', async () => {
    const { screen, prompt } = await askingScreen('tab-deny', 'Hall tablet');
    clickButton(prompt, 'left');
    assert.notStrictEqual(await screen.result(30000), 'ok');
    await env.shell.statusUntil((s) => s.pairings.length === 0, 'the request to end');
    assert.deepStrictEqual(await pairedIds(), ['tab-allow']);
    screen.close();
  });

  it('closing the prompt through the window manager refuses the tablet', async () => {
    const { screen, prompt } = await askingScreen('tab-close', 'Attic tablet');
    await pressKeys(prompt, 'alt+F4');
    // Openbox may take the key press in and sleep with it unhandled until
    // another event comes: it is nudged each second until the prompt goes.
    let nudged = Date.now();
    await until(() => {
      if (gone(prompt)) return true;
      if (Date.now() - nudged >= 1000) {
        nudgeWindowManager();
        nudged = Date.now();
      }
      return false;
    }, 'the prompt to close');
    assert.notStrictEqual(await screen.result(30000), 'ok');
    await env.shell.statusUntil((s) => s.pairings.length === 0, 'the request to end');
    assert.deepStrictEqual(await pairedIds(), ['tab-allow']);
    screen.close();
  });

  it('Allow after the tablet stopped asking says so and pairs nothing', async () => {
    const { screen, prompt } = await askingScreen('tab-late', 'Garden tablet');
    screen.close();
    await env.shell.statusUntil((s) => s.pairings.length === 0, 'the tablet to stop asking');
    const before = new Set(windowsNamed('^Lumareth$'));
    clickButton(prompt, 'right');
    const info = await until(() => windowsNamed('^Lumareth$').find((w) => !before.has(w)), 'the information dialog');
    clickButton(info, 'middle');
    await until(() => gone(info), 'the information dialog to close');
    assert.deepStrictEqual(await pairedIds(), ['tab-allow']);
  });

  it('Remove in the page cuts the tablet off at the channel and the relay', async () => {
    const screen = env.paired;
    const from = env.relay.events.length;
    assert.deepStrictEqual(await env.shell.call('main', 'remote_revoke', { screen: 'tab-allow' }), { ok: true });
    assert.deepStrictEqual(await screen.nextMessage('revoked', 30000), { by: 'computer', t: 'revoked' });
    const kick = await env.relay.waitFor((e) => e.event === 'hostText' && JSON.parse(e.text).op === 'kick', 30000, from);
    assert.deepStrictEqual(JSON.parse(kick.text), { cid: screen.relayCid, op: 'kick', reason: 'This screen was removed on the computer.' });
    assert.strictEqual((await screen.closed).code, 4001);
    const [, , , , body] = await env.notifications.notice(kRemovedTitle);
    assert.strictEqual(body, 'Kitchen tablet was removed and can no longer reach this computer.');
    assert.deepStrictEqual(await pairedIds(), []);
    assert.deepStrictEqual(await env.shell.call('main', 'remote_revoke', { screen: 'tab-allow' }), { ok: false });
  });
});
