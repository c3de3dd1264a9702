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
  function failed(key, failure) {
    var text = failure && failure.message ? failure.message : failure ? failure : 'Eval failed';
    settle(key, record('error', 'error', toText(text)));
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
        settle(key, record('done', 'value', json === undefined ? null : json));
      },
      function (reason) {
        failed(key, reason);
      },
    ]);
    return record('started');
  }
  function read(key) {
    return store[key] || record('missing');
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
