// The Files tab in a jsdom page over a stand-in of the chat page's context:
// the list and its totals, the editor drawer (unsaved changes, late answers,
// saving with conflicts, versions, deleting with undo), new files, export and
// import.
import { test } from "node:test";
import assert from "node:assert/strict";
import { importDistModule } from "./lib/dist-modules.mjs";
import { makeFakeCtx, FakeApiError } from "./lib/fake-czat-ctx.mjs";
import { FakeCore, settle } from "./lib/page_env.mjs";

const files = await importDistModule("czat/files.js");

async function waitFor(check, ms = 3000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error("timed out waiting");
    await new Promise((r) => setTimeout(r, 5));
  }
}

const LIMITS = { maxFiles: 1000, maxWorkspaceBytes: 26214400 };

function setup({ list = [], state = {}, core } = {}) {
  const env = makeFakeCtx({ state, core });
  env.page.load("czat/zip-store.js");
  env.api.on("GET /files", () => ({ files: list, bytes: list.reduce((s, f) => s + f.size, 0), limits: LIMITS }));
  files.install(env.ctx);
  const click = (sel) => {
    const node = typeof sel === "string" ? env.$(sel) : sel;
    assert.ok(node, "no element " + sel);
    node.click();
  };
  const buttonNamed = (text, within = env.page.document) =>
    [...within.querySelectorAll("button")].find((b) => b.textContent === text);
  const type = (node, text) => {
    node.value = text;
    node.dispatchEvent(new env.page.window.Event("input", { bubbles: true }));
  };
  return { ...env, click, buttonNamed, type, text: (sel) => env.$(sel)?.textContent };
}

const fileAnswer = (path, content, extra = {}) => ({
  path, content, size: Buffer.byteLength(content), etag: '"e-' + content.length + '"', version_id: "v-" + content.length,
  binary: false, last_modified: "2026-01-02T10:20:00Z", ...extra,
});

test("the stats line, the empty folder's texts and a failing list", async () => {
  const one = setup({ list: [{ path: "a.md", size: 3 }] });
  await one.ctx.loadFiles();
  assert.equal(one.text(".cz-files-stats"), "1 plików · 3 B z 25,0 MB");

  const localMode = setup({ list: [{ path: "a.md", size: 2048 }], state: { local: {} } });
  await localMode.ctx.loadFiles();
  assert.equal(localMode.text(".cz-files-stats"), "1 plików · 2,0 KB");

  for (const [allowed, want] of [
    [true, "Folder jest pusty. Połącz swój folder albo wgraj kopię ZIP (przycisk „Mój folder” u góry) albo poproś asystenta o nowy plik."],
    [false, "Folder jest pusty. Poproś asystenta o nowy plik."],
  ]) {
    const empty = setup({ state: { me: { folder_allowed: allowed } } });
    await empty.ctx.loadFiles();
    assert.equal(empty.text(".cz-files-empty"), want);
    assert.equal(empty.$(".cz-files-import").hidden, !allowed);
  }

  const failing = setup();
  failing.api.on("GET /files", () => { throw new FakeApiError("siec", "Brak internetu.", 0); });
  await failing.ctx.loadFiles();
  assert.equal(failing.text(".cz-files-tree"), "Nie udało się wczytać plików. Brak internetu.");
});

test("the tree opens folders by click and around the open file, and marks it current", async () => {
  const t = setup({ list: [{ path: "kontekst/ja.md", size: 5 }, { path: "notatki/a.md", size: 1 }, { path: "CLAUDE.md", size: 9 }] });
  const seen = [];
  t.ctx.on("files", (list) => seen.push(list.length));
  await t.ctx.loadFiles();
  assert.deepEqual(seen, [3]);
  const rows = () => t.$$(".cz-files-tree button").map((b) => b.dataset.path + (b.getAttribute("aria-current") ? "*" : ""));
  assert.deepEqual(rows(), ["kontekst", "notatki", "CLAUDE.md"]);
  t.click('[data-path="notatki"]');
  assert.deepEqual(rows(), ["kontekst", "notatki", "notatki/a.md", "CLAUDE.md"]);
  t.api.on("GET /file", ({ path }) => fileAnswer(new URLSearchParams(path.split("?")[1]).get("path"), "Ja"));
  await t.ctx.openFile("kontekst/ja.md");
  assert.deepEqual(rows(), ["kontekst", "kontekst/ja.md*", "notatki", "notatki/a.md", "CLAUDE.md"]);
  t.click('[data-path="kontekst"]');
  assert.deepEqual(rows(), ["kontekst", "notatki", "notatki/a.md", "CLAUDE.md"]);
  await t.ctx.loadFiles();
  assert.deepEqual(rows(), ["kontekst", "notatki", "notatki/a.md", "CLAUDE.md"]);

  // Names from the folder are text, never markup.
  const odd = setup({ list: [{ path: '<img src=x onerror="window.hit=1">/<b>x.md', size: 1 }] });
  await odd.ctx.loadFiles();
  odd.click(".cz-tree-dir");
  assert.equal(odd.$$(".cz-files-tree img, .cz-files-tree b").length, 0);
  assert.equal(odd.text(".cz-tree-file .cz-tree-name"), "<b>x.md");
});

test("opening files: unsaved changes guard, late answers dropped, binary and missing files", async () => {
  const t = setup();
  t.api.on("GET /file", ({ path }) => fileAnswer(new URLSearchParams(path.split("?")[1]).get("path"), "treść"));
  await t.ctx.openFile("a b.md");
  assert.equal(t.api.calls.at(-1).path, "/file?path=a%20b.md");
  assert.equal(t.$(".cz-editor-text").value, "treść");
  assert.match(t.text(".cz-editor-meta"), /^7 B · zmieniony \d\d\.\d\d\.2026/);
  t.type(t.$(".cz-editor-text"), "moja wersja");
  assert.equal(t.$(".cz-editor-dirty").hidden, false);

  const before = t.api.calls.length;
  await t.ctx.openFile("a b.md");
  assert.equal(t.$(".cz-editor-text").value, "moja wersja", "a click on the open file keeps its unsaved text");
  await t.ctx.openFile("b.md");
  assert.equal(t.api.calls.length, before, "nothing is asked for");
  assert.equal(t.text(".cz-editor-message"), "Masz niezapisane zmiany w a b.md. Porzuć zmiany i otwórz b.md");
  assert.equal(t.$(".cz-editor-text").value, "moja wersja");
  t.click(t.buttonNamed("Porzuć zmiany i otwórz b.md"));
  await settle();
  assert.equal(t.text(".cz-editor-path"), "b.md");
  assert.equal(t.$(".cz-editor-dirty").hidden, true);

  // A slow answer for c.md arrives after d.md was opened: d.md stays.
  const slow = t.api.hold("GET /file?path=c.md");
  const first = t.ctx.openFile("c.md");
  assert.equal(t.text(".cz-editor-meta"), "Ładuję...");
  assert.equal(t.$(".cz-editor-text").disabled, true);
  assert.equal(t.$(".cz-editor-save").disabled, true);
  await t.ctx.openFile("d.md");
  slow.resolve(fileAnswer("c.md", "stare"));
  await first;
  assert.equal(t.text(".cz-editor-path"), "d.md");
  assert.equal(t.$(".cz-editor-text").value, "treść");

  t.api.on("GET /file", () => ({ path: "x.png", size: 2048, binary: true, content: null, etag: '"b"', version_id: "v1" }));
  await t.ctx.openFile("x.png");
  assert.equal(t.text(".cz-editor-meta"), "2,0 KB · plik binarny: podgląd i edycja niedostępne (jest w eksporcie ZIP).");
  assert.equal(t.$(".cz-editor-save").disabled, true);
  assert.equal(t.$(".cz-editor-text").disabled, true);

  t.api.on("GET /file", () => { throw new FakeApiError("brak_pliku", "Nie ma takiego pliku.", 404); });
  await t.ctx.openFile("gone.md");
  assert.equal(t.text(".cz-editor-message"), "Tego pliku już nie ma w folderze.");
  assert.equal(t.ctx.state.file.missing, true);
  assert.equal(t.$(".cz-editor-history").disabled, false, "its versions can still be restored");
  assert.equal(t.$(".cz-editor-save").disabled, true);
  assert.equal(t.$(".cz-editor-delete").disabled, true);
});

test("saving: the PUT with base_etag, Ctrl+S, a 409 keeping the text, typing during the save", async () => {
  const t = setup();
  t.api.on("GET /file", () => fileAnswer("a.md", "abc"));
  await t.ctx.openFile("a.md");
  t.type(t.$(".cz-editor-text"), "abcd");
  let loads = 0;
  t.api.on("GET /files", () => { loads++; return { files: [], bytes: 0 }; });
  t.api.on("PUT /file", () => ({ etag: '"e2"', version_id: "v2" }));
  const key = new t.page.window.KeyboardEvent("keydown", { key: "s", ctrlKey: true, bubbles: true, cancelable: true });
  t.$(".cz-editor-text").dispatchEvent(key);
  assert.equal(key.defaultPrevented, true);
  assert.equal(t.text(".cz-editor-message"), "Zapisuję...");
  await settle();
  assert.deepEqual(t.api.callsTo("PUT", "/file").at(-1).body, { path: "a.md", content: "abcd", base_etag: '"e-3"' });
  assert.equal(t.text(".cz-editor-message"), "Zapisano.");
  assert.match(t.text(".cz-editor-meta"), /^Zapisano \d\d\.\d\d\.\d{4}/);
  assert.equal(t.$(".cz-editor-dirty").hidden, true);
  assert.equal(loads, 1);

  t.type(t.$(".cz-editor-text"), "moje zmiany");
  t.api.on("PUT /file", () => { throw new FakeApiError("konflikt", "Plik zmienił się w międzyczasie. Odśwież widok.", 409); });
  t.click(".cz-editor-save");
  await settle();
  assert.equal(t.api.callsTo("PUT", "/file").at(-1).body.base_etag, '"e2"');
  assert.equal(t.text(".cz-editor-message"), "Plik zmienił się w międzyczasie (np. zmienił go asystent). Skopiuj swoje zmiany, potem wczytaj aktualną wersję. Wczytaj aktualną wersję");
  assert.equal(t.$(".cz-editor-text").value, "moje zmiany");
  assert.equal(t.$(".cz-editor-save").disabled, false);
  t.api.on("GET /file", () => fileAnswer("a.md", "nowsze"));
  t.click(t.buttonNamed("Wczytaj aktualną wersję"));
  await settle();
  assert.equal(t.$(".cz-editor-text").value, "nowsze");

  // Text typed while the save is on its way stays marked as unsaved.
  const held = t.api.hold("PUT /file");
  t.type(t.$(".cz-editor-text"), "v1");
  t.click(".cz-editor-save");
  assert.equal(t.$(".cz-editor-save").disabled, true);
  t.type(t.$(".cz-editor-text"), "v1 i więcej");
  held.resolve({ etag: '"e3"', version_id: "v3" });
  await settle();
  assert.equal(t.ctx.state.file.dirty, true);
  assert.equal(t.$(".cz-editor-dirty").hidden, false);
});

test("a save that answers after another file was opened still reloads the list and leaves that file alone", async () => {
  const t = setup();
  t.api.on("GET /file", ({ path }) => fileAnswer(new URLSearchParams(path.split("?")[1]).get("path"), "abc"));
  await t.ctx.openFile("a.md");
  t.type(t.$(".cz-editor-text"), "abcd");
  const held = t.api.hold("PUT /file");
  t.click(".cz-editor-save");
  await t.ctx.openFile("b.md");
  t.click(t.buttonNamed("Porzuć zmiany i otwórz b.md"));
  await settle();
  const loads = t.api.callsTo("GET", "/files").length;
  held.resolve({ etag: '"e2"', version_id: "v2" });
  await settle();
  assert.equal(t.api.callsTo("GET", "/files").length, loads + 1);
  assert.equal(t.text(".cz-editor-path"), "b.md");
  assert.equal(t.text(".cz-editor-message"), "");
});

test("closing with unsaved changes, and a change from outside", async () => {
  const t = setup();
  t.api.on("GET /file", () => fileAnswer("a.md", "abc"));
  await t.ctx.openFile("a.md");
  t.type(t.$(".cz-editor-text"), "abcX");
  t.click(".cz-editor-close");
  assert.equal(t.$("#cz-editor").hidden, false);
  t.ctx.refreshOpenFileAfterExternalChange();
  assert.equal(t.text(".cz-editor-message"), "Ten plik zmienił się poza edytorem. Twoja wersja w edytorze jest nieaktualna: skopiuj zmiany i otwórz plik ponownie.");
  assert.equal(t.$(".cz-editor-text").value, "abcX");
  t.click(".cz-editor-close");
  assert.equal(t.text(".cz-editor-message"), "Masz niezapisane zmiany. Zamknij bez zapisu");
  t.click(t.buttonNamed("Zamknij bez zapisu"));
  assert.equal(t.$("#cz-editor").hidden, true);
  assert.equal(t.ctx.state.file, null);

  await t.ctx.openFile("a.md");
  t.api.on("GET /file", () => fileAnswer("a.md", "z zewnątrz"));
  t.ctx.refreshOpenFileAfterExternalChange(["b.md"]);
  await settle();
  assert.equal(t.$(".cz-editor-text").value, "abc", "another file changed");
  t.ctx.refreshOpenFileAfterExternalChange(["a.md"]);
  await settle();
  assert.equal(t.$(".cz-editor-text").value, "z zewnątrz");
});

test("version history: lines, previews, restore with the expected version, refusals", async () => {
  const t = setup();
  t.api.on("GET /file", ({ path }) => {
    const q = new URLSearchParams(path.split("?")[1]);
    if (q.get("version_id") === "v1") return fileAnswer("a.md", "pierwsza");
    if (q.get("version_id") === "v0") return { binary: true, content: null, size: 9 };
    throw new FakeApiError("brak_pliku", "Nie ma takiego pliku.", 404);
  });
  t.api.on("GET /file/versions", () => ({
    versions: [
      { versionId: "m2", isLatest: true, lastModified: "2026-01-03T10:00:00Z", size: 0, deleteMarker: true },
      { versionId: "v1", isLatest: false, lastModified: "2026-01-02T10:00:00Z", size: 2048, deleteMarker: false },
      { versionId: "v0", isLatest: false, lastModified: "2026-01-01T10:00:00Z", size: 9, deleteMarker: false },
    ],
  }));
  await t.ctx.openFile("a.md");
  t.click(".cz-editor-history");
  assert.equal(t.text(".cz-editor-versions"), "Ładuję historię wersji...");
  await settle();
  const items = t.$$(".cz-version");
  assert.match(items[0].textContent, /^\d\d\.\d\d\.2026.* · usunięcie · aktualna$/);
  assert.deepEqual(items.map((li) => [...li.querySelectorAll("button")].map((b) => b.textContent)), [[], ["Podgląd", "Przywróć"], ["Podgląd", "Przywróć"]]);
  assert.match(items[1].querySelector(".cz-version-line").textContent, / · 2,0 KB$/);
  t.click(t.buttonNamed("Podgląd", items[1]));
  await settle();
  assert.equal(items[1].querySelector(".cz-version-text").textContent, "pierwsza");
  t.click(t.buttonNamed("Podgląd", items[2]));
  await settle();
  assert.equal(items[2].querySelector(".cz-version-preview").textContent, "Plik binarny: podgląd niedostępny.");

  t.api.on("POST /file/restore", () => ({ version_id: "v3" }));
  t.api.on("GET /file", () => fileAnswer("a.md", "pierwsza"));
  t.click(t.buttonNamed("Przywróć", items[1]));
  await settle();
  assert.deepEqual(t.api.callsTo("POST", "/file/restore")[0].body, { path: "a.md", version_id: "v1", expect_version_id: null });
  assert.equal(t.api.callsTo("GET", "/files").length, 1);
  assert.match(t.text(".cz-editor-message"), /^Przywrócono wersję z \d\d\.\d\d\.2026.*\.$/);
  assert.equal(t.$(".cz-editor-versions").hidden, false, "the history stays shown");
  assert.equal(t.$(".cz-editor-text").value, "pierwsza");

  t.api.on("GET /file/versions", () => ({
    versions: [
      { versionId: "v3", isLatest: true, lastModified: "2026-01-04T10:00:00Z", size: 8, deleteMarker: false },
      { versionId: "v1", isLatest: false, lastModified: "2026-01-02T10:00:00Z", size: 8, deleteMarker: false },
    ],
  }));
  t.click(t.buttonNamed("Ukryj"));
  t.click(".cz-editor-history");
  await settle();
  t.api.on("POST /file/restore", () => { throw new FakeApiError("konflikt", "x", 409); });
  t.click(t.buttonNamed("Przywróć", t.$$(".cz-version")[1]));
  await settle();
  assert.equal(t.api.callsTo("POST", "/file/restore")[1].body.expect_version_id, "v3");
  assert.equal(t.$$(".cz-version-message")[1].textContent, "Plik zmienił się w międzyczasie. Odśwież historię i spróbuj ponownie.");

  t.type(t.$(".cz-editor-text"), "niezapisane");
  t.click(t.buttonNamed("Przywróć", t.$$(".cz-version")[1]));
  assert.equal(t.$$(".cz-version-message")[1].textContent, "Najpierw zapisz albo porzuć zmiany w edytorze.");
  assert.equal(t.api.callsTo("POST", "/file/restore").length, 2);

  const none = setup();
  none.api.on("GET /file", () => fileAnswer("a.md", "x"));
  none.api.on("GET /file/versions", () => ({ versions: [] }));
  await none.ctx.openFile("a.md");
  none.click(".cz-editor-history");
  await settle();
  assert.equal(none.text(".cz-editor-versions"), "Historia wersjiUkryjBrak zapisanych wersji.");
  none.api.on("GET /file/versions", () => { throw new FakeApiError("siec", "Brak internetu.", 0); });
  none.click(none.buttonNamed("Ukryj"));
  none.click(".cz-editor-history");
  await settle();
  assert.equal(none.text(".cz-editor-versions"), "Nie udało się wczytać historii. Brak internetu.");
});

test("a restore that answers after the user went on editing leaves the typed text alone", async () => {
  const versions = {
    versions: [
      { versionId: "v2", isLatest: true, lastModified: "2026-01-03T10:00:00Z", size: 3, deleteMarker: false },
      { versionId: "v1", isLatest: false, lastModified: "2026-01-02T10:00:00Z", size: 5, deleteMarker: false },
    ],
  };
  // While "Przywracam..." is shown the user either types in the same file or opens another one and types there.
  const cases = [
    { name: "typing in the same file", meanwhile: async (t) => t.type(t.$(".cz-editor-text"), "pisane w trakcie"),
      path: "a.md", message: "Ten plik zmienił się poza edytorem. Twoja wersja w edytorze jest nieaktualna: skopiuj zmiany i otwórz plik ponownie." },
    { name: "another file opened", meanwhile: async (t) => { await t.ctx.openFile("b.md"); t.type(t.$(".cz-editor-text"), "pisane w trakcie"); },
      path: "b.md", message: "" },
  ];
  for (const c of cases) {
    const t = setup();
    t.api.on("GET /file", ({ path }) => fileAnswer(new URLSearchParams(path.split("?")[1]).get("path"), "abc"));
    t.api.on("GET /file/versions", () => versions);
    await t.ctx.openFile("a.md");
    t.click(".cz-editor-history");
    await settle();
    const held = t.api.hold("POST /file/restore");
    t.click(t.buttonNamed("Przywróć", t.$$(".cz-version")[1]));
    await c.meanwhile(t);
    held.resolve({ version_id: "v3" });
    await settle();
    assert.equal(t.text(".cz-editor-path"), c.path, c.name);
    assert.equal(t.$(".cz-editor-text").value, "pisane w trakcie", c.name);
    assert.equal(t.ctx.state.file.dirty, true, c.name);
    assert.equal(t.text(".cz-editor-message"), c.message, c.name);
  }
});

test("asking for the open file's history while it has unsaved text shows the history and keeps the text", async () => {
  const t = setup();
  t.api.on("GET /file", () => fileAnswer("a.md", "abc"));
  t.api.on("GET /file/versions", () => ({
    versions: [{ versionId: "v2", isLatest: true, lastModified: "2026-01-03T10:00:00Z", size: 3, deleteMarker: false }],
  }));
  await t.ctx.openFile("a.md");
  t.type(t.$(".cz-editor-text"), "moje");
  await t.ctx.openFile("a.md", { history: true });
  await settle();
  assert.equal(t.$(".cz-editor-text").value, "moje");
  assert.equal(t.$(".cz-editor-versions").hidden, false);
  assert.equal(t.$$(".cz-version").length, 1);
});

test("a deletion answered without the file's last version offers no undo that would restore nothing", async () => {
  for (const answer of [{ deleted: true }, { prev_version_id: null, deleted: true }, null]) {
    const t = setup();
    t.api.on("GET /file", () => fileAnswer("a.md", "x"));
    await t.ctx.openFile("a.md");
    t.api.on("DELETE /file", () => answer);
    t.click(".cz-editor-delete");
    t.click(t.buttonNamed("Usuń plik"));
    await settle();
    assert.equal(t.text(".cz-files-status"), "Usunięto a.md.", JSON.stringify(answer));
    assert.equal(t.$(".cz-files-status button"), null);
  }
});

test("deleting with the inline confirmation, then Cofnij after the drawer closed", async () => {
  const t = setup();
  t.api.on("GET /file", () => fileAnswer("notatki/a b.md", "x"));
  await t.ctx.openFile("notatki/a b.md");
  t.api.on("DELETE /file", () => { throw new FakeApiError("blad", "Nie wyszło.", 500); });
  t.click(".cz-editor-delete");
  assert.equal(t.$(".cz-editor-confirm").hidden, false);
  t.click(t.buttonNamed("Usuń plik"));
  await settle();
  assert.equal(t.text(".cz-editor-confirm-message"), "Nie wyszło.");
  assert.equal(t.$("#cz-editor").hidden, false);

  t.api.on("DELETE /file", () => ({ prev_version_id: "v7", deleted: true }));
  t.click(t.buttonNamed("Usuń plik"));
  await settle();
  assert.equal(t.api.callsTo("DELETE", "/file").at(-1).path, "/file?path=notatki%2Fa%20b.md");
  assert.equal(t.$("#cz-editor").hidden, true);
  assert.equal(t.ctx.state.file, null);
  assert.equal(t.text(".cz-files-status"), "Usunięto notatki/a b.md. Cofnij");
  t.api.on("POST /file/restore", () => { throw new FakeApiError("konflikt", "Plik zmienił się po tej zmianie.", 409); });
  t.click(t.buttonNamed("Cofnij"));
  await settle();
  assert.equal(t.text(".cz-files-status"), "Usunięto notatki/a b.md. Cofnij Plik zmienił się po tej zmianie.");
  assert.equal(t.buttonNamed("Cofnij").disabled, false);
  t.api.on("POST /file/restore", () => ({ version_id: "v8" }));
  t.click(t.buttonNamed("Cofnij"));
  await settle();
  assert.deepEqual(t.api.callsTo("POST", "/file/restore").at(-1).body, { path: "notatki/a b.md", version_id: "v7", expect_version_id: null });
  assert.equal(t.text(".cz-files-status"), "Przywrócono notatki/a b.md.");
  assert.equal(t.api.callsTo("GET", "/files").length, 2);
});

test("new files: the dialog's kinds, preview and path, creating, and a name already taken", async () => {
  const t = setup({ list: [{ path: "projects/old/README.md", size: 3 }] });
  await t.ctx.loadFiles();
  t.ctx.openNewFile();
  const input = t.$(".cz-new-file-name");
  assert.equal(t.text(".cz-dialog-title"), "Nowy asystent");
  assert.equal(input.placeholder, "np. Sprzedawca");
  assert.equal(t.text(".cz-new-file-preview"), "Wpisz nazwę.");
  const create = t.buttonNamed("Utwórz");
  assert.equal(create.disabled, true);
  t.click('[data-cz-new-kind="plik"]');
  assert.equal(t.text(".cz-field-label"), "Ścieżka pliku");
  assert.equal(t.text(".cz-new-file-preview"), "Wpisz ścieżkę pliku.");
  t.click('[data-cz-new-kind="projekt"]');
  t.type(input, "Łódź Plan");
  assert.equal(t.text(".cz-new-file-preview"), "Powstanie plik: projects/lodz-plan/README.md");
  assert.equal(create.disabled, false);

  t.api.on("PUT /file", () => { throw new FakeApiError("konflikt", "Plik już istnieje. Odśwież widok.", 409); });
  t.click(create);
  await settle();
  assert.equal(t.text(".cz-new-file-message"), "Plik projects/lodz-plan/README.md już istnieje. Wybierz inną nazwę.");
  assert.equal(t.$("#cz-new-file").hidden, false);

  t.api.on("PUT /file", () => ({ etag: '"n"', version_id: "v1" }));
  t.api.on("GET /file", () => fileAnswer("asystenci/sprzedawca.md", "# Sprzedawca\n"));
  t.click('[data-cz-new-kind="asystent"]');
  t.type(input, "@Sprzedawca");
  t.click(create);
  await settle();
  assert.deepEqual(t.api.callsTo("PUT", "/file").at(-1).body, { path: "asystenci/sprzedawca.md", content: files.newFileContent("asystent", "@Sprzedawca"), base_etag: null });
  assert.equal(t.$("#cz-new-file").hidden, true);
  assert.deepEqual(t.views, ["pliki"]);
  assert.equal(t.text(".cz-editor-message"), "Utworzono asystenci/sprzedawca.md. Asystent pojawi się w chipach nad czatem.");
  t.ctx.openNewFile();
  assert.equal(t.text(".cz-dialog-title"), "Nowy asystent", "the last kind");
  assert.equal(input.value, "");
  assert.equal(t.pressEscape(), "new-file");
  assert.equal(t.$("#cz-new-file").hidden, true);
});

test("export: the https link goes to the system browser in the application, others are not followed", async () => {
  const core = new FakeCore();
  const t = setup({ core });
  t.api.on("POST /export", () => ({ filename: "folder.zip", files: 3, bytes: 5000, url: "https://pliki.example/folder.zip?sig=1" }));
  t.click(".cz-files-export");
  assert.equal(t.text(".cz-files-status"), "Przygotowuję ZIP...");
  await settle();
  const text = "Pobieram folder.zip (3 plików, 4,9 KB). Link działa 5 minut.";
  assert.equal(t.text(".cz-files-status"), text);
  assert.deepEqual(t.toasts, ["Przygotowuję ZIP z Twoim folderem...", text]);
  assert.deepEqual(core.callsOf("open_external"), [{ url: "https://pliki.example/folder.zip?sig=1" }]);

  t.api.on("POST /export", () => ({ files: 0, bytes: 0, url: "javascript:alert(1)" }));
  t.click(".cz-files-export");
  await settle();
  assert.equal(core.callsOf("open_external").length, 1);
  assert.match(t.text(".cz-files-status"), /^Pobieram folder \(0 plików, 0 B\)\. Link działa 5 minut\.Nie udało się otworzyć linku do pobrania\.$/);

  t.api.on("POST /export", () => { throw new FakeApiError("pliki_na_komputerze", "Twoje pliki są już w folderze „x” na komputerze.", 400); });
  t.click(".cz-files-export");
  await settle();
  assert.equal(t.text(".cz-files-status"), "Twoje pliki są już w folderze „x” na komputerze.");
  assert.equal(t.toasts.at(-1), "Eksport się nie udał. Twoje pliki są już w folderze „x” na komputerze.");
});

test("importing one .zip: its name, the 4 MiB limit, the file sent unchanged, the summary", async () => {
  const t = setup();
  const { File } = t.page.window;
  const zipInput = t.$("[data-cz-import-zip]");
  const choose = (file) => {
    Object.defineProperty(zipInput, "files", { value: [file], configurable: true });
    zipInput.dispatchEvent(new t.page.window.Event("change"));
  };
  choose(new File(["x"], "folder.tar"));
  assert.equal(t.text(".cz-files-status"), "Wybierz plik .zip.");
  const big = new File([new Uint8Array(4194305)], "Duży.ZIP");
  choose(big);
  assert.equal(t.text(".cz-files-status"), "Plik ma 4,0 MB, a limit importu to 4 MB. Podziel folder na mniejsze części.");
  assert.deepEqual(t.toasts, ["Wybierz plik .zip.", "Plik jest większy niż 4 MB. Podziel folder na mniejsze części."]);
  assert.equal(t.api.callsTo("POST", "/import").length, 0);

  t.api.on("POST /import", () => ({ imported: 2, overwritten: ["a.md"], skipped: [{ path: ".x", reason: "plik albo folder ukryty" }] }));
  const fine = new File([new Uint8Array(4194304)], "Duży.ZIP");
  choose(fine);
  assert.equal(t.text(".cz-files-status"), "Importuję Duży.ZIP...");
  await settle();
  const sent = t.api.callsTo("POST", "/import")[0];
  assert.equal(sent.raw.type, "application/zip");
  assert.equal(sent.raw.body, fine);
  assert.deepEqual(t.$$(".cz-files-status p").map((p) => p.textContent), [
    "Zaimportowano plików: 2.",
    "Nadpisano (1): a.md. Poprzednie wersje są w historii pliku.",
    "Pominięto (1): .x (plik albo folder ukryty).",
  ]);
  assert.equal(t.toasts.at(-1), "Zaimportowano plików: 2. Szczegóły w zakładce Pliki.");
  assert.equal(t.api.callsTo("GET", "/files").length, 1);

  t.api.on("POST /import", () => { throw new FakeApiError("za_duzy", "Archiwum jest za duże.", 413); });
  choose(new File(["PK"], "a.zip"));
  await settle();
  assert.equal(t.text(".cz-files-status"), "Archiwum jest za duże.");
  assert.equal(t.toasts.at(-1), "Import się nie udał. Archiwum jest za duże.");

  t.ctx.state.busy = true;
  choose(new File(["PK"], "a.zip"));
  assert.equal(t.toasts.at(-1), "Poczekaj, aż asystent skończy, albo kliknij Stop.");
  assert.equal(t.api.callsTo("POST", "/import").length, 2);
});

// Directory entries as the browser hands them over on a drop: the reader
// answers at most `batch` entries per call, then an empty list.
function fakeEntries(window, tree, batch = 100, prefix = "") {
  return Object.entries(tree).map(([name, value]) => {
    const fullPath = prefix + "/" + name;
    if (typeof value === "string") {
      const file = new window.File([value], name);
      return { isFile: true, isDirectory: false, name, fullPath, file: (ok) => setTimeout(() => ok(file), 0) };
    }
    const children = fakeEntries(window, value, batch, fullPath);
    return {
      isFile: false, isDirectory: true, name, fullPath,
      createReader() {
        let at = 0;
        return { readEntries: (ok) => setTimeout(() => { ok(children.slice(at, at + batch)); at += batch; }, 0) };
      },
    };
  });
}

test("a dropped folder is read whole, planned, and sent archive by archive; the first failure stops it", async () => {
  const t = setup({ list: [{ path: "a001.md", size: 1 }] });
  await t.ctx.loadFiles();
  const tree = { Projekt: { sub: { "x.md": "x" } } };
  for (let i = 1; i <= 250; i++) tree.Projekt["a" + String(i).padStart(3, "0") + ".md"] = "plik " + i;
  tree.Projekt[".DS_Store"] = "x";
  const entries = fakeEntries(t.page.window, tree, 100);
  const dataTransfer = { types: ["Files"], items: entries.map((e) => ({ kind: "file", webkitGetAsEntry: () => e })), files: [] };

  const read = await files.readDroppedItems(dataTransfer);
  assert.equal(read.files.length, 252);
  assert.ok(read.files.some((f) => f.path === "Projekt/sub/x.md"));

  const drop = new t.page.window.Event("drop", { bubbles: true, cancelable: true });
  drop.dataTransfer = dataTransfer;
  const over = new t.page.window.Event("dragover", { bubbles: true, cancelable: true });
  over.dataTransfer = dataTransfer;
  t.page.window.dispatchEvent(over);
  assert.equal(t.$(".cz-drop-layer").hidden, false);
  assert.equal(t.pressEscape(), "drop");
  t.page.window.dispatchEvent(drop);
  assert.equal(drop.defaultPrevented, true);
  await waitFor(() => !t.$(".cz-import-lines").closest(".cz-overlay").hidden);
  assert.deepEqual(t.$$(".cz-import-lines p").map((p) => p.textContent), [
    "Do zaimportowania: 251 plików (1,8 KB).",
    "Pliki z folderu Projekt trafią do głównego folderu czatu.",
    "Zostaną nadpisane (1): a001.md. Poprzednie wersje zostaną w historii pliku.",
    "Pominięte (1): Projekt/.DS_Store (plik albo folder ukryty).",
  ]);

  // Small archives, so that the import takes three of them.
  const Zip = t.page.window.OrvelaZipStore;
  const realPlan = Zip.planImport;
  const sent = [];
  t.api.on("POST /import", ({ raw }) => {
    sent.push(raw.body);
    if (sent.length === 2) throw new FakeApiError("blad", "Serwer odmówił.", 500);
    return { imported: 120, overwritten: sent.length === 1 ? ["a001.md"] : [], skipped: [] };
  });
  Zip.planImport = (f, o) => realPlan(f, { ...o, chunkBytes: 12000 });
  t.click(t.buttonNamed("Anuluj", t.$("#cz-import")));
  t.page.window.dispatchEvent(drop);
  await waitFor(() => !t.$(".cz-import-lines").closest(".cz-overlay").hidden);
  Zip.planImport = realPlan;
  assert.match(t.$$(".cz-import-lines p")[0].textContent, /, w 3 paczkach\.$/);
  t.click(t.buttonNamed("Importuj"));
  await waitFor(() => t.toasts.length > 0);
  assert.equal(sent.length, 2, "the third archive is not sent");
  const names = (bytes) => {
    const buf = Buffer.from(bytes);
    const out = [];
    for (let pos = 0; buf.readUInt32LE(pos) === 0x04034b50;) {
      const size = buf.readUInt32LE(pos + 18);
      const len = buf.readUInt16LE(pos + 26);
      out.push(buf.subarray(pos + 30, pos + 30 + len).toString());
      pos += 30 + len + size;
    }
    return out;
  };
  assert.equal(names(sent[0])[0], "Projekt/a001.md");
  assert.equal(new Set([...names(sent[0]), ...names(sent[1])]).size, names(sent[0]).length + names(sent[1]).length);
  assert.deepEqual(t.$$(".cz-files-status p").map((p) => p.textContent), [
    "Paczka 2 z 3 nie została zaimportowana: Serwer odmówił.",
    "Zaimportowano plików: 120.",
    "Nadpisano (1): a001.md. Poprzednie wersje są w historii pliku.",
    "Pominięto (1): Projekt/.DS_Store (plik albo folder ukryty).",
  ]);
  assert.equal(t.toasts.at(-1), "Import się nie udał. Serwer odmówił.");
});

// The folder input of the Files tab given files as a browser's folder choice
// gives them: each with its path inside the chosen folder.
function folderInput(t) {
  const { File, Event } = t.page.window;
  return {
    pick(list) {
      const input = t.$("[data-cz-import-folder]");
      Object.defineProperty(input, "files", { value: list, configurable: true });
      input.dispatchEvent(new Event("change"));
    },
    withPath(text, path) {
      const f = new File([text], path.split("/").pop());
      Object.defineProperty(f, "webkitRelativePath", { value: path });
      return f;
    },
  };
}

test("a folder import: over the limit nothing can be sent; a good one ends with Gotowe and the summary", async () => {
  const t = setup({ list: Array.from({ length: 998 }, (_, i) => ({ path: "f" + i + ".md", size: 1 })) });
  await t.ctx.loadFiles();
  const { pick, withPath } = folderInput(t);
  pick([withPath("a", "kontekst/n1.md"), withPath("b", "kontekst/n2.md"), withPath("c", "kontekst/n3.md")]);
  assert.ok(t.$$(".cz-import-lines p").some((p) => p.textContent === "Po imporcie folder miałby 1001 plików, a limit to 1000. Wybierz mniejszy folder albo usuń zbędne pliki."));
  assert.equal(t.buttonNamed("Importuj").disabled, true);
  assert.equal(t.pressEscape(), "import");

  t.api.on("POST /import", () => ({ imported: 2, overwritten: [], skipped: [] }));
  pick([withPath("a", "kontekst/f1.md"), withPath("b", "f2.md")]);
  assert.equal(t.$$(".cz-import-lines p")[1].textContent, "Pliki trafią do głównego folderu czatu.");
  t.ctx.state.busy = true;
  t.click(t.buttonNamed("Importuj"));
  assert.equal(t.toasts.at(-1), "Poczekaj, aż asystent skończy, albo kliknij Stop.");
  t.ctx.state.busy = false;
  t.click(t.buttonNamed("Importuj"));
  assert.equal(t.text(".cz-import-progress"), "Wysyłam paczkę 1 z 1...");
  await settle(20);
  assert.equal(t.text(".cz-import-progress"), "Gotowe: 1 z 1.");
  assert.equal(t.text(".cz-files-status"), "Zaimportowano plików: 2.");
  assert.equal(t.toasts.at(-1), "Zaimportowano plików: 2.");
  assert.equal(t.api.callsTo("GET", "/files").length, 2);
});

test("a folder chosen while an import is being sent leaves that import's window alone", async () => {
  const t = setup();
  await t.ctx.loadFiles();
  const { pick, withPath } = folderInput(t);
  pick([withPath("a", "kontekst/a.md"), withPath("b", "kontekst/b.md")]);
  const held = t.api.hold("POST /import");
  t.click(t.buttonNamed("Importuj"));
  await waitFor(() => t.api.callsTo("POST", "/import").length === 1);
  pick([withPath("c", "notatki/c.md")]);
  assert.equal(t.$$(".cz-import-lines p")[0].textContent, "Do zaimportowania: 2 plików (2 B).");
  held.resolve({ imported: 2, overwritten: [], skipped: [] });
  await waitFor(() => t.text(".cz-import-progress") === "Gotowe: 1 z 1.");
  assert.equal(t.text(".cz-files-status"), "Zaimportowano plików: 2.");
  assert.equal(t.api.callsTo("POST", "/import").length, 1);
});

test("in the application the folder comes from its folder picker; hidden and node_modules folders are not walked", async () => {
  const t = setup();
  await t.ctx.loadFiles();
  const { File } = t.page.window;
  const walked = [];
  const dirHandle = (name, children) => ({
    kind: "directory", name,
    async *values() {
      walked.push(name);
      yield* children;
    },
  });
  const fileHandle = (name, text) => ({ kind: "file", name, getFile: async () => new File([text], name) });
  const picked = dirHandle("Projekt", [
    fileHandle("a.md", "aa"),
    dirHandle("sub", [fileHandle("b.md", "bbb")]),
    dirHandle(".git", [fileHandle("HEAD", "x")]),
    dirHandle("node_modules", [fileHandle("x.js", "x")]),
  ]);
  let answer = () => Promise.reject(Object.assign(new Error("Wybór folderu anulowany."), { name: "AbortError" }));
  t.page.window.OrvelaDesktop = { folder: { showDirectoryPicker: () => answer() } };
  const input = t.$("[data-cz-import-folder]");
  let inputClicks = 0;
  input.addEventListener("click", (e) => { inputClicks++; e.preventDefault(); });

  t.click(".cz-files-import-folder");
  await settle();
  assert.equal(t.$("#cz-import .cz-overlay").hidden, true, "a cancelled picker shows nothing");
  assert.equal(t.$(".cz-files-status").hidden, true);

  answer = async () => picked;
  t.click(".cz-files-import-folder");
  await waitFor(() => !t.$("#cz-import .cz-overlay").hidden);
  assert.equal(inputClicks, 0);
  assert.deepEqual(walked, ["Projekt", "sub"]);
  assert.deepEqual(t.$$(".cz-import-lines p").map((p) => p.textContent), [
    "Do zaimportowania: 2 plików (5 B).",
    "Pliki z folderu Projekt trafią do głównego folderu czatu.",
    "Pominięte (2): Projekt/.git (plik albo folder ukryty), Projekt/node_modules (folder node_modules).",
  ]);
  t.api.on("POST /import", () => ({ imported: 2, overwritten: [], skipped: [] }));
  t.click(t.buttonNamed("Importuj", t.$("#cz-import")));
  await waitFor(() => t.text(".cz-import-progress") === "Gotowe: 1 z 1.");
  assert.deepEqual(t.$$(".cz-files-status p").map((p) => p.textContent), [
    "Zaimportowano plików: 2.",
    "Pominięto (2): Projekt/.git (plik albo folder ukryty), Projekt/node_modules (folder node_modules).",
  ]);

  // A browser has no such picker: the folder input is used.
  delete t.page.window.OrvelaDesktop;
  t.click(".cz-files-import-folder");
  assert.equal(inputClicks, 1);
});
