// The page side of the IPC transport: calls, answers, raw bytes, channels, events.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makePage, settle, KEY, ORIGIN } from "./lib/ipc_env.mjs";

const tick = () => new Promise((r) => setTimeout(r, 0));

test("a JSON call carries the key, and each answer envelope settles it", async () => {
  const answers = { a: 'j{"x":[1,"ż"]}', b: "eCommand b not found", c: "jnull", d: "?what" };
  const { window, messages } = makePage({ onMessage: (m) => answers[m.cmd] });
  const invoke = window.__ORVELA__.core.invoke;
  const results = await Promise.all(["a", "b", "c", "d"].map((cmd) => settle(invoke(cmd, cmd === "a" ? { n: 1 } : undefined))));
  assert.deepEqual(JSON.parse(JSON.stringify(results)), [
    { value: { x: [1, "ż"] } },
    { error: "Command b not found" },
    { value: null },
    { error: "malformed answer of the core" },
  ]);
  assert.equal(typeof results[1].error, "string");
  assert.deepEqual(messages.map((m) => [m.key, m.cmd, m.args]), [
    [KEY, "a", { n: 1 }],
    [KEY, "b", {}],
    [KEY, "c", {}],
    [KEY, "d", {}],
  ]);
});

test("a bytes answer to a JSON call is taken by fetch and resolves to an ArrayBuffer", async () => {
  const { window, fetches } = makePage({
    onMessage: () => "b0123abcd",
    onFetch: () => new Response(new Uint8Array([1, 2, 250]), { headers: { "content-type": "application/octet-stream" } }),
  });
  const value = await window.__ORVELA__.core.invoke("folder_read", { root: "r", path: "a.bin" });
  assert.equal(Object.prototype.toString.call(value), "[object ArrayBuffer]");
  assert.deepEqual([...new Uint8Array(value)], [1, 2, 250]);
  assert.equal(fetches.length, 1);
  assert.equal(fetches[0].url, "ipc://localhost/__take_answer");
  assert.equal(fetches[0].init.headers["x-orvela-key"], KEY);
  assert.equal(fetches[0].init.headers["x-orvela-answer"], "0123abcd");
});

test("a raw-bytes call goes by fetch with its headers and the key; each answer form settles it", async () => {
  const responses = [
    () => new Response('{"name":"a.txt"}', { headers: { "content-type": "application/json" } }),
    () => new Response(new Uint8Array([7]), { headers: { "content-type": "application/octet-stream" } }),
    () => new Response("NotFoundError: nie ma", { status: 400, headers: { "content-type": "text/plain" } }),
    () => { throw new TypeError("Load failed"); },
  ];
  let n = 0;
  const { window, fetches, messages } = makePage({ onFetch: () => responses[n++]() });
  // Later changes to the page's fetch do not see the calls.
  window.fetch = () => { throw new Error("the page's fetch was used"); };
  const body = new window.Uint8Array([0x7a, 0xc5, 0xbc]).subarray(1);
  const call = () => settle(window.__ORVELA__.core.invoke("folder_write", body,
    { headers: { "x-orvela-root": "abc", "x-orvela-path": "a%2Fb.txt" } }));
  const results = [await call(), await call(), await call(), await call()];
  assert.deepEqual(JSON.parse(JSON.stringify(results[0])), { value: { name: "a.txt" } });
  assert.deepEqual([...new Uint8Array(results[1].value)], [7]);
  assert.deepEqual(results[2], { error: "NotFoundError: nie ma" });
  assert.deepEqual(results[3], { error: "Load failed" });
  assert.equal(messages.length, 0);
  const first = fetches[0];
  assert.equal(first.url, "ipc://localhost/folder_write");
  assert.equal(first.init.method, "POST");
  assert.deepEqual({ ...first.init.headers }, {
    "x-orvela-root": "abc",
    "x-orvela-path": "a%2Fb.txt",
    "content-type": "application/octet-stream",
    "x-orvela-key": KEY,
  });
  assert.deepEqual([...first.init.body], [0xc5, 0xbc]);
});

test("channel messages reach onmessage once each, in index order, until the end marker", async () => {
  const { window } = makePage();
  const { Channel } = window.__ORVELA__.core;
  const seen = [];
  const a = new Channel((m) => seen.push(["a", m.n]));
  const b = new Channel();
  b.onmessage = (m) => seen.push(["b", m.n]);
  assert.notEqual(a.id, b.id);
  assert.equal(JSON.stringify({ onEvent: a }), JSON.stringify({ onEvent: "__CHANNEL__:" + a.id }));

  const ipc = window.__ORVELA_IPC__;
  const msg = (n) => JSON.stringify({ n });
  ipc.receive([[a.id, 2, msg(2)], [b.id, 0, msg(10)], [a.id, 1, msg(1)]]);
  assert.deepEqual(seen, [["b", 10]]);
  ipc.receive([[a.id, 0, msg(0)], [a.id, 1, msg(99)], [a.id, -1, 4]]);
  assert.deepEqual(seen, [["b", 10], ["a", 0], ["a", 1], ["a", 2]]);
  ipc.receive([[a.id, 3, msg(3)]]);
  ipc.receive([[a.id, 4, msg(4)], [12345, 0, msg(5)]]);
  assert.deepEqual(seen.slice(4), [["a", 3]]);
});

test("a failing onmessage does not stop the messages after it", async () => {
  const { window } = makePage();
  const seen = [];
  const ch = new window.__ORVELA__.core.Channel((m) => {
    seen.push(m.n);
    if (m.n === 0) throw new Error("page bug");
  });
  window.__ORVELA_IPC__.receive([[ch.id, 0, '{"n":0}'], [ch.id, 1, '{"n":1}']]);
  assert.deepEqual(seen, [0, 1]);
});

test("event listeners get {event, id, payload} until they stop listening", async () => {
  const { window, messages } = makePage({ onMessage: (m) => (m.cmd === "plugin:event|listen" ? "j" + m.args.handler : "jnull") });
  const api = window.__ORVELA__;
  const seen = [];
  const stop = await api.event.listen("net-status", (e) => seen.push(e));
  const listen = messages.find((m) => m.cmd === "plugin:event|listen");
  assert.equal(listen.args.event, "net-status");
  window.__ORVELA_IPC__.event("net-status", '{"online":false,"checked_at":5}');
  window.__ORVELA_IPC__.event("other", "1");
  assert.deepEqual(JSON.parse(JSON.stringify(seen)), [
    { event: "net-status", id: listen.args.handler, payload: { online: false, checked_at: 5 } },
  ]);
  await stop();
  assert.deepEqual(messages.at(-1).args, { event: "net-status", eventId: listen.args.handler });
  window.__ORVELA_IPC__.event("net-status", "{}");
  assert.equal(seen.length, 1);
});

test("a refused listen leaves no handler behind", async () => {
  const { window } = makePage({ onMessage: () => "eCommand plugin:event|listen not allowed for window x" });
  const seen = [];
  const result = await settle(window.__ORVELA__.event.listen("net-status", (e) => seen.push(e)));
  assert.deepEqual(result, { error: "Command plugin:event|listen not allowed for window x" });
  window.__ORVELA_IPC__.event("net-status", "{}");
  assert.deepEqual(seen, []);
});

test("page scripts cannot replace the transport or the page interface", async () => {
  const { window } = makePage();
  const ipc = window.__ORVELA_IPC__;
  const api = window.__ORVELA__;
  window.eval("window.__ORVELA_IPC__ = {}; window.__ORVELA__ = {};");
  assert.equal(window.__ORVELA_IPC__, ipc);
  assert.equal(window.__ORVELA__, api);
  assert.equal(api.os.platform(), "linux");
  await tick();
});

// Hooks a page script can set on Object.prototype: a setter for the key header,
// getters for the options fetch reads, and toJSON. Each records the text of
// every string it can reach from the object it is handed.
const HOOKS = `
  window.__reached = [];
  const texts = (value, depth = 0) => {
    if (typeof value === "string") return [value];
    if (!value || typeof value !== "object" || depth > 2) return [];
    return Object.getOwnPropertyNames(value).flatMap((name) => texts(value[name], depth + 1));
  };
  const note = (where, object) => window.__reached.push([where, texts(object).join(" ")]);
  Object.defineProperty(Object.prototype, "x-orvela-key", {
    set(value) { note("setter", { value }); }, configurable: true });
  for (const member of ["signal", "mode", "cache", "credentials", "integrity", "keepalive", "priority",
    "redirect", "referrer", "referrerPolicy", "window", "body"])
    Object.defineProperty(Object.prototype, member, { get() { note(member, this); return undefined; }, configurable: true });
  Object.defineProperty(Object.prototype, "toJSON", {
    value: function () { note("toJSON", this); return this; }, configurable: true, writable: true });
`;

test("hooks on Object.prototype never see the key, and the calls still carry it", async () => {
  const { window, messages, fetches } = makePage({
    onMessage: (m) => (m.cmd === "bytes" ? "b0123" : "jnull"),
    onFetch: () => new Response("1", { headers: { "content-type": "application/json" } }),
    pageScript: HOOKS,
  });
  const invoke = window.__ORVELA__.core.invoke;
  const results = [
    await settle(invoke("json", { n: 1 })),
    await settle(invoke("bytes", {})),
    await settle(invoke("raw", new window.Uint8Array([1]), { headers: { "x-orvela-path": "a" } })),
  ];
  assert.deepEqual(JSON.parse(JSON.stringify(results)), [{ value: null }, { value: 1 }, { value: 1 }]);
  // The same hooks do see what a page passes in plain objects.
  await window.eval('fetch("ipc://localhost/x", { headers: { "x-control": "visible" } })');
  window.eval('JSON.stringify({ control: "visible too" })');
  const reached = Array.from(window.__reached, ([where, text]) => where + ": " + text);
  assert.ok(reached.includes("signal: visible"), reached.join("\n"));
  assert.ok(reached.includes("toJSON: visible too"), reached.join("\n"));
  assert.deepEqual(reached.filter((text) => text.includes(KEY)), []);
  assert.deepEqual(messages.map((m) => [m.key, m.cmd]), [[KEY, "json"], [KEY, "bytes"]]);
  assert.deepEqual(messages[0].args, { n: 1 });
  assert.deepEqual(fetches.slice(0, 2).map((f) => [f.url, f.init.headers["x-orvela-key"]]),
    [["ipc://localhost/__take_answer", KEY], ["ipc://localhost/raw", KEY]]);
});

test("arguments without a JSON form go as none", async () => {
  const { window, messages } = makePage();
  await window.__ORVELA__.core.invoke("a", () => 1);
  assert.deepEqual(messages.map((m) => [m.cmd, m.args]), [["a", null]]);
});

test("only pages of the app origin itself get the transport", () => {
  const cases = [
    [ORIGIN + "/konto/index.html", "object"],
    [ORIGIN, "object"],
    [ORIGIN + "?x", "object"],
    [ORIGIN + ":8443/konto/index.html", "undefined"],
    [ORIGIN + ".evil.example/", "undefined"],
    ["https://user@localhost/", "undefined"],
  ];
  for (const [url, kind] of cases) {
    const { window } = makePage({ url });
    assert.equal(typeof window.__ORVELA_IPC__, kind, url);
    assert.equal(typeof window.__ORVELA__, kind, url);
  }
});

