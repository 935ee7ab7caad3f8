/* orvela sign-in page: runs before the page renders.
 *
 * Publishes window.__orvelaSafeNext (the checked return address of the page's
 * `next` parameter) and sends a user who is already signed in on to it. When the
 * link names another address than the signed-in one, the page stays and the
 * other session is marked in window.__orvelaInnaSesja for the form.
 */
(function () {
  "use strict";

  var NEXT_PREFIXES = [
    "/platnosc/", "/walidator/", "/decyzje/", "/priorytety/", "/konferencje/", "/konto/",
    "/baza/", "/admin/", "/czat/", "/one/", "/platforma/", "/en/"
  ];

  function safeNext(query) {
    var params = query instanceof URLSearchParams ? query : new URLSearchParams(query || "");
    var next = (params.get("next") || "").trim();
    if (next.charAt(0) !== "/" || next.charAt(1) === "/") return null;
    if (next.indexOf("\\") !== -1 || next.indexOf(":") !== -1) return null;
    for (var i = 0; i < NEXT_PREFIXES.length; i++) {
      if (next.indexOf(NEXT_PREFIXES[i]) === 0) return next;
    }
    return null;
  }

  window.__orvelaSafeNext = safeNext;

  try {
    var auth = window.DorEvarizozevAuth;
    var user = auth && auth.getUser();
    // Only a token that says when it expires, and has not yet, counts here: an
    // unreadable one must never send the user away from the form.
    var exp = user && user.claims ? user.claims.exp : null;
    if (typeof exp !== "number" || exp * 1000 <= Date.now()) return;

    var params = new URLSearchParams(location.search);
    var wanted = (params.get("email") || "").trim().toLowerCase();
    var signedIn = String(user.claims.email || user.email || "").trim().toLowerCase();
    if (wanted && wanted !== signedIn) {
      window.__orvelaInnaSesja = user.claims.email || user.email;
      return;
    }
    var english = location.pathname.indexOf("/en/") === 0;
    location.replace(safeNext(params) || (english ? "/en/account/" : "/konto/"));
  } catch (e) {
    // anything unreadable: stay and show the form
  }
})();
