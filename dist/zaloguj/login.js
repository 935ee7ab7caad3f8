/* orvela sign-in page (/zaloguj/ and /en/sign-in/): e-mail, a 6-digit code,
 * the access check, and back to where the user came from.
 * Needs /auth.js (DorEvarizozevAuth) and /zaloguj/redirect-guard.js
 * (window.__orvelaSafeNext) loaded first. */
(function () {
  "use strict";

  var DEPLOYMENT = /*@deployment*/{};

  var RESEND_SECONDS = 60;
  var DONE_DELAY_MS = 1500;
  var MAX_EMAIL = 254;
  var EMAIL_RULE = /^[^@\s]+@[^@\s.]+(\.[^@\s.]+)*\.[A-Za-z][A-Za-z0-9-]+$/;
  var TOOL_PATHS = ["/walidator/", "/decyzje/", "/priorytety/", "/konferencje/"];

  var TEXTS = {
    pl: {
      ctxCheckout: "dokończenia zakupu",
      ctxTool: "narzędzia, z którego przyszedłeś",
      ctxBase: "Bazy orvela",
      ctxOther: "miejsca, z którego przyszedłeś",
      regTitle: "Załóż konto · orvela",
      regHeading: "Załóż konto z zaproszenia",
      regHeadingInvite: "Pierwsze wejście: załóż konto",
      regHeadingMissing: "Załóż konto na ten adres",
      regLead: "Wpisz adres, na który przyszło zaproszenie albo na który kupiłeś dostęp. Wyślemy kod, bez hasła.",
      regKicker: "Rejestracja",
      regButton: "Załóż konto",
      regSwitchText: "Masz już konto? ",
      regSwitchLink: "Zaloguj się",
      signInSwitchText: "Nie masz jeszcze konta? ",
      signInSwitchLink: "Załóż konto z zaproszenia",
      otherSession: ["Jesteś zalogowany jako ", ". Ten link dotyczy adresu ", ". "],
      signOutContinue: "Wyloguj się i kontynuuj",
      emailIncomplete: "Ten adres e-mail wygląda na niepełny. Sprawdź, czy ma część po @, np. ",
      emailExample: "imie@firma.pl",
      termsNeeded: "Zaznacz akceptację regulaminu i polityki prywatności.",
      sending: "Wysyłam...",
      closed: ["Adres ", " nie ma zaproszenia ani zakupu. Jeśli dostałeś zaproszenie, wpisz adres, na który przyszło. "],
      closedLink: "Zobacz, jak dołączyć →",
      joinPath: "/platforma/",
      sendFailed: "Nie udało się wysłać kodu. Spróbuj ponownie za chwilę.",
      codeLength: "Kod ma 6 cyfr.",
      checking: "Sprawdzam...",
      wrongCode: "Błędny kod. Spróbuj jeszcze raz.",
      codeExpired: "Kod nieprawidłowy albo wygasł. Wyślij nowy kod.",
      noAccess: "To konto nie ma nadanego dostępu do Platformy. Z publicznego narzędzia korzystasz bez logowania: wróć do narzędzia i pobierz PDF.",
      resendIn: function (s) { return "Wyślij ponownie (" + s + "s)"; },
      resend: "Wyślij kod ponownie",
      resendFailed: "Nie udało się wysłać kodu.",
      signInPath: "/zaloguj/",
      accountPath: "/konto/",
      privacyPath: "/konto/#konto-prywatnosc"
    },
    en: {
      ctxCheckout: "completing your purchase",
      ctxTool: "the tool you came from",
      ctxBase: "the orvela Base",
      ctxOther: "the place you came from",
      regTitle: "Create an account · orvela",
      regHeading: "Create an account from your invitation",
      regHeadingInvite: "First visit: create your account",
      regHeadingMissing: "Create an account for this address",
      regLead: "Enter the address your invitation was sent to or the one you bought access with. We'll send you a code, no password.",
      regKicker: "Sign-up",
      regButton: "Create account",
      regSwitchText: "Already have an account? ",
      regSwitchLink: "Sign in",
      signInSwitchText: "No account yet? ",
      signInSwitchLink: "See how to join",
      otherSession: ["You're signed in as ", ". This link is for the address ", ". "],
      signOutContinue: "Sign out and continue",
      emailIncomplete: "This e-mail address looks incomplete. Check that it has a part after the @, e.g. ",
      emailExample: "name@company.com",
      termsNeeded: "Please accept the terms and the privacy policy.",
      sending: "Sending...",
      closed: ["The address ", " has no invitation or purchase. If you received an invitation, enter the address it was sent to. "],
      closedLink: "See how to join →",
      joinPath: "/en/start/",
      noAccount: "We couldn't find an account for this address. ",
      sendFailed: "We couldn't send the code. Please try again in a moment.",
      codeLength: "The code has 6 digits.",
      checking: "Checking...",
      wrongCode: "Wrong code. Please try again.",
      codeExpired: "The code is wrong or has expired. Send a new code.",
      noAccess: "This account has no access to the Platform. You can use the public tool without signing in: go back to the tool and download the PDF.",
      resendIn: function (s) { return "Resend (" + s + "s)"; },
      resend: "Resend the code",
      resendFailed: "We couldn't send the code.",
      signInPath: "/en/sign-in/",
      accountPath: "/en/account/",
      privacyPath: "/en/account/#konto-prywatnosc"
    }
  };

  // ------------------------------------------------------------------- rules

  function normalizeEmail(text) {
    return String(text || "").trim().toLowerCase();
  }

  function isValidEmail(email) {
    return email.length <= MAX_EMAIL && EMAIL_RULE.test(email);
  }

  function normalizeCode(text) {
    return String(text || "").replace(/\D/g, "");
  }

  function returnTarget(next, t) {
    var path = next.indexOf("/en/") === 0 ? next.slice(3) : next;
    if (path.indexOf("/platnosc/") === 0) return t.ctxCheckout;
    for (var i = 0; i < TOOL_PATHS.length; i++) {
      if (path.indexOf(TOOL_PATHS[i]) === 0) return t.ctxTool;
    }
    if (path.indexOf("/baza/") === 0) return t.ctxBase;
    return t.ctxOther;
  }

  function withQuery(path, pairs) {
    var parts = [];
    pairs.forEach(function (p) {
      if (p[1] === undefined) parts.push(p[0]);
      else if (p[1] !== null && p[1] !== "") parts.push(p[0] + "=" + encodeURIComponent(p[1]));
    });
    return parts.length ? path + "?" + parts.join("&") : path;
  }

  // -------------------------------------------------------------------- page

  var auth = window.DorEvarizozevAuth;
  var english = location.pathname.indexOf("/en/") === 0;
  var t = english ? TEXTS.en : TEXTS.pl;
  var params = new URLSearchParams(location.search);
  var safeNext = typeof window.__orvelaSafeNext === "function" ? window.__orvelaSafeNext(params) : null;
  var destination = safeNext || t.accountPath;
  var registration = params.has("rejestracja");
  var linkEmail = normalizeEmail(params.get("email"));
  var otherSession = window.__orvelaInnaSesja || null;

  var state = { email: "", session: "", countdown: 0, timer: null };

  function $(id) { return document.getElementById(id); }
  var el = {
    email: $("login-email"),
    send: $("send-code-btn"),
    stepEmail: $("step-email"),
    stepCode: $("step-code"),
    code: $("login-code"),
    confirm: $("confirm-code-btn"),
    resend: $("resend-code"),
    changeEmail: $("change-email"),
    error: $("login-error"),
    consentBox: $("consent-box"),
    terms: $("consent-terms"),
    news: $("consent-news"),
    sentTo: $("code-sent-to"),
    done: $("lg-done"),
    cardBody: $("lg-card-body"),
    ctx: $("login-ctx"),
    ctxTarget: $("login-ctx-target"),
    switchLine: $("switch-line"),
    switchLink: $("switch-link"),
    changeEmailLine: $("change-email-line"),
    kicker: $("intro-kicker"),
    introSub: $("intro-sub"),
    title: document.querySelector(".lg-title"),
    sub: document.querySelector(".lg-sub")
  };

  var sendLabel = el.send.textContent;
  var confirmLabel = el.confirm.textContent;

  function show(node, visible) {
    if (node) node.hidden = !visible;
  }

  function text(value) {
    return document.createTextNode(value);
  }

  function link(label, href, onClick) {
    var a = document.createElement("a");
    a.textContent = label;
    a.href = href;
    if (onClick) {
      a.addEventListener("click", function (event) {
        event.preventDefault();
        onClick();
      });
    }
    return a;
  }

  // Every part is put in as text or as an element built here: addresses and
  // provider messages never become markup.
  function showError() {
    el.error.textContent = "";
    for (var i = 0; i < arguments.length; i++) {
      var part = arguments[i];
      el.error.appendChild(typeof part === "string" ? text(part) : part);
    }
    show(el.error, true);
  }

  function clearError() {
    el.error.textContent = "";
    show(el.error, false);
  }

  function busy(button, label) {
    button.disabled = true;
    button.textContent = label;
  }

  function idle(button, label) {
    button.disabled = false;
    button.textContent = label;
  }

  function go(address) {
    location.replace(address);
  }

  // ------------------------------------------------------------------- modes

  function setUpMode() {
    if (params.has("email")) el.email.value = linkEmail;

    if (safeNext) {
      el.ctxTarget.textContent = returnTarget(safeNext, t);
      show(el.ctx, true);
    }

    if (registration) {
      document.title = t.regTitle;
      var heading = t.regHeading;
      if (params.has("brak-konta")) heading = t.regHeadingMissing;
      else if (params.has("email")) heading = t.regHeadingInvite;
      if (el.title) el.title.textContent = heading;
      if (el.sub) el.sub.textContent = t.regLead;
      if (el.kicker) el.kicker.textContent = t.regKicker;
      sendLabel = t.regButton;
      el.send.textContent = sendLabel;
      show(el.consentBox, true);
      setSwitch(t.regSwitchText, t.regSwitchLink, withQuery(t.signInPath, [["next", safeNext]]));
      show(el.switchLine, !params.has("email"));
    } else if (english) {
      setSwitch(t.signInSwitchText, t.signInSwitchLink, t.joinPath);
    } else {
      setSwitch(t.signInSwitchText, t.signInSwitchLink,
        withQuery(t.signInPath, [["rejestracja", undefined], ["next", safeNext]]));
    }

    if (otherSession) {
      el.send.disabled = true;
      showError(t.otherSession[0] + otherSession + t.otherSession[1] + linkEmail + t.otherSession[2],
        link(t.signOutContinue, "#", function () {
          auth.clearTokens();
          location.reload();
        }));
    }
  }

  function setSwitch(prefix, label, href) {
    if (!el.switchLine || !el.switchLink) return;
    var lead = el.switchLine.querySelector("[data-switch-text]");
    if (lead) lead.textContent = prefix;
    el.switchLink.textContent = label;
    el.switchLink.href = href;
  }

  // ------------------------------------------------------------------- steps

  function showEmailStep() {
    stopCountdown();
    show(el.stepCode, false);
    show(el.stepEmail, true);
    el.email.focus();
  }

  function showCodeStep() {
    el.sentTo.textContent = state.email;
    el.code.value = "";
    show(el.stepEmail, false);
    show(el.stepCode, true);
    el.code.focus();
    startCountdown();
  }

  function startCountdown() {
    stopCountdown();
    state.countdown = RESEND_SECONDS;
    renderCountdown();
    state.timer = setInterval(function () {
      state.countdown -= 1;
      if (state.countdown <= 0) stopCountdown();
      renderCountdown();
    }, 1000);
  }

  function stopCountdown() {
    if (state.timer) clearInterval(state.timer);
    state.timer = null;
    if (state.countdown > 0) state.countdown = 0;
  }

  function renderCountdown() {
    var waiting = state.countdown > 0;
    el.resend.textContent = waiting ? t.resendIn(state.countdown) : t.resend;
    el.resend.setAttribute("aria-disabled", waiting ? "true" : "false");
  }

  function checkEmailExists(email) {
    var endpoint = DEPLOYMENT.checkout_endpoint;
    if (!endpoint) return Promise.resolve(null);
    return fetch(endpoint, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ action: "email_check", email: email })
    }).then(function (res) {
      return res.ok ? res.json() : null;
    }).catch(function () {
      return null;
    });
  }

  function sendFailed(err, email) {
    var message = err && err.message ? String(err.message) : "";
    if (registration && message.indexOf("REJESTRACJA_ZAMKNIETA") !== -1) {
      showError(t.closed[0] + email + t.closed[1], link(t.closedLink, t.joinPath));
      return Promise.resolve();
    }
    var missing = err && err.noAccount
      ? Promise.resolve(true)
      : registration
        ? Promise.resolve(false)
        : checkEmailExists(email).then(function (answer) {
            return Boolean(answer && answer.exists === false && !answer.unknown);
          });
    return missing.then(function (noAccount) {
      if (!noAccount) {
        showError(t.sendFailed);
      } else if (english) {
        showError(t.noAccount, link(t.closedLink, t.joinPath));
      } else {
        go(withQuery(t.signInPath, [
          ["rejestracja", undefined], ["email", email], ["next", safeNext], ["brak-konta", undefined]
        ]));
      }
    });
  }

  function onSend() {
    if (otherSession || el.send.disabled) return;
    clearError();
    var email = normalizeEmail(el.email.value);
    if (!isValidEmail(email)) {
      showError(t.emailIncomplete + t.emailExample + ".");
      return;
    }
    if (registration && !el.terms.checked) {
      showError(t.termsNeeded);
      return;
    }
    busy(el.send, t.sending);
    var options = registration
      ? { register: true, terms: el.terms.checked, news: Boolean(el.news && el.news.checked) }
      : {};
    return auth.sendLoginCode(email, options).then(function (session) {
      state.session = session;
      state.email = email;
      idle(el.send, sendLabel);
      showCodeStep();
    }, function (err) {
      return sendFailed(err, email).then(function () {
        idle(el.send, sendLabel);
      });
    });
  }

  function entitlementTarget() {
    return auth.getFreshIdToken().then(function (token) {
      var endpoint = window.ORVELA_MEMORY_ENDPOINT;
      if (!token || !endpoint) return destination;
      var url = endpoint + (endpoint.indexOf("?") === -1 ? "?" : "&") + "view=entitlement";
      return fetch(url, { headers: { Authorization: "Bearer " + token } }).then(function (res) {
        if (!res.ok) return destination;
        return res.json().then(function (record) {
          record = record || {};
          if (record.level === "access") return destination;
          if (record.had_access || record.has_data || record.has_purchases) return t.privacyPath;
          return null;
        });
      });
    }).catch(function () {
      // The areas check access themselves: a failed check does not sign out.
      return destination;
    });
  }

  function showDone(address) {
    show(el.cardBody, false);
    show(el.ctx, false);
    show(el.switchLine, false);
    show(el.error, false);
    var slot = el.done.querySelector("[data-email]");
    if (slot) slot.textContent = state.email;
    show(el.done, true);
    setTimeout(function () { go(address); }, DONE_DELAY_MS);
  }

  function onConfirm() {
    if (el.confirm.disabled) return;
    clearError();
    var code = normalizeCode(el.code.value);
    if (code.length !== 6) {
      showError(t.codeLength);
      return;
    }
    busy(el.confirm, t.checking);
    return auth.verifyLoginCode(state.email, state.session, code).then(function (result) {
      if (!result || !result.ok) {
        state.session = result && result.session ? result.session : state.session;
        idle(el.confirm, confirmLabel);
        el.code.value = "";
        showError(t.wrongCode);
        return;
      }
      return entitlementTarget().then(function (address) {
        idle(el.confirm, confirmLabel);
        if (address === null) {
          auth.clearTokens();
          showEmailStep();
          showError(t.noAccess);
          return;
        }
        showDone(address);
      });
    }, function () {
      idle(el.confirm, confirmLabel);
      showError(t.codeExpired);
    });
  }

  function onResend(event) {
    if (event) event.preventDefault();
    if (state.countdown > 0) return;
    clearError();
    return auth.sendLoginCode(state.email, {}).then(function (session) {
      state.session = session;
      startCountdown();
    }, function () {
      showError(t.resendFailed);
    });
  }

  function pressOnEnter(input, button) {
    input.addEventListener("keydown", function (event) {
      if (event.key === "Enter") {
        event.preventDefault();
        button.click();
      }
    });
  }

  // ---------------------------------------------------------------- start-up

  var user = auth.getUser();
  var exp = user && user.claims ? user.claims.exp : null;
  if (!otherSession && typeof exp === "number" && exp * 1000 > Date.now()) {
    go(destination);
    return;
  }

  setUpMode();
  el.send.addEventListener("click", function (event) { event.preventDefault(); onSend(); });
  el.confirm.addEventListener("click", function (event) { event.preventDefault(); onConfirm(); });
  el.resend.addEventListener("click", onResend);
  el.changeEmail.addEventListener("click", function (event) {
    event.preventDefault();
    clearError();
    showEmailStep();
  });
  pressOnEnter(el.email, el.send);
  pressOnEnter(el.code, el.confirm);
})();
