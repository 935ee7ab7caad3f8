/* The account start page: who is signed in, signing out, the way to the chat. */
(function () {
  "use strict";
  var auth = window.DorEvarizozevAuth;
  var emailSlot = document.getElementById("d9-email");
  var signOut = document.getElementById("d9-sign-out");
  var view = document.getElementById("d9-signed-in");

  signOut.addEventListener("click", function () {
    auth.clearTokens();
    location.replace("/zaloguj/");
  });

  // A token that is about to expire is refreshed first; one that can no longer
  // be refreshed means signing in again.
  auth.getFreshIdToken().then(function (token) {
    var user = token ? auth.getUser() : null;
    if (!user) {
      location.replace("/zaloguj/?next=%2Fkonto%2F");
      return;
    }
    emailSlot.textContent = user.email;
    view.hidden = false;
  });
})();
