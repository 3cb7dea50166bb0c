'use strict';
// One screen's waiting requests beside another screen, end to end: the real shell with
// two paired tablets on one relay link. Tablet A sends far more requests, with bodies,
// than the shell may hold for one screen, to a page of the service that answers none of
// them: they wait in A's account, and once it is full A's newest are refused; the link
// goes on being read, so tablet B's request is answered while A's still wait. Once the
// service lets A's requests go, every one of them has its answer.
//
//   node screen_share_e2e.js LUMARETH   (inside xvfb-run and dbus-run-session)

const test = require('node:test');
const assert = require('node:assert');
const h = require('./lib/shell_host.js');

const [program] = process.argv.slice(2);
const kRequests = 200;
const kBody = 'b'.repeat(128 * 1024); // 25 MiB in all, more than the whole link may hold
const kTooMany = { error: 'too_many_requests', message: 'This screen has too many requests waiting; try again shortly.' };

test("one screen's waiting requests beside another screen's", async (t) => {
  const env = await h.startShellHost(program, ['tab-a', 'tab-b']);
  t.after(async () => assert.deepStrictEqual(await env.close(), { code: 0, signal: null }));
  const [a, b] = [await h.openTablet(env, 'tab-a'), await h.openTablet(env, 'tab-b')];

  const answers = Array.from({ length: kRequests }, (_, i) => a.request({ id: `a${i}`, m: 'POST', p: '/api/raw/stall', b: kBody }, 120000));
  await h.relayHasAll(env, a);
  const asked = Date.now();
  const other = await b.request({ id: 'b', m: 'GET', p: '/api/status/200' }, 60000);
  console.log(`# tablet B answered in ${Date.now() - asked} ms beside ${kRequests} of A's waiting`);
  assert.strictEqual(other.s, 200);
  assert.strictEqual(answers.length, kRequests);

  const refused = [];
  assert.strictEqual(await h.serviceText(env, '/api/raw/release'), 'released');
  for (const [i, answer] of (await Promise.all(answers)).entries()) {
    if (answer.s === 429) {
      assert.deepStrictEqual(JSON.parse(answer.b), kTooMany);
      refused.push(i);
    }
  }
  console.log(`# ${refused.length} of A's refused`);
  assert.ok(refused.length > 0 && refused.length < kRequests, `${refused.length} refused`);
  // The newest are refused: none refused comes before one that waited.
  assert.strictEqual(refused[0], kRequests - refused.length);
});
