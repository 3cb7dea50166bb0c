'use strict';
// A target for the link peers' own tests: it keeps what it receives and answers "ok"
// once it has `expect` bytes. `all` resolves with them.
const net = require('net');

async function collector(expect, host = '127.0.0.1') {
  const received = [];
  let done;
  const all = new Promise((resolve) => { done = resolve; });
  const server = net.createServer((socket) => {
    let size = 0;
    socket.on('data', (data) => {
      received.push(data);
      size += data.length;
      if (size === expect) { socket.write('ok'); done(Buffer.concat(received)); }
    });
  });
  await new Promise((resolve) => server.listen(0, host, resolve));
  return { port: server.address().port, all, close: () => server.close() };
}

module.exports = { collector };
