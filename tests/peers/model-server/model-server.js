#!/usr/bin/env node
// A stand-in for the speech-model download server: serves the files under a
// folder by URL path (<base>/<set>/<part name>), answers "Range: bytes=N-"
// with 206, logs every request and can misbehave on request.
//
//   node model-server.js --dir DIR [--log FILE] [--faults FILE]
//
// Prints "PORT <n>" once it listens on 127.0.0.1. The faults file, read anew
// whenever it changes, maps a request path ("/set/00-00.gz", or "*" for any)
// to a list of faults used up one per request to that path:
//   {"status": 404}            answer that status with no body
//   {"ignore_range": true}     answer 200 with the whole file
//   {"cut_after": K}           send K body bytes, then drop the connection 20 ms later;
//                              with "cut_ms": 0 the status line, headers, those bytes
//                              and the end go out in one write, and with
//                              "cut": "reset" the end is a reset instead of a close
//   {"corrupt": true}          flip a byte in the middle of the body
//   {"gzip_time": T}           T as the gzip header's time: other bytes that inflate the same
//   {"extra": N}               send N more bytes than the file holds (and announce them)
//   {"redirect": N}            N redirects (302) before the real answer
//   {"redirect_to": URL}       one redirect to URL
//   {"throttle_ms": T, "chunk": C}  send C bytes every T ms
//   {"stall": true}            take the request and never answer
//   {"stall_after": K}         send the headers and K body bytes, then nothing more
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const dir = path.resolve(args.dir || '.');
const logFile = args.log;
const faultsFile = args.faults;

let faults = {};
let faultsStamp = '';
function currentFaults() {
  if (!faultsFile) return faults;
  let stamp = '';
  try {
    const st = fs.statSync(faultsFile);
    stamp = `${st.mtimeMs}:${st.size}`;
  } catch (e) {
    stamp = 'none';
  }
  if (stamp !== faultsStamp) {
    faultsStamp = stamp;
    try {
      faults = JSON.parse(fs.readFileSync(faultsFile, 'utf8'));
    } catch (e) {
      faults = {};
    }
  }
  return faults;
}

function takeFault(urlPath) {
  const all = currentFaults();
  for (const key of [urlPath, '*']) {
    const list = all[key];
    if (Array.isArray(list) && list.length > 0) return list.shift();
  }
  return null;
}

function log(entry) {
  if (logFile) fs.appendFileSync(logFile, JSON.stringify(entry) + '\n');
}

function send(res, data, throttle) {
  if (!throttle) return res.end(data);
  let at = 0;
  const step = () => {
    if (res.destroyed) return;
    const piece = data.subarray(at, at + throttle.chunk);
    at += piece.length;
    if (at >= data.length) return res.end(piece);
    res.write(piece);
    setTimeout(step, throttle.ms);
  };
  step();
}

// Ends the connection after the answer's first bytes: a close, or a reset
// ("cut": "reset"), `cut_ms` (default 20) after they were written. With 0
// the end comes with the bytes: the status line and headers go first, and
// Nagle's algorithm holds the bytes back until they are acknowledged, so that
// the close leaves in the same segment as the bytes; a reset follows the
// status line and the bytes, written at once, without a pause.
function cut(req, res, status, headers, bytes, fault) {
  const socket = req.socket;
  const end = () => (fault.cut === 'reset' ? socket.resetAndDestroy() : socket.destroy());
  const delay = fault.cut_ms === undefined ? 20 : fault.cut_ms;
  if (delay > 0) {
    res.writeHead(status, headers);
    res.write(bytes, () => setTimeout(end, delay));
    return;
  }
  const lines = [`HTTP/1.1 ${status} ${http.STATUS_CODES[status]}`];
  for (const [name, value] of Object.entries(headers)) lines.push(`${name}: ${value}`);
  const head = Buffer.from(lines.join('\r\n') + '\r\n\r\n');
  if (fault.cut === 'reset') {
    socket.write(Buffer.concat([head, bytes]));
    socket.resetAndDestroy();
    return;
  }
  socket.setNoDelay(false);
  socket.write(head);
  socket.end(bytes);
}

// The plain answer, streamed from disk.
function streamFile(res, file, range) {
  const size = fs.statSync(file).size;
  const headers = {'Content-Type': 'application/octet-stream', 'Accept-Ranges': 'bytes'};
  const m = range && /^bytes=(\d+)-$/.exec(range);
  let start = 0;
  let status = 200;
  if (m) {
    start = Number(m[1]);
    if (start >= size) {
      res.writeHead(416, {'Content-Range': `bytes */${size}`});
      return res.end();
    }
    headers['Content-Range'] = `bytes ${start}-${size - 1}/${size}`;
    status = 206;
  }
  headers['Content-Length'] = size - start;
  res.writeHead(status, headers);
  if (size - start === 0) return res.end();
  fs.createReadStream(file, {start, highWaterMark: 1 << 20}).pipe(res);
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://localhost');
  const urlPath = decodeURIComponent(url.pathname);
  const range = req.headers['range'] || null;
  let fault = takeFault(urlPath);
  log({method: req.method, path: urlPath, range, agent: req.headers['user-agent'] || null, fault});

  const hops = url.searchParams.has('hop') ? Number(url.searchParams.get('hop')) : 0;
  if (fault && fault.redirect && hops < fault.redirect) {
    faults[urlPath] = [fault, ...(faults[urlPath] || [])];  // the same fault until the chain ends
    res.writeHead(302, {Location: `${url.pathname}?hop=${hops + 1}`});
    return res.end();
  }
  if (fault && fault.redirect) fault = null;
  if (fault && fault.redirect_to) {
    res.writeHead(302, {Location: fault.redirect_to});
    return res.end();
  }
  if (fault && fault.status) {
    res.writeHead(fault.status);
    return res.end();
  }
  if (fault && fault.stall) return;  // the connection stays open and silent

  const file = path.join(dir, urlPath);
  if (!file.startsWith(dir + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404);
    return res.end();
  }
  if (!fault) return streamFile(res, file, range);
  let data = fs.readFileSync(file);
  if (fault.gzip_time !== undefined && data.length >= 8) data.writeUInt32LE(fault.gzip_time, 4);
  let status = 200;
  const headers = {'Content-Type': 'application/octet-stream', 'Accept-Ranges': 'bytes'};
  const m = range && /^bytes=(\d+)-$/.exec(range);
  if (m && !(fault && fault.ignore_range)) {
    const start = Number(m[1]);
    if (start >= data.length) {
      res.writeHead(416, {'Content-Range': `bytes */${data.length}`});
      return res.end();
    }
    headers['Content-Range'] = `bytes ${start}-${data.length - 1}/${data.length}`;
    data = data.subarray(start);
    status = 206;
  }
  if (fault && fault.corrupt && data.length > 0) {
    data = Buffer.from(data);
    data[data.length >> 1] ^= 0xff;
  }
  if (fault && fault.extra) data = Buffer.concat([data, Buffer.alloc(fault.extra, 0x5a)]);
  const throttle = fault && fault.throttle_ms ? {ms: fault.throttle_ms, chunk: fault.chunk || 1024} : null;
  headers['Content-Length'] = data.length;
  if (fault && fault.cut_after !== undefined) {
    return cut(req, res, status, headers, data.subarray(0, fault.cut_after), fault);
  }
  res.writeHead(status, headers);
  if (fault && fault.stall_after !== undefined) {
    res.write(data.subarray(0, fault.stall_after));
    return;
  }
  send(res, data, throttle);
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
