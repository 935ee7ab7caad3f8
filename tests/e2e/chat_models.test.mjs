// Connecting model accounts in the real window against the fake chat backend:
// an administrator's key through the models dialog and through the card, the
// ChatGPT plan's sign-in coming back to the product's site (which the window
// shows from the bundle), its failures, and navigations to other sites.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { By } from "selenium-webdriver";
import { startApp, waitForLoad, APP_ORIGIN, BUILD_DIR } from "./lib/rig.mjs";
import { startChatRig } from "./lib/chat_rig.mjs";

let rig;
let app;
let site;

before(async () => {
  rig = await startChatRig({ name: "czat-models" });
  app = await startApp({ name: "czat-models", env: rig.env });
  // Another web site, on the loopback.
  site = http.createServer((req, res) => {
    // A sign-in page of another site that sends the user back to the product's site.
    if (req.url.startsWith("/back?")) {
      res.writeHead(302, { location: new URL(req.url, "http://x").searchParams.get("to") });
      res.end();
      return;
    }
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    // A page with a frame of the product's site: the frame is the page's, not the window's.
    const frame = req.url.startsWith("/ramka") ? '<iframe src="https://orvela.pl/czat/oauth/?error=x"></iframe>' : "";
    res.end("<!doctype html><title>Inna strona</title><p id=path>" + req.url.replace(/[<&]/g, "") + "</p>" + frame);
  });
  await new Promise((resolve) => site.listen(0, "127.0.0.1", resolve));
});

after(async () => {
  if (app) await app.stop();
  if (rig) await rig.stop();
  if (site) site.close();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitInPage(expression, what, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await app.driver.executeScript("return (" + expression + ")");
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > end) throw new Error("waiting for " + what + ": " + JSON.stringify(last));
    await sleep(100);
  }
}

async function waitFor(check, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error("waiting for " + what);
    await sleep(100);
  }
}

const $ = (css) => app.driver.findElement(By.css(css));
const text = (css) => $(css).getText();
const toastSays = (t) => waitInPage(`!document.getElementById('cz-toast').hidden && document.getElementById('cz-toast').textContent === ${JSON.stringify(t)}`, "the toast " + t);

async function screenshot(name) {
  const dir = path.join(BUILD_DIR, "e2e-shots");
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, name + ".png"), await app.driver.takeScreenshot(), "base64");
}

const plan = (over = {}) => ({ id: "chatgpt", label: "ChatGPT", auth: "oauth", enabled: true, available: true, connected: false, meta: {}, ...over });
const openrouter = (over = {}) => ({ id: "openrouter", label: "OpenRouter", auth: "key", enabled: true, available: true, connected: false, key_hint: "sk-or-...", ...over });

async function openChat(me) {
  rig.chat.reset();
  Object.assign(rig.chat.state.me, me);
  await rig.openSignedIn(app.driver, "/czat/");
  await waitInPage("!document.getElementById('cz-app').hidden", "the application");
}

test("a model waiting for its key: the dialog, the saved key, the test and the wanted model", async () => {
  await openChat({
    admin: true,
    providers: [plan(), openrouter()],
    models: [
      { provider: "orvela", id: "orvela-1", label: "Model orveli", house: true },
      { provider: "openrouter", id: "or-fast", label: "OR szybki" },
    ],
    default_model: { provider: "orvela", id: "orvela-1" },
  });
  assert.equal((await app.driver.findElements(By.css("#cz-model-cards .cz-connect"))).length, 0, "a house model works: no card");
  await $("#cz-model option[value='openrouter::or-fast']").click();
  await waitInPage("document.querySelector('#cz-models-dialog .cz-keys input')", "the dialog for OpenRouter");
  assert.equal(await app.driver.executeScript("return document.getElementById('cz-model').value"), "orvela::orvela-1", "the previous choice stays");
  assert.equal((await app.driver.findElements(By.css("#cz-models-dialog .cz-plan"))).length, 0);
  assert.equal(await text("#cz-models-dialog .cz-key-status"), "OpenRouter: Niepodłączony.");
  await screenshot("chat-models-dialog");

  const input = $("#cz-models-dialog .cz-keys input");
  await input.sendKeys("sk-or-v1-secret");
  await $("#cz-models-dialog .cz-keys .cz-connect-actions .cz-btn").click();
  await toastSays("Model AI podłączony. Możesz pisać.");
  const [put] = rig.chat.requestsTo("PUT", "/api/keys/openrouter");
  assert.deepEqual(put.json, { apiKey: "sk-or-v1-secret" });
  const [testCall] = rig.chat.requestsTo("POST", "/chat/provider-test");
  assert.deepEqual(testCall.json, { provider: "openrouter" });
  assert.ok(testCall.at >= put.at, "the test follows the save");
  await waitInPage("document.getElementById('cz-model').value === 'openrouter::or-fast'", "the wanted model chosen");
  await waitInPage("document.getElementById('cz-models-dialog').childElementCount === 0", "the dialog to close");
  assert.equal(await app.driver.executeScript("return localStorage.getItem('orvela:czat:model')"), "openrouter::or-fast");
  const page = await app.driver.executeScript("return document.documentElement.outerHTML + JSON.stringify(Object.entries(localStorage)) + JSON.stringify(Object.entries(sessionStorage))");
  assert.ok(!page.includes("sk-or-v1-secret"), "the key is nowhere in the page or its storage");
});

test("without a usable model the card stays after a failed test; a 412 says so", async () => {
  await openChat({
    admin: true,
    providers: [plan({ available: false }), openrouter()],
    models: [{ provider: "openrouter", id: "or-fast", label: "OR szybki" }],
    default_model: { provider: "openrouter", id: "or-fast" },
  });
  rig.chat.state.providerTest = "fail";
  await waitInPage("document.querySelector('#cz-model-cards .cz-connect')", "the card");
  assert.equal(await text("#cz-model-cards .cz-connect-title"), "Podłącz model AI");
  assert.equal(await $("#cz-model-cards [data-oai-siwc-button]").isEnabled(), false);
  await screenshot("chat-models-card");
  await $("#cz-model-cards .cz-keys input").sendKeys("sk-or-zly\uE007"); // Enter
  await waitInPage("document.querySelector('#cz-model-cards .cz-key-result').textContent === 'Klucz nieprawidłowy. Sprawdź, czy skopiowałeś cały klucz, i wklej go jeszcze raz.'", "the refusal");
  await waitFor(() => rig.chat.requestsTo("GET", "/api/me").length >= 2, "the refresh after the test");
  await sleep(300);
  assert.ok(await app.driver.executeScript("return Boolean(document.querySelector('#cz-model-cards .cz-connect'))"), "the card stays");
  assert.equal(await $("#cz-model-cards .cz-keys input").getAttribute("value"), "");

  rig.chat.script("POST", "/chat/provider-test", { status: 412, json: { error: "brak_klucza", message: "x" } });
  await $("#cz-model-cards .cz-keys input").sendKeys("sk-or-drugi\uE007");
  await waitInPage("document.querySelector('#cz-model-cards .cz-key-result').textContent === 'Najpierw zapisz klucz.'", "the 412 text");
});

test("the plan's sign-in comes back to the product's site and finishes in the window", async () => {
  await openChat({
    providers: [plan()],
    models: [{ provider: "orvela", id: "orvela-1", label: "Model orveli", house: true }],
    default_model: { provider: "orvela", id: "orvela-1" },
  });
  // The plan's sign-in page sends the user straight back to the site.
  rig.chat.state.oauthReturnTo = "https://orvela.pl/czat/oauth/";
  rig.chat.state.chatgptModels = { email: rig.email, models: [{ id: "gpt-plan", label: "GPT z planu" }] };
  await $("#cz-models-open").click();
  await waitInPage("document.querySelector('#cz-models-dialog [data-oai-siwc-button]')", "the dialog");
  assert.equal(await text("#cz-models-dialog [data-oai-siwc-button]"), "Kontynuuj z ChatGPT");
  await $("#cz-models-dialog [data-oai-siwc-button]").click();

  await waitFor(async () => (await app.driver.getCurrentUrl()) === APP_ORIGIN + "/czat/", "back on the chat page");
  await waitForLoad(app.driver);
  await toastSays("Połączono plan ChatGPT. Wybierz model z listy planu.");
  const [start] = rig.chat.requestsTo("POST", "/api/oauth/chatgpt/start");
  const [callback] = rig.chat.requestsTo("POST", "/api/oauth/chatgpt/callback");
  assert.ok(start && callback);
  // The state went through unchanged: the one the fake issued, now used up.
  assert.match(callback.json.state, /^[0-9a-f]{24}$/);
  assert.equal(callback.json.code, "code-" + callback.json.state);
  assert.equal(rig.chat.state.oauthStates.get(rig.email).size, 0);
  assert.ok(start.at < callback.at);
  await waitFor(() => rig.chat.requestsTo("POST", "/chat/chatgpt-models").some((r) => r.json && r.json.refresh === true), "the plan's models fetched with refresh");
  await waitInPage("document.getElementById('cz-model').value === 'chatgpt::gpt-plan'", "the plan's model chosen");
  await waitInPage("document.getElementById('cz-plan-notice')", "the plan notice");
  await $("#cz-plan-notice button").click();
  assert.equal(await app.driver.executeScript("return localStorage.getItem('orvela:czat:chatgpt-ack')"), "1");
  assert.equal(await app.driver.executeScript("return sessionStorage.getItem('orvela:czat:oauth-result')"), null, "read once");
});

test("a state the chat API never issued, a cancelled sign-in and an error holding markup", async () => {
  await openChat({ providers: [plan()] });
  await app.driver.get("https://orvela.pl/czat/oauth/?code=c&state=zmyslony");
  await waitFor(async () => (await app.driver.getCurrentUrl()).startsWith(APP_ORIGIN + "/czat/oauth/"), "the bundle's return page");
  await waitInPage("!document.getElementById('cz-oauth-title').hidden", "the failure page");
  assert.equal(await app.driver.getCurrentUrl(), APP_ORIGIN + "/czat/oauth/", "the query left the address");
  assert.equal(await text("#cz-oauth-title"), "Nie udało się połączyć planu ChatGPT");
  assert.equal(await text("#cz-oauth-text"), "Logowanie ChatGPT nie pochodzi z tej sesji. Zacznij logowanie jeszcze raz.");
  assert.deepEqual(rig.chat.requestsTo("POST", "/api/oauth/chatgpt/callback").map((r) => r.json), [{ code: "c", state: "zmyslony" }]);
  await sleep(300);
  await screenshot("chat-models-oauth-failed");
  assert.equal(await text("#cz-oauth-back"), "Wróć do czatu");
  await $("#cz-oauth-back").click();
  await waitFor(async () => (await app.driver.getCurrentUrl()) === APP_ORIGIN + "/czat/", "the chat page");
  await toastSays("Logowanie ChatGPT nie pochodzi z tej sesji. Zacznij logowanie jeszcze raz.");
  await waitInPage("document.querySelector('#cz-models-dialog [data-oai-siwc-button]')", "the dialog for the plan");

  // Sent back by another site's redirect, as the plan's sign-in page does.
  const back = "http://127.0.0.1:" + site.address().port + "/back?to=" + encodeURIComponent("https://www.orvela.pl/czat/oauth/?error=access_denied");
  await app.driver.get(back).catch(() => {});
  await waitInPage("location.pathname === '/czat/oauth/' && !document.getElementById('cz-oauth-title').hidden", "the cancelled sign-in");
  assert.equal(await text("#cz-oauth-text"), "Anulowano logowanie w ChatGPT. Możesz spróbować ponownie w każdej chwili.");

  const markup = "<img src=x onerror=alert(1)>";
  await app.driver.get("https://orvela.pl/czat/oauth/?error=" + encodeURIComponent(markup));
  await waitInPage("location.pathname === '/czat/oauth/' && document.getElementById('cz-oauth-text').textContent.startsWith('OpenAI')", "the provider's error");
  assert.equal(await text("#cz-oauth-text"), "OpenAI nie dokończyło logowania (" + markup + "). Spróbuj ponownie.");
  assert.equal((await app.driver.findElements(By.css("img"))).length, 0);
});

test("navigations elsewhere are left alone", async () => {
  const other = "http://127.0.0.1:" + site.address().port + "/strona?x=1";
  await app.driver.get(other);
  await waitForLoad(app.driver);
  assert.equal(await app.driver.getCurrentUrl(), other);
  assert.equal(await app.driver.getTitle(), "Inna strona");
  const framed = "http://127.0.0.1:" + site.address().port + "/ramka";
  await app.driver.get(framed);
  await waitForLoad(app.driver);
  await sleep(1500);
  assert.equal(await app.driver.getCurrentUrl(), framed, "a frame of the site does not take the window");
  assert.equal(await app.driver.getTitle(), "Inna strona");
  // An https site that is not the product's: the window goes there (its load
  // fails, as the name does not resolve, but the address is the one asked for).
  const elsewhere = "https://orvela.pl.example.invalid/czat/oauth/?code=c&state=s";
  await app.driver.get(APP_ORIGIN + "/__test/plain.html");
  await app.driver.get(elsewhere).catch(() => {});
  await waitFor(async () => (await app.driver.getCurrentUrl()) === elsewhere, "the other site's address", 5000);
  // The product's site over plain http is not the product's own copy.
  await app.driver.get("http://orvela.pl/czat/").catch(() => {});
  await sleep(500);
  assert.ok(!(await app.driver.getCurrentUrl()).startsWith(APP_ORIGIN), "http://orvela.pl/czat/");
});
