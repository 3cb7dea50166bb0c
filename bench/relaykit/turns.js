'use strict';
// What the benchmarks of two tablets on one slow link share: one tablet takes a large
// answer while the other sends a small request every quarter second; the other's waits,
// and the share of the link's rate the large answer used (its text with the frames'
// overhead, over the time it took).

const { now } = require('../../tests/relaykit/lib/harness.js');

const FRAME_OVERHEAD = 4 + 8 + 1 + 16; // connection id, counter, kind, tag
const PIECE_TEXT = 196608;

// `askLarge` and `askSmall` send one request each and resolve with its answer; `rate` is
// the link's, in bytes a second.
async function takeTurns(askLarge, askSmall, rate) {
  const asked = now();
  let done = false;
  const answer = askLarge().then((res) => { done = true; return { res, at: now() }; });
  const waits = [];
  while (!done) {
    const sent = now();
    await askSmall();
    waits.push({ ms: now() - sent, at: sent - asked });
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  const { res, at } = await answer;
  const text = JSON.stringify(res).length;
  const onLink = text + Math.ceil(text / PIECE_TEXT) * FRAME_OVERHEAD;
  const share = onLink / (((at - asked) / 1000) * rate);
  const longest = waits.reduce((most, wait) => (wait.ms > most.ms ? wait : most));
  const sorted = waits.map((wait) => wait.ms).sort((a, b) => a - b);
  const figures = {
    rateBytesPerSecond: rate, largeAnswerBytes: onLink, largeAnswerMs: at - asked,
    smallRequests: waits.length, smallWaitMedianMs: sorted[sorted.length >> 1], smallWaitLongestMs: longest.ms,
    longestAskedAtMs: longest.at, share,
  };
  return { res, longest, share, figures };
}

module.exports = { takeTurns };
