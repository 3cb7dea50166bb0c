'use strict';
// A stream's data, end to end, in both directions: the real shell with a paired tablet,
// a stream to the stand-in service's WebSocket, and one side that stops taking data.
// - Toward a relay that has stopped reading: the service sends far more than the shell
//   may hold; the shell stops reading the service's socket, so the service's writes wait,
//   the shell's memory stays small, and once the relay reads again every text arrives in
//   order.
// - Toward a service that has stopped: the tablet sends far more than the shell may hold
//   for it; the stream is ended with a close that says why, the shell's memory stays
//   small, and what the service had been given arrives in order.
//
//   node streams_e2e.js LUMARETH   (inside xvfb-run and dbus-run-session)

const test = require('node:test');
const assert = require('node:assert');
const h = require('./lib/shell_host.js');

const [program] = process.argv.slice(2);
const kTexts = 200;
const kTextBytes = h.MiB; // 200 MiB in all, each way
const kNotTaking = { code: 4503, reason: "Lumareth's service is not taking this stream's data." };
const kMostGrowth = 64 * h.MiB;

const numbered = (i) => `${i}:`.padEnd(kTextBytes, 'f');
const memorySettled = (env) => h.settled(() => Math.round(h.shellRss(env) / h.MiB), "the shell's memory");

test("a stream's data held by the shell", async (t) => {
  const env = await h.startShellHost(program, ['tab-a']);
  t.after(async () => assert.deepStrictEqual(await env.close(), { code: 0, signal: null }));
  const tablet = await h.openTablet(env, 'tab-a');

  await t.test('toward a relay that has stopped reading', async () => {
    const stream = tablet.openStream(1, '/api/ws/echo');
    await stream.next('opened', 30000);
    const baseline = (await memorySettled(env)) * h.MiB;
    env.proxy.stopReading();
    let resumed = false;
    const { peak, value: written } = await h.peakRss(env, async () => {
      stream.text(`flood:${kTexts}:${kTextBytes}`);
      return (await h.settled(() => h.serviceJson(env, '/api/flood'), "the service's writes", 2000)).written;
    }).finally(() => { if (!resumed) env.proxy.resumeReading(); });
    console.log(`# stalled relay: the service wrote ${written} of ${kTexts} MiB, the shell +${h.mib(peak - baseline)} MiB`);
    assert.ok(written < kTexts, 'the service could write everything');
    assert.ok(peak - baseline < kMostGrowth, `the shell grew by ${h.mib(peak - baseline)} MiB`);

    env.proxy.resumeReading();
    resumed = true;
    for (let i = 0; i < kTexts; i++) {
      const message = await stream.next(undefined, 60000);
      assert.strictEqual(message.t, 'text');
      assert.ok(message.d === numbered(i), `text ${i} is not the ${i}th the service sent`);
    }
    stream.close(1000, 'done');
  });

  await t.test('toward a service that has stopped', async () => {
    const stream = tablet.openStream(2, '/api/ws/sink');
    await stream.next('opened', 30000);
    const baseline = (await memorySettled(env)) * h.MiB;
    const { sent, closed, peak, sink } = await h.sendWhileServiceStopped(env, tablet, stream, 2, kTexts, numbered);
    console.log(`# stopped service: ended after ${sent} MiB sent, the shell +${h.mib(peak - baseline)} MiB`);
    assert.deepStrictEqual({ code: closed.code, reason: closed.reason }, kNotTaking);
    assert.ok(peak - baseline < kMostGrowth, `the shell grew by ${h.mib(peak - baseline)} MiB`);

    console.log(`# the service took ${sink.count} texts before the close ${JSON.stringify(sink.closed)}`);
    assert.deepStrictEqual(sink.closed, { code: 1000, reason: 'closed' });
    assert.ok(sink.inOrder, 'the texts reached the service out of order');
    assert.ok(sink.count >= 1 && sink.count < sent, `${sink.count} texts of ${sent}`);
  });
});
