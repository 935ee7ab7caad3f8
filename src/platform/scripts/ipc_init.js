// The page side of the IPC transport. Injected at document start into top-frame
// pages of the app origin, before every other script of the page. It sends calls
// to the core and receives answers, channel messages and events; the global page
// interface (global_core.js) is built on it. The five __ORVELA_*__ names are
// filled in by the core when it starts.
//
// The invoke key never reaches an object or function that page scripts can get
// at: request headers and options are objects without a prototype (so no setter
// or getter on Object.prototype sees them), and the message text is put together
// from strings (so no toJSON of the page sees an object that holds the key).
(function () {
  "use strict";
  if (window.__ORVELA_IPC__) return;

  // The engine matches injection by a pattern that takes other spellings of the
  // origin too (a port, for one); only the origin itself gets the transport.
  var ORIGIN = __ORVELA_ORIGIN__;
  var here = String(window.location.href);
  if (here.indexOf(ORIGIN) !== 0 || (here.length > ORIGIN.length && "/?#".indexOf(here.charAt(ORIGIN.length)) < 0))
    return;

  var encode = __ORVELA_ENCODE__;
  var OS_NAME = __ORVELA_OS__;
  var TAKE_ANSWER = __ORVELA_TAKE_ANSWER__;
  var KEY = __ORVELA_KEY__;

  // Captured now, so later changes by page scripts do not reach the transport.
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.orvela;
  var postMessage = handler ? handler.postMessage.bind(handler) : null;
  var nativeFetch = typeof window.fetch === "function" ? window.fetch.bind(window) : null;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var create = Object.create;

  function bare() {
    return create(null);
  }

  function rejectWith(text) {
    return Promise.reject(String(text));
  }

  function isRaw(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  // The answer of a raw call: status 200 with JSON or bytes, else the error text.
  function readAnswer(response) {
    if (response.status !== 200) return response.text().then(rejectWith);
    var type = response.headers.get("content-type") || "";
    if (type.indexOf("application/octet-stream") === 0) return response.arrayBuffer();
    return response.text().then(function (text) { return parse(text); });
  }

  function fetchFailed(error) {
    return rejectWith(error && error.message ? error.message : error);
  }

  function copyHeaders(target, headers) {
    if (!headers) return;
    if (typeof headers.forEach === "function" && !Array.isArray(headers)) {
      headers.forEach(function (value, name) { target[String(name).toLowerCase()] = String(value); });
      return;
    }
    var list = Array.isArray(headers) ? headers : Object.keys(headers).map(function (name) {
      return [name, headers[name]];
    });
    list.forEach(function (pair) { target[String(pair[0]).toLowerCase()] = String(pair[1]); });
  }

  // A POST to ipc://localhost/<command>; headers and options in objects
  // without a prototype.
  function send(path, headers, body) {
    headers["x-orvela-key"] = KEY;
    var init = bare();
    init.method = "POST";
    init.headers = headers;
    if (body !== undefined) init.body = body;
    return nativeFetch("ipc://localhost/" + path, init).then(readAnswer, fetchFailed);
  }

  function rawCall(cmd, payload, options) {
    if (!nativeFetch) return rejectWith("IPC is not available on this page");
    var encoded = encode(payload);
    var headers = bare();
    copyHeaders(headers, options && options.headers);
    headers["content-type"] = encoded.contentType;
    return send(encodeURIComponent(cmd), headers, encoded.body);
  }

  function takeAnswer(id) {
    if (!nativeFetch) return rejectWith("IPC is not available on this page");
    var headers = bare();
    headers["x-orvela-answer"] = id;
    return send(TAKE_ANSWER, headers);
  }

  function decodeReply(reply) {
    var text = String(reply);
    var kind = text.charAt(0);
    var rest = text.slice(1);
    if (kind === "j") return parse(rest);
    if (kind === "b") return takeAnswer(rest);
    return rejectWith(kind === "e" ? rest : "malformed answer of the core");
  }

  function post(cmd, args, options) {
    if (typeof cmd !== "string") return rejectWith("the command name must be a string");
    if (isRaw(args)) return rawCall(cmd, args, options);
    if (!postMessage) return rejectWith("IPC is not available on this page");
    var text;
    try {
      // Arguments that have no JSON form (a function) are left out, as a
      // member of an object would be: the core reads null as none.
      var argsText = stringify(args === undefined ? {} : args);
      text = '{"key":' + stringify(KEY) + ',"cmd":' + stringify(cmd) + ',"args":' +
        (argsText === undefined ? "null" : argsText) + "}";
    } catch (error) {
      return rejectWith(error && error.message ? error.message : error);
    }
    var sent;
    try {
      sent = postMessage(text);
    } catch (error) {
      return rejectWith(error && error.message ? error.message : error);
    }
    return Promise.resolve(sent).then(decodeReply);
  }

  // Channels: every message carries its index; a message that arrives before its
  // predecessors waits for them. The end marker carries the number of messages
  // sent; once all have been delivered the channel is forgotten.
  var channels = new Map();
  var nextChannel = (function () {
    var start = new Uint32Array(1);
    if (window.crypto && window.crypto.getRandomValues) window.crypto.getRandomValues(start);
    return (start[0] % 0x100000) * 0x10000 + 1;
  })();

  function newChannel(target) {
    var id = nextChannel++;
    channels.set(id, { target: target, next: 0, held: new Map(), end: -1 });
    return id;
  }

  function release(id, state) {
    while (state.held.has(state.next)) {
      var text = state.held.get(state.next);
      state.held.delete(state.next);
      state.next += 1;
      var callback = state.target.onmessage;
      if (typeof callback === "function") {
        try {
          callback(parse(text));
        } catch (error) {
          setTimeout(function () { throw error; }, 0);
        }
      }
    }
    if (state.end >= 0 && state.next >= state.end) channels.delete(id);
  }

  function receive(items) {
    for (var i = 0; i < items.length; i++) {
      var item = items[i];
      var state = channels.get(item[0]);
      if (!state) continue;
      if (item[1] < 0) state.end = item[2];
      else if (item[1] >= state.next) state.held.set(item[1], item[2]);
      release(item[0], state);
    }
  }

  // Events: name -> Map(handler number -> function).
  var listeners = new Map();
  var nextListener = 1;

  function addListener(event, fn) {
    var id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, fn);
    return id;
  }

  function removeListener(event, id) {
    var map = listeners.get(event);
    if (!map) return;
    map.delete(id);
    if (map.size === 0) listeners.delete(event);
  }

  function event(name, text) {
    var map = listeners.get(name);
    if (!map) return;
    var payload = parse(text);
    Array.from(map.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: name, id: entry[0], payload: payload });
      } catch (error) {
        setTimeout(function () { throw error; }, 0);
      }
    });
  }

  Object.defineProperty(window, "__ORVELA_IPC__", {
    value: Object.freeze({
      os: OS_NAME,
      post: post,
      newChannel: newChannel,
      receive: receive,
      addListener: addListener,
      removeListener: removeListener,
      event: event
    }),
    enumerable: false,
    writable: false,
    configurable: false
  });
})();
