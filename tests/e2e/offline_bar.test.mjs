// The offline bar over a page that fills the window: the chat, whose window does
// not scroll, keeps all of itself between the bar and the window's bottom edge.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startChatApp, stopChatApp, sleep, waitInPage as waitInPageOf } from "./lib/chat_page.mjs";

let rig;
let app;
before(async () => ({ rig, app } = await startChatApp("offline-bar")));
after(() => stopChatApp(app, rig));

const waitInPage = (expression, what, ms) => waitInPageOf(app.driver, expression, what, ms);

// Where the bar ends, where the chat's frame starts and ends, and the window's
// height; the composer's lowest control too.
const layout = () => app.driver.executeScript(`
  const bar = document.getElementById("ov-desktop-offline");
  const frame = document.getElementById("cz-app").getBoundingClientRect();
  const controls = Array.from(document.querySelectorAll(".cz-composer button, .cz-composer select, .cz-composer textarea"))
    .filter((e) => e.offsetParent !== null).map((e) => e.getBoundingClientRect().bottom);
  return { bar: bar.hidden ? 0 : bar.getBoundingClientRect().bottom, top: frame.top, bottom: frame.bottom,
           lowest: Math.max(...controls), height: window.innerHeight };`);

test("with the offline bar shown, the whole chat stays inside the window", async () => {
  await rig.openSignedIn(app.driver, "/czat/");
  await waitInPage("!document.getElementById('cz-app').hidden", "the chat");
  const online = await layout();
  assert.equal(online.bar, 0);
  assert.ok(online.bottom <= online.height + 0.5, JSON.stringify(online));

  await rig.idp.fixture.site("close");
  await app.driver.executeScript("window.dispatchEvent(new Event('offline'))");
  await waitInPage("document.documentElement.classList.contains('ov-desktop-offline')", "the offline bar");
  await sleep(200);
  const offline = await layout();
  assert.ok(offline.bar > 0, JSON.stringify(offline));
  assert.ok(offline.top >= offline.bar, `the bar covers the chat: ${JSON.stringify(offline)}`);
  assert.ok(offline.bottom <= offline.height + 0.5 && offline.lowest <= offline.height + 0.5,
    `the chat runs past the window's bottom edge: ${JSON.stringify(offline)}`);

  await rig.idp.fixture.site("up");
  await app.driver.executeScript("window.dispatchEvent(new Event('online'))");
  await waitInPage("!document.documentElement.classList.contains('ov-desktop-offline')", "the bar gone");
  await sleep(200);
  assert.deepEqual(await layout(), online);
});
