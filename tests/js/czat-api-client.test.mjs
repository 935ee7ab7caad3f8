// The chat page's API client: tokens per attempt, read retries with their
// waits, no retried writes, the error table, 401 with and without a token,
// raw bodies, and the local mode's errors in the chat's shape.
import { test } from "node:test";
import assert from "node:assert/strict";
import { importDistModule } from "./lib/dist-modules.mjs";
import { FakeClock, settle } from "./lib/page_env.mjs";
import { rejection } from "./lib/rejection.mjs";

const { createClient, ChatApiError, SIGN_IN_URL } = await importDistModule("czat/api-client.js");

const BASE = "https://api.test/v1";

// answers: a list of replies, one per fetch: {status, json} | {status, body} | "network"
function harness({ answers = [], tokens = ["tok"], online = true, random = 0.5, local = null } = {}) {
  const calls = [];
  const sleeps = [];
  const visits = [];
  let cleared = 0;
  let tokenIndex = 0;
  const win = {
    navigator: { onLine: true },
    DorEvarizozevAuth: {
      getFreshIdToken: async () => {
        const t = tokens[Math.min(tokenIndex++, tokens.length - 1)];
        if (t instanceof Error) throw t;
        return t;
      },
      clearTokens: () => { cleared++; },
    },
    fetch: async (url, init) => {
      calls.push({ url, ...init });
      const a = answers.length ? answers.shift() : { status: 200, json: {} };
      if (a === "network") throw new TypeError("Load failed");
      const text = "body" in a ? a.body : JSON.stringify(a.json ?? {});
      return new Response(text, { status: a.status });
    },
  };
  const client = createClient({
    window: win, apiEndpoint: BASE, online: () => online, random: () => random,
    sleep: async (ms) => { sleeps.push(ms); },
    location: { assign: (to) => visits.push(to) },
    local: () => local,
  });
  return { client, calls, sleeps, visits, cleared: () => cleared };
}

async function failure(promise) {
  const err = await rejection(promise, "a failure");
  assert.ok(err instanceof ChatApiError, "a ChatApiError: " + err);
  return { code: err.code, message: err.message, status: err.status };
}

test("a read answered 503 three times succeeds after the three waits, each with a fresh token", async () => {
  for (const [random, waits] of [[0.5, [800, 2000, 4500]], [0, [600, 1500, 3375]], [1, [1000, 2500, 5625]]]) {
    const h = harness({ random, tokens: ["a", "b", "c", "d"], answers: [{ status: 503 }, { status: 503 }, { status: 503 }, { status: 200, json: { ok: 1 } }] });
    assert.deepEqual(await h.client.request(BASE, "GET", "/me"), { ok: 1 });
    assert.deepEqual(h.sleeps, waits);
    assert.deepEqual(h.calls.map((c) => c.headers.Authorization), ["Bearer a", "Bearer b", "Bearer c", "Bearer d"]);
  }
});

test("retries: network failures and 503s of reads only; writes go once", async () => {
  const cases = [
    // method, answers, expected attempts, expected error
    ["GET", ["network", "network", "network", "network"], 4, { code: "siec", message: "Czat chwilowo nie odpowiada. Spróbuj ponownie za chwilę.", status: 0 }],
    ["GET", [{ status: 503 }, { status: 503 }, { status: 503 }, { status: 503 }], 4, { code: "siec", message: "Czat chwilowo nie odpowiada. Spróbuj ponownie za chwilę.", status: 503 }],
    ["PUT", ["network"], 1, { code: "siec", message: "Czat chwilowo nie odpowiada, zmiana nie została zapisana. Spróbuj ponownie za chwilę.", status: 0 }],
    ["POST", [{ status: 503 }], 1, { code: "siec", message: "Czat chwilowo nie odpowiada, zmiana nie została zapisana. Spróbuj ponownie za chwilę.", status: 503 }],
    ["DELETE", ["network"], 1, { code: "siec", message: "Czat chwilowo nie odpowiada, zmiana nie została zapisana. Spróbuj ponownie za chwilę.", status: 0 }],
    // the gateway without a connection: its own message, retried like any 503
    ["GET", Array(4).fill({ status: 503, json: { error: "brak_internetu", message: "Brak dostępu do internetu." } }), 4, { code: "siec", message: "Brak dostępu do internetu.", status: 503 }],
    // the gateway could not reach the host: a network failure too
    ["GET", Array(4).fill({ status: 502, json: { error: "blad_polaczenia", message: "Nie udało się połączyć z serwerem." } }), 4, { code: "siec", message: "Nie udało się połączyć z serwerem.", status: 502 }],
    // a 503 with another code of the chat: retried, then reported as it is
    ["GET", Array(4).fill({ status: 503, json: { error: "model_niedostepny", message: "Model chwilowo niedostępny." } }), 4, { code: "model_niedostepny", message: "Model chwilowo niedostępny.", status: 503 }],
    // an ordinary 502 is no network failure and no reason to retry
    ["GET", [{ status: 502, json: {} }], 1, { code: "blad", message: "Błąd czatu (502). Spróbuj ponownie.", status: 502 }],
  ];
  for (const [method, answers, attempts, expected] of cases) {
    const h = harness({ answers: answers.slice() });
    assert.deepEqual(await failure(h.client.request(BASE, method, "/x")), expected, method + " " + JSON.stringify(answers[0]));
    assert.equal(h.calls.length, attempts, method + " attempts");
  }
});

test("a recovered read after network failures; the offline text when the core reports no connection", async () => {
  const h = harness({ answers: ["network", { status: 200, json: { a: 1 } }] });
  assert.deepEqual(await h.client.request(BASE, "GET", "/files"), { a: 1 });
  assert.deepEqual(h.sleeps, [800]);
  const off = harness({ online: false, answers: ["network"] });
  assert.equal((await failure(off.client.request(BASE, "PUT", "/file", {}))).message, "Brak internetu. Sprawdź połączenie i spróbuj ponownie.");
});

test("answers that are failures", async () => {
  const cases = [
    [{ status: 400, json: { error: "zla_sciezka", message: "Zła ścieżka." } }, { code: "zla_sciezka", message: "Zła ścieżka.", status: 400 }],
    [{ status: 409, json: {} }, { code: "blad", message: "Błąd czatu (409). Spróbuj ponownie.", status: 409 }],
    [{ status: 500, body: "<html>oops" }, { code: "blad", message: "Błąd czatu (500). Spróbuj ponownie.", status: 500 }],
    [{ status: 403, json: { error: "komunikat", message: "Najpierw potwierdź komunikat." } }, { code: "komunikat", message: "Najpierw potwierdź komunikat.", status: 403 }],
    [{ status: 404, json: ["not", "an", "object"] }, { code: "blad", message: "Błąd czatu (404). Spróbuj ponownie.", status: 404 }],
  ];
  for (const [answer, expected] of cases) {
    const h = harness({ answers: [answer] });
    assert.deepEqual(await failure(h.client.request(BASE, "GET", "/x")), expected);
    assert.equal(h.calls.length, 1);
  }
  // an unreadable body of a success counts as empty
  const h = harness({ answers: [{ status: 200, body: "not json" }] });
  assert.deepEqual(await h.client.request(BASE, "GET", "/x"), {});
});

test("a 401 of the server clears the tokens and goes to sign in; a missing token keeps them and sends nothing", async () => {
  const server = harness({ answers: [{ status: 401, json: { error: "token_wygasl", message: "Sesja wygasła." } }] });
  assert.deepEqual(await failure(server.client.request(BASE, "GET", "/me")), { code: "token_wygasl", message: "Sesja wygasła.", status: 401 });
  assert.equal(server.cleared(), 1);
  assert.deepEqual(server.visits, [SIGN_IN_URL]);

  const bare = harness({ answers: [{ status: 401 }] });
  assert.deepEqual(await failure(bare.client.request(BASE, "GET", "/me")), { code: "brak_logowania", message: "Zaloguj się ponownie.", status: 401 });

  for (const missing of [null, "", new Error("refresh failed")]) {
    const h = harness({ tokens: [missing] });
    assert.deepEqual(await failure(h.client.request(BASE, "GET", "/me")), { code: "brak_logowania", message: "Zaloguj się ponownie.", status: 401 });
    assert.equal(h.calls.length, 0, "nothing sent without a token");
    assert.equal(h.cleared(), 0, "the stored tokens stay");
    assert.deepEqual(h.visits, ["/zaloguj/?next=%2Fczat%2F"]);
  }
  // a token that runs out during the waits of a read ends the retries there
  const later = harness({ tokens: ["a", null], answers: [{ status: 503 }] });
  assert.equal((await failure(later.client.request(BASE, "GET", "/me"))).code, "brak_logowania");
  assert.equal(later.calls.length, 1);
});

test("bodies: JSON with its type, raw bodies unchanged with theirs, none for a bare call", async () => {
  const h = harness({ answers: [{ status: 200 }, { status: 200 }, { status: 200 }] });
  await h.client.request(BASE, "PUT", "/file", { path: "a.md", content: "ż" });
  const zip = new Uint8Array([80, 75, 3, 4]);
  await h.client.api("POST", "/import", null, { type: "application/zip", body: zip });
  await h.client.request(BASE, "DELETE", "/conversations/x");
  assert.equal(h.calls[0].url, BASE + "/file");
  assert.equal(h.calls[0].headers["Content-Type"], "application/json");
  assert.equal(h.calls[0].body, '{"path":"a.md","content":"ż"}');
  assert.equal(h.calls[1].headers["Content-Type"], "application/zip");
  assert.equal(h.calls[1].body, zip);
  assert.equal(h.calls[2].body, undefined);
  assert.equal(h.calls[2].headers["Content-Type"], undefined);
});

test("api: the local mode answers the paths it handles; its errors become ChatApiError and never lead to sign-in", async () => {
  const seen = [];
  const local = {
    handles: (path) => /^\/(files|file|conversations(\/[^/]+)?)(\?|$)/.test(path),
    async api(method, path, body) {
      seen.push([method, path, body]);
      if (path.startsWith("/file?")) throw Object.assign(new Error("Nie ma takiego pliku."), { code: "brak_pliku", status: 404 });
      if (path === "/conversations/x") throw Object.assign(new Error("Zaloguj się."), { code: "brak_logowania", status: 401 });
      if (path === "/conversations/dom") throw new DOMException("The folder is gone.", "NotFoundError");
      if (path === "/conversations/odd") throw "odd";
      return { files: [] };
    },
  };
  const h = harness({ local, answers: [{ status: 200, json: { me: 1 } }] });
  assert.deepEqual(await h.client.api("GET", "/files"), { files: [] });
  assert.deepEqual(await h.client.api("GET", "/me"), { me: 1 });
  assert.equal(h.calls.length, 1, "only /me went to the server");
  assert.deepEqual(await failure(h.client.api("GET", "/file?path=a.md")), { code: "brak_pliku", message: "Nie ma takiego pliku.", status: 404 });
  assert.deepEqual(await failure(h.client.api("GET", "/conversations/x")), { code: "brak_logowania", message: "Zaloguj się.", status: 401 });
  const dom = await failure(h.client.api("DELETE", "/conversations/dom"));
  assert.deepEqual([dom.code, dom.message], ["blad", "The folder is gone."]);
  assert.equal((await failure(h.client.api("GET", "/conversations/odd"))).code, "blad");
  assert.deepEqual(h.visits, []);
  assert.equal(h.cleared(), 0);
});

test("the waits are the page's own timers: nothing is sent again before the wait is over", async () => {
  const clock = new FakeClock();
  const calls = [];
  const win = {
    navigator: { onLine: true },
    DorEvarizozevAuth: { getFreshIdToken: async () => "tok", clearTokens() {} },
    fetch: async (url) => {
      calls.push(url);
      return new Response(calls.length < 4 ? "" : '{"ok":true}', { status: calls.length < 4 ? 503 : 200 });
    },
  };
  clock.install(win);
  const client = createClient({ window: win, apiEndpoint: BASE, random: () => 0.5, location: { assign() {} } });
  const result = client.request(BASE, "GET", "/me");
  for (const wait of [800, 2000, 4500]) {
    await settle();
    const before = calls.length;
    clock.tick(wait - 1);
    await settle();
    assert.equal(calls.length, before, "still waiting " + wait);
    clock.tick(1);
    await settle();
    assert.equal(calls.length, before + 1, "sent after " + wait);
  }
  assert.deepEqual(await result, { ok: true });
});
