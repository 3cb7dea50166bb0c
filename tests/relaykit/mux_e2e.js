'use strict';
// Requests, streams, the host's own /_remote API and the three ways a screen loses its
// pairing, end to end: relaykit-e2e-host with its echoing application, the fake relay and
// fake screens that sign their decisions with Node's crypto.
//
//   node mux_e2e.js HARNESS

const test = require('node:test');
const assert = require('node:assert');
const crypto = require('crypto');
const { newSigningKey, signDecision, b64u, fromB64u, PIECE_MAX } = require('../peers/fake-screen.js');
const { setup, pairedScreen } = require('./lib/paired.js');

const [program] = process.argv.slice(2);
const TTL_MAX = 600000;
const PERMISSIVE = ['--screens-may-list', '--screens-may-remove', '--decision-ttl-max-ms', String(TTL_MAX)];
const REVOKED_REASON = 'This screen was removed on the computer.';
const BAD_HEADERS = "The request's headers are not ones that may cross the channel.";
const NOT_ACCEPTED = 'The signed decision was not accepted.';

const b64 = (text) => Buffer.from(text).toString('base64');
const many = (count, name, value = 'v') => Object.fromEntries(Array.from({ length: count }, (_, i) => [name(i), value]));
const refusal = (status, error, message) => ({ s: status, ct: 'application/json', b: JSON.stringify({ error, message }) });

// What the application saw of a request, as its echo answer tells it.
function echoed(res) {
  assert.strictEqual(res.s, 200, JSON.stringify(res));
  assert.strictEqual(res.ct, 'application/json');
  assert.deepStrictEqual(res.h, { 'x-echo': '1' });
  return JSON.parse(res.b);
}

// The relay op the host queued for the relay, as text.
function hostOps(env, op) {
  return env.relay.events.filter((e) => e.event === 'hostText').map((e) => e.text).filter((t) => JSON.parse(t).op === op);
}

// A revocation as the removed screen, the relay and the computer see it.
async function assertRevoked(env, screen, by, remover) {
  assert.deepStrictEqual(await screen.nextMessage('revoked'), { by, t: 'revoked' });
  const kick = await screen.nextOp('kick');
  assert.strictEqual(kick.reason, REVOKED_REASON);
  const expected = JSON.stringify({ cid: screen.relayCid, op: 'kick', reason: REVOKED_REASON });
  await env.relay.waitFor((e) => e.event === 'hostText' && e.text === expected);
  assert.strictEqual((await screen.closed).code, 4001);
  const event = await env.host.waitFor((l) => l.event === 'revoked' && l.screen.id === screen.id);
  assert.strictEqual(event.by, remover);
  const closed = await env.host.waitFor((l) => l.event === 'channelClosed' && l.screenId === screen.id);
  assert.strictEqual(closed.reason, 'revoked');
  assert.ok(!env.host.state().screens.some((s) => s.id === screen.id));
}

test('requests cross the channel; bad bodies and headers get the host refusal', async (t) => {
  const env = await setup(t, program);
  const screen = await pairedScreen(env, 'req-tab');
  const thirtyTwo = many(32, (i) => `x-h${String(i).padStart(2, '0')}`);
  const good = [
    ['only a path', { id: 7, p: '/echo' }, { base64: false, body: null, headers: [], method: 'GET', path: '/echo' }],
    ['a lower-case method with a long s', { m: 'poſt', p: '/echo?x=1', b: 'hi' },
      { base64: false, body: b64('hi'), headers: [], method: 'POST', path: '/echo?x=1' }],
    ['a sharp s and a ligature', { m: 'ßﬆ', p: '/' }, { base64: false, body: null, headers: [], method: 'SSST', path: '/' }],
    ['an object body', { m: 'PUT', p: '/o', b: { a: [1, 2] } },
      { base64: false, body: b64('{"a":[1,2]}'), headers: [], method: 'PUT', path: '/o' }],
    ['base64 with white space and no padding', { p: '/b', b: ' aGk \n', b64: true },
      { base64: true, body: b64('hi'), headers: [], method: 'GET', path: '/b' }],
    ['a base64 body that is not text', { p: '/b', b: '//79', b64: true },
      { base64: true, body: '//79', headers: [], method: 'GET', path: '/b' }],
    ['headers trimmed and lower-cased, hop-by-hop ones dropped',
      { p: '/h', h: { 'X-Thing': '  v \t', Host: 'elsewhere', 'Content-Length': '5', Accept: 'a', Upgrade: 'x' } },
      { base64: false, body: null, headers: [['accept', 'a'], ['x-thing', 'v']], method: 'GET', path: '/h' }],
    ['32 headers', { p: '/h', h: thirtyTwo },
      { base64: false, body: null, headers: Object.entries(thirtyTwo), method: 'GET', path: '/h' }],
    ['a /_remote look-alike goes to the application', { p: '/_remotex' },
      { base64: false, body: null, headers: [], method: 'GET', path: '/_remotex' }],
  ];
  for (const [name, fields, seen] of good) {
    const res = await screen.request(fields);
    assert.deepStrictEqual(echoed(res), seen, name);
  }
  assert.strictEqual((await screen.request({ id: 7, p: '/echo' })).id, 7);
  assert.strictEqual((await screen.request({ id: { any: ['json'] }, p: '/echo' })).s, 200);

  const badBody = refusal(400, 'bad_body', 'The body is not valid base64.');
  const badHeaders = refusal(400, 'bad_headers', BAD_HEADERS);
  const tooLarge = refusal(431, 'headers_too_large', BAD_HEADERS);
  const bad = [
    ['not base64', { b: 'not base64!', b64: true }, badBody],
    ['a bad body is found before bad headers', { b: '%%', b64: true, h: 7 }, badBody],
    ['headers that are not an object', { h: ['accept', 'a'] }, badHeaders],
    ['a header name with a space inside', { h: { 'x y': '1' } }, badHeaders],
    ['a header name of 65 bytes', { h: { ['x'.repeat(65)]: '1' } }, badHeaders],
    ['a header value with a line feed', { h: { 'x-a': 'a\nb' } }, badHeaders],
    ['a header value that is not text', { h: { 'x-a': 1 } }, badHeaders],
    ['a header value over 4096 bytes', { h: { 'x-a': 'v'.repeat(4097) } }, badHeaders],
    ['33 headers', { h: many(33, (i) => `x-h${i}`) }, tooLarge],
    ['65 members, all of them dropped', { h: many(65, (i) => `${' '.repeat(i)}host`) }, tooLarge],
    ['more than 8192 bytes of headers', { h: many(3, (i) => `x-${i}`, 'v'.repeat(4000)) }, tooLarge],
  ];
  for (const [name, fields, answer] of bad) {
    const res = await screen.request({ p: '/echo', ...fields });
    assert.deepStrictEqual({ s: res.s, ct: res.ct, b: res.b }, answer, name);
    assert.strictEqual(res.h, undefined, name);
  }

  const raw = await screen.request({ p: '/bytes', rb64: true });
  assert.deepStrictEqual(raw, { t: 'res', id: raw.id, s: 200, b: '//5vaw==', b64: true, ct: 'application/x-raw' });
  const replaced = await screen.request({ p: '/bytes' });
  assert.deepStrictEqual(replaced, { t: 'res', id: replaced.id, s: 200, b: '\ufffd\ufffdok', ct: 'application/x-raw' });
  assert.deepStrictEqual(screen.frameErrors, []);
});

// A binary answer whose base64 text is 64 MiB: it comes out of the host in pieces, crosses
// the relay and reads as the application's bytes, none lost, repeated or out of order.
test('a 64 MiB answer arrives whole and in order', async (t) => {
  const env = await setup(t, program);
  const screen = await pairedScreen(env, 'large-tab');
  const size = 48 * 1024 * 1024;
  const from = env.relay.events.length;
  const res = await screen.request({ p: `/large/${size}`, rb64: true }, 120000);
  assert.deepStrictEqual([res.s, res.ct, res.b64, res.b.length], [200, 'application/octet-stream', true, 64 * 1024 * 1024]);
  const body = Buffer.from(res.b, 'base64');
  const expected = Buffer.alloc(size);
  for (let i = 0; i < size; i++) expected[i] = Math.imul(i, 2654435761) >>> 24;
  assert.ok(body.equals(expected), 'the body is the application\'s bytes');
  // Full pieces but the last, one frame each (4 + 8 + kind + text + 16 bytes).
  const frames = env.relay.events.slice(from).filter((e) => e.event === 'hostBinary').map((e) => e.length);
  const pieces = Math.ceil(JSON.stringify(res).length / PIECE_MAX);
  assert.strictEqual(frames.length, pieces);
  assert.ok(frames.slice(0, -1).every((length) => length === 29 + PIECE_MAX));
  assert.deepStrictEqual(screen.frameErrors, []);
});

test('a stream opens, carries text and data both ways and closes with its code', async (t) => {
  const env = await setup(t, program);
  const screen = await pairedScreen(env, 'stream-tab');
  const appClosed = (path) => env.host.waitFor((l) => l.event === 'appStreamClosed' && l.path === path);

  const stream = screen.openStream(1, '/echo');
  assert.deepStrictEqual(await stream.next(), { t: 'opened', sid: 1 });
  stream.text('héllo');
  assert.deepStrictEqual(await stream.next(), { t: 'text', sid: 1, d: 'echo:héllo' });
  const big = crypto.randomBytes(PIECE_MAX + 1);
  stream.data(big);
  const first = await stream.next('data');
  const second = await stream.next('data');
  assert.deepStrictEqual([first.data.length, second.data.length], [PIECE_MAX, 1]);
  assert.ok(Buffer.concat([first.data, second.data]).equals(big));
  stream.data(Buffer.alloc(0));
  assert.strictEqual((await stream.next('data')).data.length, 0);
  stream.close(4000, 'enough');
  const closed = await appClosed('/echo');
  assert.deepStrictEqual([closed.code, closed.reason], [4000, 'enough']);

  // The screen's close codes as the application gets them.
  const codes = [[1005, 1000], [1006, 1000], [999, 1000], [5000, 1000], [2.5, 1000], [-4000, 1000], [undefined, 1000],
    ['4000', 1000], [1001, 1001], [4999, 4999], [65536 + 4000, 4000], [65536 + 5000, 1000]];
  for (const [i, [code, expected]] of codes.entries()) {
    const path = `/echo/${i}`;
    const s = screen.openStream(10 + i, path);
    await s.next('opened');
    s.close(code, 'why');
    assert.strictEqual((await appClosed(path)).code, expected, `close code ${code}`);
  }

  const byApp = screen.openStream(2, '/bye');
  await byApp.next('opened');
  byApp.text('bye');
  assert.deepStrictEqual(await byApp.next('close'), { t: 'close', sid: 2, code: 4000, reason: 'done' });

  const refusals = [
    ['/refuse', 4401, 'Not here.'],
    ['/_remote', 4404, 'No such stream.'],
    ['/_remote/info', 4404, 'No such stream.'],
    ['/_remotex', 4404, 'No such stream.'],
  ];
  for (const [i, [path, code, reason]] of refusals.entries()) {
    const sid = 40 + i;
    assert.deepStrictEqual(await screen.openStream(sid, path).next(), { t: 'close', sid, code, reason }, path);
  }

  // A second open on a live sid takes it over: the first one's application side ends with
  // 1001, and the screen gets no close for it.
  const older = screen.openStream(3, '/older');
  await older.next('opened');
  const newer = screen.openStream(3, '/newer');
  assert.deepStrictEqual(await newer.next(), { t: 'opened', sid: 3 });
  assert.strictEqual((await appClosed('/older')).code, 1001);
  newer.text('x');
  assert.deepStrictEqual(await newer.next(), { t: 'text', sid: 3, d: 'echo:x' });
  assert.strictEqual(older.received.items.length, 0);

  // A stream does not outlive its channel.
  const open = screen.openStream(4, '/left-open');
  await open.next('opened');
  assert.strictEqual((await env.host.command('revoke stream-tab')).removed, true);
  const ended = await appClosed('/left-open');
  assert.deepStrictEqual([ended.code, ended.reason], [1001, 'revoked']);
  assert.deepStrictEqual(screen.frameErrors, []);
});

test('the /_remote API: info, log, screens, a screen updating itself, unknown routes', async (t) => {
  const env = await setup(t, program, PERMISSIVE);
  const screen = await pairedScreen(env, 'api-tab', { name: 'Hall tablet' });
  const other = await pairedScreen(env, 'api-other');
  const noRoute = { status: 404, json: { error: 'no_route', message: 'No such route.' }, contentType: 'application/json' };
  const sortedKeys = (value) => assert.deepStrictEqual(Object.keys(value), Object.keys(value).sort());

  const info = await screen.api('GET', '/_remote/info');
  assert.strictEqual(info.status, 200);
  sortedKeys(info.json);
  const digits = screen.shown.hostFingerprint;
  assert.deepStrictEqual(info.json, {
    fingerprint: digits.match(/.{4}/g).join(' '), fingerprintDigits: digits, hostId: env.hostId, name: 'e2e-desk',
    platform: 'linux', product: 'lumareth', protocol: 2,
    screen: { id: 'api-tab', name: 'Hall tablet', pairedAt: info.json.screen.pairedAt, platform: 'ios', push: false, signing: false },
  });

  const log = await screen.api('GET', '/_remote/log');
  assert.strictEqual(log.status, 200);
  const kinds = log.json.entries.map((e) => [e.kind, e.screen, e.outcome]);
  assert.deepStrictEqual(kinds.slice(0, 4), [['channel', 'api-other', null], ['pairing', 'api-other', 'allowed'],
    ['channel', 'api-tab', null], ['pairing', 'api-tab', 'allowed']]);
  log.json.entries.forEach(sortedKeys);
  for (const [query, count] of [['?limit=0', 1], ['?limit=+2', 2], ['?x=1&limit=3&limit=1', 3], ['?limit=-3', 4]]) {
    assert.strictEqual((await screen.api('GET', `/_remote/log${query}`)).json.entries.length, count, query);
  }

  const list = await screen.api('GET', '/_remote/screens');
  assert.strictEqual(list.status, 200);
  assert.deepStrictEqual(list.json.screens.map((s) => [s.id, s.self, s.online, s.signing, s.push]),
    [['api-tab', true, true, false, null], ['api-other', false, true, false, null]]);
  list.json.screens.forEach(sortedKeys);

  // A screen's own record: name, platform, signing key and push registration.
  const put = (body) => screen.api('PUT', '/_remote/screen', body);
  const renamed = await put({ name: 'n'.repeat(70), platform: 'android-tv' });
  assert.strictEqual(renamed.status, 200);
  assert.deepStrictEqual([renamed.json.screen.name, renamed.json.screen.platform], ['n'.repeat(60), 'android-tv']);
  assert.strictEqual((await put({ name: '', platform: 'iPad Pro' })).json.screen.platform, 'android-tv');
  const badKey = { status: 400, json: { error: 'bad_key', message: 'Bad signing key.' }, contentType: 'application/json' };
  const badPush = { status: 400, json: { error: 'bad_push', message: 'Bad push registration.' }, contentType: 'application/json' };
  assert.deepStrictEqual(await put({ signPub: b64u(crypto.randomBytes(64)) }), badKey);
  assert.deepStrictEqual(await put({ signPub: 'not base64url!' }), badKey);
  assert.deepStrictEqual(await put({ signPub: b64u(crypto.randomBytes(64)), push: { platform: 'x' } }), badKey);
  assert.deepStrictEqual(await put({ push: { platform: 'apns', token: '' } }), badPush);
  assert.deepStrictEqual(await put({ push: { platform: 'fcm', token: 't'.repeat(4097) } }), badPush);
  const signing = newSigningKey();
  assert.strictEqual((await screen.registerSigningKey(signing)).json.screen.signing, true);
  assert.strictEqual((await screen.registerSigningKey(signing)).status, 200);
  assert.deepStrictEqual(await screen.registerSigningKey(newSigningKey()), {
    status: 409, contentType: 'application/json',
    json: { error: 'signing_key_pinned', message: "This screen's signing key is pinned; pair again to change it." },
  });
  assert.strictEqual((await put({ push: { platform: 'relay', token: 'dropped' } })).json.screen.push, true);
  const stored = env.host.state().screens.find((s) => s.id === 'api-tab');
  assert.strictEqual(stored.name, 'n'.repeat(60));
  assert.strictEqual(stored.signingKey, b64u(signing.pub));
  assert.deepStrictEqual([stored.push.platform, stored.push.token], ['relay', '']);
  assert.strictEqual((await put({ push: null })).json.screen.push, false);

  for (const [method, path] of [['POST', '/_remote/screen'], ['GET', '/_remote/screen'], ['GET', '/_remote'],
    ['GET', '/_remote/info/'], ['PATCH', '/_remote/screens/api-other']]) {
    assert.deepStrictEqual(await screen.api(method, path), noRoute, `${method} ${path}`);
  }
  const noScreen = { status: 404, json: { error: 'no_screen', message: 'No such screen.' }, contentType: 'application/json' };
  assert.deepStrictEqual(await screen.api('DELETE', '/_remote/screens/'), noScreen);
  assert.deepStrictEqual(await screen.api('DELETE', '/_remote/screens/nobody'), noScreen);
  assert.strictEqual((await other.api('GET', '/_remote/info')).json.screen.id, 'api-other');
});

test('without the permissions a screen may not list or remove others, but may remove itself', async (t) => {
  const env = await setup(t, program);
  const screen = await pairedScreen(env, 'self-tab');
  await pairedScreen(env, 'self-other');
  const localOnly = { status: 403, json: { error: 'local_only', message: 'Only on the computer itself.' }, contentType: 'application/json' };
  assert.deepStrictEqual(await screen.api('GET', '/_remote/screens'), localOnly);
  assert.deepStrictEqual(await screen.api('DELETE', '/_remote/screens/self-other'), localOnly);

  assert.deepStrictEqual(await screen.api('DELETE', '/_remote/screens/self-tab'), {
    status: 200, json: { ok: true }, contentType: 'application/json',
  });
  await assertRevoked(env, screen, 'self', 'self-tab');
  assert.ok(screen.arrivals.lastIndexOf('res') < screen.arrivals.indexOf('revoked'));
  assert.deepStrictEqual(env.host.state().screens.map((s) => s.id), ['self-other']);
});

test('revoked by the computer: the screen is told, kicked and closed; a second revoke finds nothing', async (t) => {
  const env = await setup(t, program);
  const screen = await pairedScreen(env, 'pc-tab');
  const kept = await pairedScreen(env, 'pc-kept');
  assert.strictEqual((await env.host.command('revoke pc-tab')).removed, true);
  await assertRevoked(env, screen, 'computer', null);
  assert.strictEqual((await env.host.command('revoke pc-tab')).removed, false);
  assert.strictEqual(hostOps(env, 'kick').length, 1);
  kept.send({ t: 'ping' });
  assert.deepStrictEqual(await kept.nextMessage('pong'), { t: 'pong' });
});

test('revoked by a signed decision of another screen; refused decisions answer their code', async (t) => {
  const env = await setup(t, program, PERMISSIVE);
  const target = await pairedScreen(env, 'dec-target');
  const signer = await pairedScreen(env, 'dec-signer');
  await signer.registerSigningKey();
  const key = signer.signing.privateKey;
  const remove = (text) => signer.api('DELETE', '/_remote/screens/dec-target', { decision: text });
  const refused = (error) => ({ status: 403, json: { error, message: NOT_ACCEPTED }, contentType: 'application/json' });
  const payload = (fields) => signer.decision('dec-target', fields);
  const signed = (fields) => signDecision(payload(fields), key);
  const now = Date.now();
  const replaceSignature = (text, signature) => `${text.slice(0, text.lastIndexOf('.'))}.${b64u(signature)}`;
  const valid = signed();
  const n = BigInt('0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551');
  const big = (value) => Buffer.from(value.toString(16).padStart(64, '0'), 'hex');

  const cases = [
    ['the prefix in capitals', 'QXD1.' + valid.slice(5), 'malformed'],
    ['a third part', `${valid}.x`, 'malformed'],
    ['an empty payload part', `qxd1..${valid.split('.')[2]}`, 'malformed'],
    ['16385 bytes', valid + 'A'.repeat(16385 - valid.length), 'malformed'],
    ['no decision at all', undefined, 'malformed'],
    ['version 2', signed({ v: 2 }), 'malformed'],
    ['"extra" a number', signed({ extra: 5 }), 'malformed'],
    ['"extra" missing', signDecision({ ...payload(), extra: undefined }, key), 'malformed'],
    ['issuedAt beyond 2^53', signDecision(JSON.stringify(payload()).replace(/"issuedAt":\d+/, '"issuedAt":9007199254740993'), key), 'malformed'],
    ['a key given twice', signDecision(JSON.stringify(payload()).replace('{', '{"nonce":"a",'), key), 'malformed'],
    ['signed with another key', signDecision(payload(), newSigningKey().privateKey), 'bad_signature'],
    ['a DER signature', signDecision(payload(), key, { dsaEncoding: 'der' }), 'bad_signature'],
    ['a 63-byte signature', replaceSignature(valid, fromB64u(valid.split('.')[2]).subarray(1)), 'bad_signature'],
    ['s = 0', replaceSignature(valid, Buffer.concat([fromB64u(valid.split('.')[2]).subarray(0, 32), Buffer.alloc(32)])), 'bad_signature'],
    ['r = n', replaceSignature(valid, Buffer.concat([big(n), fromB64u(valid.split('.')[2]).subarray(32)])), 'bad_signature'],
    ['a bad signature before a wrong product', signDecision(payload({ product: 'other' }), newSigningKey().privateKey), 'bad_signature'],
    ['another product', signed({ product: 'other' }), 'wrong_product'],
    ['another product and expired', signed({ product: 'other', issuedAt: now - 2000, expiresAt: now - 1000 }), 'wrong_product'],
    ['another host', signed({ host: 'h999' }), 'wrong_host'],
    ['another signer', signed({ screen: 'dec-target' }), 'wrong_screen'],
    ['another kind', signed({ kind: 'remote.rename' }), 'wrong_kind'],
    ['another target', signed({ id: 'dec-signer' }), 'wrong_id'],
    ['a lifetime of 0', signed({ issuedAt: now, expiresAt: now }), 'ttl_too_long'],
    ['a lifetime 1 ms too long', signed({ issuedAt: now, expiresAt: now + TTL_MAX + 1 }), 'ttl_too_long'],
    ['issued two minutes ahead', signed({ issuedAt: now + 120000, expiresAt: now + 180000 }), 'not_yet_valid'],
    ['expired', signed({ issuedAt: now - 2000, expiresAt: now - 1000 }), 'expired'],
  ];
  for (const [name, text, code] of cases) assert.deepStrictEqual(await remove(text), refused(code), name);
  const unsigned = signDecision(target.decision('dec-signer'), newSigningKey().privateKey);
  assert.deepStrictEqual(await target.api('DELETE', '/_remote/screens/dec-signer', { decision: unsigned }),
    refused('no_signing_key'));

  const deny = signed({ decision: 'deny' });
  assert.deepStrictEqual(await remove(deny), {
    status: 400, json: { error: 'not_allowed', message: 'The decision was not to revoke.' }, contentType: 'application/json',
  });
  assert.deepStrictEqual(await remove(deny), refused('replayed'));
  assert.ok(env.host.state().seen.some((s) => s.key === `dec-signer:${JSON.parse(fromB64u(deny.split('.')[1])).nonce}`));
  assert.strictEqual(hostOps(env, 'kick').length, 0);

  assert.deepStrictEqual(await remove(valid), { status: 200, json: { ok: true }, contentType: 'application/json' });
  await assertRevoked(env, target, 'screen', 'dec-signer');
  assert.deepStrictEqual(env.host.state().screens.map((s) => s.id), ['dec-signer']);
});
