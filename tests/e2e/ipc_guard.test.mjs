// Only app pages holding the run's invoke key reach the core.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { startApp, waitForLoad, inPage, START_PAGE } from "./lib/rig.mjs";

let app;
let server;
let remote;
before(async () => {
  server = http.createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    res.end("<!doctype html><title>obca strona</title><p>obca</p>");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  remote = `http://127.0.0.1:${server.address().port}/`;
  app = await startApp({ name: "guard" });
  await waitForLoad(app.driver);
});
after(async () => {
  if (app) await app.stop();
  if (server) server.close();
});

const REFUSED = "message refused: wrong or missing invoke key";

test("a message with a wrong or missing key is refused and runs nothing", async () => {
  const result = await inPage(app.driver, async () => {
    const handler = window.webkit.messageHandlers.orvela;
    const seen = [];
    await window.__ORVELA__.event.listen("e2e-guard", (e) => seen.push(e.payload));
    const send = (message) => handler.postMessage(JSON.stringify(message)).then(String, (e) => "rejected: " + e);
    const answers = [
      await send({ key: "0000000000000000000a", cmd: "plugin:event|emit", args: { event: "e2e-guard", payload: 1 } }),
      await send({ cmd: "plugin:event|emit", args: { event: "e2e-guard", payload: 2 } }),
      await send({ key: "", cmd: "plugin:event|emit", args: { event: "e2e-guard", payload: 3 } }),
    ];
    const raw = await fetch("ipc://localhost/plugin%3Aevent%7Cemit", {
      method: "POST",
      headers: { "x-orvela-key": "wrong", "content-type": "application/json" },
      body: JSON.stringify({ event: "e2e-guard", payload: 4 }),
    }).then((r) => r.status + " " + r.statusText, (e) => "failed: " + e.message);
    await new Promise((r) => setTimeout(r, 300));
    return { answers, raw, seen };
  });
  assert.ok(result.value, result.error);
  for (const answer of result.value.answers) assert.equal(answer, "e" + REFUSED);
  assert.match(result.value.raw, /^403 |^failed/);
  assert.deepEqual(result.value.seen, []);
});

test("a raw-bytes call with the right key reaches the core", async () => {
  const result = await inPage(app.driver, async () => {
    const bytes = new TextEncoder().encode("zażółć");
    return window.__ORVELA__.core
      .invoke("no_such_raw_command", bytes, { headers: { "x-orvela-path": "a.txt" } })
      .then((value) => ({ value }), (error) => ({ error }));
  });
  assert.deepEqual(result.value, { error: "Command no_such_raw_command not found" });
});

test("a page not of the app origin gets no page interface and is refused", async () => {
  const { driver } = app;
  await driver.get(remote);
  await waitForLoad(driver);
  const result = await inPage(driver, async () => {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const handler = handlers && handlers.orvela;
    const answer = handler
      ? await handler.postMessage(JSON.stringify({ key: "x", cmd: "plugin:app|version", args: {} })).then(String, String)
      : "no handler";
    return { api: typeof window.__ORVELA__, ipc: typeof window.__ORVELA_IPC__, answer };
  });
  assert.ok(result.value, result.error);
  assert.equal(result.value.api, "undefined");
  assert.equal(result.value.ipc, "undefined");
  assert.ok(result.value.answer === "no handler" || result.value.answer.startsWith("emessage refused"), result.value.answer);

  // Back on an app page the interface is there again.
  await driver.get(START_PAGE);
  await waitForLoad(driver);
  assert.equal(await driver.executeScript("return typeof window.__ORVELA__.core.invoke"), "function");
});
