'use strict';
// Messages left unfinished, end to end: the real shell with paired tablets, each of whose
// connections sends the first pieces of a large message and never its last. What their
// pieces hold counts in the link's account of messages being put together; a piece that
// would take it past its limit ends that tablet's connection with a kick that names the
// limit, the shell's memory stays near the limit, and comes back once they close. One
// tablet that keeps opening connections without closing them loses its oldest.
//
//   node assembly_e2e.js LUMARETH   (inside xvfb-run and dbus-run-session)

const test = require('node:test');
const assert = require('node:assert');
const { PIECE_MAX } = require('../../peers/fake-screen.js');
const h = require('./lib/shell_host.js');

const [program] = process.argv.slice(2);
const kAssemblyLimit = 192 * h.MiB; // the product's
const kAssemblyKick = 'The messages being received were larger than 192 MiB in all.';
const kNewerConnection = 'This screen opened a newer connection.';
const kTablets = 10;
const kUnfinished = 40 * h.MiB; // each; 400 MiB in all, past the limit

const piece = Buffer.alloc(PIECE_MAX, 0x20);
const kicks = (env, from = 0) => env.relay.events.slice(from).filter((e) => e.event === 'hostText')
  .map((e) => JSON.parse(e.text)).filter((op) => op.op === 'kick');

test('messages left unfinished on many connections', async (t) => {
  const ids = Array.from({ length: kTablets }, (_, i) => `tab-${i}`);
  const env = await h.startShellHost(program, [...ids, 'probe']);
  t.after(async () => assert.deepStrictEqual(await env.close(), { code: 0, signal: null }));
  const probe = await h.openTablet(env, 'probe');

  await t.test('hold no more than the account of messages being put together, and come back', async () => {
    const screens = [];
    for (const id of ids) screens.push(await h.openTablet(env, id));
    const baseline = await h.settled(() => Math.round(h.shellRss(env) / h.MiB), "the shell's memory") * h.MiB;
    const from = env.relay.events.length;
    const { peak } = await h.peakRss(env, async () => {
      // Each a 40 MiB message, none finished; the ones kicked stop sending.
      await Promise.all(screens.map((s) => h.sendPieces(s, 1, piece, kUnfinished / PIECE_MAX).catch(() => {})));
      await Promise.all(screens.map((s) => h.relayHasAll(env, s)));
      // Frames reach the shell on one socket, in the order the relay took them.
      probe.send({ t: 'ping' });
      await probe.nextMessage('pong', 60000);
    });
    const grown = peak - baseline;
    const kicked = kicks(env, from);
    console.log(`# ${kTablets} x ${h.mib(kUnfinished)} MiB unfinished: +${h.mib(grown)} MiB, ${kicked.length} kicked`);
    assert.ok(kicked.length >= Math.ceil((kTablets * kUnfinished - kAssemblyLimit) / kUnfinished),
      `${kicked.length} kicked`);
    for (const kick of kicked) assert.strictEqual(kick.reason, kAssemblyKick);
    assert.ok(grown < kTablets * kUnfinished * 0.75, `the shell grew by ${h.mib(grown)} MiB`);

    for (const s of screens) s.close();
    await h.until(() => env.relay.events.slice(from).filter((e) => e.event === 'screenClose').length >= kTablets,
      'the tablets to close');
    probe.send({ t: 'ping' });
    await probe.nextMessage('pong', 60000);
    const after = await h.settled(() => Math.round(h.shellRss(env) / h.MiB), "the shell's memory") * h.MiB;
    console.log(`# once they closed: +${h.mib(after - baseline)} MiB`);
    assert.ok(after - baseline < 64 * h.MiB, `+${h.mib(after - baseline)} MiB once they closed`);
  });

  await t.test("one tablet's fifth and sixth connections replace its oldest", async () => {
    const from = env.relay.events.length;
    const connections = [];
    for (let i = 0; i < 6; i++) {
      const screen = await h.openTablet(env, 'tab-0');
      await h.sendPieces(screen, 1, piece, 8);
      connections.push(screen);
    }
    const closed = Promise.all(connections.slice(0, 2).map((s) => s.closed));
    const open = new Promise((resolve) => setTimeout(() => resolve(['still open', 'still open']), 30000).unref());
    const [first, second] = await Promise.race([closed, open]);
    assert.deepStrictEqual([first, second], [{ code: 4001, reason: kNewerConnection }, { code: 4001, reason: kNewerConnection }]);
    assert.deepStrictEqual(kicks(env, from).map((k) => k.cid), connections.slice(0, 2).map((s) => s.relayCid));
    for (const s of connections.slice(2)) assert.strictEqual(s.socket.readyState, s.socket.OPEN);
  });
});
