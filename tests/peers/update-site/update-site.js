#!/usr/bin/env node
// A stand-in for the update site: the release feed and the packages over
// https on 127.0.0.1, with the certificate made by make-fixtures.sh.
//
//   node update-site.js --dir FIXTURES [--version 0.7.0]
//
// Prints "PORT <n>" once it listens. Every feed is
//   /feed/<variant>/latest.json?pkg=<file>&sig=<signature>&delivery=<how>&target=<name>
// variant: newer | same | older | no-date | numeric-date | no-target |
//          not-json | not-release | missing (404) | stall (never answers) |
//          huge (a 2 MiB document)
// sig:     right | wrong-key | wrong-version | no-version | legacy (the
//          <file>.<sig>.minisig of the fixtures, base64) | not-base64 | not-text
// delivery: sized (Content-Length) | chunked (no length) | slow (1 KiB, then
//          nothing) | held (sized, once a line "release" came on standard
//          input) | missing (404)
// target:  the platform key of the package entry (default linux-x86_64)
// Packages are served at /<delivery>/<file>.
'use strict';
const https = require('https');
const fs = require('fs');
const path = require('path');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const dir = path.resolve(args.dir);
const newer = args.version || '0.7.0';
const held = [];  // stalled answers, kept open until the client leaves
const waiting = [];  // held packages, served once "release" comes
let released = false;

function signatureText(pkg, sig) {
  if (sig === 'not-base64') return 'this is %% not base64';
  if (sig === 'not-text') return Buffer.from([0xff, 0xfe, 0x00, 0x80, 0xc3]).toString('base64');
  return fs.readFileSync(path.join(dir, `${path.basename(pkg)}.${sig}.minisig`)).toString('base64');
}

function feed(variant, query, origin) {
  const pkg = query.get('pkg') || 'probe.bin';
  const sig = query.get('sig') || 'right';
  const delivery = query.get('delivery') || 'sized';
  const target = query.get('target') || 'linux-x86_64';
  const version = { same: '0.6.3', older: '0.5.0' }[variant] || newer;
  const doc = { version, notes: `Lumareth ${version}: steadier windows.`, pub_date: '2026-12-01T09:30:00Z' };
  if (variant === 'no-date') delete doc.pub_date;
  if (variant === 'numeric-date') doc.pub_date = 1764581400;
  const entry = { url: `${origin}/${delivery}/${path.basename(pkg)}`, signature: signatureText(pkg, sig) };
  doc.platforms = { [variant === 'no-target' ? 'windows-x86_64' : target]: entry };
  return JSON.stringify(doc);
}

function servePackage(res, delivery, file) {
  const full = path.join(dir, path.basename(file));
  if (delivery === 'missing' || !fs.existsSync(full)) {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    return res.end('no such package');
  }
  if (delivery === 'held') {
    if (!released) return waiting.push(() => servePackage(res, 'sized', file));
    delivery = 'sized';
  }
  const size = fs.statSync(full).size;
  if (delivery === 'slow') {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': size });
    const fd = fs.openSync(full, 'r');
    const first = Buffer.alloc(Math.min(1024, size));
    fs.readSync(fd, first, 0, first.length, 0);
    fs.closeSync(fd);
    res.write(first);
    held.push(res);
    return;
  }
  const headers = { 'Content-Type': 'application/octet-stream' };
  if (delivery === 'sized') headers['Content-Length'] = size;
  res.writeHead(200, headers);
  fs.createReadStream(full, { highWaterMark: 256 * 1024 }).pipe(res);
}

const server = https.createServer(
  { key: fs.readFileSync(path.join(dir, 'server.key')), cert: fs.readFileSync(path.join(dir, 'server.pem')) },
  (req, res) => {
    const url = new URL(req.url, `https://${req.headers.host}`);
    const parts = url.pathname.split('/').filter(Boolean);
    if (parts[0] === 'feed' && parts.length === 3 && parts[2] === 'latest.json') {
      const variant = parts[1];
      if (variant === 'missing') {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        return res.end('not found');
      }
      if (variant === 'stall') return held.push(res);
      let body;
      if (variant === 'not-json') body = '<html><body>Maintenance</body></html>';
      else if (variant === 'not-release') body = JSON.stringify({ status: 'ok' });
      else if (variant === 'huge') body = JSON.stringify({ version: newer, padding: 'x'.repeat(2 << 20), platforms: {} });
      else body = feed(variant, url.searchParams, `https://${req.headers.host}`);
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      return res.end(body);
    }
    if (parts.length === 2) return servePackage(res, parts[0], parts[1]);
    res.writeHead(404);
    res.end();
  });
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  input += chunk;
  for (let at = input.indexOf('\n'); at >= 0; at = input.indexOf('\n')) {
    if (input.slice(0, at) === 'release') {
      released = true;
      waiting.splice(0).forEach((serve) => serve());
    }
    input = input.slice(at + 1);
  }
});
process.stdin.on('end', () => process.exit(0));
