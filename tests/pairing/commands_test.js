'use strict';
// The eleven app commands through the real page bridge of the real lumareth,
// on the stand-in service in development mode: every command's wrong, missing
// and extra arguments while the remote-screens host runs, and the remote
// commands of a shell whose host cannot start.
//
//   node commands_test.js LUMARETH   (inside xvfb-run and dbus-run-session)

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startFakeRelay } = require('../peers/fake-relay/fake-relay.js');
const { Lumareth } = require('./lib/desktop.js');

const [program] = process.argv.slice(2);
const STARTING = 'Lumareth is still starting.';
const U64 = 'an unsigned 64-bit integer';

const refusal = (command, key, reason) => ({ err: `invalid args \`${key}\` for command \`${command}\`: ${reason}` });
const missing = (command, key) => refusal(command, key, `command ${command} missing required key ${key}`);
const mismatch = (command, key, what, expected) => refusal(command, key, `invalid type: ${what}, expected ${expected}`);

// [command, page arguments, the answer, or a check of the value]
const argumentCases = [
  ['remote_set_enabled', null, missing('remote_set_enabled', 'on')],
  ['remote_set_enabled', { on: 'true' }, mismatch('remote_set_enabled', 'on', 'the string "true"', 'a boolean')],
  ['remote_set_enabled', { on: 1 }, mismatch('remote_set_enabled', 'on', 'the whole number 1', 'a boolean')],
  ['remote_set_enabled', { On: true }, missing('remote_set_enabled', 'on')],
  ['remote_revoke', {}, missing('remote_revoke', 'screen')],
  ['remote_revoke', { screen: 5 }, mismatch('remote_revoke', 'screen', 'the whole number 5', 'a string')],
  ['remote_revoke', { screen: null }, mismatch('remote_revoke', 'screen', 'null', 'a string')],
  ['remote_log', { limit: -1 }, mismatch('remote_log', 'limit', 'the signed integer -1', U64)],
  ['remote_log', { limit: 2.5 }, mismatch('remote_log', 'limit', 'the number 2.5', U64)],
  ['remote_log', { limit: '10' }, mismatch('remote_log', 'limit', 'the string "10"', U64)],
  ['remote_log', { limit: [1] }, mismatch('remote_log', 'limit', 'an array', U64)],
  ['remote_wait', null, missing('remote_wait', 'seen')],
  ['remote_wait', { seen: -3 }, mismatch('remote_wait', 'seen', 'the signed integer -3', U64)],
  ['remote_wait', { seen: 0.5 }, mismatch('remote_wait', 'seen', 'the number 0.5', U64)],
  ['remote_wait', { seen: true }, mismatch('remote_wait', 'seen', 'the boolean true', U64)],
  ['window_shows', {}, missing('window_shows', 'team')],
  ['window_shows', { team: 'home' }, missing('window_shows', 'title')],
  ['window_shows', { team: 'home', title: 7 }, mismatch('window_shows', 'title', 'the whole number 7', 'a string')],
  ['window_focus_team', { team: {} }, mismatch('window_focus_team', 'team', 'an object', 'a string')],
  ['window_open', { title: 'Design' }, missing('window_open', 'team')],
  ['window_open', { team: 'design', title: null }, mismatch('window_open', 'title', 'null', 'a string')],
];

const kStatusMembers = ['relay', 'product', 'enabled', 'connected', 'hostId', 'error', 'fingerprint',
  'fingerprintDigits', 'hostName', 'screens', 'pairings', 'name', 'account'];

function checkStatus(relayUrl, enabled) {
  return (answer) => {
    assert.ok('ok' in answer, JSON.stringify(answer));
    const s = answer.ok;
    assert.deepStrictEqual(Object.keys(s), kStatusMembers);
    assert.strictEqual(s.relay, relayUrl);
    assert.strictEqual(s.enabled, enabled);
    assert.match(s.fingerprint, /^\d{4} \d{4} \d{4}$/);
    assert.strictEqual(s.fingerprintDigits, s.fingerprint.replaceAll(' ', ''));
    assert.strictEqual(s.name, s.hostName);
    assert.deepStrictEqual([s.screens, s.pairings], [[], []]);
  };
}

async function runTable(shell, cases) {
  for (const [name, args, expected] of cases) {
    const got = await shell.call('main', name, args);
    if (typeof expected === 'function') expected(got);
    else assert.deepStrictEqual(got, expected, `${name} ${JSON.stringify(args)}`);
  }
}

test('with the host running, bad arguments are refused and extra ones are ignored', async (t) => {
  const relay = await startFakeRelay({});
  const shell = new Lumareth(program, { env: { LUMARETH_RELAY: relay.url } });
  t.after(async () => {
    await shell.remove();
    await relay.close();
  });
  await shell.pageOf('main');
  await runTable(shell, argumentCases);
  const record = await shell.value('update_status');
  await runTable(shell, [
    ['remote_status', { extra: 1 }, checkStatus(relay.url, false)],
    ['remote_set_enabled', { on: false, screen: 'x' }, checkStatus(relay.url, false)],
    ['remote_revoke', { screen: 'nobody', by: 'someone' }, { ok: false }],
    ['remote_log', null, { ok: [] }],
    ['remote_log', { limit: null }, { ok: [] }],
    ['remote_log', { limit: 0, seen: 'x' }, { ok: [] }],
    ['remote_wait', { seen: Number.MAX_SAFE_INTEGER, limit: -1 }, (a) => assert.strictEqual(typeof a.ok, 'number')],
    ['update_status', { on: 'whatever' }, { ok: record }],
    ['update_install', { force: true }, { err: 'No update to install: check again.' }],
    ['window_shows', { team: 'home', title: 'Home', label: 'w9' }, { ok: null }],
    ['window_focus_team', { team: 'nobody-shows-it', title: 5 }, { ok: false }],
    ['window_open', { team: 'design', title: 'Design', extra: [] }, { ok: 'w2' }],
  ]);
  assert.strictEqual(record.state, 'idle');
  assert.ok(!shell.stderr.all.some((l) => l.startsWith('paired screens: ')), shell.stderr.all.join('\n'));
});

test('a host that cannot start leaves the remote commands starting for the whole run', async (t) => {
  const relay = await startFakeRelay({});
  // The host's folder cannot be made: a file stands in its place.
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lumareth-commands-'));
  const dataDir = path.join(work, 'data', 'dev.tessavar.lumareth');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'remote'), 'not a folder');
  const shell = new Lumareth(program, { env: { LUMARETH_RELAY: relay.url }, work });
  t.after(async () => {
    await shell.remove();
    await relay.close();
  });
  await shell.pageOf('main');
  const line = await shell.stderr.waitFor((l) => l.startsWith('paired screens: '), 'the host start report');
  assert.match(line, /^paired screens: relaykit's host did not start: ./);
  await runTable(shell, [
    ['remote_status', null, { err: STARTING }],
    ['remote_set_enabled', { on: true }, { err: STARTING }],
    ['remote_revoke', { screen: 'tab-1' }, { err: STARTING }],
    ['remote_log', { limit: 5 }, { err: STARTING }],
    ['remote_wait', { seen: 0 }, { err: STARTING }],
    // The arguments are taken before the host is looked up.
    ['remote_log', { limit: -1 }, mismatch('remote_log', 'limit', 'the signed integer -1', U64)],
    ['remote_wait', {}, missing('remote_wait', 'seen')],
    ['remote_set_enabled', { on: 'yes' }, mismatch('remote_set_enabled', 'on', 'the string "yes"', 'a boolean')],
    // The window and the update record keep working.
    ['update_status', null, (a) => assert.strictEqual(a.ok.state, 'idle')],
    ['window_open', { team: 'ops', title: 'Ops' }, { ok: 'w2' }],
  ]);
  assert.ok(!fs.existsSync(path.join(shell.dataDir, 'remote', 'remote.json')));
});
