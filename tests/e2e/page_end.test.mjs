// When the page that holds a channel goes away (a navigation, or its web process
// dies), the channel's next send fails towards the core at once. The test app's
// command test_ticker sends on a channel every 10 ms and reports on the control
// socket when a send fails.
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

const failedLine = (id) => (line) => line.ticker_failed === id;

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
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(control.lines.find(failedLine(id)), undefined, "the ticker failed while its page was there");
    await leave(driver, control);
    const line = await control.waitFor(failedLine(id), 10000);
    assert.ok(line.sent >= 5, JSON.stringify(line));
  });
}
