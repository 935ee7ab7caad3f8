// The sign-in module (/auth.js) against a scripted identity provider.
import { test } from "node:test";
import assert from "node:assert/strict";
import { DEPLOYMENT, makePage, makeToken, nowSecs } from "./lib/page_env.mjs";

const KEYS = ["dorevarizozev_id_token", "dorevarizozev_access_token", "dorevarizozev_refresh_token", "dorevarizozev_user_email"];
const PROVIDER = DEPLOYMENT.identity_endpoint;

// `script` maps an action (X-Amz-Target suffix, or "token" for /oauth2/token) to
// [status, body] or a function of the request body giving that pair.
function authPage({ storage = {}, url = "https://localhost/konto/", script = {} } = {}) {
  const page = makePage(url, { storage });
  const requests = [];
  page.window.fetch = async (input, init = {}) => {
    const headers = Object.fromEntries(Object.entries(init.headers || {}).map(([k, v]) => [k.toLowerCase(), v]));
    const target = headers["x-amz-target"] || "";
    const action = String(input).endsWith("/oauth2/token") ? "token" : target.split(".").pop();
    const body = action === "token" ? Object.fromEntries(new URLSearchParams(init.body)) : JSON.parse(init.body);
    requests.push({ url: String(input), method: init.method, headers, action, body });
    const step = script[action];
    if (!step) return new Response("{}", { status: 500 });
    const [status, answer] = typeof step === "function" ? step(body) : step;
    return new Response(JSON.stringify(answer), { status });
  };
  page.load("auth.js");
  const store = () => Object.fromEntries(KEYS.map((k) => [k, page.window.localStorage.getItem(k)]));
  return { ...page, auth: page.window.DorEvarizozevAuth, requests, store };
}

const cognitoError = (type, message) => [400, { __type: "com.amazonaws.cognito.identity.idp.model#" + type, message }];
const plain = (v) => JSON.parse(JSON.stringify(v));

test("the deployment's identity settings fit the gateway's public hosts", () => {
  assert.match(DEPLOYMENT.identity_client_id, /^[a-z0-9]{26}$/);
  assert.ok(DEPLOYMENT.public_hosts.includes(DEPLOYMENT.identity_host));
  assert.ok(DEPLOYMENT.public_hosts.includes(new URL(DEPLOYMENT.identity_endpoint).hostname));
});

test("members are published in order", () => {
  const { auth } = authPage();
  assert.deepEqual(Object.keys(auth), [
    "signInUrl", "signUpUrl", "exchangeCode", "exchangeMagicLink", "storeTokens", "clearTokens", "getUser",
    "refreshTokens", "getFreshIdToken", "renderAuthBadge", "sendLoginCode", "verifyLoginCode", "signInWithPassword",
  ]);
});

test("getUser reads the stored token's claims", () => {
  const future = nowSecs() + 3600;
  const cases = [
    // [stored entries, expected email or null]
    [{}, null],
    [{ dorevarizozev_id_token: makeToken({ exp: nowSecs() - 10, email: "a@b.pl" }) }, null],
    [{ dorevarizozev_id_token: makeToken({ exp: future, email: "żaneta@łódź.pl" }) }, "żaneta@łódź.pl"],
    [{ dorevarizozev_id_token: makeToken({ exp: future }), dorevarizozev_user_email: "zapis@b.pl" }, "zapis@b.pl"],
    [{ dorevarizozev_id_token: makeToken({ exp: future }) }, "konto orvela"],
    // unreadable: a user without expiry (the backend checks the token)
    [{ dorevarizozev_id_token: "not-a-token" }, "konto orvela"],
    [{ dorevarizozev_id_token: "a.%%%.c" }, "konto orvela"],
  ];
  for (const [storage, email] of cases) {
    const user = authPage({ storage }).auth.getUser();
    assert.equal(user ? user.email : null, email, JSON.stringify(storage));
  }
  const user = authPage({ storage: { dorevarizozev_id_token: makeToken({ exp: future, email: "x@y.pl", sub: "42" }) } }).auth.getUser();
  assert.deepEqual(plain(user.claims), { exp: future, email: "x@y.pl", sub: "42" });
});

test("storeTokens and clearTokens", () => {
  const { auth, store } = authPage({ storage: { dorevarizozev_refresh_token: "old-refresh" } });
  assert.throws(() => auth.storeTokens({ access_token: "a" }), { message: "Brak id_token." });
  const id = makeToken({ exp: nowSecs() + 60, email: "ola@firma.pl" });
  const claims = auth.storeTokens({ id_token: id, access_token: "acc" });
  assert.equal(claims.email, "ola@firma.pl");
  assert.deepEqual(store(), {
    dorevarizozev_id_token: id,
    dorevarizozev_access_token: "acc",
    dorevarizozev_refresh_token: "old-refresh",
    dorevarizozev_user_email: "ola@firma.pl",
  });
  auth.clearTokens();
  assert.deepEqual(store(), Object.fromEntries(KEYS.map((k) => [k, null])));
});

test("getFreshIdToken refreshes a token that expires within five minutes", async () => {
  const fresh = makeToken({ exp: nowSecs() + 3600, email: "n@b.pl" });
  const refreshOk = { InitiateAuth: [200, { AuthenticationResult: { IdToken: fresh, AccessToken: "acc2" } }] };
  const cases = [
    // [name, stored, script, expected token ("fresh", "stored" or null), refresh sent]
    ["4 minutes left", { id: nowSecs() + 240, refresh: "r" }, refreshOk, "fresh", true],
    ["6 minutes left", { id: nowSecs() + 360, refresh: "r" }, refreshOk, "stored", false],
    ["already expired", { id: nowSecs() - 5, refresh: "r" }, refreshOk, "fresh", true],
    ["no id token, a refresh token", { refresh: "r" }, refreshOk, "fresh", true],
    ["nothing stored", {}, refreshOk, null, false],
    ["refresh refused", { id: nowSecs() + 60, refresh: "r" }, { InitiateAuth: cognitoError("NotAuthorizedException", "Refresh Token has expired") }, null, true],
    ["refresh without an id token", { id: nowSecs() + 60, refresh: "r" }, { InitiateAuth: [200, { AuthenticationResult: {} }] }, null, true],
  ];
  for (const [name, stored, script, expected, refreshed] of cases) {
    const storage = {};
    if (stored.id) storage.dorevarizozev_id_token = makeToken({ exp: stored.id });
    if (stored.refresh) storage.dorevarizozev_refresh_token = stored.refresh;
    const { auth, requests } = authPage({ storage, script });
    const token = await auth.getFreshIdToken();
    const want = expected === "fresh" ? fresh : expected === "stored" ? storage.dorevarizozev_id_token : null;
    assert.equal(token, want, name);
    assert.equal(requests.length, refreshed ? 1 : 0, name);
    if (refreshed) {
      assert.deepEqual(requests[0].body, {
        AuthFlow: "REFRESH_TOKEN_AUTH",
        ClientId: DEPLOYMENT.identity_client_id,
        AuthParameters: { REFRESH_TOKEN: "r" },
      }, name);
    }
  }
});

test("refreshTokens keeps or drops the stored tokens by the provider's answer", async () => {
  const stored = {
    dorevarizozev_id_token: makeToken({ exp: nowSecs() + 10, email: "a@b.pl" }),
    dorevarizozev_access_token: "acc",
    dorevarizozev_refresh_token: "ref",
    dorevarizozev_user_email: "a@b.pl",
  };
  const fresh = makeToken({ exp: nowSecs() + 3600, email: "a@b.pl" });
  let page = authPage({ storage: stored, script: { InitiateAuth: [200, { AuthenticationResult: { IdToken: fresh, AccessToken: "acc2" } }] } });
  assert.equal(await page.auth.refreshTokens(), true);
  assert.deepEqual(page.store(), { ...stored, dorevarizozev_id_token: fresh, dorevarizozev_access_token: "acc2" });

  page = authPage({ storage: stored, script: { InitiateAuth: cognitoError("NotAuthorizedException", "Refresh Token has been revoked") } });
  assert.equal(await page.auth.refreshTokens(), false);
  assert.deepEqual(page.store(), Object.fromEntries(KEYS.map((k) => [k, null])));

  // any other failure leaves the tokens for a later try
  page = authPage({ storage: stored, script: { InitiateAuth: cognitoError("InternalErrorException", "boom") } });
  assert.equal(await page.auth.refreshTokens(), false);
  assert.deepEqual(page.store(), stored);

  page = authPage({ storage: stored });
  page.window.fetch = () => Promise.reject(new TypeError("Load failed"));
  assert.equal(await page.auth.refreshTokens(), false);
  assert.deepEqual(page.store(), stored);
});

test("provider calls carry the JSON interface's headers", async () => {
  const { auth, requests } = authPage({ script: { InitiateAuth: [200, { Session: "s1", ChallengeName: "CUSTOM_CHALLENGE" }] } });
  assert.equal(await auth.sendLoginCode("ala@firma.pl"), "s1");
  assert.equal(requests.length, 1);
  const [req] = requests;
  assert.equal(req.url, PROVIDER);
  assert.equal(req.method, "POST");
  assert.equal(req.headers["content-type"], "application/x-amz-json-1.1");
  assert.equal(req.headers["x-amz-target"], "AWSCognitoIdentityProviderService.InitiateAuth");
  assert.deepEqual(req.body, {
    AuthFlow: "CUSTOM_AUTH",
    ClientId: DEPLOYMENT.identity_client_id,
    AuthParameters: { USERNAME: "ala@firma.pl" },
  });
});

test("registering signs up with a random password, then sends the code", async () => {
  const passwords = [];
  for (const [signUp, expectSession] of [[[200, { UserSub: "u1" }], true], [cognitoError("UsernameExistsException", "User already exists"), true]]) {
    const page = authPage({ script: { SignUp: signUp, InitiateAuth: [200, { Session: "s" }] } });
    page.window.Math.random = () => { throw new Error("Math.random must not make passwords"); };
    const session = await page.auth.sendLoginCode("nowy@firma.pl", { register: true, terms: true, news: false });
    assert.equal(session === "s", expectSession);
    assert.deepEqual(page.requests.map((r) => r.action), ["SignUp", "InitiateAuth"]);
    const { body } = page.requests[0];
    assert.equal(body.ClientId, DEPLOYMENT.identity_client_id);
    assert.equal(body.Username, "nowy@firma.pl");
    assert.deepEqual(body.UserAttributes, [{ Name: "email", Value: "nowy@firma.pl" }]);
    assert.deepEqual(body.ClientMetadata, { terms: "1", news: "0" });
    passwords.push(body.Password);
  }
  for (const p of passwords) {
    assert.ok(p.length >= 24, p);
    for (const cls of [/[A-Z]/, /[a-z]/, /[0-9]/, /[^A-Za-z0-9]/]) assert.match(p, cls);
  }
  assert.notEqual(passwords[0], passwords[1]);
});

test("sending a code: the provider's errors", async () => {
  const cases = [
    // [script, expected error fields]
    [{ InitiateAuth: cognitoError("UserNotFoundException", "User does not exist.") },
      { message: "Nie znaleźliśmy konta na ten email.", noAccount: true, type: "UserNotFoundException" }],
    [{ InitiateAuth: [200, { ChallengeName: "CUSTOM_CHALLENGE" }] }, { message: "Nie udało się wysłać kodu." }],
    [{ InitiateAuth: cognitoError("TooManyRequestsException", "Rate exceeded") }, { message: "Rate exceeded", type: "TooManyRequestsException" }],
    [{ InitiateAuth: [500, {}] }, { message: "Logowanie nie powiodło się." }],
  ];
  for (const [script, fields] of cases) {
    await assert.rejects(authPage({ script }).auth.sendLoginCode("a@b.pl"), (e) => {
      for (const [k, v] of Object.entries(fields)) assert.equal(e[k], v, k);
      return true;
    });
  }
  const page = authPage({ script: { SignUp: [400, { __type: "UserLambdaValidationException", message: "PreSignUp failed with error REJESTRACJA_ZAMKNIETA." }] } });
  await assert.rejects(page.auth.sendLoginCode("a@b.pl", { register: true, terms: true }), { message: /REJESTRACJA_ZAMKNIETA/, type: "UserLambdaValidationException" });
  assert.equal(page.requests.length, 1);
});

test("verifyLoginCode: signed in, wrong code, anything else", async () => {
  const id = makeToken({ exp: nowSecs() + 3600, email: "kod@firma.pl" });
  let page = authPage({ script: { RespondToAuthChallenge: [200, { AuthenticationResult: { IdToken: id, AccessToken: "a", RefreshToken: "r" } }] } });
  assert.deepEqual(plain(await page.auth.verifyLoginCode("kod@firma.pl", "s1", "123456")), { ok: true });
  assert.deepEqual(page.requests[0].body, {
    ChallengeName: "CUSTOM_CHALLENGE",
    ClientId: DEPLOYMENT.identity_client_id,
    Session: "s1",
    ChallengeResponses: { USERNAME: "kod@firma.pl", ANSWER: "123456" },
  });
  assert.deepEqual(page.store(), {
    dorevarizozev_id_token: id,
    dorevarizozev_access_token: "a",
    dorevarizozev_refresh_token: "r",
    dorevarizozev_user_email: "kod@firma.pl",
  });

  page = authPage({ script: { RespondToAuthChallenge: [200, { ChallengeName: "CUSTOM_CHALLENGE", Session: "s2" }] } });
  assert.deepEqual(plain(await page.auth.verifyLoginCode("a@b.pl", "s1", "000000")), { ok: false, session: "s2" });
  assert.equal(page.store().dorevarizozev_id_token, null);

  page = authPage({ script: { RespondToAuthChallenge: [200, {}] } });
  await assert.rejects(page.auth.verifyLoginCode("a@b.pl", "s1", "000000"), { message: "Logowanie nie powiodło się." });
  page = authPage({ script: { RespondToAuthChallenge: cognitoError("NotAuthorizedException", "Invalid session for the user.") } });
  await assert.rejects(page.auth.verifyLoginCode("a@b.pl", "s1", "000000"), { message: "Invalid session for the user.", type: "NotAuthorizedException" });
});

test("the hosted sign-in: addresses and the code exchange", async () => {
  const id = makeToken({ exp: nowSecs() + 3600, email: "h@b.pl" });
  let page = authPage({ url: "https://localhost/auth/callback/?code=abc", script: { token: [200, { id_token: id, access_token: "a", refresh_token: "r" }] } });
  const claims = await page.auth.exchangeCode("abc");
  assert.equal(claims.email, "h@b.pl");
  const [req] = page.requests;
  assert.equal(req.url, "https://" + DEPLOYMENT.identity_host + "/oauth2/token");
  assert.equal(req.headers["content-type"], "application/x-www-form-urlencoded");
  assert.deepEqual(req.body, {
    grant_type: "authorization_code",
    client_id: DEPLOYMENT.identity_client_id,
    code: "abc",
    redirect_uri: "https://localhost/auth/callback",
  });
  assert.equal(page.store().dorevarizozev_refresh_token, "r");

  page = authPage({ script: { token: [400, { error: "invalid_grant" }] } });
  await assert.rejects(page.auth.exchangeCode("zly"), { message: "Nie udało się wymienić kodu logowania." });
  await assert.rejects(page.auth.exchangeMagicLink(), { message: "Linki logowania zostały wycofane. Zaloguj się kodem na /zaloguj/." });

  const login = new URL(page.auth.signInUrl());
  assert.equal(login.origin + login.pathname, "https://" + DEPLOYMENT.identity_host + "/login");
  assert.deepEqual(Object.fromEntries(login.searchParams), {
    client_id: DEPLOYMENT.identity_client_id,
    response_type: "code",
    scope: "openid email profile",
    redirect_uri: "https://localhost/auth/callback",
  });
  assert.equal(new URL(page.auth.signUpUrl()).pathname, "/signup");
});

test("renderAuthBadge puts one account link into the list", () => {
  const signedIn = { dorevarizozev_id_token: makeToken({ exp: nowSecs() + 3600, email: "b@c.pl" }) };
  const cases = [
    ["https://localhost/walidator/", {}, "Konto", "/zaloguj/", ""],
    ["https://localhost/walidator/", signedIn, "Konto", "/konto/", "b@c.pl"],
    ["https://localhost/en/validator/", {}, "Account", "/en/sign-in/", ""],
    ["https://localhost/en/validator/", signedIn, "Account", "/en/account/", "b@c.pl"],
  ];
  for (const [url, storage, label, href, title] of cases) {
    const { auth, document } = authPage({ url, storage });
    document.body.innerHTML = '<ul id="nav"><li>Start</li></ul>';
    auth.renderAuthBadge("#nav");
    auth.renderAuthBadge("#nav");
    const items = document.querySelectorAll("#nav [data-auth-badge]");
    assert.equal(items.length, 1);
    assert.equal(items[0].getAttribute("data-auth-badge"), "true");
    const a = items[0].querySelector("a.nav-pill");
    assert.deepEqual([a.textContent, a.getAttribute("href"), a.title], [label, href, title], url);
  }
});
