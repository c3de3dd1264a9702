'use strict';
// The relay side of bench/eval_roundtrip: the development relay, which once
// READY opens one tab on BENCH_PAGE_URL and then asks for each expression of
// BENCH_EXPRESSIONS (a JSON list) BENCH_REPEATS times, one at a time. It
// times each from writing BROWSER_EVAL_SCRIPT to reading the whole
// BROWSER_EVAL_RESULT line, and the part of it from the line's first bytes
// on (the relay reading the line), and appends "<index> <ms> <reading ms>
// <result length or error>" lines to BENCH_OUT, then "done".
const fs = require('fs');
const path = require('path');
const relay = require(path.join(__dirname, '..', 'dev-relay', 'server-bundle.cjs'));

const env = process.env;
const out = env.BENCH_OUT;
const expressions = JSON.parse(env.BENCH_EXPRESSIONS || '[]');
const repeats = Number(env.BENCH_REPEATS || '3');

let lineAt = 0n;
// The start of the answer's line: the chunk of standard input that holds
// its request id, which comes before the result.
let answerStart = null;
let answerAt = null;
process.stdin.on('data', (chunk) => {
  if (answerStart !== null && answerAt === null && chunk.indexOf(answerStart) !== -1) answerAt = process.hrtime.bigint();
});
let waiting = null;  // {requestId, resolve} or {tabLoaded: resolve}
let next = 0;

function write(text) {
  fs.appendFileSync(out, `${text}\n`);
}

function ask(event) {
  next += 1;
  const requestId = `b${next}`;
  answerStart = `"requestId":"${requestId}"`;
  answerAt = null;
  return new Promise((resolve) => {
    waiting = { requestId, resolve };
    relay.writeEvent({ ...event, requestId });
  });
}

function onCommand(cmd) {
  if (waiting === null) return false;
  if (waiting.tabLoaded && cmd.type === 'BROWSER_NAVIGATION_EVENT' && !cmd.isLoading) {
    const done = waiting.tabLoaded;
    waiting = null;
    done(cmd);
  } else if (waiting.requestId && cmd.requestId === waiting.requestId) {
    const done = waiting.resolve;
    waiting = null;
    done({ cmd, at: lineAt });
  }
  // Long lines are not logged again by the development relay.
  return cmd.type === 'BROWSER_EVAL_RESULT';
}

async function run() {
  const loaded = new Promise((resolve) => { waiting = { tabLoaded: resolve }; });
  relay.writeEvent({ type: 'BROWSER_CREATE_TAB', requestId: 'tab', url: env.BENCH_PAGE_URL, active: true,
                     incognito: false });
  await loaded;
  for (let i = 0; i < expressions.length; i++) {
    for (let r = 0; r < repeats; r++) {
      const sent = process.hrtime.bigint();
      const { cmd, at } = await ask({ type: 'BROWSER_EVAL_SCRIPT', tabId: '1', script: expressions[i] });
      const ms = Number(at - sent) / 1e6;
      // An id split across two chunks is not seen: the reading counts as 0.
      const reading = answerAt === null ? 0 : Number(at - answerAt) / 1e6;
      write(`${i} ${ms.toFixed(1)} ${reading.toFixed(1)} ` +
            `${cmd.error ? JSON.stringify(cmd.error) : JSON.parse(cmd.result).length}`);
    }
  }
  write('done');
}

relay.startRelay({
  onLine: () => { lineAt = process.hrtime.bigint(); },
  onCommand,
}).then(() => run()).catch((err) => {
  write(`failed ${err.stack || err}`);
  relay.flushAndExit(2);
});
