/* Chat area, before the page paints: only for a signed-in user; then the stored
 * colour theme and the full-window flag go onto the root element. */
(function () {
  "use strict";
  var storage = null;
  try { storage = window.localStorage; } catch (e) { /* counts as empty */ }
  function read(key) {
    try { return storage ? storage.getItem(key) : null; } catch (e) { return null; }
  }
  if (!read("dorevarizozev_id_token")) {
    location.replace("/zaloguj/?next=%2Fczat%2F");
    return;
  }
  var root = document.documentElement;
  var theme = read("orvela:czat:theme");
  if (theme !== "light" && theme !== "dark") {
    var dark = false;
    try { dark = window.matchMedia("(prefers-color-scheme: dark)").matches; } catch (e) { /* light */ }
    theme = dark ? "dark" : "light";
  }
  root.setAttribute("data-theme", theme);
  if (read("orvela:czat:full") === "1") root.setAttribute("data-cz-full", "1");
})();
