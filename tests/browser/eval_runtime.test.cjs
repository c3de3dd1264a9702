'use strict';
// The evaluation runtime's pure parts under Node's test runner: what a poll
// reads back for each outcome, failures whose text cannot be read, keys the
// host has forgotten, the size limits as the relay counts them, settled
// outcomes held back for want of room, large ones read in slices, and a page
// that bends the built-ins after the runtime was installed.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const SOURCE = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'browser', 'eval_runtime.js'), 'utf8');
const LIMIT = 48 * 1024 * 1024;
const LINE_ROOM = 63 * 1024 * 1024;
const TOO_LARGE = "The script's result is too large to send (more than 48 MiB)";
const TOO_LONG_LINE = "The script's result is too large to send (more than 63 MiB as written in the relay's line)";
const SLICE = 4 * 1024 * 1024;

// A fresh document with the runtime installed; `context` runs page code.
function page() {
  const sandbox = {
    window: {},
    TextEncoder,
    TextDecoder,
    crypto: {
      getRandomValues(array) {
        for (let i = 0; i < array.length; i++) array[i] = (i * 37 + 11) & 0xff;
        return array;
      },
    },
  };
  vm.createContext(sandbox);
  vm.runInContext(SOURCE, sandbox);
  const run = (code) => vm.runInContext(code, sandbox);
  return { R: sandbox.window.__velmorEval, run, sandbox };
}

const settled = () => new Promise((resolve) => setImmediate(resolve));
// A settled value comes as "done", the document id and the value's JSON
// text on lines of their own; every other record as its JSON text.
// A failure the same way, with its message as a JSON string.
// One larger than a slice is read slice by slice and joined.
function read(R, key, room) {
  let text = R.read(key, room);
  if (text.startsWith('part\n')) {
    const whole = readSlices(R, key, room);
    text = `${whole.state}\n${whole.doc}\n${whole.text}`;
  }
  const head = /^(done|error)\n/.exec(text);
  if (!head) return JSON.parse(text);
  const end = text.indexOf('\n', head[0].length);
  const rest = text.slice(end + 1);
  const doc = text.slice(head[0].length, end);
  return head[1] === 'done' ? { state: 'done', doc, value: rest } : { state: 'error', doc, error: JSON.parse(rest) };
}

// Reads a settled outcome slice by slice, as the host does: each "part"
// says where the next begins; the last comes as "done" or "error".
function readSlices(R, key, room) {
  const slices = [];
  let from = 0;
  for (;;) {
    const text = R.read(key, room, from);
    const part = /^part\n([0-9a-f]+)\n([0-9]+)\n/.exec(text);
    if (!part) {
      const last = /^(done|error)\n([0-9a-f]+)\n/.exec(text);
      assert.ok(last, text.slice(0, 80));
      slices.push(text.slice(last[0].length));
      return { state: last[1], doc: last[2], slices, text: slices.join('') };
    }
    slices.push(text.slice(part[0].length));
    assert.ok(Number(part[2]) > from);
    from = Number(part[2]);
  }
}
const loneSurrogate = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

async function outcome(script) {
  const { R, run } = page();
  assert.strictEqual(R.begin('k', run(`(async function(){return (${script}\n);})()`)).state, 'started');
  await settled();
  const record = read(R, 'k');
  delete record.doc;
  return record;
}

test('a poll reads each outcome back', async () => {
  const cases = [
    ["'abc'", { state: 'done', value: '"abc"' }],
    ['({a: [1, 2]})', { state: 'done', value: '{"a":[1,2]}' }],
    ['undefined', { state: 'done', value: null }],
    ['() => 1', { state: 'done', value: null }],
    ['new Promise(() => {})', { state: 'pending' }],
  ];
  for (const [script, expected] of cases) assert.deepStrictEqual(await outcome(script), expected, script);
  const { R, run } = page();
  R.begin('k', run("Promise.resolve('a\\u2028b')"));
  await settled();
  // The value's JSON text follows the document id as it is.
  assert.strictEqual(R.read('k'), `done\n${read(R, 'k').doc}\n"a\u2028b"`);
  R.begin('e', run("Promise.reject('two\\nlines')"));
  await settled();
  assert.strictEqual(R.read('e'), `error\n${read(R, 'e').doc}\n"two\\nlines"`);
  assert.strictEqual(read(R, 'nothing').state, 'missing');
  assert.match(read(R, 'nothing').doc, /^[0-9a-f]{32}$/);
});

test('every failure settles, with the fallback when its text cannot be read', async () => {
  const cases = [
    ["Promise.reject(new Error('nope'))", 'nope'],
    ["Promise.reject('plain')", 'plain'],
    ['Promise.reject(0)', 'Eval failed'],
    ["Promise.reject('')", 'Eval failed'],
    ['Promise.reject(null)', 'Eval failed'],
    ['Promise.reject(undefined)', 'Eval failed'],
    ["Promise.reject({get message() { throw new Error('getter'); }})", 'Eval failed'],
    ["Promise.reject({toString() { throw new Error('text'); }})", 'Eval failed'],
    ["Promise.reject({message: {toString() { throw new Error('text'); }}})", 'Eval failed'],
    ["Promise.reject(Object.create(null))", 'Eval failed'],
    ["({toJSON() { throw new Error('no json'); }})", 'no json'],
    ['(() => { const o = {}; o.o = o; return o; })()', null],
  ];
  for (const [script, message] of cases) {
    const record = await outcome(script);
    assert.strictEqual(record.state, 'error', script);
    if (message === null) assert.match(record.error, /circular|cyclic/i, script);
    else assert.strictEqual(record.error, message, script);
  }
});

test('a key the host forgot keeps nothing that settles later', async () => {
  const { R, run } = page();
  run('var settle; var later = new Promise((r) => { settle = r; });');
  R.begin('k', run('later'));
  R.forget('k');
  run("settle('late')");
  await settled();
  assert.strictEqual(read(R, 'k').state, 'missing');
  // The key is free again: a late result did not take it back.
  assert.strictEqual(R.begin('k', run('new Promise(() => {})')).state, 'started');
  assert.strictEqual(read(R, 'k').state, 'pending');

  assert.strictEqual(R.begin('k', run('Promise.resolve(1)')).state, 'taken');
  assert.strictEqual(R.begin(7, run('Promise.resolve(1)')).state, 'taken');
});

test('the size limit counts the bytes the relay receives, and its line', async () => {
  const { R, run } = page();
  // [expression, refusal]: the value's JSON text in UTF-8 is at most 48 MiB
  // (two quotes around the characters, two bytes for an e-acute), and once
  // escaped again in the line at most 63 MiB (a quote inside takes four);
  // each refusal names the limit the text is past.
  const cases = [
    [`'x'.repeat(${LIMIT - 2})`, null],
    [`'x'.repeat(${LIMIT - 1})`, TOO_LARGE],
    [`'\u00e9'.repeat(${LIMIT / 2 - 1})`, null],
    [`'\u00e9'.repeat(${LIMIT / 2})`, TOO_LARGE],
    [`'"'.repeat(${LINE_ROOM / 4 - 2})`, null],
    [`'"'.repeat(${LINE_ROOM / 4 - 1})`, TOO_LONG_LINE],
  ];
  let n = 0;
  for (const [expression, refusal] of cases) {
    const key = `k${n++}`;
    R.begin(key, run(`Promise.resolve(${expression})`));
    await settled();
    const record = read(R, key);
    R.forget(key);
    if (refusal) assert.deepStrictEqual([record.state, record.error], ['error', refusal], expression);
    else assert.strictEqual(record.state, 'done', expression);
  }
});

test('a failure text has the same limits as a value', async () => {
  const { R, run } = page();
  // [expression, expected error]: the message's UTF-8 is at most 48 MiB, and
  // in the line a short escape takes two bytes, \u0001 six.
  const huge = 'x'.repeat(3e7);
  const cases = [
    [`Promise.reject(new Error('x'.repeat(${LIMIT})))`, null],
    [`Promise.reject(new Error('x'.repeat(${LIMIT + 1})))`, TOO_LARGE],
    [`Promise.reject('\\n'.repeat(${LINE_ROOM / 2}))`, TOO_LONG_LINE],
    [`Promise.reject('\\u0001'.repeat(${Math.ceil(LINE_ROOM / 6)}))`, TOO_LONG_LINE],
    [`Promise.reject('y'.repeat(${LIMIT * 2}))`, TOO_LARGE],
    // A getter that throws a long error: the error's whole text.
    ["({get v() { throw new Error('x'.repeat(3e7)); }}).v", huge],
  ];
  let n = 0;
  for (const [expression, error] of cases) {
    const key = `f${n++}`;
    R.begin(key, run(`(async function(){return (${expression}\n);})()`));
    await settled();
    const record = read(R, key);
    R.forget(key);
    assert.strictEqual(record.state, 'error', expression);
    if (error === null) assert.strictEqual(record.error.length, LIMIT, expression);
    else assert.ok(record.error === error, `${expression}: ${record.error.slice(0, 80)}`);
  }
});

test('a failure text is read back whole, a NUL and a lone surrogate too', async () => {
  const { R, run } = page();
  R.begin('a', run("Promise.reject('a\\u0000b')"));
  R.begin('b', run("Promise.reject(new Error('x\\ud800y'))"));
  await settled();
  // Escaped in the reply, so that the host's reading of it as text keeps it.
  assert.ok(!R.read('a').includes('\u0000'));
  assert.strictEqual(read(R, 'a').error, 'a\u0000b');
  assert.match(R.read('b'), /"x\\ud800y"$/);
  assert.strictEqual(read(R, 'b').error, 'x\ud800y');
});

test('a failure text of lone surrogates is held within the line room, as the host would carry it', async () => {
  // Each lone surrogate counts two bytes, takes six in the literal and three
  // in the relay's line (the host makes it U+FFFD): 12 Mi of them count
  // within the limits but would take 72 MiB here, past the room the host
  // takes at most; 17 Mi are past the limit once made well-formed.
  const { R, run } = page();
  const lone = 12 * 1024 * 1024;
  const cases = [
    [`'\\ufeff\\ud83d\\ude00' + '\\ud800'.repeat(${lone}) + 'z\\udc00'`,
     `\ufeff\ud83d\ude00${'\ufffd'.repeat(lone)}z\ufffd`],
    [`'\\udc00'.repeat(${17 * 1024 * 1024})`, TOO_LARGE],
  ];
  let n = 0;
  for (const [expression, error] of cases) {
    const key = `s${n++}`;
    R.begin(key, run(`Promise.reject(${expression})`));
    await settled();
    const held = JSON.parse(R.read(key, 0));
    assert.strictEqual(held.state, 'held', expression);
    assert.ok(held.size <= LINE_ROOM, `${expression}: ${held.size}`);
    const record = read(R, key);
    R.forget(key);
    assert.strictEqual(record.state, 'error', expression);
    assert.ok(record.error === error, `${expression}: ${record.error.slice(0, 20)}`);
    assert.strictEqual(held.size, Buffer.byteLength(JSON.stringify(error)), expression);
  }
});

test('a settled outcome larger than the room stays in the page', async () => {
  const { R, run } = page();
  R.begin('v', run("Promise.resolve('\\u00e9'.repeat(10))"));
  R.begin('e', run("Promise.reject('q\"')"));
  R.begin('p', run('new Promise(() => {})'));
  await settled();
  // The value's JSON text is 22 bytes; the failure's literal "q\"" is 5.
  const held = JSON.parse(R.read('v', 21));
  assert.deepStrictEqual([held.state, held.size], ['held', 22]);
  assert.strictEqual(read(R, 'v', 22).value, JSON.stringify('\u00e9'.repeat(10)));
  assert.deepStrictEqual([JSON.parse(R.read('e', 4)).state, JSON.parse(R.read('e', 4)).size], ['held', 5]);
  assert.strictEqual(read(R, 'e', 5).error, 'q"');
  assert.strictEqual(read(R, 'p', 0).state, 'pending');
  // Held back, not lost: the record is still there for a poll with room.
  assert.strictEqual(read(R, 'v', 0).state, 'held');
  assert.strictEqual(read(R, 'v').state, 'done');
});

test('a text larger than a slice is read in slices that never split a surrogate pair', async () => {
  // [expression, slices]: the value's JSON text, or the failure's literal,
  // cut where a slice's UTF-8 would pass SLICE bytes; a pair whose high half
  // would end a slice goes whole into the next.
  const cases = [
    ['done', `'x'.repeat(${2 * SLICE + 10})`, 3],
    ['done', `'a'.repeat(${SLICE - 3}) + '\\ud83d\\ude00' + '\\u00e9'.repeat(${SLICE / 2})`, 3],
    ['done', `'\\u20ac'.repeat(${SLICE}) + 'end'`, 4], // 3 bytes each: a slice holds 1398101
    ['done', `'\\ud83d\\ude00'.repeat(${SLICE / 2})`, 3],
    ['error', `'y'.repeat(${SLICE}) + '\\n'`, 2],
    ['done', `'x'.repeat(${SLICE - 2})`, 1],
  ];
  const bent = page();
  bent.run("String.prototype.charCodeAt = () => 120; String.prototype.slice = () => 'bent';");
  for (const { R, run } of [page(), bent]) {
    let n = 0;
    for (const [state, text, count] of cases) {
      const key = `s${n++}`;
      R.begin(key, run(state === 'done' ? `Promise.resolve(${text})` : `Promise.reject(new Error(${text}))`));
      await settled();
      const read = readSlices(R, key, LIMIT);
      assert.ok(read.text === JSON.stringify(vm.runInNewContext(text)), text);
      assert.strictEqual(read.state, state, text);
      assert.strictEqual(read.slices.length, count, text);
      for (const slice of read.slices) {
        assert.ok(!loneSurrogate.test(slice), text);
        assert.ok(Buffer.byteLength(slice) <= SLICE, text);
      }
      // Still held back without room, and kept until the host forgets it.
      assert.strictEqual(JSON.parse(R.read(key, 1000, SLICE)).state, 'held', text);
      assert.ok(readSlices(R, key, LIMIT).text === read.text, text);
      R.forget(key);
    }
  }
  // The pair that would have ended the first slice begins the second.
  const { R, run } = page();
  R.begin('p', run(`Promise.resolve('a'.repeat(${SLICE - 3}) + '\\ud83d\\ude00' + 'b'.repeat(${SLICE}))`));
  await settled();
  const first = R.read('p', LIMIT, 0);
  assert.match(first, new RegExp(`^part\n[0-9a-f]+\n${SLICE - 2}\n"a`));
  assert.ok(R.read('p', LIMIT, SLICE - 2).startsWith(`part\n${read(R, 'p').doc}\n${2 * SLICE - 4}\n\ud83d\ude00b`));
});

test('a page that bends the built-ins a count could use cannot pass a too large value', async () => {
  // Each bend would make a count by pattern matching see no quotes at all,
  // or fail and let the value through.
  const bends = [
    "RegExp.prototype[Symbol.replace] = () => '';",
    "RegExp.prototype[Symbol.replace] = () => { throw new Error('bent'); };",
    "RegExp.prototype.exec = () => null;",
    // A count through a bent charCodeAt would see plain letters ('x' is 120).
    "String.prototype.replace = () => ''; String.prototype.charCodeAt = () => 120;",
    // The built-in handed out by a getter: not a plain value, so not trusted.
    "const k = String.prototype.charCodeAt; let n = 0; Object.defineProperty(String.prototype, 'charCodeAt', " +
      "{get() { return n++ < 3 ? k : () => 120; }, configurable: true});",
    "delete String.prototype.charCodeAt; Object.prototype.charCodeAt = () => 120;",
  ];
  for (const bend of bends) {
    const { R, run } = page();
    run(bend);
    R.begin('a', run(`Promise.resolve('"'.repeat(${LINE_ROOM / 4 - 1}))`));
    R.begin('b', run(`Promise.reject('"'.repeat(${LINE_ROOM / 2}))`));
    await settled();
    assert.deepStrictEqual([read(R, 'a').state, read(R, 'a').error], ['error', TOO_LONG_LINE], bend);
    assert.strictEqual(read(R, 'b').error, TOO_LONG_LINE, bend);
  }
});

test('a page that bends the pattern built-ins cannot shrink a count', async () => {
  // A text of ASCII alone is counted by a native match: were a page able to
  // make that match fail, an e-acute would count one byte, and a poll would
  // read back more than its room.
  const bends = ['', 'RegExp.prototype.exec = () => null;', 'RegExp.prototype.test = () => false;',
    "RegExp.prototype[Symbol.match] = () => null; RegExp.prototype[Symbol.search] = () => -1;"];
  for (const bend of bends) {
    const { R, run } = page();
    run(bend);
    R.begin('v', run("Promise.resolve('\\u00e9'.repeat(10))"));
    R.begin('a', run("Promise.resolve('x'.repeat(10))"));
    await settled();
    assert.strictEqual(JSON.parse(R.read('v', 0)).size, 22, bend);
    assert.strictEqual(JSON.parse(R.read('a', 0)).size, 12, bend);
  }
});

test('a page cannot bend the runtime after it was installed', async () => {
  const { R, run, sandbox } = page();
  run(`JSON.stringify = () => 'bent';
       String = function () { throw new Error('bent'); };
       String.prototype.charCodeAt = () => { throw new Error('bent'); };
       Promise.prototype.then = function () { throw new Error('bent'); };
       Object.create = () => ({ bent: true });
       String.prototype.replace = () => { throw new Error('bent'); };
       RegExp.prototype[Symbol.replace] = () => { throw new Error('bent'); };`);
  R.begin('a', run(`Promise.resolve('x'.repeat(${LIMIT / 2}))`));
  R.begin('b', run("Promise.reject({message: 'kept'})"));
  await settled();
  assert.strictEqual(read(R, 'a').state, 'done');
  assert.strictEqual(read(R, 'b').error, 'kept');
  // The global itself stays put, and a second install changes nothing.
  run('window.__velmorEval = null;');
  assert.strictEqual(sandbox.window.__velmorEval, R);
  assert.ok(Object.isFrozen(R));
  assert.deepStrictEqual(Object.keys(R).sort(), ['begin', 'forget', 'read']);
  vm.runInContext(SOURCE, sandbox);
  assert.strictEqual(sandbox.window.__velmorEval, R);
});
