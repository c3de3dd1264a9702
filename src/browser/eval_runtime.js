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
  var slice = String.prototype.slice;
  var isWellFormed = String.prototype.isWellFormed;
  // The engine's own match, on a pattern no page code can reach: it reads
  // nothing a page can bend (the pattern is not global, so not even its
  // lastIndex).
  var exec = RegExp.prototype.exec;
  var nonAscii = /[^\x00-\x7f]/;
  var encoder = new TextEncoder();
  var encode = TextEncoder.prototype.encode;
  // A leading U+FEFF is the text's own, not a byte order mark.
  var decoder = new TextDecoder('utf-8', { ignoreBOM: true });
  var decode = TextDecoder.prototype.decode;
  // The host's limits on a result: the UTF-8 bytes the relay receives (the
  // value's JSON text, or the failure's message), and the bytes of the
  // relay's line once it is escaped again as a JSON string there.
  var RESULT_LIMIT = 48 * 1024 * 1024;
  var LINE_ROOM = 63 * 1024 * 1024;
  var TOO_LARGE = "The script's result is too large to send (more than 48 MiB)";
  var TOO_LONG_LINE = "The script's result is too large to send (more than 63 MiB as written in the relay's line)";
  // The UTF-8 bytes one reply carries at most: the host's main thread turns
  // each reply into its own text in one go, and a larger one held up its
  // window for as long.
  var SLICE = 4 * 1024 * 1024;

  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  var doc = '';
  for (var i = 0; i < bytes.length; i++) doc += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
  var store = create(null);

  function record(state, name, value, size) {
    var r = create(null);
    r.state = state;
    r.doc = doc;
    if (name !== undefined) r[name] = value;
    if (size !== undefined) r.size = size;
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
  // same limits: past them the failure is the size error. A poll reads it
  // as a JSON string, so that no character of it is lost on the way (a NUL
  // would end the text there, and so would a lone surrogate).
  //
  // The host takes a settled outcome of at most LINE_ROOM bytes (what a
  // message within the limits takes as a JSON string in the line). The
  // count gives each character the bytes it takes in the literal here, but
  // for a lone surrogate: the count gives it two, the literal six (an
  // escape), the host's line three (it becomes U+FFFD). A text long enough
  // for that to matter (six bytes a character might not fit the room) is
  // made well-formed first, as the host would make it, so that the count,
  // the literal and the line agree.
  function failed(key, failure) {
    var text = failureText(failure);
    if (text.length * 6 + 2 > LINE_ROOM && text.length <= RESULT_LIMIT && !isWellFormedText(text)) {
      text = wellFormed(text);
    }
    var refusal = tooLarge(text);
    if (refusal) text = refusal;
    var literal = stringify(text);
    settle(key, record('error', 'error', literal, utf8Size(literal)));
  }
  function isWellFormedText(text) {
    return typeof isWellFormed === 'function' && apply(isWellFormed, text, []);
  }
  // `text` with each lone surrogate replaced by U+FFFD: encoding to UTF-8
  // does that, and the engine does it in one native pass (a loop here that
  // joined the pieces took minutes for millions of them).
  function wellFormed(text) {
    return apply(decode, decoder, [apply(encode, encoder, [text])]);
  }

  // What a character adds to its UTF-8 bytes once written inside a JSON
  // string: one more for a quote, a backslash or a control character with a
  // short escape, five more for another control character.
  function escapeExtra(c) {
    if (c === 34 || c === 92 || c === 8 || c === 9 || c === 10 || c === 12 || c === 13) return 1;
    return c < 0x20 ? 5 : 0;
  }
  // The UTF-8 bytes of a character (a surrogate half counts two, so a pair
  // counts four).
  function utf8Bytes(c) {
    return c < 0x80 ? 1 : c < 0x800 || (c >= 0xd800 && c < 0xe000) ? 2 : 3;
  }
  // Whether every character of `text` is ASCII, found in one native pass.
  function isAscii(text) {
    try {
      return apply(exec, nonAscii, [text]) === null;
    } catch (e) {
      return false;
    }
  }
  // The UTF-8 bytes of `text`, counted as measure counts them. A text of
  // ASCII alone is counted natively: the loop took up to a tenth of the time an
  // 8 MiB result takes to reach the host.
  function utf8Size(text) {
    if (isAscii(text)) return text.length;
    var n = text.length;
    var size = 0;
    var i;
    if (pristine()) {
      for (i = 0; i < n; i++) size += utf8Bytes(text.charCodeAt(i));
    } else {
      for (i = 0; i < n; i++) size += utf8Bytes(codeAt(text, i));
    }
    return size;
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
  // `text` measured as the relay receives it: its UTF-8 bytes (`size`), and
  // which limit it is past as the refusal's text (`refusal`): more than
  // RESULT_LIMIT bytes as UTF-8, or more than LINE_ROOM once escaped as a
  // JSON string (quotes included); '' when it fits. Each refusal names the
  // limit it is past. A text too short to pass either is only counted;
  // a longer one is counted one character at a time for both at once, with
  // the built-in itself when the page left it alone and with the kept one
  // otherwise, so a bent prototype can neither hide characters nor stop the
  // count; a text that cannot be counted is refused. The host counts the
  // bytes again.
  function measure(text) {
    var n = text.length;
    if (n > RESULT_LIMIT) return { size: n, refusal: TOO_LARGE };
    if (withinLimits(n)) return { size: utf8Size(text), refusal: '' };
    var size = 0;
    var line = 2;
    var c;
    var i;
    try {
      if (pristine()) {
        for (i = 0; i < n; i++) {
          c = text.charCodeAt(i);
          size += c < 0x80 ? 1 : c < 0x800 || (c >= 0xd800 && c < 0xe000) ? 2 : 3;
          line += c < 0x80 ? 1 + escapeExtra(c) : c < 0x800 || (c >= 0xd800 && c < 0xe000) ? 2 : 3;
          if (size > RESULT_LIMIT) return { size: size, refusal: TOO_LARGE };
          if (line > LINE_ROOM) return { size: size, refusal: TOO_LONG_LINE };
        }
      } else {
        for (i = 0; i < n; i++) {
          c = codeAt(text, i);
          size += utf8Bytes(c);
          line += utf8Bytes(c) + (c < 0x80 ? escapeExtra(c) : 0);
          if (size > RESULT_LIMIT) return { size: size, refusal: TOO_LARGE };
          if (line > LINE_ROOM) return { size: size, refusal: TOO_LONG_LINE };
        }
      }
      return { size: size, refusal: '' };
    } catch (e) {
      return { size: 0, refusal: TOO_LARGE };
    }
  }

  // Whether a text of `n` UTF-16 code units is too short to pass either
  // limit, at three bytes a unit and six once escaped.
  function withinLimits(n) {
    return n * 3 <= RESULT_LIMIT && n * 6 + 2 <= LINE_ROOM;
  }
  // Which limit `text` is past, as measure says; '' at once for a text too
  // short to pass either.
  function tooLarge(text) {
    return withinLimits(text.length) ? '' : measure(text).refusal;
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
        if (json === undefined) {
          settle(key, record('done', 'value', null));
          return;
        }
        var measured = measure(json);
        if (measured.refusal) failed(key, measured.refusal);
        else settle(key, record('done', 'value', json, measured.size));
      },
      function (reason) {
        failed(key, reason);
      },
    ]);
    return record('started');
  }
  // Where the slice of `text` that begins at `from` ends: at most SLICE
  // bytes of UTF-8, never between the halves of a surrogate pair (the host's
  // conversion of a slice would cut a lone half). `ascii`: every character
  // is one byte.
  function sliceEnd(text, from, ascii) {
    var n = text.length;
    if (ascii) return n - from <= SLICE ? n : from + SLICE;
    var size = 0;
    var i = from;
    var c;
    var plain = pristine();
    for (; i < n; i++) {
      c = plain ? text.charCodeAt(i) : codeAt(text, i);
      if (size + utf8Bytes(c) > SLICE) break;
      size += utf8Bytes(c);
    }
    if (i < n && i > from + 1 && c >= 0xdc00 && c < 0xe000) {
      c = plain ? text.charCodeAt(i - 1) : codeAt(text, i - 1);
      if (c >= 0xd800 && c < 0xdc00) i--;
    }
    return i;
  }
  // The record as text, made here in the page's own process so that the
  // host takes it as it is: a settled value as "done", the document id and
  // the value's JSON text on lines of their own (the value is never escaped
  // again), a failure the same way as "error" and its message as a JSON
  // string, every other record as its JSON text. A settled outcome larger
  // than `room` bytes (the host's room for it) stays here, and the reply is
  // a "held" record with its size; without a room the host takes any size.
  // A text of more than SLICE bytes comes in slices, from `from` (in UTF-16
  // code units of the text): each as "part", the document id, where the
  // next slice begins and the slice, on lines of their own, and the last one
  // in the form above. The record stays until the host forgets it.
  function read(key, room, from) {
    var r = store[key];
    var settled = r && ((r.state === 'done' && typeof r.value === 'string') || r.state === 'error');
    if (!settled) return stringify(r || record('missing'));
    if (typeof room === 'number' && r.size > room) return stringify(record('held', 'size', r.size));
    var head = r.state === 'done' ? 'done\n' : 'error\n';
    var text = r.state === 'done' ? r.value : r.error;
    var at = typeof from === 'number' && from > 0 && from < text.length && from % 1 === 0 ? from : 0;
    if (at === 0 && r.size <= SLICE) return head + r.doc + '\n' + text;
    var end = sliceEnd(text, at, r.size === text.length);
    var part = apply(slice, text, [at, end]);
    if (end === text.length) return head + r.doc + '\n' + part;
    return 'part\n' + r.doc + '\n' + end + '\n' + part;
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
