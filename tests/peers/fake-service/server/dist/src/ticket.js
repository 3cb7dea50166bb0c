// The shell's relay ticket: POST /_shell/ticket with X-Lumareth-Shell equal to
// the LUMARETH_SHELL_TOKEN this service was started with. A person is always
// signed in here: the answer is {"signedIn": true, "jwt": T}, T shaped like a
// signed token whose payload names its owner ("sub"). Nobody checks the
// signature; the fake relay takes any such ticket.
'use strict';
const { json, sameSecret } = require('./drive');

const kOwner = 'dev-user';

const b64u = (text) => Buffer.from(text).toString('base64url');
const ticketFor = (owner) =>
  `${b64u('{"alg":"ES256","typ":"JWT"}')}.${b64u(JSON.stringify({ sub: owner, iat: Math.floor(Date.now() / 1000) }))}.${b64u('unsigned')}`;

// Answers the request when it is the ticket's path; false otherwise.
function answerTicket(req, res, url) {
  if (url.pathname !== '/_shell/ticket') return false;
  req.resume();
  const token = process.env.LUMARETH_SHELL_TOKEN || '';
  if (req.method !== 'POST') json(res, 405, { message: 'use POST' });
  else if (token === '' || !sameSecret(req.headers['x-lumareth-shell'], token)) json(res, 401, { message: 'bad shell token' });
  else json(res, 200, { signedIn: true, jwt: ticketFor(kOwner) });
  return true;
}

module.exports = { answerTicket };
