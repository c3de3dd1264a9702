// Keeps the outcomes of the host's script evaluations in a tab document, each
// under the host's random key, so the host can poll for them. Installed once
// per document, before the page's own scripts, with private references to the
// built-ins it uses so that a page cannot bend them afterwards.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__velmorEval')) return;
  var stringify = JSON.stringify;
  var apply = Reflect.apply;
  var then = Promise.prototype.then;
  var create = Object.create;
  var freeze = Object.freeze;
  var defineProperty = Object.defineProperty;
  var toText = String;
  // String.prototype.charCodeAt as it is now, and bound to
  // Function.prototype.call as it is now: counting with them runs no code of
  // the page's.
  var charCodeAt = String.prototype.charCodeAt;
  var codeAt = Function.prototype.call.bind(charCodeAt);
  var ownDescriptor = Object.getOwnPropertyDescriptor;
  var stringPrototype = String.prototype;
  // The host's limit on a result: the bytes of the value's JSON text once
  // written as a JSON string into the relay's line.
  var RESULT_LIMIT = 48 * 1024 * 1024;
  var TOO_LARGE = "The script's result is too large to send (more than 48 MiB)";

  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  var doc = '';
  for (var i = 0; i < bytes.length; i++) doc += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
  var store = create(null);

  function record(state, name, value) {
    var r = create(null);
    r.state = state;
    r.doc = doc;
    if (name !== undefined) r[name] = value;
    return r;
  }
  function settle(key, r) {
    if (key in store) store[key] = r;
  }
  // A failure whose message or text cannot be read (a throwing getter or
  // toString) still settles, with the fallback text.
  function failureText(failure) {
    try {
      return toText(failure && failure.message ? failure.message : failure ? failure : 'Eval failed');
    } catch (e) {
      return 'Eval failed';
    }
  }
  // The page's message goes to the relay whole, like a value, within the
  // same limit: past it the failure is the size error.
  function failed(key, failure) {
    var text = failureText(failure);
    settle(key, record('error', 'error', tooLarge(text) ? TOO_LARGE : text));
  }

  // Whether `text` takes more than the limit as UTF-8 inside a JSON string:
  // one byte a character, one more for a quote, a backslash, a control
  // character with a short escape or a character of two UTF-8 bytes (a
  // surrogate half counts two), five more for another control character,
  // two more for a character of three bytes. The host counts the bytes again.
  function extra(c) {
    if (c < 0x80) {
      if (c === 34 || c === 92 || c === 8 || c === 9 || c === 10 || c === 12 || c === 13) return 1;
      return c < 0x20 ? 5 : 0;
    }
    return c < 0x800 || (c >= 0xd800 && c < 0xe000) ? 1 : 2;
  }
  // Whether the page has left charCodeAt as it was: a plain value, the same
  // function. Then `text.charCodeAt(i)` runs only the built-in, which the
  // engine compiles into the loop; through the bound call the same count
  // takes several times as long (a second for tens of millions of characters).
  function pristine() {
    try {
      var d = ownDescriptor(stringPrototype, 'charCodeAt');
      return d !== undefined && d.value === charCodeAt;
    } catch (e) {
      return false;
    }
  }
  // Counted one character at a time, with the built-in itself when the page
  // left it alone and with the kept one otherwise, so a bent prototype can
  // neither hide characters nor stop the count; a text that cannot be
  // counted is refused.
  function tooLarge(text) {
    var n = text.length;
    if (n > RESULT_LIMIT) return true;
    if (n * 6 + 2 <= RESULT_LIMIT) return false;
    var room = RESULT_LIMIT - 2 - n;
    var i;
    try {
      if (pristine()) {
        for (i = 0; i < n; i++) {
          room -= extra(text.charCodeAt(i));
          if (room < 0) return true;
        }
      } else {
        for (i = 0; i < n; i++) {
          room -= extra(codeAt(text, i));
          if (room < 0) return true;
        }
      }
      return false;
    } catch (e) {
      return true;
    }
  }

  function begin(key, promise) {
    if (typeof key !== 'string' || key in store) return record('taken');
    store[key] = record('pending');
    apply(then, promise, [
      function (value) {
        var json;
        try {
          json = stringify(value);
        } catch (e) {
          failed(key, e);
          return;
        }
        // Measured as the relay's line will carry it, and refused here,
        // before it is ever read out of the page.
        if (json !== undefined && tooLarge(json)) {
          settle(key, record('error', 'error', TOO_LARGE));
          return;
        }
        settle(key, record('done', 'value', json === undefined ? null : json));
      },
      function (reason) {
        failed(key, reason);
      },
    ]);
    return record('started');
  }
  // The record as text, made here in the page's own process so that the
  // host takes it as it is: a settled value as "done", the document id and
  // the value's JSON text on lines of their own (the value is never escaped
  // again), a failure the same way as "error" and its message, every other
  // record as its JSON text.
  function read(key) {
    var r = store[key];
    if (r && r.state === 'done' && typeof r.value === 'string') return 'done\n' + r.doc + '\n' + r.value;
    if (r && r.state === 'error') return 'error\n' + r.doc + '\n' + r.error;
    return stringify(r || record('missing'));
  }
  function forget(key) {
    delete store[key];
  }

  defineProperty(window, '__velmorEval', {
    value: freeze({ begin: begin, read: read, forget: forget }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
