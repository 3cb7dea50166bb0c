// Answers that take their time or their size, for tests of the relay link under load:
//   /api/large/N   answers 200 with N bytes (application/octet-stream, with its length)
//   /api/slow/MS   reads the whole body, then answers 200 {"bytes": N} MS ms later
'use strict';

function answerLoad(req, res, url) {
  const large = /^\/api\/large\/(\d+)$/.exec(url.pathname);
  if (large) {
    const size = Number(large[1]);
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': size });
    const piece = Buffer.alloc(Math.min(size, 1 << 20), 0x61);
    let left = size;
    const more = () => {
      while (left > 0) {
        const n = Math.min(left, piece.length);
        left -= n;
        if (!res.write(n === piece.length ? piece : piece.subarray(0, n))) return res.once('drain', more);
      }
      res.end();
    };
    more();
    return true;
  }
  const slow = /^\/api\/slow\/(\d+)$/.exec(url.pathname);
  if (slow) {
    let bytes = 0;
    req.on('data', (chunk) => { bytes += chunk.length; });
    req.on('end', () => setTimeout(() => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ bytes }));
    }, Number(slow[1])));
    return true;
  }
  return false;
}

module.exports = { answerLoad };
