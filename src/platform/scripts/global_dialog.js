// The dialog member of the global page interface; every call goes to the dialog
// plugin's commands.
(function () {
  "use strict";
  var api = window.__ORVELA__;
  if (!api || api.dialog) return;
  var invoke = api.core.invoke;

  function message(text, options) {
    var o = typeof options === "string" ? { title: options } : options || {};
    return invoke("plugin:dialog|message", {
      message: String(text),
      title: o.title === undefined ? null : o.title,
      kind: o.kind === undefined ? null : o.kind,
      okButtonLabel: o.okLabel === undefined ? null : o.okLabel
    });
  }

  function question(buttons) {
    return function (text, options) {
      var o = typeof options === "string" ? { title: options } : options || {};
      return invoke("plugin:dialog|message", {
        message: String(text),
        title: o.title === undefined ? null : o.title,
        kind: o.kind === undefined ? null : o.kind,
        buttons: buttons
      });
    };
  }

  api.dialog = {
    message: message,
    ask: question("YesNo"),
    confirm: question("OkCancel"),
    open: function (options) { return invoke("plugin:dialog|open", { options: options || {} }); },
    save: function (options) { return invoke("plugin:dialog|save", { options: options || {} }); }
  };
})();
