'use strict';
// Pairing and the encrypted channel end to end: relaykit-e2e-host, the fake relay with
// its screen endpoint and the fake screen. The person's answers are the harness's
// allow/deny commands; every misbehaviour of a screen gets the host's answer.
//
//   node pairing_e2e.js HARNESS

const test = require('node:test');
const assert = require('node:assert');
const crypto = require('crypto');
const { newKey, offCurveKey, b64u, PIECE_MAX } = require('../peers/fake-screen.js');
const paired = require('./lib/paired.js');

const [program] = process.argv.slice(2);

const setup = (t, args) => paired.setup(t, program, args);
const { screenOf, requested } = paired;

async function answer(env, verb, id) {
  return env.host.command(`${verb} ${id}`);
}

// A screen paired through the whole exchange and with an open channel.
async function pairedScreen(env, device) {
  const screen = await screenOf(env, device);
  const from = env.host.lines.length;
  await screen.pair();
  const request = await requested(env, device, from);
  await answer(env, 'allow', request.id);
  assert.strictEqual(await screen.result(), 'ok');
  const hs2 = await screen.handshake(env.hostId);
  assert.strictEqual(hs2.op, 'hs2');
  return screen;
}

async function channelClosed(env, device, reason) {
  const line = await env.host.waitFor((l) => l.event === 'channelClosed' && l.screenId === device);
  assert.strictEqual(line.reason, reason);
}

test('a whole pairing: the codes agree, the screen is stored, the channel greets after the pong', async (t) => {
  const env = await setup(t);
  const screen = await screenOf(env, 'tab-1', { name: '  Kitchen tablet ' });
  const from = env.host.lines.length;
  const shown = await screen.pair();
  const request = await requested(env, 'tab-1', from);
  assert.strictEqual(request.code, shown.code);
  assert.match(request.code, /^\d{6}$/);
  assert.strictEqual(request.fingerprint, shown.fingerprint);
  assert.strictEqual(request.fingerprintDigits, shown.fingerprintDigits);
  assert.strictEqual(request.name, 'Kitchen tablet');
  assert.match(shown.hostFingerprint, /^\d{12}$/);

  const reply = await answer(env, 'allow', request.id);
  assert.strictEqual(reply.ended, true);
  assert.strictEqual(await screen.result(), 'ok');
  const stored = env.host.state().screens;
  assert.deepStrictEqual(stored.map((s) => [s.id, s.name, s.pub]), [['tab-1', 'Kitchen tablet', b64u(screen.key.pub)]]);
  await env.host.waitFor((l) => l.event === 'paired' && l.screen.id === 'tab-1');

  assert.strictEqual((await screen.handshake(env.hostId)).op, 'hs2');
  await env.host.waitFor((l) => l.event === 'channelOpened' && l.screenId === 'tab-1');
  screen.send({ t: 'ping' });
  assert.deepStrictEqual(await screen.nextMessage(), { t: 'pong' });
  assert.deepStrictEqual(await screen.nextMessage(), { t: 'host', name: 'e2e-desk', platform: 'linux' });
  screen.send({ t: 'ping' });
  assert.deepStrictEqual(await screen.nextMessage(), { t: 'pong' });
  assert.deepStrictEqual(screen.frameErrors, []);
  assert.strictEqual((await env.host.command(`allow ${request.id}`)).ended, false);
});

test('deny, and an allow or deny after the time-out', async (t) => {
  const env = await setup(t, ['--pairing-ttl-ms', '400']);
  const denied = await screenOf(env, 'tab-d');
  let from = env.host.lines.length;
  await denied.pair();
  const request = await requested(env, 'tab-d', from);
  assert.strictEqual((await answer(env, 'deny', request.id)).ended, true);
  assert.strictEqual(await denied.result(), 'Not allowed on the computer.');

  const late = await screenOf(env, 'tab-late');
  from = env.host.lines.length;
  await late.pair();
  const waiting = await requested(env, 'tab-late', from);
  assert.strictEqual(await late.result(), 'The pairing request timed out.');
  const ended = await env.host.waitFor((l) => l.event === 'pairingEnded' && l.id === waiting.id);
  assert.strictEqual(ended.outcome, 'expired');
  assert.strictEqual((await answer(env, 'allow', waiting.id)).ended, false);
  assert.strictEqual((await answer(env, 'deny', waiting.id)).ended, false);
  assert.deepStrictEqual(env.host.state().screens, []);
});

test('refusals: too many pairings, a bad nonce, a bad key, another device id', async (t) => {
  const env = await setup(t);
  const waiting = [];
  for (let i = 0; i < 20; i++) {
    const screen = await screenOf(env, `many-${i}`);
    screen.sendOp({ op: 'pair', pk: b64u(screen.key.pub), device: screen.id });
    waiting.push(screen.nextOp('pair-commit'));
  }
  await Promise.all(waiting);
  const extra = await screenOf(env, 'one-too-many');
  assert.deepStrictEqual(await extra.pair(), { denied: 'Too many pairing requests. Try again later.' });
  for (const s of env.screens.slice(0, 20)) s.close();
  await env.host.statusUntil((s) => s.connections === 1);

  const screen = await screenOf(env, 'tab-x');
  assert.deepStrictEqual(await screen.pair({ nonce: crypto.randomBytes(31) }), { denied: 'Bad pairing message.' });
  assert.deepStrictEqual(await screen.pair({ nonce: crypto.randomBytes(33) }), { denied: 'Bad pairing message.' });
  const compressed = newKey().ecdh.getPublicKey(null, 'compressed');
  assert.deepStrictEqual(await screen.pair({ pk: compressed }), { denied: 'Bad device key.' });
  assert.deepStrictEqual(await screen.pair({ pk: offCurveKey() }), { denied: 'Bad device key.' });
  assert.deepStrictEqual(await screen.pair({ device: 'tab-y' }), { denied: 'Bad pairing message.' });
  assert.deepStrictEqual((await env.host.status()).pairings, []);
});

test('handshakes that fail are kicked; an unpaired screen is told so', async (t) => {
  const env = await setup(t);
  const stranger = await screenOf(env, 'stranger');
  stranger.hostKey = newKey().pub;
  assert.strictEqual((await stranger.handshake(env.hostId)).op, 'unpaired');

  const cases = [
    ['a 15-byte nonce', { n: b64u(crypto.randomBytes(15)) }],
    ['a 17-byte nonce', { n: b64u(crypto.randomBytes(17)) }],
    ['a compressed key', { e: b64u(newKey().ecdh.getPublicKey(null, 'compressed')) }],
    ['a key off the curve', { e: b64u(offCurveKey()) }],
  ];
  for (const [i, [name, members]] of cases.entries()) {
    const screen = await pairedScreen(env, `hs-${i}`);
    const kick = await screen.handshake(env.hostId, members);
    assert.deepStrictEqual([kick.op, kick.reason], ['kick', 'Handshake failed.'], name);
  }
});

test('a screen that misbehaves on its channel is kicked and its channel closed', async (t) => {
  const env = await setup(t);
  const cases = [
    ['a replayed counter', (s) => { const f = s.sealFrame(Buffer.from([0])); s.sendFrame(f); s.sendFrame(f); }, 'bad frame'],
    ['a skipped counter', (s) => s.sendFrame(s.sealFrame(Buffer.from([0]), 1n)), 'bad frame'],
    ['a tampered tag', (s) => { const f = s.sealFrame(Buffer.from([0])); f[f.length - 1] ^= 1; s.sendFrame(f); }, 'bad frame'],
    ['a frame under 28 bytes', (s) => s.sendFrame(s.sealFrame(Buffer.alloc(0)).subarray(0, 27)), 'bad frame'],
    ['4097 pieces', (s) => {
      for (let i = 0; i < 4096; i++) s.sendPiece(1, Buffer.from(' '));
      s.sendPiece(0, Buffer.from('{}'));
    }, 'bad frame'],
    // Told the size, not that a frame failed to open.
    ['a message over 64 MiB', (s) => {
      const piece = Buffer.alloc(8 << 20, 0x20);
      for (let i = 0; i < 8; i++) s.sendPiece(1, piece);
      s.sendPiece(0, Buffer.from(' {}'));
    }, 'message too large', 'A message was larger than 64 MiB.'],
  ];
  for (const [i, [name, misbehave, reason, kickReason = 'A frame failed to decrypt.']] of cases.entries()) {
    const device = `bad-${i}`;
    const screen = await pairedScreen(env, device);
    misbehave(screen);
    const kick = await screen.nextOp('kick', 60000);
    assert.strictEqual(kick.reason, kickReason, name);
    await channelClosed(env, device, reason);
    screen.close();
  }
});

test('messages of 4095 pieces and of three pieces reach the host whole', async (t) => {
  const env = await setup(t);
  const screen = await pairedScreen(env, 'pieces');
  for (let i = 0; i < 4095; i++) screen.sendPiece(1, Buffer.from(i === 0 ? '{"t":"ping"' : ' '));
  screen.sendPiece(0, Buffer.from('}'));
  assert.deepStrictEqual(await screen.nextMessage('pong'), { t: 'pong' });
  screen.send({ t: 'ping', pad: 'x'.repeat(PIECE_MAX * 2) });
  assert.deepStrictEqual(await screen.nextMessage('pong'), { t: 'pong' });
  assert.deepStrictEqual(screen.frameErrors, []);
});
