// The sign-in page (/zaloguj/, /en/sign-in/): its early redirect, modes, texts and
// steps, on the page's own HTML with a scripted sign-in module.
import { test } from "node:test";
import assert from "node:assert/strict";
import { DEPLOYMENT, FakeClock, makePage, makeToken, nowSecs, settle, siteFile } from "./lib/page_env.mjs";

const signedInAs = (email, claims = {}) => ({
  dorevarizozev_id_token: makeToken({ exp: nowSecs() + 3600, email, ...claims }),
});

// The real auth.js is loaded for the redirect guard; login.js then talks to a
// scripted stand-in so each outcome can be chosen.
function signInPage(query = "", { english = false, storage = {}, auth = {}, fetchAnswer } = {}) {
  const base = english ? "https://localhost/en/sign-in/" : "https://localhost/zaloguj/";
  const html = siteFile(english ? "en/sign-in/index.html" : "zaloguj/index.html");
  const clock = new FakeClock();
  const page = makePage(base + query, { html, clock, storage });
  const w = page.window;
  const fetches = [];
  w.fetch = async (url, init = {}) => {
    fetches.push({ url: String(url), init });
    const [status, body] = fetchAnswer ? fetchAnswer(String(url), init) : [500, {}];
    if (status === 0) throw new TypeError("Load failed");
    return new Response(JSON.stringify(body), { status });
  };
  page.load("auth.js");
  page.load("zaloguj/redirect-guard.js");
  const calls = [];
  const realAuth = w.DorEvarizozevAuth;
  w.DorEvarizozevAuth = {
    getUser: () => realAuth.getUser(),
    clearTokens: () => { calls.push(["clearTokens"]); realAuth.clearTokens(); },
    getFreshIdToken: async () => "id-token-1",
    sendLoginCode: async (email, options) => { calls.push(["send", email, JSON.parse(JSON.stringify(options))]); return "session-1"; },
    verifyLoginCode: async (email, session, code) => { calls.push(["verify", email, session, code]); return { ok: true }; },
    ...auth,
  };
  page.load("memory-config.js");
  if (!page.location.visits.length) page.load("zaloguj/login.js");
  const $ = (id) => w.document.getElementById(id);
  const type = (id, value) => { $(id).value = value; };
  const press = async (id) => { $(id).click(); await settle(20); };
  const errorText = () => ($("login-error").hidden ? "" : $("login-error").textContent);
  return { ...page, clock, calls, fetches, $, type, press, errorText };
}

test("safeNext accepts only the site's own areas", () => {
  const page = makePage("https://localhost/zaloguj/");
  page.load("zaloguj/redirect-guard.js");
  const safeNext = page.window.__orvelaSafeNext;
  const cases = [
    ["next=%2Fczat%2F", "/czat/"],
    ["next=%20%2Fkonto%2F%23nauka%20", "/konto/#nauka"],
    ["next=/platnosc/?plan=rok", "/platnosc/?plan=rok"],
    ["next=/en/account/", "/en/account/"],
    ["next=/one/", "/one/"],
    ["next=//evil.example/konto/", null],
    ["next=/konto/https://evil.example", null],
    ["next=/konto\\..\\x", null],
    ["next=/procesy/", null],
    ["next=https://orvela.pl/konto/", null],
    ["next=czat/", null],
    ["next=/czaty", null],
    ["", null],
  ];
  for (const [query, want] of cases) assert.equal(safeNext(query), want, query);
});

test("the early redirect of a signed-in user", () => {
  const cases = [
    // [url query, english, storage, expected visit or null, other-session marker]
    ["", false, signedInAs("a@b.pl"), "/konto/", undefined],
    ["?next=%2Fczat%2F", false, signedInAs("a@b.pl"), "/czat/", undefined],
    ["?next=%2F%2Fevil", true, signedInAs("a@b.pl"), "/en/account/", undefined],
    ["?rejestracja&email=A@B.pl", false, signedInAs("a@b.pl"), "/konto/", undefined],
    ["?rejestracja&email=inny@b.pl", false, signedInAs("a@b.pl"), null, "a@b.pl"],
    ["", false, { dorevarizozev_id_token: makeToken({ exp: nowSecs() - 1, email: "a@b.pl" }) }, null, undefined],
    // a token that gives no expiry never sends the user away
    ["", false, { dorevarizozev_id_token: makeToken({ email: "a@b.pl" }) }, null, undefined],
    ["", false, { dorevarizozev_id_token: "zepsuty" }, null, undefined],
    ["", false, {}, null, undefined],
  ];
  for (const [query, english, storage, visit, marker] of cases) {
    const base = english ? "https://localhost/en/sign-in/" : "https://localhost/zaloguj/";
    const page = makePage(base + query, { storage });
    page.load("auth.js");
    page.load("zaloguj/redirect-guard.js");
    assert.deepEqual(page.location.visits, visit ? [["replace", visit]] : [], query + JSON.stringify(storage));
    assert.equal(page.window.__orvelaInnaSesja, marker);
  }
});

test("page modes and their texts", () => {
  const cases = [
    // [query, english, heading, kicker, send button, consent shown, switch line shown, switch text, switch href]
    ["?next=%2Fczat%2F", false, "Zaloguj się", "Logowanie", "Wyślij kod", false, true,
      "Nie masz jeszcze konta? Załóż konto z zaproszenia", "/zaloguj/?rejestracja&next=%2Fczat%2F"],
    ["?rejestracja&next=%2Fczat%2F", false, "Załóż konto z zaproszenia", "Rejestracja", "Załóż konto", true, true,
      "Masz już konto? Zaloguj się", "/zaloguj/?next=%2Fczat%2F"],
    ["?rejestracja&email=Nowa@Firma.pl", false, "Pierwsze wejście: załóż konto", "Rejestracja", "Załóż konto", true, false,
      "Masz już konto? Zaloguj się", "/zaloguj/"],
    ["?rejestracja&email=nowa%40firma.pl&brak-konta", false, "Załóż konto na ten adres", "Rejestracja", "Załóż konto", true, false,
      "Masz już konto? Zaloguj się", "/zaloguj/"],
    ["", true, "Sign in", "Sign-in", "Send code", false, true, "No account yet? See how to join", "/en/start/"],
    ["?rejestracja", true, "Create an account from your invitation", "Sign-up", "Create account", true, true,
      "Already have an account? Sign in", "/en/sign-in/"],
  ];
  for (const [query, english, heading, kicker, button, consent, switchShown, switchText, switchHref] of cases) {
    const { document, $ } = signInPage(query, { english });
    const label = query + (english ? " en" : "");
    assert.equal(document.querySelector(".lg-title").textContent, heading, label);
    assert.equal($("intro-kicker").textContent, kicker, label);
    assert.equal($("send-code-btn").textContent, button, label);
    assert.equal($("consent-box").hidden, !consent, label);
    assert.equal($("switch-line").hidden, !switchShown, label);
    assert.equal($("switch-line").textContent, switchText, label);
    assert.equal($("switch-link").getAttribute("href"), switchHref, label);
  }
  const reg = signInPage("?rejestracja&email=Nowa@Firma.pl");
  assert.equal(reg.document.title, "Załóż konto · orvela");
  assert.equal(reg.document.querySelector(".lg-sub").textContent,
    "Wpisz adres, na który przyszło zaproszenie albo na który kupiłeś dostęp. Wyślemy kod, bez hasła.");
  assert.equal(reg.$("login-email").value, "nowa@firma.pl");
});

test("the return bar names where the user goes back to", () => {
  const cases = [
    ["", null],
    ["?next=%2Fplatnosc%2Frok%2F", "dokończenia zakupu"],
    ["?next=%2Fdecyzje%2F", "narzędzia, z którego przyszedłeś"],
    ["?next=%2Fkonferencje%2Fx", "narzędzia, z którego przyszedłeś"],
    ["?next=%2Fbaza%2Fmodul-1%2F", "Bazy orvela"],
    ["?next=%2Fczat%2F", "miejsca, z którego przyszedłeś"],
    ["?next=%2Fprocesy%2F", null],
  ];
  for (const [query, target] of cases) {
    const { $ } = signInPage(query);
    assert.equal($("login-ctx").hidden, target === null, query);
    if (target) assert.equal($("login-ctx-target").textContent, target, query);
  }
});

test("an invitation for another address while signed in", async () => {
  const hostile = '<img src=x onerror="window.pwned=1">@b.pl';
  const { $, window, calls, location, errorText } = signInPage(
    "?rejestracja&email=" + encodeURIComponent(hostile), { storage: signedInAs("ja@firma.pl") });
  assert.equal($("send-code-btn").disabled, true);
  assert.equal(errorText(),
    "Jesteś zalogowany jako ja@firma.pl. Ten link dotyczy adresu " + hostile.toLowerCase() + ". Wyloguj się i kontynuuj");
  assert.equal($("login-error").querySelector("img"), null);
  assert.equal(window.pwned, undefined);
  $("login-error").querySelector("a").click();
  assert.deepEqual(calls, [["clearTokens"]]);
  assert.deepEqual(location.visits, [["reload"]]);
  assert.equal(window.localStorage.getItem("dorevarizozev_id_token"), null);
});

test("sending the code: checks, then the code step", async () => {
  let p = signInPage();
  p.type("login-email", "jan@firma");
  await p.press("send-code-btn");
  assert.equal(p.errorText(), "Ten adres e-mail wygląda na niepełny. Sprawdź, czy ma część po @, np. imie@firma.pl.");
  assert.equal(p.calls.length, 0);

  for (const bad of ["jan@firma.1pl", "jan @firma.pl", "@firma.pl", "jan@.pl", "a".repeat(250) + "@b.pl"]) {
    p.type("login-email", bad);
    await p.press("send-code-btn");
    assert.equal(p.calls.length, 0, bad);
  }

  p = signInPage("?rejestracja");
  p.type("login-email", "nowy@firma.pl");
  await p.press("send-code-btn");
  assert.equal(p.errorText(), "Zaznacz akceptację regulaminu i polityki prywatności.");
  p.$("consent-terms").checked = true;
  await p.press("send-code-btn");
  assert.deepEqual(p.calls, [["send", "nowy@firma.pl", { register: true, terms: true, news: false }]]);

  p = signInPage();
  p.type("login-email", "  Jan.Kowalski@Firma.PL ");
  // Enter in the field presses the button
  p.$("login-email").dispatchEvent(new p.window.KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  await settle(20);
  assert.deepEqual(p.calls, [["send", "jan.kowalski@firma.pl", {}]]);
  assert.equal(p.$("step-email").hidden, true);
  assert.equal(p.$("step-code").hidden, false);
  assert.equal(p.$("code-sent-to").textContent, "jan.kowalski@firma.pl");
  assert.equal(p.document.activeElement, p.$("login-code"));
  assert.equal(p.$("resend-code").textContent, "Wyślij ponownie (60s)");
  assert.equal(p.$("send-code-btn").textContent, "Wyślij kod");
});

test("sending the code: failures", async () => {
  const closed = Object.assign(new Error("PreSignUp failed with error REJESTRACJA_ZAMKNIETA."), { type: "UserLambdaValidationException" });
  const noAccount = Object.assign(new Error("Nie znaleźliśmy konta na ten email."), { noAccount: true });
  const generic = new Error("Rate exceeded");
  const checkout = (answer) => (url, init) => {
    assert.equal(url, DEPLOYMENT.checkout_endpoint);
    assert.deepEqual(JSON.parse(init.body), { action: "email_check", email: "x@firma.pl" });
    return answer;
  };
  const toRegistration = "/zaloguj/?rejestracja&email=x%40firma.pl&next=%2Fczat%2F&brak-konta";
  const cases = [
    // [query, english, error, checkout answer, expected message or visit]
    ["?rejestracja&next=%2Fczat%2F", false, closed, null,
      "Adres x@firma.pl nie ma zaproszenia ani zakupu. Jeśli dostałeś zaproszenie, wpisz adres, na który przyszło. Zobacz, jak dołączyć →"],
    ["?next=%2Fczat%2F", false, noAccount, null, { visit: toRegistration }],
    ["?next=%2Fczat%2F", false, generic, [200, { exists: false }], { visit: toRegistration }],
    ["?next=%2Fczat%2F", false, generic, [200, { exists: false, unknown: true }], "Nie udało się wysłać kodu. Spróbuj ponownie za chwilę."],
    ["?next=%2Fczat%2F", false, generic, [200, { exists: true }], "Nie udało się wysłać kodu. Spróbuj ponownie za chwilę."],
    ["?next=%2Fczat%2F", false, generic, [401, { error: "zaloguj_sie" }], "Nie udało się wysłać kodu. Spróbuj ponownie za chwilę."],
    ["", true, noAccount, null, "We couldn't find an account for this address. See how to join →"],
    ["?rejestracja", false, generic, null, "Nie udało się wysłać kodu. Spróbuj ponownie za chwilę."],
  ];
  for (const [query, english, error, answer, expected] of cases) {
    const p = signInPage(query, {
      english,
      auth: { sendLoginCode: async () => { throw error; } },
      fetchAnswer: answer ? checkout(answer) : undefined,
    });
    p.type("login-email", "x@firma.pl");
    p.$("consent-terms").checked = true;
    await p.press("send-code-btn");
    const label = query + " " + error.message;
    if (typeof expected === "string") {
      assert.equal(p.errorText(), expected, label);
      assert.deepEqual(p.location.visits, [], label);
      assert.equal(p.$("step-email").hidden, false, label);
    } else {
      assert.deepEqual(p.location.visits, [["replace", expected.visit]], label);
    }
    assert.equal(p.fetches.length, answer ? 1 : 0, label);
    const link = p.$("login-error").querySelector("a");
    if (link) assert.equal(link.getAttribute("href"), english ? "/en/start/" : "/platforma/");
  }
});

// Sends a code on a fresh page and returns it at the code step.
async function atCodeStep(query, options) {
  const p = signInPage(query, options);
  p.type("login-email", "kod@firma.pl");
  await p.press("send-code-btn");
  assert.equal(p.$("step-code").hidden, false);
  return p;
}

test("confirming the code", async () => {
  const answers = [{ ok: false, session: "session-2" }, { ok: true }];
  const verified = [];
  const p = await atCodeStep("?next=%2Fczat%2F", {
    auth: {
      verifyLoginCode: async (email, session, code) => {
        verified.push([email, session, code]);
        return answers.shift();
      },
    },
    fetchAnswer: () => [200, { level: "access" }],
  });
  p.type("login-code", "12345");
  await p.press("confirm-code-btn");
  assert.equal(p.errorText(), "Kod ma 6 cyfr.");

  p.type("login-code", "12 34 56");
  await p.press("confirm-code-btn");
  assert.equal(p.errorText(), "Błędny kod. Spróbuj jeszcze raz.");
  assert.equal(p.$("login-code").value, "");

  p.type("login-code", "654-321");
  p.$("login-code").dispatchEvent(new p.window.KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  await settle(30);
  assert.deepEqual(verified, [
    ["kod@firma.pl", "session-1", "123456"],
    ["kod@firma.pl", "session-2", "654321"],
  ]);
  // the access check carries the fresh token
  const check = p.fetches.at(-1);
  assert.equal(check.url, DEPLOYMENT.memory_endpoint + "?view=entitlement");
  assert.equal(check.init.headers.Authorization, "Bearer id-token-1");
  // the success screen, then the destination after 1.5 s
  assert.equal(p.$("lg-done").hidden, false);
  assert.equal(p.$("lg-card-body").hidden, true);
  assert.equal(p.$("lg-done").querySelector("[data-email]").textContent, "kod@firma.pl");
  p.clock.tick(1499);
  assert.deepEqual(p.location.visits, []);
  p.clock.tick(1);
  assert.deepEqual(p.location.visits, [["replace", "/czat/"]]);

  const broken = await atCodeStep("", { auth: { verifyLoginCode: async () => { throw new Error("Invalid session"); } } });
  broken.type("login-code", "111111");
  await broken.press("confirm-code-btn");
  assert.equal(broken.errorText(), "Kod nieprawidłowy albo wygasł. Wyślij nowy kod.");
  assert.equal(broken.$("confirm-code-btn").disabled, false);
});

test("the access check decides where a signed-in user goes", async () => {
  const noAccess = "To konto nie ma nadanego dostępu do Platformy. Z publicznego narzędzia korzystasz bez logowania: wróć do narzędzia i pobierz PDF.";
  const cases = [
    // [entitlement answer, token, english, expected visit or the no-access message]
    [[200, { level: "access" }], "t", false, "/czat/"],
    [[200, { level: "free", had_access: true }], "t", false, "/konto/#konto-prywatnosc"],
    [[200, { level: "free", has_purchases: true }], "t", true, "/en/account/#konto-prywatnosc"],
    [[200, { level: "free", has_data: true }], "t", false, "/konto/#konto-prywatnosc"],
    [[200, { level: "free" }], "t", false, noAccess],
    [[500, {}], "t", false, "/czat/"],
    [[0, {}], "t", false, "/czat/"],
    [[200, { level: "free" }], null, false, "/czat/"],
  ];
  for (const [answer, token, english, expected] of cases) {
    const p = await atCodeStep("?next=%2Fczat%2F", {
      english,
      fetchAnswer: () => answer,
      auth: { getFreshIdToken: async () => token },
    });
    p.type("login-code", "123456");
    await p.press("confirm-code-btn");
    p.clock.tick(1500);
    const label = JSON.stringify(answer) + token;
    if (expected === noAccess) {
      assert.equal(p.errorText(), noAccess, label);
      assert.deepEqual(p.calls.at(-1), ["clearTokens"], label);
      assert.equal(p.$("step-email").hidden, false, label);
      assert.equal(p.$("lg-done").hidden, true, label);
      assert.deepEqual(p.location.visits, [], label);
    } else {
      assert.deepEqual(p.location.visits, [["replace", expected]], label);
      assert.ok(!p.calls.some((c) => c[0] === "clearTokens"), label);
    }
  }
});

test("resending the code after the countdown", async () => {
  const results = ["session-1", "session-2", new Error("x")];
  const sent = [];
  const p = await atCodeStep("", {
    auth: {
      sendLoginCode: async (email, options) => {
        sent.push([email, options]);
        const next = results.shift();
        if (next instanceof Error) throw next;
        return next;
      },
    },
  });
  const link = p.$("resend-code");
  await p.press("resend-code");
  assert.equal(sent.length, 1, "no resend during the countdown");
  p.clock.tick(59000);
  assert.equal(link.textContent, "Wyślij ponownie (1s)");
  p.clock.tick(1000);
  assert.equal(link.textContent, "Wyślij kod ponownie");
  await p.press("resend-code");
  assert.deepEqual(JSON.parse(JSON.stringify(sent.at(-1))), ["kod@firma.pl", {}]);
  assert.equal(link.textContent, "Wyślij ponownie (60s)");
  p.clock.tick(60000);
  await p.press("resend-code");
  assert.equal(p.errorText(), "Nie udało się wysłać kodu.");

  await p.press("change-email");
  assert.equal(p.$("step-email").hidden, false);
  assert.equal(p.$("step-code").hidden, true);
  assert.equal(p.errorText(), "");
});
