'use strict';
// Runs relaykit-vectors on fixed and random inputs and compares every value with the
// reference computation in tests/peers/relay-vectors.js.

const assert = require('assert');
const crypto = require('crypto');
const { execFileSync } = require('child_process');
const path = require('path');
const { compute } = require(path.join(__dirname, '..', 'peers', 'relay-vectors.js'));

const tool = process.argv[2];

function scalar() {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.generateKeys();
  return ecdh.getPrivateKey().toString('hex').padStart(64, '0');
}
const nonce = (n) => crypto.randomBytes(n).toString('base64url');

function randomInput(overrides) {
  return {
    hostPrivate: scalar(),
    screenPrivate: scalar(),
    hostEphemeralPrivate: scalar(),
    screenEphemeralPrivate: scalar(),
    hostPairNonce: nonce(32),
    screenPairNonce: nonce(32),
    screenChanNonce: nonce(16),
    hostChanNonce: nonce(16),
    hostId: 'host-' + crypto.randomBytes(4).toString('hex'),
    screenId: 'screen-' + crypto.randomBytes(4).toString('hex'),
    cid: crypto.randomBytes(4).readUInt32BE(0),
    frames: [
      { dir: 'c2h', counter: 0, plain: '00' + Buffer.from('{"t":"ping"}').toString('hex') },
      { dir: 'h2c', counter: 0, plain: '' },
      { dir: 'h2c', counter: 1, plain: '02000000' + '07' + crypto.randomBytes(300).toString('hex') },
      { dir: 'c2h', counter: 2 ** 40 + 3, plain: crypto.randomBytes(1000).toString('hex') },
    ],
    ...overrides,
  };
}

const inputs = [
  randomInput({}),
  randomInput({ hostId: '', cid: 0 }),
  randomInput({ screenId: 'écran ☃', cid: 4294967295 }),
  randomInput({ hostPrivate: '0'.repeat(63) + '1', frames: [{ dir: 'c2h', counter: 5, plain: 'ab'.repeat(196608) }] }),
  randomInput({}),
  randomInput({}),
];

for (const [i, input] of inputs.entries()) {
  const ours = JSON.parse(execFileSync(tool, { input: JSON.stringify(input), maxBuffer: 64 << 20 }).toString());
  const reference = compute(input);
  assert.deepStrictEqual(Object.keys(ours).sort(), Object.keys(reference).sort(), `input ${i}: keys`);
  for (const key of Object.keys(reference)) assert.deepStrictEqual(ours[key], reference[key], `input ${i}: ${key}`);
}

const bad = JSON.stringify({ ...randomInput({}), screenChanNonce: nonce(15) });
assert.throws(() => execFileSync(tool, { input: bad, stdio: 'pipe' }), 'a 15-byte channel nonce is refused');
console.log(`relaykit-vectors agrees with the reference on ${inputs.length} inputs`);
