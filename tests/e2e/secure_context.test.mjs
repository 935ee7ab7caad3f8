// Pages of the app scheme get a secure context: the browser features the site
// relies on all work from it.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { startApp, APP_ORIGIN } from "./lib/rig.mjs";

let app;
after(async () => app && app.stop());

test("crypto, locks, IndexedDB, workers, module scripts and dynamic import work", async () => {
  app = await startApp({ name: "secure" });
  const { driver } = app;
  await driver.get(APP_ORIGIN + "/__test/secure.html");
  await driver.wait(() => driver.executeScript("return window.__secureResults || null"), 15000);
  const results = await driver.executeScript("return window.__secureResults");
  const expected = Object.fromEntries(Object.keys(results).map((name) => [name, true]));
  assert.deepEqual(results, expected);
  assert.equal(Object.keys(results).length, 9);
});
