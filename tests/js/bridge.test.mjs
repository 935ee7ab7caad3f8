// The desktop page bridge (/__desktop/bridge.js) against a fake core.
import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeClock, FakeCore, makePage, makeToken, nowSecs, settle } from "./lib/page_env.mjs";

const PAGE = "https://localhost/konto/";

function bridgePage({ storage, url = PAGE } = {}) {
  const core = new FakeCore();
  const clock = new FakeClock();
  const page = makePage(url, { core, clock, storage });
  page.load("__desktop/bridge.js");
  return { ...page, core, clock };
}

// The channel of the n-th aws_fetch (1-based), once the bridge has sent it.
async function streamOf(core, n = 1) {
  await settle();
  const call = core.callsOf("aws_fetch")[n - 1];
  assert.ok(call, "aws_fetch was sent");
  const channel = core.channel(call.onEvent);
  return { call, send: (msg) => channel.onmessage(msg) };
}

const b64 = (text) => Buffer.from(text, "utf8").toString("base64");

test("outside the application nothing is changed", () => {
  const page = makePage(PAGE);
  const w = page.window;
  const before = {
    fetch: w.fetch,
    setItem: w.Storage.prototype.setItem,
    click: w.HTMLAnchorElement.prototype.click,
    open: w.open,
  };
  page.load("__desktop/bridge.js");
  assert.equal(w.fetch, before.fetch);
  assert.equal(w.Storage.prototype.setItem, before.setItem);
  assert.equal(w.HTMLAnchorElement.prototype.click, before.click);
  assert.equal(w.open, before.open);
  assert.equal(w.OrvelaDesktop, undefined);
});

test("fetch routing by address", async () => {
  const cases = [
    // [address, "aws" | native fetch input]
    ["https://api.orvela.pl/v1/x?y=1", "aws"],
    ["https://API.Orvela.pl:443/v1/x", "aws"],
    ["https://auth.orvela.pl/oauth2/token", "aws"],
    ["https://cognito-idp.eu-central-1.amazonaws.com/", "aws"],
    ["https://pool.auth.eu-central-1.amazoncognito.com/login", "aws"],
    ["https://abc.execute-api.eu-central-1.amazonaws.com/prod/q", "aws"],
    ["https://fn.lambda-url.eu-central-1.on.aws/", "aws"],
    ["https://api.orvela.pl:8443/v1/x", "https://api.orvela.pl:8443/v1/x"],
    ["http://api.orvela.pl/v1/x", "http://api.orvela.pl/v1/x"],
    ["https://execute-api.eu-central-1.amazonaws.com/", "https://execute-api.eu-central-1.amazonaws.com/"],
    ["https://evilexecute-api.eu-central-1.amazonaws.com/", "https://evilexecute-api.eu-central-1.amazonaws.com/"],
    ["https://orvela.pl/cennik/?a=1#b", "/cennik/?a=1#b"],
    ["https://www.orvela.pl:444/x", "/x"],
    ["http://orvela.pl/x", "http://orvela.pl/x"],
    ["https://example.com/", "https://example.com/"],
    ["/konto/dane.json", "/konto/dane.json"],
  ];
  for (const [address, expected] of cases) {
    const { window, core } = bridgePage();
    window.fetch(address).catch(() => {});
    await settle();
    const sent = core.callsOf("aws_fetch");
    if (expected === "aws") {
      assert.equal(sent.length, 1, address);
      assert.equal(sent[0].req.url, new URL(address).href, address);
      assert.equal(window.nativeFetchCalls.length, 0, address);
    } else {
      assert.equal(sent.length, 0, address);
      assert.equal(window.nativeFetchCalls.length, 1, address);
      assert.equal(String(window.nativeFetchCalls[0].input), expected, address);
    }
  }
});

test("a Request with a body reaches the web view's fetch still readable", async () => {
  for (const address of ["/konto/zapis", "https://example.com/formularz"]) {
    const { window } = bridgePage();
    await window.fetch(new window.Request(address, { method: "POST", body: "dane" }));
    const [{ input, init }] = window.nativeFetchCalls;
    const handed = new window.Request(input, init);
    assert.equal(handed.method, "POST", address);
    assert.equal(await handed.text(), "dane", address);
  }
});

test("a backend answer streams into the page's Response", async () => {
  const { window, core } = bridgePage();
  const pending = window.fetch("https://api.orvela.pl/v1/items", {
    headers: { "X-Trace": "abc", Accept: "application/json" },
  });
  const { call, send } = await streamOf(core);
  assert.deepEqual(call.req, {
    url: "https://api.orvela.pl/v1/items",
    method: "GET",
    headers: [["accept", "application/json"], ["x-trace", "abc"]],
    body_b64: null,
  });
  assert.equal(call.streamId, 1);
  assert.match(call.onEvent, /^__CHANNEL__:\d+$/);

  send({ type: "head", status: 201, status_text: "Created", headers: [["content-type", "text/plain"], ["x-a", "1"]] });
  const res = await pending;
  assert.equal(res.status, 201);
  assert.equal(res.statusText, "Created");
  assert.equal(res.headers.get("x-a"), "1");

  const reader = res.body.getReader();
  send({ type: "chunk", b64: b64("zażółć ") });
  const first = await reader.read();
  assert.equal(Buffer.from(first.value).toString("utf8"), "zażółć ");
  send({ type: "chunk", b64: b64("gęślą") });
  send({ type: "end" });
  const second = await reader.read();
  assert.equal(Buffer.from(second.value).toString("utf8"), "gęślą");
  assert.equal((await reader.read()).done, true);

  // stream numbers count up per page
  window.fetch("https://api.orvela.pl/v1/other").catch(() => {});
  const next = await streamOf(core, 2);
  assert.equal(next.call.streamId, 2);
});

test("request bodies are sent whole as standard base64", async () => {
  const { window, core } = bridgePage();
  const big = new Uint8Array(100_000).map((_, i) => (i * 7919) % 256);
  window.fetch("https://api.orvela.pl/up", { method: "post", body: big }).catch(() => {});
  window.fetch("https://api.orvela.pl/empty", { method: "PUT", body: "" }).catch(() => {});
  await settle();
  const [up, empty] = core.callsOf("aws_fetch");
  assert.equal(up.req.method, "POST");
  assert.deepEqual(new Uint8Array(Buffer.from(up.req.body_b64, "base64")), big);
  assert.equal(Buffer.from(up.req.body_b64, "base64").toString("base64"), up.req.body_b64);
  assert.equal(empty.req.body_b64, null);
});

test("responses without a body", async () => {
  const cases = [["HEAD", 200], ["GET", 204], ["GET", 205], ["GET", 304], ["GET", 200]];
  for (const [method, status] of cases) {
    const { window, core } = bridgePage();
    const pending = window.fetch("https://api.orvela.pl/x", { method });
    const { send } = await streamOf(core);
    send({ type: "head", status, status_text: "", headers: [] });
    const res = await pending;
    assert.equal(res.status, status);
    assert.equal(res.body === null, !(method === "GET" && status === 200), `${method} ${status}`);
  }
});

test("failures reach the page as the browser's errors", async (t) => {
  await t.test("a body that breaks off fails the stream with a TypeError", async () => {
    const { window, core } = bridgePage();
    const pending = window.fetch("https://api.orvela.pl/x");
    const { send } = await streamOf(core);
    send({ type: "head", status: 200, status_text: "OK", headers: [] });
    const res = await pending;
    send({ type: "chunk", b64: b64("part") });
    send({ type: "error", message: "połączenie zerwane" });
    await assert.rejects(res.text(), (e) => e.name === "TypeError" && /połączenie zerwane/.test(e.message));
  });

  await t.test("an error before the head rejects the fetch", async () => {
    const { window, core } = bridgePage();
    const pending = window.fetch("https://api.orvela.pl/x");
    const { send } = await streamOf(core);
    send({ type: "error", message: "x" });
    await assert.rejects(pending, { name: "TypeError" });
  });

  await t.test("a refused command rejects with the core's text", async () => {
    const { window, core } = bridgePage();
    core.answers.aws_fetch = () => { throw "zła metoda"; };
    await assert.rejects(window.fetch("https://api.orvela.pl/x"), (e) =>
      e.name === "TypeError" && e.message === "Błąd aplikacji: zła metoda");
  });

  for (const status of [101, 199, 600, 0]) {
    await t.test(`head status ${status} rejects and cancels the stream`, async () => {
      const { window, core } = bridgePage();
      const pending = window.fetch("https://api.orvela.pl/x");
      const { send } = await streamOf(core);
      send({ type: "head", status, status_text: "", headers: [] });
      await assert.rejects(pending, (e) => e.name === "TypeError" && e.message.startsWith("Błąd aplikacji: "));
      await settle();
      assert.deepEqual(core.callsOf("aws_cancel"), [{ streamId: 1 }]);
    });
  }
});

test("abort and cancel send aws_cancel", async (t) => {
  await t.test("already aborted: nothing is sent", async () => {
    const { window, core } = bridgePage();
    const ctl = new AbortController();
    ctl.abort();
    await assert.rejects(window.fetch("https://api.orvela.pl/x", { signal: ctl.signal }), { name: "AbortError" });
    await settle();
    assert.equal(core.callsOf("aws_fetch").length, 0);
  });

  await t.test("abort before the head", async () => {
    const { window, core } = bridgePage();
    const ctl = new AbortController();
    const pending = window.fetch("https://api.orvela.pl/x", { signal: ctl.signal });
    await streamOf(core);
    ctl.abort();
    await assert.rejects(pending, (e) => e.name === "AbortError" && e.message === "Przerwano");
    assert.deepEqual(core.callsOf("aws_cancel"), [{ streamId: 1 }]);
  });

  await t.test("abort after the head errors the body", async () => {
    const { window, core } = bridgePage();
    const ctl = new AbortController();
    const pending = window.fetch("https://api.orvela.pl/x", { signal: ctl.signal });
    const { send } = await streamOf(core);
    send({ type: "head", status: 200, status_text: "OK", headers: [] });
    const res = await pending;
    ctl.abort();
    await assert.rejects(res.text(), { name: "AbortError" });
    assert.deepEqual(core.callsOf("aws_cancel"), [{ streamId: 1 }]);
  });

  await t.test("the page cancelling the body", async () => {
    const { window, core } = bridgePage();
    const pending = window.fetch("https://api.orvela.pl/x");
    const { send } = await streamOf(core);
    send({ type: "head", status: 200, status_text: "OK", headers: [] });
    await (await pending).body.cancel();
    await settle();
    assert.deepEqual(core.callsOf("aws_cancel"), [{ streamId: 1 }]);
  });
});

test("the login token is mirrored into the core", async () => {
  const token = makeToken({ exp: nowSecs() + 3600, email: "ala@example.pl" });
  const { window, core, document } = bridgePage();
  core.answers.session_update = ({ token: t }) => (t ? { logged_in: true, email: "ala@example.pl" } : { logged_in: false, email: null });
  core.answers.app_status = { online: true, checked_at: 0, logged_in: false, email: null, cache_entries: 0, last_fetch: null };
  await settle();
  // the first update of a page is always sent, null included; then the status
  assert.deepEqual(core.calls.slice(0, 2).map((c) => c.cmd), ["session_update", "app_status"]);
  assert.deepEqual(core.callsOf("session_update"), [{ token: null }]);

  window.localStorage.setItem("dorevarizozev_id_token", token);
  assert.deepEqual(core.callsOf("session_update").at(-1), { token });
  await settle();
  const badge = document.getElementById("ov-desktop-status");
  assert.equal(badge.textContent, "Online · zalogowany");
  assert.equal(badge.title, "Zalogowany: ala@example.pl");
  assert.equal(badge.getAttribute("data-state"), "online");

  window.localStorage.setItem("dorevarizozev_id_token", token);
  window.localStorage.setItem("other", "x");
  assert.equal(core.callsOf("session_update").length, 2);

  // a backend request with an unchanged token sends no update first
  window.fetch("https://api.orvela.pl/x").catch(() => {});
  await streamOf(core);
  assert.equal(core.callsOf("session_update").length, 2);

  window.localStorage.clear();
  assert.deepEqual(core.callsOf("session_update").at(-1), { token: null });
  await settle();
  assert.equal(badge.textContent, "Online · niezalogowany");
  assert.equal(badge.title, "");
});

test("net-status drives the offline bar and the badge", async () => {
  const { core, document, clock } = bridgePage();
  core.answers.app_status = { online: true, checked_at: 1, logged_in: false, email: null, cache_entries: 0, last_fetch: null };
  await settle();
  const root = document.documentElement;
  const bar = document.getElementById("ov-desktop-offline");
  const badge = document.getElementById("ov-desktop-status");
  assert.deepEqual(
    [...document.body.children].slice(-3).map((e) => e.id),
    ["ov-desktop-offline", "ov-desktop-status", "ov-desktop-toast"]);
  assert.equal(bar.hidden, true);

  core.emit("net-status", { online: false, checked_at: 5 });
  assert.equal(bar.hidden, false);
  assert.equal(bar.textContent, "Brak dostępu do internetu. Połączę się sam, gdy internet wróci.");
  assert.equal(badge.textContent, "Offline");
  assert.equal(badge.getAttribute("data-state"), "offline");
  assert.ok(root.classList.contains("ov-desktop-offline"));

  core.emit("net-status", { online: true, checked_at: 6 });
  assert.equal(bar.hidden, true);
  assert.equal(badge.textContent, "Online · niezalogowany");
  assert.ok(!root.classList.contains("ov-desktop-offline"));

  // the status is asked for again every 30 s
  core.answers.app_status = { online: false, logged_in: false, email: null };
  const before = core.callsOf("app_status").length;
  clock.tick(30000);
  await settle();
  assert.equal(core.callsOf("app_status").length, before + 1);
  assert.equal(badge.textContent, "Offline");
});

test("links that leave the application open in the system browser", async () => {
  const { window, document, core } = bridgePage();
  const click = (attrs) => {
    const a = document.createElement("a");
    for (const [k, v] of Object.entries(attrs)) a.setAttribute(k, v);
    a.textContent = "x";
    document.body.appendChild(a);
    const ev = new window.MouseEvent("click", { bubbles: true, cancelable: true, button: 0 });
    a.dispatchEvent(ev);
    a.remove();
    return ev.defaultPrevented;
  };
  const cases = [
    // [attributes, prevented, opened]
    [{ href: "mailto:kontakt@orvela.pl" }, true, "mailto:kontakt@orvela.pl"],
    [{ href: "tel:+48123456789" }, true, "tel:+48123456789"],
    [{ href: "https://example.com/a" }, true, "https://example.com/a"],
    [{ href: "http://example.com/a", target: "_blank" }, true, "http://example.com/a"],
    [{ href: "https://orvela.pl/cennik/" }, true, null],
    [{ href: "/czat/" }, false, null],
    [{ href: "/czat/", target: "_blank" }, true, null],
    [{ href: "#sekcja" }, false, null],
    [{ href: "JavaScript:void(0)" }, false, null],
    [{ href: "https://example.com/r.pdf", download: "r.pdf" }, true, "https://example.com/r.pdf"],
  ];
  for (const [attrs, prevented, opened] of cases) {
    const before = core.callsOf("open_external").length;
    assert.equal(click(attrs), prevented, JSON.stringify(attrs));
    await settle();
    const sent = core.callsOf("open_external").slice(before);
    assert.deepEqual(sent, opened ? [{ url: opened }] : [], JSON.stringify(attrs));
  }

  // window.open of an outside address goes out too and opens nothing here
  assert.equal(window.open("https://example.org/x"), null);
  assert.deepEqual(core.callsOf("open_external").at(-1), { url: "https://example.org/x" });
});

test("blob and data downloads are saved through the core", async () => {
  const { window, document, core, clock } = bridgePage();
  core.answers.save_download = ({ name }) => name.replace(".txt", " (1).txt");
  const toast = () => document.getElementById("ov-desktop-toast");

  // a detached anchor, clicked by script, as download helpers do
  const a = document.createElement("a");
  a.href = "data:text/plain;base64," + b64("zawartość");
  a.download = "raport.txt";
  a.click();
  await settle(30);
  assert.deepEqual(core.callsOf("save_download"), [{ name: "raport.txt", b64: b64("zawartość") }]);
  assert.equal(toast().textContent, "Zapisano w folderze Pobrane: raport (1).txt");
  assert.equal(toast().hidden, false);

  // a failure names the wanted file, not the core's reason
  core.answers.save_download = () => { throw "plik jest za duży"; };
  clock.tick(3000);
  const b = document.createElement("a");
  b.href = "data:,x";
  b.setAttribute("download", "");
  document.body.appendChild(b);
  b.click();
  await settle(30);
  assert.equal(toast().textContent, "Nie udało się zapisać pliku plik.");
  // the second notice stays its own full 5 s
  clock.tick(4999);
  assert.equal(toast().hidden, false);
  clock.tick(1);
  assert.equal(toast().hidden, true);
  assert.equal(window.nativeFetchCalls.length, 2);
});
