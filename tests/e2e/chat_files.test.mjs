// The chat page's Files tab in the real window against the fake chat backend:
// the tree and its totals, the editor with saving and conflicts, versions,
// deleting with undo, a new project, export to the system browser, importing
// one .zip at the size limit and a dropped folder of many files.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import { startApp, makeHome, inPage } from "./lib/rig.mjs";
import { startChatApp, stopChatApp, sleep, waitFor as waitUntil } from "./lib/chat_page.mjs";
import { loadPageScript } from "../js/lib/page-script.mjs";

const Zip = loadPageScript("czat/zip-store.js").OrvelaZipStore;

let rig;
let app;

before(async () => ({ rig, app } = await startChatApp("chat-files")));
after(() => stopChatApp(app, rig));

// Waits end as soon as the condition holds; the limit is for a loaded CI machine,
// where the local mode's folder work under one file's lock can take seconds.
const waitFor = (check, what, ms = 30000) => waitUntil(check, what, ms);

const $ = (css) => app.driver.findElement(By.css(css));
const textOf = (css) => app.driver.executeScript("const n = document.querySelector(arguments[0]); return n ? n.textContent : null;", css);
// The page's message lines, for a failure's report.
const messages = () => app.driver.executeScript(`return [".cz-files-status", ".cz-editor-message", ".cz-editor-confirm-message",
  ".cz-version-message", ".cz-new-file-message", ".cz-import-lines", ".cz-import-progress", "#cz-toast"].map((s) => {
  const n = document.querySelector(s);
  return n && n.textContent ? s + ": " + n.textContent : null;
}).filter(Boolean).join(" | ")`);
const waitText = async (css, want) => {
  try {
    return await waitFor(async () => {
      const t = await textOf(css);
      return (typeof want === "string" ? t === want : want.test(t || "")) && t;
    }, css + " to read " + want);
  } catch (e) {
    throw new Error(e.message + "; the page shows " + (await messages().catch(() => "?")));
  }
};
const buttonIn = (css, label) => app.driver.findElement(By.xpath(
  `//*[contains(concat(' ', @class, ' '), ' ${css} ')]//button[normalize-space(.)='${label}']`));
// Deleting the open file as a user does: once the drawer has settled (the file
// shown and its version list, when open, loaded), so that nothing moves under
// the pointer, then the confirmation once it is on screen.
async function deleteOpenFile() {
  await waitFor(() => app.driver.executeScript(`const f = document.querySelector(".cz-editor-delete");
    const v = document.querySelector(".cz-editor-versions");
    return f && !f.disabled && (v.hidden || Boolean(v.querySelector(".cz-editor-versions-head")));`), "the drawer settled");
  await $(".cz-editor-delete").click();
  const confirm = await buttonIn("cz-editor-confirm", "Usuń plik");
  await waitFor(() => confirm.isDisplayed(), "the delete confirmation");
  await confirm.click();
}

// A file as the fake keeps it: its versions, newest last.
let stamp = 0;
function seed(pathName, content) {
  const lastModified = new Date(Date.UTC(2026, 0, 5, 9, 0, ++stamp)).toISOString();
  const versionId = "seed-" + stamp;
  rig.chat.state.files.set(pathName, { content, etag: '"seed-' + stamp + '"', lastModified, versions: [{ versionId, content, lastModified }] });
}

async function openFilesTab() {
  await $('[data-cz-tab="pliki"]').click();
}

test("the Files tab: totals, the editor, conflicts, versions, deleting with undo, a new project, export", async () => {
  seed("kontekst/ja.md", "Jestem Ola.\n");
  await rig.openSignedIn(app.driver, "/czat/");
  await waitFor(() => app.driver.executeScript("return !document.getElementById('cz-app').hidden"), "the application");
  await openFilesTab();
  await waitText(".cz-files-stats", /^1 plików · 12 B z 25,0 MB$/);

  // Open the file from the tree (its folder opens on a click), edit and save with Ctrl+S.
  await $('.cz-tree-dir[data-path="kontekst"]').click();
  await $('.cz-tree-file[data-path="kontekst/ja.md"]').click();
  await waitFor(async () => (await $(".cz-editor-text").getAttribute("value")) === "Jestem Ola.\n", "the file's text");
  const editor = $(".cz-editor-text");
  await editor.sendKeys(Key.END, "Lubię góry.");
  assert.equal(await $(".cz-editor-dirty").isDisplayed(), true);
  await editor.sendKeys(Key.chord(Key.CONTROL, "s"));
  await waitText(".cz-editor-message", "Zapisano.");
  const put = rig.chat.requestsTo("PUT", "/api/file").at(-1);
  assert.deepEqual(put.json, { path: "kontekst/ja.md", content: "Jestem Ola.\nLubię góry.", base_etag: '"seed-1"' });
  assert.equal(rig.chat.state.files.get("kontekst/ja.md").content, "Jestem Ola.\nLubię góry.");

  // Someone else changed it meanwhile: the typed text stays, the current one can be loaded.
  rig.chat.script("PUT", "/api/file", { status: 409, json: { error: "konflikt", message: "Plik zmienił się w międzyczasie. Odśwież widok." } });
  await editor.sendKeys(" I morze.");
  await editor.sendKeys(Key.chord(Key.CONTROL, "s"));
  await waitText(".cz-editor-message", /^Plik zmienił się w międzyczasie \(np\. zmienił go asystent\)\./);
  assert.equal(await editor.getAttribute("value"), "Jestem Ola.\nLubię góry. I morze.");
  await buttonIn("cz-editor-message", "Wczytaj aktualną wersję").click();
  await waitFor(async () => (await $(".cz-editor-text").getAttribute("value")) === "Jestem Ola.\nLubię góry.", "the current text");

  // A turn deleted the file while it was open: restoring an older version expects no file.
  const file = rig.chat.state.files.get("kontekst/ja.md");
  file.content = null;
  file.versions.push({ versionId: "marker-1", content: null, lastModified: new Date(Date.UTC(2026, 0, 6)).toISOString() });
  // The buttons under the text stay where they are while the version list
  // loads and appears below them (a click aimed at them must not land elsewhere).
  await app.driver.executeScript(`window.__deleteTops = [];
    const top = () => window.__deleteTops.push(Math.round(document.querySelector(".cz-editor-delete").getBoundingClientRect().top));
    top();
    new MutationObserver(top).observe(document.querySelector(".cz-editor-versions"), { childList: true, subtree: true, attributes: true });`);
  await $(".cz-editor-history").click();
  await waitFor(async () => (await app.driver.findElements(By.css(".cz-version"))).length === 3, "three versions");
  const tops = await app.driver.executeScript("return window.__deleteTops");
  assert.ok(tops.length >= 3, "seen while loading and when shown: " + tops);
  assert.equal(new Set(tops).size, 1, "the delete button's place while the history loads: " + tops);
  assert.match(await textOf(".cz-version"), / · usunięcie · aktualna$/);
  const older = (await app.driver.findElements(By.css(".cz-version")))[2];
  await older.findElement(By.xpath(".//button[.='Przywróć']")).click();
  await waitText(".cz-editor-message", /^Przywrócono wersję z \d\d\.\d\d\.2026, \d\d:\d\d\.$/);
  const restore = rig.chat.requestsTo("POST", "/api/file/restore").at(-1);
  assert.deepEqual(restore.json, { path: "kontekst/ja.md", version_id: "seed-1", expect_version_id: null });
  assert.equal(rig.chat.state.files.get("kontekst/ja.md").content, "Jestem Ola.\n");

  // Delete it with the inline confirmation; "Cofnij" brings it back after the drawer closed.
  await deleteOpenFile();
  await waitText(".cz-files-status", "Usunięto kontekst/ja.md. Cofnij");
  assert.equal(await $("#cz-editor").isDisplayed(), false);
  await waitText(".cz-files-empty", /^Folder jest pusty\./);
  const deleted = rig.chat.requestsTo("DELETE", "/api/file").at(-1);
  assert.equal(deleted.target.split("?")[1], "path=kontekst%2Fja.md");
  await buttonIn("cz-files-status", "Cofnij").click();
  await waitText(".cz-files-status", "Przywrócono kontekst/ja.md.");
  const undo = rig.chat.requestsTo("POST", "/api/file/restore").at(-1).json;
  assert.equal(undo.expect_version_id, null);
  assert.ok(undo.version_id);
  await waitText(".cz-files-stats", /^1 plików · /);
  assert.equal(rig.chat.state.files.get("kontekst/ja.md").content, "Jestem Ola.\n");

  // A new project from its dialog (Escape closes the dialog first).
  await $('[data-cz-files-new="skill"]').click();
  await waitText("#cz-new-file .cz-dialog-title", "Nowy skill");
  await $(".cz-new-file-name").sendKeys(Key.ESCAPE);
  await waitFor(async () => !(await $("#cz-new-file").isDisplayed()), "the dialog closed by Escape");
  await $('[data-cz-files-new="projekt"]').click();
  await waitText("#cz-new-file .cz-dialog-title", "Nowy projekt");
  await $(".cz-new-file-name").sendKeys("Łódź Plan");
  await waitText(".cz-new-file-preview", "Powstanie plik: projekty/lodz-plan/README.md");
  await buttonIn("cz-dialog-actions", "Utwórz").click();
  await waitText(".cz-editor-message", "Utworzono projekty/lodz-plan/README.md.");
  assert.deepEqual(rig.chat.requestsTo("PUT", "/api/file").at(-1).json, {
    path: "projekty/lodz-plan/README.md",
    content: "# Łódź Plan\n\nCel projektu:\n\nNastępny krok:\n",
    base_etag: null,
  });
  assert.equal(await $("#cz-new-file").isDisplayed(), false);
  await waitFor(async () => (await textOf('.cz-tree-file[aria-current="true"]'))?.startsWith("README.md"), "the new file marked current");

  // Export: the https link goes to the system browser, the texts stay on the page.
  await $(".cz-files-export").click();
  await waitText(".cz-files-status", /^Pobieram folder\.zip \(2 plików, \d+ B\)\. Link działa 5 minut\.$/);
  const opened = await waitFor(() => app.control.opened().find((u) => u.endsWith("/download/folder.zip")), "the opened link");
  assert.equal(opened, rig.chat.apiUrl + "/download/folder.zip");
  assert.match(opened, /^https:\/\//);
});

test("importing one .zip at the size limit, a dropped folder of many files and a picked folder", async () => {
  const dir = path.join(app.home, "import");
  fs.mkdirSync(dir, { recursive: true });
  // 4 MiB exactly: three stored entries and their headers fill it to the byte.
  const overhead = 3 * (30 + 46 + 2 * "a.txt".length) + 22;
  const part = (4194304 - overhead) / 3;
  assert.equal(Number.isInteger(part), true);
  const entries = ["a.txt", "b.txt", "c.txt"].map((name, i) => ({ path: name, data: Buffer.alloc(part, 97 + i) }));
  const fits = Buffer.from(Zip.buildZip(entries, new Date()));
  assert.equal(fits.length, 4194304);
  fs.writeFileSync(path.join(dir, "pelny.zip"), fits);
  fs.writeFileSync(path.join(dir, "za-duzy.zip"), Buffer.concat([fits, Buffer.from([0])]));

  const zipInput = $("[data-cz-import-zip]");
  await zipInput.sendKeys(path.join(dir, "za-duzy.zip"));
  await waitText(".cz-files-status", "Plik ma 4,0 MB, a limit importu to 4 MB. Podziel folder na mniejsze części.");
  await waitText("#cz-toast", "Plik jest większy niż 4 MB. Podziel folder na mniejsze części.");
  assert.equal(rig.chat.requestsTo("POST", "/api/import").length, 0);

  await zipInput.sendKeys(path.join(dir, "pelny.zip"));
  await waitText(".cz-files-status", "Zaimportowano plików: 3.");
  const sent = rig.chat.requestsTo("POST", "/api/import");
  assert.equal(sent.length, 1);
  assert.equal(sent[0].headers["content-type"], "application/zip");
  assert.equal(Buffer.compare(sent[0].body, fits), 0, "the archive arrives byte for byte");
  assert.equal(rig.chat.state.files.get("b.txt").content, "b".repeat(part));

  // A folder of 150 files dropped on the page, with a directory reader that
  // answers in batches of 40, as the drop hands it over.
  await inPage(app.driver, async () => {
    const file = (name, text) => ({ isFile: true, isDirectory: false, name, fullPath: "", file: (ok) => ok(new File([text], name)) });
    const dir = (name, children) => ({
      isFile: false, isDirectory: true, name, fullPath: "/" + name,
      createReader() {
        let at = 0;
        return { readEntries(ok) { setTimeout(() => { ok(children.slice(at, at + 40)); at += 40; }, 0); } };
      },
    });
    const children = [];
    for (let i = 1; i <= 150; i++) {
      const name = "n" + String(i).padStart(3, "0") + ".md";
      const f = file(name, "notatka " + i + "\n");
      f.fullPath = "/Notatki/" + name;
      children.push(f);
    }
    const top = dir("Notatki", children);
    const dataTransfer = { types: ["Files"], files: [], items: [{ kind: "file", webkitGetAsEntry: () => top, getAsFile: () => null }], dropEffect: "none" };
    for (const type of ["dragover", "drop"]) {
      const event = new Event(type, { bubbles: true, cancelable: true });
      Object.defineProperty(event, "dataTransfer", { value: dataTransfer });
      document.getElementById("cz-files").dispatchEvent(event);
    }
  });
  await waitText(".cz-import-lines p", /^Do zaimportowania: 150 plików \(/);
  await buttonIn("cz-dialog-actions", "Importuj").click();
  await waitText(".cz-import-progress", "Gotowe: 1 z 1.");
  await waitText(".cz-files-status", "Zaimportowano plików: 150.");
  const notes = [...rig.chat.state.files.keys()].filter((p) => /^n\d{3}\.md$/.test(p));
  assert.equal(notes.length, 150);
  assert.equal(rig.chat.state.files.get("n150.md").content, "notatka 150\n");
  await waitText(".cz-files-stats", /^155 plików · /);
  await app.driver.findElement(By.xpath("//*[@id='cz-import']//button[.='Zamknij']")).click();

  // "Importuj folder" takes the folder from the application's own folder picker.
  const picked = path.join(app.home, "Warsztat");
  fs.mkdirSync(path.join(picked, "plan", "dzien-2"), { recursive: true });
  fs.mkdirSync(path.join(picked, ".git"));
  fs.writeFileSync(path.join(picked, ".git", "HEAD"), "ref\n");
  fs.writeFileSync(path.join(picked, "plan", "agenda.md"), "# Agenda\n");
  fs.writeFileSync(path.join(picked, "plan", "dzien-2", "ćwiczenia.md"), "Ćwiczenia\n");
  await app.control.pickPath(picked);
  await $(".cz-files-import-folder").click();
  await waitText(".cz-import-lines", "Do zaimportowania: 2 plików (20 B).Pliki z folderu Warsztat trafią do głównego folderu czatu.Pominięte (1): Warsztat/.git (plik albo folder ukryty).");
  await buttonIn("cz-dialog-actions", "Importuj").click();
  await waitText(".cz-import-progress", "Gotowe: 1 z 1.");
  assert.equal(rig.chat.state.files.get("plan/dzien-2/ćwiczenia.md").content, "Ćwiczenia\n");
  assert.equal(rig.chat.state.files.get("plan/agenda.md").content, "# Agenda\n");
  assert.equal(rig.chat.state.files.has(".git/HEAD"), false);
  await app.driver.findElement(By.xpath("//*[@id='cz-import']//button[.='Zamknij']")).click();
  const shot = await app.driver.takeScreenshot();
  fs.writeFileSync(path.join(app.home, "files-tab.png"), Buffer.from(shot, "base64"));
});

test("in the local mode the same screens work on the picked folder", async () => {
  await app.stop();
  app = null;
  rig.chat.reset();
  rig.chat.state.me.storage = "local";
  const home = makeHome("chat-files-local");
  const folder = path.join(home, "Folder AI");
  fs.mkdirSync(path.join(folder, "kontekst"), { recursive: true });
  fs.writeFileSync(path.join(folder, "kontekst", "ja.md"), "Jestem Ola.\n");
  fs.writeFileSync(path.join(folder, "CLAUDE.md"), "# Instrukcja\n");
  app = await startApp({ home, env: rig.env });
  await rig.openSignedIn(app.driver, "/czat/");
  await waitFor(() => app.driver.executeScript("return !document.getElementById('cz-sync-gate').hidden"), "the folder gate");
  await app.control.pickPath(folder);
  await $("#cz-sync-gate [data-cz-sync-gate-pick]").click();
  await waitFor(() => app.driver.executeScript("return document.getElementById('cz-sync-gate').hidden"), "the folder in use");
  await openFilesTab();
  await waitText(".cz-files-stats", "2 plików · 25 B");
  assert.equal(await $(".cz-files-archive").isDisplayed(), false, "no export or import of archives");

  // Edit and save: the file on disk changes.
  await $('.cz-tree-dir[data-path="kontekst"]').click();
  await $('.cz-tree-file[data-path="kontekst/ja.md"]').click();
  await waitFor(async () => (await $(".cz-editor-text").getAttribute("value")) === "Jestem Ola.\n", "the file's text");
  await $(".cz-editor-text").sendKeys(Key.END, "Lubię góry.");
  await $(".cz-editor-text").sendKeys(Key.chord(Key.CONTROL, "s"));
  await waitText(".cz-editor-message", "Zapisano.");
  assert.equal(fs.readFileSync(path.join(folder, "kontekst", "ja.md"), "utf8"), "Jestem Ola.\nLubię góry.");

  // The history holds the first text; restoring it writes it back.
  await $(".cz-editor-history").click();
  await waitFor(async () => (await app.driver.findElements(By.css(".cz-version button"))).length >= 2, "the versions");
  const versions = await app.driver.findElements(By.css(".cz-version"));
  await versions[versions.length - 1].findElement(By.xpath(".//button[.='Przywróć']")).click();
  await waitText(".cz-editor-message", /^Przywrócono wersję z /);
  assert.equal(fs.readFileSync(path.join(folder, "kontekst", "ja.md"), "utf8"), "Jestem Ola.\n");

  // Delete, then undo.
  await deleteOpenFile();
  await waitText(".cz-files-status", "Usunięto kontekst/ja.md. Cofnij");
  assert.equal(fs.existsSync(path.join(folder, "kontekst", "ja.md")), false);
  await buttonIn("cz-files-status", "Cofnij").click();
  await waitText(".cz-files-status", "Przywrócono kontekst/ja.md.");
  assert.equal(fs.readFileSync(path.join(folder, "kontekst", "ja.md"), "utf8"), "Jestem Ola.\n");

  // A new context file lands in the folder.
  await $('[data-cz-files-new="kontekst"]').click();
  await $(".cz-new-file-name").sendKeys("Oferta");
  await buttonIn("cz-dialog-actions", "Utwórz").click();
  await waitText(".cz-editor-message", "Utworzono kontekst/oferta.md.");
  assert.equal(fs.readFileSync(path.join(folder, "kontekst", "oferta.md"), "utf8"), "# Oferta\n\n");
  await waitText(".cz-files-stats", /^3 plików · \d+ B$/);
  assert.equal(rig.chat.requestsTo("GET", "/api/files").length, 0, "nothing asked of the cloud");
});
