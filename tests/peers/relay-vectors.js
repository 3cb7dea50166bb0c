'use strict';
// The screen application's view of pairing and channel set-up, written from the protocol
// description with Node's own crypto: given keys, nonces and ids it computes the values
// both sides must agree on. Used to cross-check the host's implementation.
//
// As a program: reads one JSON object on stdin and prints the values as one JSON object.

const crypto = require('crypto');

const b64u = (buf) => Buffer.from(buf).toString('base64url');
const fromB64u = (text) => Buffer.from(text, 'base64url');
const sha256 = (...parts) => {
  const h = crypto.createHash('sha256');
  for (const p of parts) h.update(p);
  return h.digest();
};
const ascii = (text) => Buffer.from(text, 'utf8');

function keyPair(privateHex) {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.setPrivateKey(Buffer.from(privateHex, 'hex'));
  return { ecdh, pub: ecdh.getPublicKey(null, 'uncompressed') };
}

function fingerprint(pub) {
  const d = sha256(ascii('zr-fp-v1'), ascii(b64u(pub)));
  const v = d.readBigUInt64BE(0) % 1000000000000n;
  return v.toString().padStart(12, '0');
}

const grouped = (digits) => digits.match(/.{1,4}/g).join(' ');

function shortCode(screenPub, hostPub, screenNonce, hostNonce) {
  const d = sha256(ascii('zr-sas-v1'), screenPub, hostPub, screenNonce, hostNonce);
  return (d.readUInt32BE(0) % 1000000).toString().padStart(6, '0');
}

function sealFrame(key, label, counter, cid, plain) {
  const header = Buffer.alloc(12);
  header.writeUInt32BE(cid, 0);
  header.writeBigUInt64BE(BigInt(counter), 4);
  const iv = Buffer.concat([Buffer.alloc(4), header.subarray(4)]);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, iv);
  cipher.setAAD(ascii(label));
  const body = Buffer.concat([cipher.update(plain), cipher.final()]);
  return Buffer.concat([header, body, cipher.getAuthTag()]);
}

function compute(input) {
  const host = keyPair(input.hostPrivate);
  const screen = keyPair(input.screenPrivate);
  const hostEph = keyPair(input.hostEphemeralPrivate);
  const screenEph = keyPair(input.screenEphemeralPrivate);
  const hostPairNonce = fromB64u(input.hostPairNonce);
  const screenPairNonce = fromB64u(input.screenPairNonce);
  const screenChanNonce = fromB64u(input.screenChanNonce);
  const hostChanNonce = fromB64u(input.hostChanNonce);

  // The screen's side of the key agreement: the same four secrets seen from the other end.
  const dh1 = screenEph.ecdh.computeSecret(host.pub);
  const dh2 = screen.ecdh.computeSecret(hostEph.pub);
  const dh3 = screenEph.ecdh.computeSecret(hostEph.pub);
  const dh4 = screen.ecdh.computeSecret(host.pub);
  const salt = sha256(ascii('zr-chan-v1'), screen.pub, host.pub, screenEph.pub, hostEph.pub, screenChanNonce,
                      hostChanNonce, ascii(input.hostId), ascii('\n'), ascii(input.screenId));
  const okm = Buffer.from(crypto.hkdfSync('sha256', Buffer.concat([dh1, dh2, dh3, dh4]), salt,
                                          ascii('zr-chan-v1 keys'), 64));
  const c2h = okm.subarray(0, 32);
  const h2c = okm.subarray(32, 64);

  const hostFp = fingerprint(host.pub);
  const screenFp = fingerprint(screen.pub);
  return {
    hostStaticPub: b64u(host.pub),
    screenStaticPub: b64u(screen.pub),
    hostEphPub: b64u(hostEph.pub),
    screenEphPub: b64u(screenEph.pub),
    hostFingerprint: grouped(hostFp),
    screenFingerprint: grouped(screenFp),
    hostFingerprintDigits: hostFp,
    screenFingerprintDigits: screenFp,
    commit: sha256(ascii('zr-commit-v1'), host.pub, screen.pub, hostPairNonce).toString('hex'),
    shortCode: shortCode(screen.pub, host.pub, screenPairNonce, hostPairNonce),
    salt: salt.toString('hex'),
    c2hKey: c2h.toString('hex'),
    h2cKey: h2c.toString('hex'),
    frames: input.frames.map((f) =>
      sealFrame(f.dir === 'c2h' ? c2h : h2c, f.dir, f.counter, input.cid, Buffer.from(f.plain, 'hex')).toString('hex')),
  };
}

module.exports = { compute };

if (require.main === module) {
  let text = '';
  process.stdin.on('data', (chunk) => { text += chunk; });
  process.stdin.on('end', () => { process.stdout.write(JSON.stringify(compute(JSON.parse(text))) + '\n'); });
}
