// The Files tab's "Mój folder" menu in the real window: an administrator in the
// cloud tries the local mode from it, and the page comes back on the folder gate.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { By } from "selenium-webdriver";
import { startChatApp, stopChatApp, shown as shownIn } from "./lib/chat_page.mjs";

let rig;
let app;

before(async () => ({ rig, app } = await startChatApp("chat-folder-menu")));
after(() => stopChatApp(app, rig));

const shown = (id) => shownIn(app.driver, id);

test("an administrator tries the local mode from the folder menu", async () => {
  rig.chat.state.me.admin = true;
  await rig.openSignedIn(app.driver, "/czat/");
  await app.driver.wait(() => shown("cz-app"), 10000, "the application");
  await app.driver.findElement(By.css('[data-cz-tab="pliki"]')).click();
  await app.driver.findElement(By.id("cz-folder-menu-open")).click();
  const items = await app.driver.findElements(By.css(".cz-folder-menu-list [role=menuitem]"));
  assert.deepEqual(await Promise.all(items.map((i) => i.getText())),
    ["Importuj ZIP", "Importuj folder", "Eksportuj ZIP", "Próba: tylko na komputerze"]);
  if (process.env.ORVELA_SCREENSHOTS) {
    fs.writeFileSync(path.join(process.env.ORVELA_SCREENSHOTS, "folder-menu.png"), await app.driver.takeScreenshot(), "base64");
  }
  await items[3].click();
  // The storage is switched and the page starts again in the local mode.
  await app.driver.wait(() => shown("cz-sync-gate"), 15000, "the folder gate");
  const settings = rig.chat.requestsTo("PUT", "/api/me/settings").map((r) => r.json);
  assert.deepEqual(settings, [{ storage: "local" }]);
  const title = await app.driver.executeScript("return document.querySelector('[data-cz-sync-gate-title]').textContent");
  assert.equal(title, "Twój folder na komputerze");
});
