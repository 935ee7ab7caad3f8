// The global page interface, window.__ORVELA__: invoke, channels and events for
// the page scripts, and the app module. Built on window.__ORVELA_IPC__.
(function () {
  "use strict";
  var ipc = window.__ORVELA_IPC__;
  if (!ipc || window.__ORVELA__) return;

  function invoke(cmd, args, options) {
    return ipc.post(cmd, args, options);
  }

  // A channel towards a page callback. It travels in command arguments as
  // "__CHANNEL__:" + id; its messages reach onmessage whole and in order.
  function Channel(onmessage) {
    var id = ipc.newChannel(this);
    var callback = typeof onmessage === "function" ? onmessage : null;
    Object.defineProperty(this, "id", { value: id, enumerable: true });
    Object.defineProperty(this, "onmessage", {
      get: function () { return callback; },
      set: function (fn) { callback = typeof fn === "function" ? fn : null; },
      enumerable: true
    });
  }
  Channel.prototype.toJSON = function () {
    return "__CHANNEL__:" + this.id;
  };

  function unlisten(event, eventId) {
    ipc.removeListener(event, eventId);
    return invoke("plugin:event|unlisten", { event: event, eventId: eventId });
  }

  // Calls handler({event, id, payload}) for every event of that name; resolves
  // to a function that stops listening.
  function listen(event, handler) {
    var id = ipc.addListener(event, handler);
    return invoke("plugin:event|listen", { event: event, target: { kind: "Any" }, handler: id }).then(
      function () {
        return function () { return unlisten(event, id); };
      },
      function (error) {
        ipc.removeListener(event, id);
        throw error;
      }
    );
  }

  function once(event, handler) {
    var stop = null;
    var done = false;
    var pending = listen(event, function (e) {
      if (done) return;
      done = true;
      if (stop) stop();
      else pending.then(function (fn) { fn(); });
      handler(e);
    });
    return pending.then(function (fn) {
      stop = fn;
      return fn;
    });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    var to = typeof target === "string" ? { kind: "AnyLabel", label: target } : target;
    return invoke("plugin:event|emit_to", {
      target: to,
      event: event,
      payload: payload === undefined ? null : payload
    });
  }

  var api = {
    core: { invoke: invoke, Channel: Channel },
    event: { listen: listen, once: once, unlisten: unlisten, emit: emit, emitTo: emitTo },
    app: {
      getVersion: function () { return invoke("plugin:app|version"); },
      getName: function () { return invoke("plugin:app|name"); },
      getIdentifier: function () { return invoke("plugin:app|identifier"); }
    },
    os: { platform: function () { return ipc.os; } }
  };

  Object.defineProperty(window, "__ORVELA__", {
    value: api,
    enumerable: true,
    writable: false,
    configurable: false
  });
})();
