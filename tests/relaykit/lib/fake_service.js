'use strict';
// The e2e host with the shell's service handler in front of the fake local service
// (tests/peers/fake-service), connected to the fake relay and ticket service.

const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');
const { startFakeRelay } = require('../../peers/fake-relay/fake-relay.js');
const { startFakeTicket } = require('../../peers/fake-ticket/fake-ticket.js');
const { Harness } = require('./harness.js');

const remoteToken = 'r'.repeat(64);

// Resolves with the child and the URL of its ready line.
function startFakeService() {
  const main = path.join(__dirname, '../../peers/fake-service/server/dist/src/main.js');
  const child = spawn(process.execPath, [main], {
    env: { ...process.env, LUMARETH_REMOTE_TOKEN: remoteToken }, stdio: ['pipe', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`the fake service ended (${code})`)));
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const ready = /^LUMARETH_READY (\S+)/.exec(line);
      if (ready) resolve({ child, url: ready[1] });
    });
  });
}

// Runs `body` with the connected host's env ({relay, host, screens, hostId}) and the
// service; everything stops when it ends.
async function withServiceHost(program, args, body) {
  const service = await startFakeService();
  const relay = await startFakeRelay({});
  const ticket = await startFakeTicket({});
  const host = new Harness(program, {
    relay: relay.url, ticketUrl: ticket.ticketUrl, args: ['--service', service.url, '--remote-token', remoteToken, ...args],
  });
  const env = { relay, host, screens: [], hostId: (await host.statusUntil((s) => s.connected)).registration.hostId };
  try {
    return await body(env, service);
  } finally {
    env.screens.forEach((s) => s.close());
    await host.stop();
    await relay.close();
    await ticket.close();
    service.child.stdin.end();
  }
}

module.exports = { withServiceHost };
