/* The account start page: who is signed in, signing out, the way to the chat. */
(function () {
  "use strict";
  var auth = window.DorEvarizozevAuth;
  var emailSlot = document.getElementById("d9-email");
  var signOut = document.getElementById("d9-sign-out");
  var view = document.getElementById("d9-signed-in");
  // The same page in English lives at /en/account/; its sign-in page is /en/sign-in/.
  var english = location.pathname.indexOf("/en/") === 0;
  var signInPage = english ? "/en/sign-in/" : "/zaloguj/";
  var here = english ? "%2Fen%2Faccount%2F" : "%2Fkonto%2F";

  signOut.addEventListener("click", function () {
    auth.clearTokens();
    location.replace(signInPage);
  });

  // A token that is about to expire is refreshed first; one that can no longer
  // be refreshed means signing in again.
  auth.getFreshIdToken().then(function (token) {
    var user = token ? auth.getUser() : null;
    if (!user) {
      location.replace(signInPage + "?next=" + here);
      return;
    }
    emailSlot.textContent = user.email;
    view.hidden = false;
  });
})();
