'use strict';
// `make run` without a lumareth-node beside the shell: the shell in
// development mode on the stand-in service, with the stand-in relay, under
// Xvfb when there is no display; all of it ends with the run.
//
//   node run_main_test.js RUN_MAIN BUILD_DIR

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { Lumareth, until } = require('./lib/desktop.js');

const [runMain, build] = process.argv.slice(2);

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return false;
  }
};

test('make run starts the shell on the stand-ins and says so', async (t) => {
  const run = new Lumareth(runMain, {
    args: [build],
    dev: false,
    unset: ['DISPLAY', 'WAYLAND_DISPLAY', 'LUMARETH_DEV_ROOT', 'LUMARETH_NODE', 'LUMARETH_RELAY'],
  });
  t.after(() => run.remove());
  await run.pageOf('main');
  const said = run.stderr.all.filter((l) => l.startsWith('make run: ')).join('\n');
  assert.match(said, /development mode on the stand-in service .*tests\/peers\/fake-service/);
  assert.match(said, /LUMARETH_DEV_ROOT=\S+ LUMARETH_NODE=\S+/);
  assert.match(said, /no display: the shell runs under Xvfb/);
  const relay = /stand-in relay at (http:\/\/127\.0\.0\.1:\d+\/v1\/remote)/.exec(said);
  assert.ok(relay, said);

  assert.strictEqual((await run.value('remote_set_enabled', { on: true })).relay, relay[1]);
  const status = await run.statusUntil((s) => s.connected, 'the stand-in relay connection');
  assert.deepStrictEqual([status.account, status.enabled], ['signedIn', true]);

  // The run keeps its shell's pid in a file named after the run.
  const shellPid = Number(fs.readFileSync(path.join(build, 'run', `lumareth.${run.child.pid}.pid`), 'utf8'));
  assert.ok(alive(shellPid));
  assert.deepStrictEqual(await run.stop(), { code: 0, signal: null });
  assert.ok(!alive(shellPid), 'the shell ended with the run');
  const shown = [...run.stdout.all, ...run.stderr.all];
  const testLines = shown.filter((l) => /service log line|a line with a NUL/.test(l));
  assert.deepStrictEqual(testLines, [], "make run shows none of the stand-in service's test lines");
  // The private session's buses (D-Bus, the accessibility bus) write to a log named once.
  const busShown = shown.filter((l) => /dbus-daemon|org\.a11y|fd limit/.test(l));
  assert.deepStrictEqual(busShown, [], "make run shows nothing of the session's buses");
  const busLog = path.join(build, 'run', 'session-bus.log');
  assert.strictEqual(shown.filter((l) => l.includes(busLog)).length, 1, said);
  const busLines = fs.readFileSync(busLog, 'utf8').split('\n').filter((l) => l.trim() !== '');
  assert.deepStrictEqual(shown.filter((l) => busLines.includes(l)), [], 'nor any line of its log');
  const relayLog = fs.readFileSync(path.join(build, 'run', 'fake-relay.log'), 'utf8');
  assert.match(relayLog, /"event":"hostConnected"/);
  const relayPort = Number(/:(\d+)\//.exec(relay[1])[1]);
  await until(() => fetch(`http://127.0.0.1:${relayPort}/`).then(() => false, () => true), 'the stand-in relay to end');
});
