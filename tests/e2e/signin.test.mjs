// The sign-in in the real application: the page bridge, the sign-in pages and
// guards, against the fake identity provider on the loopback fixture.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { By, until } from "selenium-webdriver";
import { startApp, waitForLoad, inPage, APP_ORIGIN, SOURCE_DIR } from "./lib/rig.mjs";
import { startBackend } from "./signin_backend.mjs";

const DEPLOYMENT = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, "context/deployment.json"), "utf8"));
const ENTITLEMENT_URL = DEPLOYMENT.memory_endpoint + "?view=entitlement";
const USER = "ala.kowalska@firma.pl";

let backend;
let app;

before(async () => {
  backend = await startBackend("signin");
  await backend.fake.addUser(USER);
  app = await startApp({ name: "signin", env: backend.env });
  await waitForLoad(app.driver);
});

after(async () => {
  if (app) await app.stop();
  if (backend) await backend.stop();
});

async function open(address) {
  await app.driver.get(APP_ORIGIN + address);
  await waitForLoad(app.driver);
}

async function waitForUrl(predicate, what, timeoutMs = 10000) {
  await app.driver.wait(async () => predicate(await app.driver.getCurrentUrl()), timeoutMs, what);
  return app.driver.getCurrentUrl();
}

// Polls an expression in the page until it is truthy; answers its value.
async function waitInPage(expression, what, timeoutMs = 10000) {
  let value;
  await app.driver.wait(async () => {
    value = await app.driver.executeScript(`try { return (${expression}); } catch (e) { return null; }`);
    return Boolean(value);
  }, timeoutMs, what);
  return value;
}

const storedToken = () => app.driver.executeScript("return localStorage.getItem('dorevarizozev_id_token')");

async function signOut() {
  await open("/zaloguj/");
  await app.driver.executeScript("localStorage.clear()");
}

test("a signed-out user is kept out of the account and the chat", async () => {
  await signOut();
  await open("/konto/");
  assert.equal(await waitForUrl((u) => u.startsWith(APP_ORIGIN + "/zaloguj/"), "to the sign-in page"), APP_ORIGIN + "/zaloguj/");
  await open("/czat/");
  assert.equal(await waitForUrl((u) => u.includes("next="), "to the sign-in page"), APP_ORIGIN + "/zaloguj/?next=%2Fczat%2F");
  assert.equal(await waitInPage("document.getElementById('ov-desktop-status').textContent", "the badge"), "Online · niezalogowany");
});

test("a backend request is refused while signed out", async () => {
  await signOut();
  const result = await inPage(app.driver, async (url) => {
    const res = await fetch(url);
    return { status: res.status, body: await res.json() };
  }, ENTITLEMENT_URL);
  assert.deepEqual(result, {
    value: { status: 401, body: { error: "zaloguj_sie", message: "Zaloguj się, żeby połączyć się z orvelą." } },
  });
});

test("the whole sign-in with an e-mailed code", async () => {
  await signOut();
  await open("/zaloguj/?next=%2Fczat%2F");
  const { driver } = app;
  await driver.findElement(By.id("login-email")).sendKeys("  Ala.Kowalska@Firma.pl ");
  await driver.findElement(By.id("send-code-btn")).click();
  await driver.wait(until.elementIsVisible(driver.findElement(By.id("step-code"))), 10000);
  assert.equal(await driver.findElement(By.id("code-sent-to")).getText(), USER);

  const code = await backend.fake.code(USER);
  assert.match(code, /^\d{6}$/);
  const wrong = code === "000000" ? "111111" : "000000";
  await driver.findElement(By.id("login-code")).sendKeys(wrong);
  await driver.findElement(By.id("confirm-code-btn")).click();
  await waitInPage("document.getElementById('login-error').textContent === 'Błędny kod. Spróbuj jeszcze raz.'", "the wrong-code message");
  assert.equal(await storedToken(), null);

  await driver.findElement(By.id("login-code")).sendKeys(code.slice(0, 3) + " " + code.slice(3));
  await driver.findElement(By.id("confirm-code-btn")).click();
  await waitForUrl((u) => u === APP_ORIGIN + "/czat/", "to the destination");

  const stored = await driver.executeScript(
    "return ['id_token','access_token','refresh_token','user_email'].map((k) => localStorage.getItem('dorevarizozev_' + k))");
  assert.ok(stored.every(Boolean), JSON.stringify(stored));
  assert.equal(stored[3], USER);

  // the access check reached the memory service with the bearer token: the
  // gateway lets it through only after the bridge's session_update
  const log = await backend.fake.log();
  const targets = log.map((r) => {
    const target = r.headers.find(([k]) => k.toLowerCase() === "x-amz-target");
    return target ? target[1].split(".").pop() : r.method + " " + r.target;
  });
  assert.deepEqual(targets.slice(-4), [
    "InitiateAuth", "RespondToAuthChallenge", "RespondToAuthChallenge", "GET /?view=entitlement",
  ]);
  const check = log.at(-1);
  const auth = check.headers.find(([k]) => k.toLowerCase() === "authorization");
  assert.equal(auth && auth[1], "Bearer " + stored[0]);
  assert.equal(await waitInPage("document.getElementById('ov-desktop-status').textContent", "the badge"), "Online · zalogowany");
});

test("signing in on the English page ends on the English account page", async () => {
  await signOut();
  await open("/en/sign-in/");
  const { driver } = app;
  await driver.findElement(By.id("login-email")).sendKeys(USER);
  await driver.findElement(By.id("send-code-btn")).click();
  await driver.wait(until.elementIsVisible(driver.findElement(By.id("step-code"))), 10000);
  await driver.findElement(By.id("login-code")).sendKeys(await backend.fake.code(USER));
  await driver.findElement(By.id("confirm-code-btn")).click();
  await waitForUrl((u) => u === APP_ORIGIN + "/en/account/", "to the English account page");
  await waitInPage("!document.getElementById('d9-signed-in').hidden", "the signed-in part");
  assert.equal(await driver.findElement(By.id("d9-email")).getText(), USER);
  assert.equal(await driver.findElement(By.css("h1")).getText(), "Your account");
});

test("the account page's link and button look alike", async () => {
  await open("/konto/");
  await waitInPage("!document.getElementById('d9-signed-in').hidden", "the signed-in part");
  const fonts = await app.driver.executeScript(`return ["d9-open-chat", "d9-sign-out"].map((id) => {
    const s = getComputedStyle(document.getElementById(id));
    return [s.fontSize, s.fontWeight, s.lineHeight, s.fontFamily];
  })`);
  assert.deepEqual(fonts[0].slice(0, 3), ["15px", "600", "18px"]);
  assert.deepEqual(fonts[1], fonts[0]);
});

test("a backend request is streamed while signed in", async () => {
  const tokens = await backend.fake.tokens(USER);
  await open("/zaloguj/");
  await app.driver.executeScript("localStorage.setItem('dorevarizozev_id_token', arguments[0])", tokens.IdToken);
  const result = await inPage(app.driver, async (url, token) => {
    const res = await fetch(url, { headers: { Authorization: "Bearer " + token } });
    const reader = res.body.getReader();
    const parts = [];
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      parts.push(new TextDecoder().decode(value));
    }
    return { status: res.status, type: res.headers.get("content-type"), body: JSON.parse(parts.join("")) };
  }, ENTITLEMENT_URL, tokens.IdToken);
  assert.ok(result.value, result.error);
  assert.equal(result.value.status, 200);
  assert.equal(result.value.body.level, "access");
});

test("a token that expires within five minutes is refreshed", async () => {
  const old = await backend.fake.tokens(USER, 240);
  await open("/zaloguj/");
  await app.driver.executeScript(`
    localStorage.clear();
    localStorage.setItem('dorevarizozev_id_token', arguments[0]);
    localStorage.setItem('dorevarizozev_refresh_token', arguments[1]);`, old.IdToken, old.RefreshToken);
  await open("/konto/");
  await waitInPage("!document.getElementById('d9-signed-in').hidden", "the signed-in view");
  const fresh = await storedToken();
  assert.notEqual(fresh, old.IdToken);
  assert.equal(await app.driver.findElement(By.id("d9-email")).getText(), USER);
  assert.equal(await app.driver.executeScript("return localStorage.getItem('dorevarizozev_refresh_token')"), old.RefreshToken);
  const log = await backend.fake.log();
  assert.ok(log.some((r) => r.body.includes('"REFRESH_TOKEN_AUTH"') && r.body.includes(old.RefreshToken)));
});

test("the offline bar follows the product site's reachability", async () => {
  await open("/zaloguj/");
  const bar = "document.getElementById('ov-desktop-offline')";
  assert.equal(await app.driver.executeScript(`return ${bar}.hidden`), true);
  // the site drops every request (a kept-alive connection would outlive a
  // closed listener)
  await backend.fixture.site("close");
  await app.driver.executeScript("window.dispatchEvent(new Event('offline'))");
  await waitInPage(`!${bar}.hidden && document.documentElement.classList.contains('ov-desktop-offline')`, "the offline bar", 15000);
  assert.equal(await app.driver.executeScript("return document.getElementById('ov-desktop-status').textContent"), "Offline");
  // the bar covers nothing: the start page's heading begins below it
  await open("/index.html");
  await waitInPage(`!${bar}.hidden`, "the offline bar on the start page", 15000);
  const [barBottom, headingTop] = await app.driver.executeScript(
    `return [${bar}.getBoundingClientRect().bottom, document.querySelector("h1").getBoundingClientRect().top]`);
  assert.ok(barBottom > 0 && headingTop >= barBottom, `heading at ${headingTop}, bar ends at ${barBottom}`);

  await backend.fixture.site("up");
  await app.driver.executeScript("window.dispatchEvent(new Event('online'))");
  await waitInPage(`${bar}.hidden && !document.documentElement.classList.contains('ov-desktop-offline')`, "the bar gone", 15000);
});

test("an outside link goes to the system browser", async () => {
  await open("/zaloguj/");
  const here = await app.driver.getCurrentUrl();
  await app.driver.executeScript(`
    const a = document.createElement('a');
    a.href = 'https://example.com/regulamin?x=1';
    a.id = 'outside-link';
    a.textContent = 'regulamin';
    document.body.prepend(a);`);
  await app.driver.findElement(By.id("outside-link")).click();
  const line = await app.control.waitFor((l) => l.opened === "https://example.com/regulamin?x=1");
  assert.ok(line);
  assert.equal(await app.driver.getCurrentUrl(), here);
});

test("a blob download lands in the Downloads folder with its notice", async () => {
  await open("/zaloguj/");
  await app.driver.executeScript(`
    const blob = new Blob(['zażółć gęślą jaźń'], { type: 'text/plain' });
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = 'raport.txt';
    a.click();`);
  const toast = await waitInPage(
    "!document.getElementById('ov-desktop-toast').hidden && document.getElementById('ov-desktop-toast').textContent",
    "the notice");
  assert.equal(toast, "Zapisano w folderze Pobrane: raport.txt");
  assert.equal(fs.readFileSync(path.join(app.home, "Downloads", "raport.txt"), "utf8"), "zażółć gęślą jaźń");
});
