/* Account area: only for a signed-in user. Without a stored id token the page goes
 * to the sign-in page with its query kept (signup=1 opens the registration). */
(function () {
  "use strict";
  var token = null;
  try { token = window.localStorage.getItem("dorevarizozev_id_token"); } catch (e) { /* counts as none */ }
  if (token) return;
  var english = location.pathname.indexOf("/en/") === 0;
  var query = location.search.replace(/^\?/, "").split("&").filter(Boolean).map(function (part) {
    return part === "signup=1" ? "rejestracja" : part;
  }).join("&");
  location.replace((english ? "/en/sign-in/" : "/zaloguj/") + (query ? "?" + query : ""));
})();
