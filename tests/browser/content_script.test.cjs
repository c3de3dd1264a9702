'use strict';
// The content script's pure parts under Node's test runner: URL cleaning,
// selector generation against a small stand-in document, and dispatch.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const SOURCE = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'browser', 'content_script.js'), 'utf8');

// CSS.escape as the CSS Object Model defines it (Node has no CSS global).
function cssEscape(value) {
  const string = String(value);
  let result = '';
  for (let i = 0; i < string.length; i++) {
    const code = string.charCodeAt(i);
    const ch = string.charAt(i);
    if (code === 0) result += '\uFFFD';
    else if ((code >= 1 && code <= 0x1f) || code === 0x7f || (i === 0 && code >= 0x30 && code <= 0x39) ||
             (i === 1 && code >= 0x30 && code <= 0x39 && string.charCodeAt(0) === 0x2d)) {
      result += '\\' + code.toString(16) + ' ';
    } else if (i === 0 && string.length === 1 && code === 0x2d) result += '\\' + ch;
    else if (code >= 0x80 || code === 0x2d || code === 0x5f || /[0-9A-Za-z]/.test(ch)) result += ch;
    else result += '\\' + ch;
  }
  return result;
}

// A stand-in element tree: enough of the DOM for selector generation.
function el(tagName, { id = '', classes = [], attributes = [] } = {}, children = []) {
  const element = { tagName: tagName.toUpperCase(), id, classList: classes, children, parentElement: null };
  element.attributes = [
    ...(id ? [{ name: 'id', value: id }] : []),
    ...(classes.length ? [{ name: 'class', value: classes.join(' ') }] : []),
    ...attributes.map(([name, value]) => ({ name, value })),
  ];
  for (const child of children) child.parentElement = element;
  return element;
}

function load({ matches = {}, windowProps = {} } = {}) {
  const body = el('body');
  const window = { ...windowProps };
  const sandbox = {
    window,
    document: {
      body,
      querySelectorAll(selector) {
        if (!(selector in matches)) throw new Error(`unexpected selector ${selector}`);
        return { length: matches[selector] };
      },
    },
    CSS: { escape: cssEscape },
    URL,
    module: { exports: {} },
  };
  vm.createContext(sandbox);
  vm.runInContext(SOURCE, sandbox);
  return { hooks: sandbox.module.exports, window, body };
}

test('cleanUrl drops every tracking parameter and keeps the rest', () => {
  const { hooks } = load();
  assert.strictEqual(hooks.cleanUrl('https://shop.example/item?utm_source=x&id=7&ref=abc'),
    'https://shop.example/item?id=7');
  assert.strictEqual(hooks.cleanUrl('https://a.example/?tag=1&tag=2&gclid=z&q=keep#frag'),
    'https://a.example/?q=keep#frag');
  assert.strictEqual(hooks.cleanUrl('https://a.example/p?keywords=k&qid=1&sr=8-1&th=1&psc=1'),
    'https://a.example/p');
  for (const text of ['/relative/path?utm_source=x', 'not a url', '']) {
    assert.strictEqual(hooks.cleanUrl(text), text);
  }
});

test('selector generation takes id, unique classes, unique data attributes, then a path', () => {
  const withSpace = el('div', { id: 'a b' });
  const uniqueClass = el('span', { classes: ['card', 'wide'] });
  const sharedClass = el('span', { classes: ['item'], attributes: [['data-x', ''], ['data-role', 'pick "me"']] });
  const anchor = el('section', { id: 'main' }, [
    el('p'),
    el('div', {}, [el('p'), el('p', {}, [el('b')])]),
    el('div'),
  ]);
  const deep = anchor.children[1].children[1].children[0];
  const sharedNoData = el('em', { classes: ['x'] });
  const list = el('ul', {}, [el('li'), sharedNoData]);
  const { hooks, body } = load({
    matches: {
      '.card.wide': 1,
      '.item': 3,
      '[data-role="pick\\ \\"me\\""]': 1,
      '.x': 2,
    },
  });
  body.children.push(list);
  list.parentElement = body;
  assert.strictEqual(hooks.generateSelector(withSpace), '#a\\ b');
  assert.strictEqual(hooks.generateSelector(el('div', { id: '1st' })), '#\\31 st');
  assert.strictEqual(hooks.generateSelector(uniqueClass), '.card.wide');
  assert.strictEqual(hooks.generateSelector(sharedClass), '[data-role="pick\\ \\"me\\""]');
  assert.strictEqual(hooks.generateSelector(deep), '#main > div:nth-of-type(1) > p:nth-of-type(2) > b');
  assert.strictEqual(hooks.generateSelector(sharedNoData), 'ul > em');
});

test('dispatch answers unknown commands, and install keeps the first dispatcher', () => {
  const { window } = load();
  assert.deepStrictEqual(JSON.parse(window.__xq_exec('launchRockets', {})), { error: 'Unknown command: launchRockets' });
  assert.deepStrictEqual(JSON.parse(window.__xq_exec('toString')), { error: 'Unknown command: toString' });
  assert.deepStrictEqual(JSON.parse(window.__xq_exec('__proto__')), { error: 'Unknown command: __proto__' });
  // A command that throws (this stand-in document has no cloneNode) answers its message.
  assert.match(JSON.parse(window.__xq_exec('getPageContent')).error, /cloneNode/);

  const descriptor = Object.getOwnPropertyDescriptor(window, '__xq_exec');
  assert.strictEqual(descriptor.writable, false);
  assert.strictEqual(descriptor.configurable, false);
  assert.strictEqual(descriptor.enumerable, false);
  const installed = window.__xq_exec;
  assert.throws(() => { 'use strict'; window.__xq_exec = () => 'page'; });
  assert.strictEqual(window.__xq_exec, installed);

  const own = () => 'page';
  const { window: pageFirst } = load({ windowProps: { __xq_exec: own } });
  assert.strictEqual(pageFirst.__xq_exec, own);
});
