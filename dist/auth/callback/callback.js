/* Finishes the identity provider's hosted sign-in: trades the code in the address
 * for tokens and goes on to the account. */
(function () {
  "use strict";

  var box = document.getElementById("auth-callback-status");

  function say(message) {
    // The address and the provider's message are shown as text, never as markup.
    box.textContent = message;
    box.classList.add("lg-error");
  }

  var params = new URLSearchParams(location.search);
  var error = params.get("error");
  var code = params.get("code");
  if (error !== null) {
    say("Logowanie przerwane: " + error);
    return;
  }
  if (!code) {
    say("Brak kodu logowania.");
    return;
  }
  window.DorEvarizozevAuth.exchangeCode(code).then(function () {
    location.replace("/konto/");
  }, function (err) {
    say((err && err.message) || "Nie udało się zakończyć logowania.");
  });
})();
