// The window opens the start page under the security policy, with the page
// interface of the core.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startApp, waitForLoad, inPage, START_PAGE, APP_ORIGIN } from "./lib/rig.mjs";

let app;
let landed;
before(async () => {
  app = await startApp({ name: "window" });
  landed = await waitForLoad(app.driver);
});
after(async () => app && app.stop());

test("the window opens the start page at its inner size", async () => {
  const { driver } = app;
  // Without a sign-in the start page sends the user on to the sign-in page.
  assert.ok([START_PAGE, APP_ORIGIN + "/zaloguj/"].includes(landed), landed);
  const size = await driver.executeScript("return [window.innerWidth, window.innerHeight]");
  assert.deepEqual(size, [1280, 860]);
});

test("the window resizes, but not below its minimum size", async () => {
  const { driver } = app;
  const window = driver.manage().window();
  const inner = () => driver.executeScript("return [window.innerWidth, window.innerHeight]");
  const cases = [
    [{ width: 500, height: 400 }, [900, 600]],
    [{ width: 1400, height: 1000 }, [1400, 1000]],
    [{ width: 1280, height: 860 }, [1280, 860]],
  ];
  for (const [rect, expected] of cases) {
    await window.setRect(rect);
    await driver.wait(async () => JSON.stringify(await inner()) === JSON.stringify(expected), 3000).catch(() => {});
    assert.deepEqual(await inner(), expected, JSON.stringify(rect));
  }
});

test("the page is served with the security policy, and an unhashed inline script does not run", async () => {
  const result = await inPage(app.driver, async () => {
    const response = await fetch(location.href);
    const policy = response.headers.get("content-security-policy");
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
    const script = document.createElement("script");
    script.textContent = "window.__inlineRan = true;";
    document.head.appendChild(script);
    await new Promise((r) => setTimeout(r, 200));
    return { policy, ran: window.__inlineRan === true, violations };
  });
  assert.ok(result.value, result.error);
  assert.match(result.value.policy, /^default-src 'self'|; default-src 'self'/);
  assert.match(result.value.policy, /(^|; )script-src 'self' https:\/\/cdn\.jsdelivr\.net( |;|$)/);
  assert.equal(result.value.ran, false);
  assert.ok(result.value.violations.some((d) => d.startsWith("script-src")), JSON.stringify(result.value.violations));
});

test("the page interface answers the app commands and refuses what is not granted", async () => {
  const result = await inPage(app.driver, async () => {
    const api = window.__ORVELA__;
    const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
    return {
      version: await settle(api.core.invoke("plugin:app|version")),
      name: await settle(api.app.getName()),
      identifier: await settle(api.app.getIdentifier()),
      unsupported: await settle(api.core.invoke("plugin:window|title")),
      dialog: await settle(api.core.invoke("plugin:dialog|message", { message: "x" })),
      opener: await settle(api.core.invoke("plugin:opener|open_url", { url: "https://example.org/" })),
      unknown: await settle(api.core.invoke("no_such_command", {})),
      confirm: window.confirm("Na pewno?"),
      alert: window.alert("Uwaga") === undefined,
    };
  });
  assert.ok(result.value, result.error);
  const r = result.value;
  assert.deepEqual(r.version, { value: "0.2.1" });
  assert.deepEqual(r.name, { value: "orvela" });
  assert.deepEqual(r.identifier, { value: "pl.orvela.desktop" });
  assert.deepEqual(r.unsupported, { error: "Command plugin:window|title is not supported on this platform" });
  assert.deepEqual(r.dialog, { error: "Command plugin:dialog|message not allowed for window main" });
  assert.deepEqual(r.opener, { error: "Command plugin:opener|open_url not allowed for window main" });
  assert.deepEqual(r.unknown, { error: "Command no_such_command not found" });
  assert.equal(r.confirm, false);
  assert.equal(r.alert, true);
  assert.deepEqual(app.control.opened(), []);
});

test("an event emitted by the page reaches its listener, and stops after unlisten", async () => {
  const result = await inPage(app.driver, async () => {
    const api = window.__ORVELA__;
    const seen = [];
    const stop = await api.event.listen("e2e-ping", (e) => seen.push(e.payload));
    await api.event.emit("e2e-ping", { n: 1 });
    await api.event.emitTo("main", "e2e-ping", { n: 2 });
    await new Promise((r) => setTimeout(r, 200));
    await stop();
    await api.event.emit("e2e-ping", { n: 3 });
    await new Promise((r) => setTimeout(r, 200));
    return seen;
  });
  assert.ok(result.value, result.error);
  assert.deepEqual(result.value, [{ n: 1 }, { n: 2 }]);
});
