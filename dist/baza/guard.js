/* Knowledge base: its index lives in the account's learning section; the pages
 * themselves are only for a signed-in user. */
(function () {
  "use strict";
  var path = location.pathname;
  if (path === "/baza/" || path === "/baza/index.html") {
    location.replace("/konto/#nauka");
    return;
  }
  var token = null;
  try { token = window.localStorage.getItem("dorevarizozev_id_token"); } catch (e) { /* counts as none */ }
  if (!token) location.replace("/platforma/");
})();
