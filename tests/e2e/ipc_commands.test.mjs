// The core's commands over the real transport: a channel stream, a failed
// channel, raw bytes both ways, and the link opener.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startApp, waitForLoad, inPage } from "./lib/rig.mjs";

let app;
before(async () => {
  app = await startApp({ name: "commands" });
  await waitForLoad(app.driver);
});
after(async () => app && app.stop());

// Runs aws_fetch on a fresh channel and collects its messages for a while.
const streamOnce = async (reqUrl, waitMs) => {
  const api = window.__ORVELA__;
  const channel = new api.core.Channel();
  const messages = [];
  channel.onmessage = (m) => messages.push(m);
  if (window.__failNext) await window.__failNext(channel.id);
  const answer = await api.core.invoke("aws_fetch", {
    req: { url: reqUrl, method: "GET", headers: [], body_b64: null },
    streamId: 1,
    onEvent: channel,
  });
  await new Promise((r) => setTimeout(r, waitMs));
  return { answer, messages };
};

test("a refusal reaches the page's channel as head, chunk and end, in order", async () => {
  const result = await inPage(app.driver, streamOnce, "https://api.orvela.pl/v1/me", 500);
  assert.ok(result.value, result.error);
  const { answer, messages } = result.value;
  assert.equal(answer, null);
  assert.deepEqual(messages.map((m) => m.type), ["head", "chunk", "end"]);
  // Offline (nothing answers on 127.0.0.1:9) or not signed in: either refusal.
  const body = JSON.parse(Buffer.from(messages[1].b64, "base64").toString("utf8"));
  const expected = { 503: "brak_internetu", 401: "zaloguj_sie" }[messages[0].status];
  assert.equal(body.error, expected, JSON.stringify(messages[0]));
});

test("a channel told to fail gets no message", async () => {
  const { driver, control } = app;
  const id = await driver.executeScript("return new window.__ORVELA__.core.Channel().id + 1");
  await control.failChannel(id);
  const result = await inPage(driver, streamOnce, "https://api.orvela.pl/v1/me", 500);
  assert.ok(result.value, result.error);
  assert.deepEqual(result.value.messages, []);
});

test("raw bytes go to the core and come back as an ArrayBuffer", async () => {
  const { driver, control, home } = app;
  const folder = path.join(home, "AI");
  fs.mkdirSync(folder, { recursive: true });
  await control.pickPath(folder);
  const result = await inPage(driver, async () => {
    const invoke = window.__ORVELA__.core.invoke;
    const picked = await invoke("folder_pick", {});
    const bytes = new Uint8Array(300000);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 255;
    const entry = await invoke("folder_write", bytes, {
      headers: { "x-orvela-root": picked.id, "x-orvela-path": encodeURIComponent("zażółć.bin") },
    }).catch((e) => ({ writeError: e }));
    const back = await invoke("folder_read", { root: picked.id, path: "zażółć.bin" });
    const same = back instanceof ArrayBuffer && back.byteLength === bytes.length &&
      new Uint8Array(back).every((b, i) => b === bytes[i]);
    const missing = await invoke("folder_read", { root: picked.id, path: "nie-ma.bin" }).then(() => "resolved", (e) => e);
    return { name: picked.name, entry, same, missing: typeof missing === "string" ? missing.split(":")[0] : missing };
  });
  assert.ok(result.value, result.error);
  assert.equal(result.value.name, "AI");
  assert.equal(result.value.same, true);
  assert.equal(result.value.missing, "NotFoundError");
  assert.equal(fs.statSync(path.join(folder, "zażółć.bin")).size, 300000);
});

test("outside links go to the opener, and its failure text comes back", async () => {
  const { driver, control } = app;
  const opened = await inPage(driver, () => window.__ORVELA__.core.invoke("open_external", { url: "HTTPS://Example.ORG" }));
  assert.deepEqual(opened, { value: null });
  await control.waitFor((l) => l.opened === "https://example.org/");
  await control.openerFails("Operation not supported");
  const failed = await inPage(driver, () => window.__ORVELA__.core.invoke("open_external", { url: "https://example.org/b" }));
  assert.deepEqual(failed, { error: "Operation not supported" });
  await control.openerFails(null);
});
