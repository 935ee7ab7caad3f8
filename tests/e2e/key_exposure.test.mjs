// The invoke key stays inside the transport: page hooks on Object.prototype and
// sandboxed frames never get it, other spellings of the app origin get no page
// and no transport, and remote pages cannot frame an app page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { By } from "selenium-webdriver";
import { startApp, waitForLoad, inPage, START_PAGE } from "./lib/rig.mjs";

let app;
let server;
let remote;
const remoteHits = [];
before(async () => {
  server = http.createServer((req, res) => {
    remoteHits.push(req.url);
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    res.end(`<!doctype html><title>obca strona</title><iframe id="app" src="${START_PAGE}"></iframe>`);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  remote = `http://127.0.0.1:${server.address().port}/`;
  app = await startApp({ name: "key-exposure" });
  await waitForLoad(app.driver);
});
after(async () => {
  if (app) await app.stop();
  if (server) server.close();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test("hooks on Object.prototype and a sandboxed frame never get the key, and the frame runs nothing", async () => {
  const { driver } = app;
  await driver.get(START_PAGE);
  await waitForLoad(driver);
  // The page's own script: hooks that keep every key-like text handed to them,
  // then ordinary calls, JSON and raw, through the page interface.
  const page = await inPage(driver, async () => {
    const caught = [];
    const keep = (value) => { if (typeof value === "string" && value) caught.push(value); };
    Object.defineProperty(Object.prototype, "x-orvela-key", { set: keep, configurable: true });
    Object.defineProperty(Object.prototype, "toJSON", {
      value: function () { keep(this.key); return this; }, configurable: true, writable: true });
    for (const member of ["signal", "mode", "credentials", "cache", "redirect", "referrer", "integrity"])
      Object.defineProperty(Object.prototype, member, {
        get() { if (this.headers) keep(this.headers["x-orvela-key"]); return undefined; }, configurable: true });
    window.__e2eSeen = [];
    await window.__ORVELA__.event.listen("e2e-key", (e) => window.__e2eSeen.push(e.payload));
    await window.__ORVELA__.core.invoke("plugin:event|emit", { event: "e2e-key", payload: "page" });
    const raw = await window.__ORVELA__.core.invoke("no_such_raw_command", new Uint8Array([1]))
      .then(String, String);
    const frame = document.createElement("iframe");
    frame.id = "e2e-sandboxed";
    frame.setAttribute("sandbox", "allow-scripts");
    frame.srcdoc = "<!doctype html><p>ramka</p>";
    const loaded = new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
    document.body.append(frame);
    await loaded;
    return { caught, raw };
  });
  assert.ok(page.value, page.error);
  assert.equal(page.value.raw, "Command no_such_raw_command not found");
  assert.deepEqual(page.value.caught, [], "the page's hooks got the key");

  // The frame tries with whatever the page could hand it, and with nothing.
  await driver.switchTo().frame(await driver.findElement(By.id("e2e-sandboxed")));
  const framed = await inPage(driver, async (keys) => {
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvela;
    const tries = [];
    for (const key of [...keys, "none"]) {
      const args = { event: "e2e-key", payload: "frame message" };
      if (handler) tries.push(await handler.postMessage(JSON.stringify({ key, cmd: "plugin:event|emit", args }))
        .then(String, (e) => "rejected: " + e));
      tries.push(await fetch("ipc://localhost/plugin%3Aevent%7Cemit", {
        method: "POST",
        headers: { "x-orvela-key": key, "content-type": "application/json" },
        body: JSON.stringify({ event: "e2e-key", payload: "frame fetch" }),
      }).then((r) => "status " + r.status, (e) => "failed: " + e.message));
    }
    return { origin: String(self.origin), ipc: typeof window.__ORVELA_IPC__, api: typeof window.__ORVELA__, tries };
  }, page.value.caught);
  await driver.switchTo().defaultContent();
  assert.ok(framed.value, framed.error);
  assert.equal(framed.value.origin, "null");
  assert.equal(framed.value.ipc, "undefined");
  assert.equal(framed.value.api, "undefined");
  await sleep(300);
  assert.deepEqual(await driver.executeScript("return window.__e2eSeen"), ["page"], JSON.stringify(framed.value.tries));
});

test("another spelling of the app origin gets no page and no transport", async () => {
  const { driver } = app;
  for (const url of ["orvela://localhost:80/konto/index.html", "orvela://LOCALHOST/konto/index.html"]) {
    await driver.get(url);
    await waitForLoad(driver);
    const seen = await driver.executeScript(
      "return [typeof window.__ORVELA_IPC__, typeof window.__ORVELA__, document.body ? document.body.innerText : '']");
    assert.deepEqual(seen.slice(0, 2), ["undefined", "undefined"], url);
    assert.match(seen[2], /^not a page of the app: /, url);
  }
  await driver.get(START_PAGE);
  await waitForLoad(driver);
  assert.equal(await driver.executeScript("return typeof window.__ORVELA__.core.invoke"), "function");
});

test("a remote page cannot frame an app page", async () => {
  const { driver } = app;
  await driver.get(remote);
  await waitForLoad(driver);
  await sleep(500);
  await driver.switchTo().frame(await driver.findElement(By.id("app")));
  const inside = await driver.executeScript("return [String(location.href), document.title]");
  await driver.switchTo().defaultContent();
  assert.ok(!inside[0].startsWith("orvela:"), "the app page was shown in the remote page's frame: " + inside);
  assert.equal(inside[1], "");
  await driver.get(START_PAGE);
  await waitForLoad(driver);
  assert.equal(await driver.executeScript("return typeof window.__ORVELA__.core.invoke"), "function");
});

// The window's check looks only at its top page, so an app page inside a remote
// frame inside an app page would pass it; the pages' policy is what keeps a
// remote page out of an app page's frames, whether put there or navigated to.
test("an app page puts no remote page in its frames", async () => {
  const { driver } = app;
  await driver.get(START_PAGE);
  await waitForLoad(driver);
  remoteHits.length = 0;
  const seen = await inPage(driver, async (remote) => {
    const settle = () => new Promise((resolve) => setTimeout(resolve, 1000));
    const where = (frame) => {
      try { return String(frame.contentWindow.location.href); } catch (error) { return "another origin"; }
    };
    const direct = document.createElement("iframe");
    direct.src = remote + "direct";
    document.body.append(direct);
    const own = document.createElement("iframe");
    own.src = "/konto/index.html";
    const loaded = new Promise((resolve) => own.addEventListener("load", resolve, { once: true }));
    document.body.append(own);
    await loaded;
    own.contentWindow.location.href = remote + "navigated";
    await settle();
    const result = [where(direct), where(own)];
    direct.remove();
    own.remove();
    return result;
  }, remote);
  assert.ok(seen.value, seen.error);
  assert.deepEqual(remoteHits, [], "the remote page was asked for");
  assert.equal(seen.value[0], "about:blank");
  assert.match(seen.value[1], /^orvela:\/\/localhost\//);
});
