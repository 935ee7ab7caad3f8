// When the page that holds a channel goes away (a navigation, or its web process
// dies), the channel's next send fails towards the core at once. The test app's
// command test_ticker sends on a channel every 10 ms and reports on the control
// socket when a send fails. A page reached by going back is a page of its own
// too, with working events and channels.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startApp, waitForLoad, inPage, APP_ORIGIN, START_PAGE } from "./lib/rig.mjs";

let app;
before(async () => {
  app = await startApp({ name: "page-end" });
  await waitForLoad(app.driver);
});
after(async () => app && app.stop());

// Starts a ticker on a fresh channel and waits until the page has seen a few of
// its messages; answers the channel's id.
const startTicker = async () => {
  const api = window.__ORVELA__;
  const channel = new api.core.Channel();
  const seen = [];
  channel.onmessage = (m) => seen.push(m.n);
  await api.core.invoke("test_ticker", { onEvent: channel });
  while (seen.length < 5) await new Promise((r) => setTimeout(r, 20));
  if (seen.some((n, i) => n !== i)) throw new Error("out of order: " + seen.join(","));
  return channel.id;
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const failedLine = (id) => (line) => line.ticker_failed === id;

test("a page reached by going back gets its events and channels", async () => {
  const { driver } = app;
  const first = APP_ORIGIN + "/__test/plain.html?a";
  await driver.get(first);
  assert.equal(await waitForLoad(driver), first);
  const listening = await inPage(driver, async () => {
    window.__seen = [];
    await window.__ORVELA__.event.listen("e2e-back", (e) => window.__seen.push(e.payload));
  });
  assert.ok(!listening.error, listening.error);
  await driver.executeScript(`location.href = ${JSON.stringify(APP_ORIGIN + "/__test/plain.html?b")}`);
  await sleep(300);
  assert.notEqual(await waitForLoad(driver), first);
  await driver.executeScript("history.back()");
  await sleep(300);
  assert.equal(await waitForLoad(driver), first);
  const result = await inPage(driver, async () => {
    // A fresh load listens again, as every page does when it loads.
    if (!window.__seen) {
      window.__seen = [];
      await window.__ORVELA__.event.listen("e2e-back", (e) => window.__seen.push(e.payload));
    }
    await window.__ORVELA__.event.emit("e2e-back", 7);
    for (let i = 0; i < 100 && window.__seen.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
    return window.__seen;
  });
  assert.deepEqual(result, { value: [7] });
  const started = await inPage(driver, startTicker);
  assert.ok(started.value, started.error);
});

// The web process case comes last: the driver's session ends with the process.
const cases = [
  {
    name: "a navigation to another app page",
    leave: (driver) => driver.executeScript(`location.href = ${JSON.stringify(APP_ORIGIN + "/index.html")}`),
  },
  {
    name: "a navigation to a page of another origin",
    leave: (driver) => driver.executeScript("location.href = 'about:blank'"),
  },
  {
    name: "the page's web process dying",
    leave: (driver, control) => control.send({ ctl: "terminate_web_process" }),
  },
];

for (const { name, leave } of cases) {
  test(`a channel fails towards its sender after ${name}`, async () => {
    const { driver, control } = app;
    await driver.get(START_PAGE);
    await waitForLoad(driver);
    const started = await inPage(driver, startTicker);
    assert.ok(started.value, started.error);
    const id = started.value;
    await sleep(200);
    assert.equal(control.lines.find(failedLine(id)), undefined, "the ticker failed while its page was there");
    await leave(driver, control);
    const line = await control.waitFor(failedLine(id), 10000);
    assert.ok(line.sent >= 5, JSON.stringify(line));
  });
}
