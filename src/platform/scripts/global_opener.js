// The opener member of the global page interface; every call goes to the
// link-opener plugin's commands.
(function () {
  "use strict";
  var api = window.__ORVELA__;
  if (!api || api.opener) return;
  var invoke = api.core.invoke;
  api.opener = {
    openUrl: function (url, openWith) {
      return invoke("plugin:opener|open_url", { url: String(url), with: openWith === undefined ? null : openWith });
    },
    openPath: function (path, openWith) {
      return invoke("plugin:opener|open_path", { path: String(path), with: openWith === undefined ? null : openWith });
    },
    revealItemInDir: function (path) {
      return invoke("plugin:opener|reveal_item_in_dir", { path: String(path) });
    }
  };
})();
