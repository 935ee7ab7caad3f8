// The chat's backends as the real application reaches them: the chat API and
// the chat function over the gateway and TLS, from a signed-in page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startApp, inPage, SOURCE_DIR } from "./lib/rig.mjs";
import { startChatApp, stopChatApp } from "./lib/chat_page.mjs";
import { openSignedIn, signOut, SERVICES_PAGE } from "./lib/chat_rig.mjs";

const DEPLOYMENT = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, "context/deployment.json"), "utf8"));

let rig;
let app;

before(async () => ({ rig, app } = await startChatApp("chat-backends")));
after(() => stopChatApp(app, rig));

// Fetches `base + rest` in the page with the sign-in module's token; answers
// {status, body} or the rejection's text.
function fetchJson(base, rest, init = {}) {
  return inPage(app.driver, async (baseName, rest, init) => {
    const token = await window.DorEvarizozevAuth.getFreshIdToken();
    const headers = token ? { Authorization: "Bearer " + token } : {};
    const res = await fetch(window[baseName] + rest, { ...init, headers: { ...headers, ...(init.headers || {}) } });
    return { status: res.status, body: await res.json() };
  }, base, rest, init);
}

// Reads a streamed answer of the chat function chunk by chunk: the text of every
// chunk, when it came (ms after the head), and how the body ended.
function readStream(rest, body) {
  return inPage(app.driver, async (rest, body) => {
    const token = await window.DorEvarizozevAuth.getFreshIdToken();
    const res = await fetch(window.ORVELA_CZAT_CHAT_ENDPOINT + rest, {
      method: "POST",
      headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    const start = performance.now();
    const chunks = [];
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return { status: res.status, type: res.headers.get("content-type"), chunks, ended: "done" };
        chunks.push({ text: decoder.decode(value, { stream: true }), at: performance.now() - start });
      }
    } catch (error) {
      return { status: res.status, chunks, ended: error.name };
    }
  }, rest, body);
}

test("the page knows both chat addresses, from the deployment settings", async () => {
  await openSignedIn(app.driver, SERVICES_PAGE);
  const r = await inPage(app.driver, async () => [window.ORVELA_CZAT_API_ENDPOINT, window.ORVELA_CZAT_CHAT_ENDPOINT]);
  assert.deepEqual(r.value, [DEPLOYMENT.czat_api_endpoint, DEPLOYMENT.czat_chat_endpoint]);
  for (const address of r.value) assert.match(address, /^https:\/\//);
});

test("a signed-in page reads the user record with its bearer token", async () => {
  rig.chat.reset();
  const token = await rig.openSignedIn(app.driver, SERVICES_PAGE);
  const r = await fetchJson("ORVELA_CZAT_API_ENDPOINT", "/me");
  assert.deepEqual(r.value, { status: 200, body: rig.chat.state.me });
  assert.equal(r.value.body.email, rig.email);
  const [seen] = rig.chat.requestsTo("GET", "/api/me");
  assert.equal(seen.headers.authorization, "Bearer " + token);
  const api = new URL(DEPLOYMENT.czat_api_endpoint);
  assert.equal(seen.host, api.hostname);
  assert.equal(seen.target, api.pathname.replace(/\/$/, "") + "/me");
  assert.equal(seen.headers.origin, DEPLOYMENT.site_origin); // it came through the gateway
});

test("the export link the API hands out is https on the chat API's host", async () => {
  await openSignedIn(app.driver, SERVICES_PAGE);
  const r = await fetchJson("ORVELA_CZAT_API_ENDPOINT", "/export", { method: "POST", body: "{}", headers: { "Content-Type": "application/json" } });
  assert.equal(r.value.status, 200);
  assert.ok(r.value.body.url.startsWith(DEPLOYMENT.czat_api_endpoint + "/"), r.value.body.url);
});

test("a streamed turn arrives line by line, and a cut stream fails the body", async () => {
  await openSignedIn(app.driver, SERVICES_PAGE);
  const lines = [{ type: "init", conversation_id: "c1" }, { type: "text", text: "Raz" }, { type: "text", text: "Dwa" }, { type: "done" }];
  const pause = 250;
  rig.chat.script("POST", "/chat/turn", { lines, lineDelayMs: pause });
  const whole = (await readStream("/turn", { message: "Cześć" })).value;
  assert.equal(whole.status, 200);
  assert.match(whole.type, /^application\/x-ndjson/);
  assert.equal(whole.ended, "done");
  // One chunk per line: nothing was held back and merged on the way.
  assert.deepEqual(whole.chunks.map((c) => c.text), lines.map((l) => JSON.stringify(l) + "\n"));
  assert.ok(whole.chunks[3].at - whole.chunks[0].at >= 2 * pause, JSON.stringify(whole.chunks));

  rig.chat.script("POST", "/chat/turn", { lines, lineDelayMs: 20, cutAfter: 2 });
  const cut = (await readStream("/turn", { message: "Cześć" })).value;
  assert.equal(cut.ended, "TypeError");
  assert.equal(cut.chunks.map((c) => c.text).join(""), lines.slice(0, 2).map((l) => JSON.stringify(l) + "\n").join(""));
});

test("signed out, the gateway refuses the chat hosts with 401", async () => {
  await signOut(app.driver, SERVICES_PAGE);
  rig.chat.reset();
  for (const base of ["ORVELA_CZAT_API_ENDPOINT", "ORVELA_CZAT_CHAT_ENDPOINT"]) {
    const r = await fetchJson(base, base.includes("API") ? "/me" : "/turn", base.includes("API") ? {} : { method: "POST", body: "{}" });
    assert.deepEqual(r.value, {
      status: 401,
      body: { error: "zaloguj_sie", message: "Zaloguj się, żeby połączyć się z orvelą." },
    }, base);
  }
  assert.equal(rig.chat.requests.length, 0);
});

test("chat hosts that cannot be reached answer the gateway's 503", async () => {
  // A separate start: a failed connection takes the application offline.
  await app.stop();
  app = await startApp({ name: "chat-backends-down", env: rig.envWith({ chatPort: rig.closedPort }) });
  rig.chat.reset();
  await openSignedIn(app.driver, SERVICES_PAGE);
  const r = await fetchJson("ORVELA_CZAT_API_ENDPOINT", "/me");
  assert.deepEqual(r.value, { status: 503, body: { error: "brak_internetu", message: "Brak dostępu do internetu." } });
  assert.equal(rig.chat.requests.length, 0);
});
