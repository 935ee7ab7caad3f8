// Link-opener plugin: a link opened in a new window, or clicked with Ctrl or
// Shift held, goes to the plugin's open-URL command instead of the web view.
(function () {
  "use strict";
  var ipc = window.__ORVELA_IPC__;
  if (!ipc) return;
  var OPENED = ["http:", "https:", "mailto:", "tel:"];

  function linkOf(event) {
    var path = typeof event.composedPath === "function" ? event.composedPath() : [event.target];
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.nodeType === 1 && (node.localName === "a" || node.localName === "area")) return node;
    }
    return null;
  }

  function targetOf(link) {
    if (link.hasAttribute("target")) return link.getAttribute("target");
    var bases = document.getElementsByTagName("base");
    for (var i = 0; i < bases.length; i++) {
      if (bases[i].hasAttribute("target")) return bases[i].getAttribute("target");
    }
    return "";
  }

  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var link = linkOf(event);
    if (!link || !link.href) return;
    if (!(targetOf(link) === "_blank" || event.ctrlKey || event.shiftKey)) return;
    var url;
    try {
      url = new URL(link.href);
    } catch (error) {
      return;
    }
    if (OPENED.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    ipc.post("plugin:opener|open_url", { url: url.href }).catch(function () {});
  });
})();
