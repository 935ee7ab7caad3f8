// Chat turns in the real window against the fake chat backend: a message sent
// with an assistant chip and Enter, a scripted stream rendered as it arrives,
// change cards (undo, a conflict, a proposal rejected and applied), Stop during
// a held stream and a stream cut off; a local turn on a picked folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import { startApp, makeHome, BUILD_DIR } from "./lib/rig.mjs";
import { startChatApp, stopChatApp, sleep, waitFor } from "./lib/chat_page.mjs";

let rig;
let app;

before(async () => ({ rig, app } = await startChatApp("chat-turns")));
after(() => stopChatApp(app, rig));

const $ = (css) => app.driver.findElement(By.css(css));
const texts = (css) => app.driver.executeScript("return [...document.querySelectorAll(arguments[0])].map((n) => n.textContent);", css);
const lastAnswer = (css) => app.driver.executeScript(
  "const a = [...document.querySelectorAll('.cz-answer')].pop(); return a ? [...a.querySelectorAll(arguments[0])].map((n) => n.textContent) : [];", css);
const idle = () => waitFor(async () => !(await app.driver.executeScript("return document.getElementById('cz-send').hidden")), "the end of the turn");
const cardButton = (index, label) => app.driver.findElement(By.xpath(
  `(//*[contains(concat(' ', @class, ' '), ' cz-change ')])[${index}]//button[normalize-space(.)='${label}']`));
// Scrolls the message list to a card's button, as a user would, and clicks it.
async function clickCard(index, label) {
  const b = await cardButton(index, label);
  await app.driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", b);
  await b.click();
}
const cardStatus = async (index) => (await texts(".cz-change .cz-change-status"))[index - 1];

let stamp = 0;
function seed(pathName, ...contents) {
  const versions = contents.map((content) => ({ versionId: "seed-" + ++stamp, content, lastModified: new Date(Date.UTC(2026, 0, 5, 9, 0, stamp)).toISOString() }));
  const last = versions[versions.length - 1];
  rig.chat.state.files.set(pathName, { content: last.content, etag: '"etag-' + stamp + '"', lastModified: last.lastModified, versions });
  return versions.map((v) => v.versionId);
}

async function send(text) {
  const input = $("#cz-input");
  await input.sendKeys(text, Key.ENTER);
}

test("a message with the @brain chip and Enter: one turn, its stream rendered as it arrives", async () => {
  seed("asystenci/brain.md", "# Brain\n");
  await rig.openSignedIn(app.driver, "/czat/");
  await waitFor(() => app.driver.executeScript("return !document.getElementById('cz-app').hidden"), "the application");
  rig.chat.script("POST", "/chat/turn", {
    lineDelayMs: 250,
    lines: [
      { type: "init", conversation_id: "c-turn-1", model: "orvela-1" },
      { type: "text", text: "Sprawdzam **plik**" },
      { type: "text", text: " notatek." },
      { type: "tool", id: "t1", name: "read_file", label: "Czytam: notatki/a.md", status: "start" },
      { type: "tool", id: "t1", name: "read_file", status: "done", summary: "3 linie" },
      { type: "text_start" },
      { type: "text", text: "Plik ma trzy linie." },
      { type: "usage", cost_est: 0.005 },
      { type: "done", conversation_id: "c-turn-1", costUsd: 0.005 },
    ],
  });
  await waitFor(async () => (await texts('[data-cz-agent="brain"]')).length === 1, "the @brain chip");
  await $('[data-cz-agent="brain"]').click();
  await send("Cześć");

  await waitFor(async () => (await texts(".cz-working")).join() === "Asystent pracuje...", "the working marker");
  assert.equal(await $("#cz-stop").isDisplayed(), true);
  assert.equal(await $("#cz-send").isDisplayed(), false);
  assert.equal(await $("#cz-new").isEnabled(), false);
  assert.equal(await $("#cz-model").isEnabled(), false);
  await waitFor(async () => (await lastAnswer(".cz-tool-status")).join() === "w toku", "the running tool");
  await idle();

  const turns = rig.chat.requests.filter((r) => r.method === "POST" && r.path === "/chat/turn");
  assert.equal(turns.length, 1);
  assert.deepEqual(turns[0].json, { message: "@brain Cześć", provider: "orvela", model: "orvela-1", write_mode: "apply" });
  assert.match(turns[0].headers.authorization, /^Bearer .+/);
  assert.deepEqual(await texts(".cz-user-text"), ["@brain Cześć"]);
  const shown = await app.driver.executeScript(`
    const body = document.querySelector(".cz-answer-body");
    return {
      label: document.querySelector(".cz-answer-label").textContent,
      parts: [...body.children].map((n) => [n.className, n.innerHTML]),
      tool: [document.querySelector(".cz-tool").textContent, document.querySelector(".cz-tool").title],
      working: document.querySelectorAll(".cz-working").length,
      foot: document.querySelector(".cz-answer-foot").textContent,
      cost: document.getElementById("cz-cost").textContent,
    };`);
  assert.equal(shown.label, "@brain");
  assert.deepEqual(shown.parts.map((p) => p[0]), ["cz-md", "cz-tool", "cz-md"]);
  assert.equal(shown.parts[0][1], "<p>Sprawdzam <strong>plik</strong> notatek.</p>");
  assert.equal(shown.parts[2][1], "<p>Plik ma trzy linie.</p>");
  assert.deepEqual(shown.tool, ["Czytam: notatki/a.mdgotowe", "Czytam: notatki/a.md · gotowe · 3 linie"]);
  assert.equal(shown.working, 0);
  assert.equal(shown.foot, "0,0050 USD");
  assert.equal(shown.cost, "Koszt rozmowy: 0,0050 USD");
  fs.writeFileSync(path.join(BUILD_DIR, "chat-turns.png"), await app.driver.takeScreenshot(), "base64");
});

test("change cards: undo with its exact body, a conflict on undo, a proposal rejected and applied", async () => {
  const [v1, v2] = seed("notatki/a.md", "stare\n", "nowe\n");
  seed("notatki/b.md", "pierwsze\n");
  const [p1] = seed("notatki/p.md", "bez zmian\n");
  const pEtag = rig.chat.state.files.get("notatki/p.md").etag;
  rig.chat.script("POST", "/chat/turn", {
    lines: [
      { type: "tool", id: "t1", name: "edit_file", label: "Edytuję: notatki/a.md", status: "start" },
      { type: "tool", id: "t1", name: "edit_file", status: "done", summary: "Zmieniono notatki/a.md." },
      { type: "change", tool_id: "t1", path: "notatki/a.md", kind: "update", diff: "@@ -1 +1 @@\n-stare\n+nowe", applied: true, prev_version_id: v1, version_id: v2 },
      // A change whose version is no longer the file's: the undo must not overwrite the newer text.
      { type: "change", tool_id: "t1", path: "notatki/b.md", kind: "update", diff: "@@ -1 +1 @@\n-zero\n+pierwsze", applied: true, prev_version_id: "v-old", version_id: "v-gone" },
      { type: "change", path: "notatki/p.md", kind: "update", diff: "@@ -1 +1 @@\n-bez zmian\n+zmienione", applied: false, prev_version_id: p1, base_etag: pEtag, new_content: "zmienione\n" },
      { type: "change", path: "nowy.md", kind: "create", diff: "@@ -1 +1 @@\n+nowy plik", applied: false, prev_version_id: null, base_etag: null, new_content: "nowy plik\n" },
      { type: "done", conversation_id: "c-turn-1", costUsd: 0 },
    ],
  });
  await send("Popraw notatki");
  await idle();
  assert.deepEqual(await lastAnswer(".cz-change-title"), ["Zmiana w pliku", "Zmiana w pliku", "Zmiana w pliku (propozycja)", "Nowy plik (propozycja)"]);
  assert.deepEqual(await lastAnswer(".cz-diff-line"), ["@@ -1 +1 @@", "-stare", "+nowe", "@@ -1 +1 @@", "-zero", "+pierwsze", "@@ -1 +1 @@", "-bez zmian", "+zmienione", "@@ -1 +1 @@", "+nowy plik"]);
  const since = rig.chat.requests.length;
  const writes = () => rig.chat.requests.slice(since).filter((r) => r.method !== "GET").map((r) => [r.method, r.path, r.json]);

  await clickCard(1, "Cofnij");
  await waitFor(async () => (await cardStatus(1)) === "Cofnięto: plik wrócił do poprzedniej wersji.", "the undo");
  assert.equal(rig.chat.state.files.get("notatki/a.md").content, "stare\n");
  assert.equal((await app.driver.findElements(By.xpath("(//*[contains(@class,'cz-change ')])[1]//button[normalize-space(.)='Cofnij']"))).length, 0);

  await clickCard(2, "Cofnij");
  await waitFor(async () => /^Plik zmienił się po tej zmianie/.test(await cardStatus(2)), "the conflict");
  assert.equal(rig.chat.state.files.get("notatki/b.md").content, "pierwsze\n");
  await clickCard(2, "Otwórz historię pliku");
  await waitFor(() => app.driver.executeScript(
    "const e = document.getElementById('cz-editor'); const v = e && e.querySelector('.cz-editor-versions');" +
    "return e && !e.hidden && e.textContent.includes('notatki/b.md') && v && !v.hidden;"), "the file's history");
  await $(".cz-editor-close").click();
  await waitFor(() => app.driver.executeScript("return document.getElementById('cz-editor').hidden"), "the editor closed");

  await clickCard(3, "Odrzuć");
  assert.equal(await cardStatus(3), "Odrzucono. Plik bez zmian.");
  await clickCard(4, "Zastosuj");
  await waitFor(async () => (await cardStatus(4)) === "Zastosowano.", "the applied proposal");
  assert.equal(rig.chat.state.files.get("nowy.md").content, "nowy plik\n");
  assert.deepEqual(writes(), [
    ["POST", "/api/file/restore", { path: "notatki/a.md", version_id: v1, expect_version_id: v2 }],
    ["POST", "/api/file/restore", { path: "notatki/b.md", version_id: "v-old", expect_version_id: "v-gone" }],
    ["PUT", "/api/file", { path: "nowy.md", content: "nowy plik\n", base_etag: null }],
  ]);
  assert.equal(rig.chat.state.files.get("notatki/p.md").content, "bez zmian\n");
  // The applied proposal can be undone at once: the new file goes.
  await clickCard(4, "Cofnij");
  await waitFor(async () => (await cardStatus(4)) === "Cofnięto: nowy plik usunięty (zostaje w historii wersji).", "the new file's undo");
  assert.equal(rig.chat.state.files.get("nowy.md").content, null);
  assert.deepEqual(writes().at(-1), ["POST", "/api/file/restore", { path: "nowy.md", version_id: null, expect_version_id: rig.chat.state.files.get("nowy.md").versions[0].versionId }]);
});

test("Stop during a held stream, and a stream cut off", async () => {
  rig.chat.script("POST", "/chat/turn", { lines: [{ type: "text", text: "Zaczynam pisać" }], hold: true });
  await send("Napisz długi tekst");
  await waitFor(async () => (await lastAnswer(".cz-md")).join() === "Zaczynam pisać", "the first text");
  const stoppedAt = Date.now();
  await $("#cz-stop").click();
  await idle();
  assert.deepEqual(await lastAnswer(".cz-note"), ["Zatrzymano odpowiedź. To, co asystent zdążył zapisać w plikach, zostaje."]);
  await waitFor(() => ["/api/conversations", "/api/files"].every((p) => rig.chat.requests.some((r) => r.method === "GET" && r.path === p && r.at >= stoppedAt)), "the lists reloaded");

  rig.chat.script("POST", "/chat/turn", { lines: [{ type: "text", text: "Pół odpowiedzi" }], cutAfter: 1, lineDelayMs: 200 });
  await send("Jeszcze raz");
  await idle();
  assert.deepEqual(await lastAnswer(".cz-md"), ["Pół odpowiedzi"]);
  assert.deepEqual(await lastAnswer(".cz-note"), ["Połączenie z czatem zostało przerwane. Otwórz rozmowę ponownie, żeby zobaczyć, co zdążyło się zapisać."]);
});

test("a local turn runs its tools on the folder and shows the same screen; its change is undone on disk", async () => {
  await app.stop();
  app = null;
  const home = makeHome("chat-turns-local");
  const folder = path.join(home, "Folder AI");
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, "notatki.md"), "Spotkanie we wtorek.\n");
  rig.chat.reset();
  rig.chat.state.me.storage = "local";
  app = await startApp({ home, env: rig.env });
  await rig.openSignedIn(app.driver, "/czat/");
  await waitFor(() => app.driver.executeScript("const g = document.getElementById('cz-sync-gate'); return g && !g.hidden;"), "the folder gate");
  await app.control.pickPath(folder);
  await $("#cz-sync-gate [data-cz-sync-gate-pick]").click();
  await waitFor(() => app.driver.executeScript("return document.getElementById('cz-sync-gate').hidden && !document.getElementById('cz-app').hidden"), "the folder in use");

  const step = (parts, stop, live) => ({
    lineDelayMs: 100,
    lines: [...live, { type: "step", ok: true, stop, message: { role: "assistant", parts }, tokens_in: 5, tokens_out: 7, cache_read: 0, cost_est: 0.0025, served_by: "orvela-1" }],
  });
  rig.chat.script("POST", "/chat/step",
    step([{ type: "text", text: "Zmieniam dzień." }, { type: "tool_call", id: "e1", name: "edit_file", input: { path: "notatki.md", old_string: "wtorek", new_string: "środę" } }], "tool_calls",
      [{ type: "text_start" }, { type: "text", text: "Zmieniam " }, { type: "text", text: "dzień." }]),
    step([{ type: "text", text: "Gotowe." }], "end", [{ type: "text_start" }, { type: "text", text: "Gotowe." }]));
  await send("Przenieś spotkanie na środę");
  await idle();

  assert.equal(rig.chat.requests.filter((r) => r.path === "/chat/turn").length, 0, "a local turn never reaches /turn");
  assert.equal(rig.chat.requests.filter((r) => r.path === "/chat/step").length, 2);
  assert.equal(fs.readFileSync(path.join(folder, "notatki.md"), "utf8"), "Spotkanie we środę.\n");
  const shown = await app.driver.executeScript(`
    const body = document.querySelector(".cz-answer-body");
    return {
      parts: [...body.children].map((n) => n.className),
      texts: [...body.querySelectorAll(".cz-md")].map((n) => n.textContent),
      tool: document.querySelector(".cz-tool").textContent,
      card: document.querySelector(".cz-change-title").textContent + " " + document.querySelector(".cz-change-path").textContent,
      working: document.querySelectorAll(".cz-working").length,
      foot: document.querySelector(".cz-answer-foot").textContent,
      cost: document.getElementById("cz-cost").textContent,
    };`);
  assert.deepEqual(shown, {
    parts: ["cz-md", "cz-tool", "cz-change", "cz-md"],
    texts: ["Zmieniam dzień.", "Gotowe."],
    tool: "Edytuję: notatki.mdgotowe",
    card: "Zmiana w pliku notatki.md",
    working: 0,
    foot: "0,0050 USD",
    cost: "Koszt rozmowy: 0,0050 USD",
  });
  assert.equal(await cardStatus(1), "Zapisano w pliku. Każdą zmianę możesz cofnąć.");
  await clickCard(1, "Cofnij");
  await waitFor(async () => (await cardStatus(1)) === "Cofnięto: plik wrócił do poprzedniej wersji.", "the undo");
  assert.equal(fs.readFileSync(path.join(folder, "notatki.md"), "utf8"), "Spotkanie we wtorek.\n");
});
