// The chat page in the real window against the fake chat backend: the start's
// retries and screens, the conversation list, opening and deleting
// conversations, a stored conversation, the privacy notice and the deletion of
// all chat data, each as a user does it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { By } from "selenium-webdriver";
import { startApp, inPage, APP_ORIGIN, BUILD_DIR } from "./lib/rig.mjs";
import { startChatApp, stopChatApp, sleep, waitInPage as waitInPageOf } from "./lib/chat_page.mjs";

let rig;
let app;

before(async () => ({ rig, app } = await startChatApp("czat-frame")));
after(() => stopChatApp(app, rig));

const waitInPage = (expression, what, ms) => waitInPageOf(app.driver, expression, what, ms);

const text = (css) => app.driver.findElement(By.css(css)).getText();
const shown = () => app.driver.executeScript("return ['cz-gate','cz-message','cz-app'].filter((id) => !document.getElementById(id).hidden)");

async function openChat() {
  await rig.openSignedIn(app.driver, "/czat/");
  await waitInPage("!document.getElementById('cz-gate').hidden === false", "the gate to go");
}

async function openApp() {
  await openChat();
  await waitInPage("!document.getElementById('cz-app').hidden && document.querySelector('#cz-conversations li')", "the application");
}

function conversation(id, meta, messages = []) {
  const t = new Date(Date.UTC(2026, 0, 2, 10, 0)).toISOString();
  rig.chat.state.conversations.set(id, { meta: { conv: id, title: "Rozmowa " + id, created_at: t, updated_at: t, turns: 1, cost_est: 0, ...meta }, messages });
}

async function screenshot(name) {
  const dir = path.join(BUILD_DIR, "e2e-shots");
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, name + ".png"), await app.driver.takeScreenshot(), "base64");
}

test("the user record answered 503 three times opens the page after the read retries", async () => {
  rig.chat.reset();
  rig.chat.script("GET", "/api/me", { status: 503 }, { status: 503 }, { status: 503 });
  await openChat();
  await waitInPage("!document.getElementById('cz-app').hidden", "the application", 20000);
  const times = rig.chat.requestsTo("GET", "/api/me").map((r) => r.at);
  assert.equal(times.length, 4);
  const gaps = times.slice(1).map((t, i) => t - times[i]);
  for (const [gap, base] of gaps.map((g, i) => [g, [800, 2000, 4500][i]])) {
    assert.ok(gap >= base * 0.75 - 50 && gap <= base * 1.25 + 400, `a wait of ${gap} ms for ${base} ms`);
  }
  assert.ok(rig.chat.requestsTo("GET", "/api/me").every((r) => /^Bearer .+/.test(r.headers.authorization)));
});

test("no access, and a page without the service addresses, end on their message screens", async () => {
  rig.chat.reset();
  rig.chat.state.me.access = false;
  await openChat();
  await waitInPage("!document.getElementById('cz-message').hidden", "the message screen");
  assert.equal(await text("[data-cz-message-text]"), "Nie masz jeszcze dostępu do czatu. Poproś administratora o włączenie.");

  rig.chat.reset();
  await rig.openSignedIn(app.driver, "/__test/czat-unconfigured.html");
  await waitInPage("document.getElementById('cz-message') && !document.getElementById('cz-message').hidden", "the message screen");
  assert.equal(await text("[data-cz-message-text]"), "Czat jeszcze nie jest uruchomiony. Wróć tu, gdy administrator go włączy.");
  assert.equal(rig.chat.requests.length, 0);
});

test("the conversation list, opening A then B, a stored conversation shown safely, deleting one", async () => {
  rig.chat.reset();
  const at = (m) => new Date(Date.UTC(2026, 0, 2, 10, m)).toISOString();
  conversation("none", { title: "Bez wiadomości", turns: 0, updated_at: at(1) });
  conversation("one", { title: "Jedna", turns: 1, updated_at: at(2) }, [
    { role: "user", parts: [{ type: "text", text: "Pytanie o jedną" }] },
  ]);
  conversation("three/3", { title: "Trzy <b>x</b>", turns: 3, updated_at: at(3), cost_est: 0.0042 }, [
    { role: "user", parts: [{ type: "text", text: "kontekst folderu" }, { type: "text", text: "@cto oceń plan" }] },
    { role: "assistant", model: "orvela-1", parts: [{ type: "tool_call", id: "t1", name: "read_file", input: { path: "kontekst/plan.md" } }] },
    { role: "tool", parts: [{ type: "tool_result", call_id: "t1", output: "# Plan", is_error: false }] },
    { role: "assistant", model: "orvela-1", parts: [{ type: "text", text: "<b>x</b>" }] },
  ]);
  // A's answer comes late
  rig.chat.script("GET", "/api/conversations/three%2F3", async (req, b) => {
    await sleep(1500);
    const c = b.state.conversations.get("three/3");
    return { json: { ...c.meta, messages: c.messages } };
  });
  await openApp();
  const lines = await app.driver.executeScript("return [...document.querySelectorAll('#cz-conversations .cz-conv')].map((li) => li.innerText.trim())");
  assert.equal(lines.length, 3, JSON.stringify(lines));
  assert.match(lines[0], /^Trzy <b>x<\/b>\n02\.01\.2026, \d\d:03 · 3 wiad\.\nUsuń$/);
  assert.match(lines[1], /^Jedna\n02\.01\.2026, \d\d:02 · 1 wiadomość\nUsuń$/);
  assert.match(lines[2], /^Bez wiadomości\n02\.01\.2026, \d\d:01\nUsuń$/);

  // A (slow), then at once B: B stays on the screen
  const openItem = (n) => app.driver.findElement(By.css(`#cz-conversations .cz-conv:nth-child(${n}) .cz-conv-open`)).click();
  await openItem(1);
  await openItem(2);
  await waitInPage("document.querySelector('#cz-messages .cz-user-text')", "B's messages");
  await sleep(2000);
  assert.equal(await text("#cz-messages"), "Pytanie o jedną");

  // A again, now its answer may come: the @cto label, the tool line, markup as text
  await app.driver.findElement(By.css("#cz-conversations .cz-conv:first-child .cz-conv-open")).click();
  await waitInPage("document.querySelector('#cz-messages .cz-answer')", "A's messages");
  assert.equal(await text("#cz-messages .cz-user-text"), "@cto oceń plan");
  assert.equal(await text("#cz-messages .cz-answer-label"), "@cto");
  assert.equal(await text("#cz-messages .cz-tool .cz-tool-label"), "Czytam: kontekst/plan.md");
  assert.equal(await text("#cz-messages .cz-tool .cz-tool-status"), "gotowe");
  assert.equal(await text("#cz-messages .cz-md"), "<b>x</b>");
  assert.equal((await app.driver.findElements(By.css("#cz-messages b"))).length, 0);
  assert.equal(await text("#cz-cost"), "Koszt rozmowy: 0,0042 USD");
  await screenshot("czat-conversation");

  // deleting the open one through the inline confirmation
  const first = await app.driver.findElement(By.css("#cz-conversations .cz-conv:first-child"));
  await first.findElement(By.css(".cz-conv-delete")).click();
  assert.equal(await first.findElement(By.css(".cz-conv-confirm p")).getText(), "Usunąć tę rozmowę? Pliki zostają.");
  await first.findElement(By.css(".cz-conv-confirm .cz-btn-danger")).click();
  await waitInPage("document.querySelectorAll('#cz-conversations .cz-conv').length === 2", "the list without it");
  const del = rig.chat.requestsTo("DELETE", "/api/conversations/three%2F3");
  assert.equal(del.length, 1);
  assert.equal(rig.chat.state.conversations.has("three/3"), false);
  assert.equal(await text(".cz-empty-title"), "Asystent AI w Twoim folderze");
});

test("the privacy notice's button sends its version and lets the user write", async () => {
  rig.chat.reset();
  rig.chat.state.me.notice = { version: 4, acked: false };
  await openApp();
  await waitInPage("!document.getElementById('cz-notice').hidden", "the notice");
  await screenshot("czat-notice");
  await app.driver.findElement(By.css("body")).sendKeys("\uE00C"); // Escape
  assert.equal(await app.driver.executeScript("return document.getElementById('cz-notice').hidden"), false);
  // the policy opens in the system browser: the bundle has no such page
  await app.driver.findElement(By.css("[data-cz-notice-text] button")).click();
  await app.control.waitFor((line) => line.opened === "https://orvela.pl/privacy.html", 5000);
  assert.match(await app.driver.getCurrentUrl(), /\/czat\/$/);
  await app.driver.findElement(By.id("cz-notice-ack")).click();
  await waitInPage("document.getElementById('cz-notice').hidden", "the notice to close");
  assert.deepEqual(rig.chat.requestsTo("POST", "/api/me/notice-ack").map((r) => r.json), [{ version: 4 }]);
  assert.equal(await app.driver.executeScript("return document.activeElement.id"), "cz-input");
});

test("the write mode switch: shown at once, saved, announced", async () => {
  rig.chat.reset();
  await openApp();
  await app.driver.findElement(By.css("[data-cz-write-mode='propose']")).click();
  await waitInPage("document.getElementById('cz-toast').textContent === 'Asystent będzie tylko proponował zmiany w plikach.'", "the toast");
  assert.deepEqual(rig.chat.requestsTo("PUT", "/api/me/settings").map((r) => r.json), [{ write_mode: "propose" }]);
  assert.equal(rig.chat.state.me.write_mode, "propose");
  // a new page shows the saved mode
  await openApp();
  assert.equal(await app.driver.findElement(By.css("[data-cz-write-mode='propose']")).getAttribute("aria-pressed"), "true");
});

test("deleting all chat data: disabled for usun, sent for USUN; the theme stays and the page reloads", async () => {
  rig.chat.reset();
  await openApp();
  await app.driver.findElement(By.css("[data-cz-theme='dark']")).click();
  await app.driver.executeScript("localStorage.setItem('orvela:czat:agent', 'cto'); localStorage.setItem('orvela:czat:positions-v1', '{}');");
  await app.driver.findElement(By.id("cz-delete-open")).click();
  const input = app.driver.findElement(By.id("cz-delete-input"));
  await input.sendKeys("usun");
  assert.equal(await app.driver.findElement(By.id("cz-delete-submit")).isEnabled(), false);
  await input.clear();
  await input.sendKeys("USUN");
  assert.equal(await app.driver.findElement(By.id("cz-delete-submit")).isEnabled(), true);
  await app.driver.executeScript("window.__beforeDelete = true;");
  await app.driver.findElement(By.id("cz-delete-submit")).click();
  await waitInPage("document.getElementById('cz-delete-status').textContent === 'Dane czatu usunięte. Odświeżam stronę...'", "the deletion");
  assert.deepEqual(rig.chat.requestsTo("DELETE", "/api/me").map((r) => r.json), [{ confirm: "USUN" }]);
  // reloaded: the marker is gone, the application is back
  await waitInPage("!window.__beforeDelete && document.readyState === 'complete' && !document.getElementById('cz-app').hidden", "the reload", 10000);
  const kept = await app.driver.executeScript("return [localStorage.getItem('orvela:czat:theme'), localStorage.getItem('orvela:czat:agent'), localStorage.getItem('orvela:czat:positions-v1'), document.documentElement.getAttribute('data-theme')]");
  assert.deepEqual(kept, ["dark", null, null, "dark"]);
});

test("storage on the computer: the folder gate with its title; an administrator goes back to the cloud", async () => {
  rig.chat.reset();
  Object.assign(rig.chat.state.me, { storage: "local", admin: true });
  await openChat();
  await waitInPage("!document.getElementById('cz-sync-gate').hidden && !document.getElementById('cz-app').hidden", "the folder gate");
  assert.equal(await text("[data-cz-sync-gate-title]"), "Twój folder na komputerze");
  assert.equal(await text("[data-cz-sync-gate-pick]"), "Wskaż folder");
  await screenshot("czat-local-gate");
  // the bar of the Files tab holds the way back, and so does the gate that covers it
  const back = await app.driver.executeScript("return [...document.querySelectorAll('#cz-folder-bar button')].map((b) => b.textContent)");
  assert.ok(back.includes("Wróć do plików w chmurze"), JSON.stringify(back));
  await app.driver.findElement(By.css("#cz-sync-gate-admin button")).click();
  await waitInPage("document.getElementById('cz-sync-gate').hidden && !document.getElementById('cz-app').hidden && document.querySelector('#cz-conversations li')", "the cloud page after the reload");
  assert.deepEqual(rig.chat.requestsTo("PUT", "/api/me/settings").map((r) => r.json), [{ storage: "cloud" }]);
  assert.equal(rig.chat.state.me.storage, "cloud");
});

test("with the chat hosts unreachable the message screen shows the gateway's offline text", async () => {
  await app.stop();
  app = await startApp({ name: "czat-frame-offline", env: rig.envWith({ chatPort: rig.closedPort }) });
  await rig.openSignedIn(app.driver, "/czat/");
  await waitInPage("!document.getElementById('cz-message').hidden", "the message screen", 25000);
  assert.equal(await text("[data-cz-message-text]"), "Brak dostępu do internetu.");
  assert.deepEqual(await shown(), ["cz-message"]);
});
