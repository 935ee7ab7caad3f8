// Dialog plugin: alert and confirm go to the plugin's message command. confirm
// answers false at once: it can never report the user's answer synchronously,
// and a pending answer must not read as a yes.
(function () {
  "use strict";
  var ipc = window.__ORVELA_IPC__;
  if (!ipc) return;

  function send(args) {
    ipc.post("plugin:dialog|message", args).catch(function () {});
  }

  window.alert = function (message) {
    send({ message: String(message === undefined ? "" : message) });
  };

  window.confirm = function (message) {
    send({ message: String(message === undefined ? "" : message), buttons: "OkCancel" });
    return false;
  };
})();
