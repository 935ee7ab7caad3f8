// The chat API answered from the folder on the computer: the route table, file
// reads, writes, deletions and restores with their conditions, the version
// history, conversations, and the refusals that keep the user's files intact.
import { test } from "node:test";
import assert from "node:assert/strict";
import { MemoryDisk } from "./lib/dir-handle-fake.mjs";
import { importDistModule } from "./lib/dist-modules.mjs";
import { rejection } from "./lib/rejection.mjs";

const S = await importDistModule("czat/local-store.js");
const { createLocalApi, handles } = await importDistModule("czat/local-api.js");
const { simpleDiff } = await importDistModule("czat/agent-core.js");

function setup() {
  const disk = new MemoryDisk();
  const clock = { now: 1767225600000 };
  const store = S.createLocalStore(disk.root("AI"), { now: () => clock.now, locks: null });
  const changed = [];
  const local = createLocalApi(store, { folderName: () => "Mój AI", onFilesChanged: () => changed.push(1) });
  return { disk, clock, store, changed, api: local.api };
}

async function refusal(promise) {
  const e = await rejection(promise, "a refusal");
  return { code: e.code, status: e.status, message: e.message };
}

const q = encodeURIComponent;

test("the local mode answers exactly the file and conversation addresses", () => {
  const cases = [
    ["/files", true], ["/graph", true], ["/file?path=a.md", true], ["/file/versions?path=a", true],
    ["/file/restore", true], ["/export", true], ["/import", true], ["/conversations", true],
    ["/conversations/abc-0123456789", true], ["/conversations/a%2Fb", true],
    ["/conversations/a/b", false], ["/me", false], ["/models", false], ["/file/", false], ["/files/x", false],
    ["/template", false], ["files", false], [null, false],
  ];
  for (const [path, expected] of cases) assert.equal(handles(path), expected, String(path));
});

test("GET /files lists the folder with its totals and name", async () => {
  const { disk, api } = setup();
  disk.write("b.md", "bbb");
  disk.write("a/ja.md", "a");
  disk.write(".orvela/rozmowy/x.json", "{}");
  const answer = await api("GET", "/files");
  assert.deepEqual(answer.files.map((f) => [f.path, f.size]), [["a/ja.md", 1], ["b.md", 3]]);
  assert.equal(answer.bytes, 4);
  assert.deepEqual(answer.limits, { maxFiles: 1e9, maxWorkspaceBytes: 1e15 });
  assert.equal(answer.folder, "Mój AI");
});

test("GET /graph builds the file graph with the folder as its root", async () => {
  const { disk, api } = setup();
  disk.write("ja.md", "# Ja\nZobacz kontekst/firma.md");
  disk.write("kontekst/firma.md", "# Firma");
  const graph = await api("GET", "/graph");
  assert.equal(graph.root, "Folder „Mój AI” na komputerze");
  assert.deepEqual(graph.files.map((f) => f.path), ["ja.md", "kontekst/firma.md"]);
  assert.deepEqual(graph.edges.map((e) => e.id), ["ja.md->kontekst/firma.md"]);
});

test("PUT /file: new files, stale and missing ETags, sizes and bad input", async () => {
  const { disk, api, changed } = setup();
  const created = await api("PUT", "/file", { path: "./notatki/a.md", content: "raz\n", base_etag: null });
  assert.deepEqual(Object.keys(created), ["path", "etag", "version_id", "prev_version_id", "diff"]);
  assert.equal(created.path, "notatki/a.md");
  assert.equal(created.prev_version_id, null);
  assert.match(created.version_id, S.VERSION_RE);
  assert.equal(created.diff, simpleDiff("", "raz\n"));
  assert.equal(changed.length, 1);

  const cases = [
    // [body, refusal]
    [{ path: "notatki/a.md", content: "x", base_etag: null }, ["konflikt", 409, "Plik już istnieje. Odśwież widok."]],
    [{ path: "notatki/a.md", content: "x", base_etag: '"0000"' }, ["konflikt", 409, "Plik zmienił się w międzyczasie. Odśwież widok."]],
    [{ path: "notatki/b.md", content: "x", base_etag: '"0000"' }, ["konflikt", 409, "Plik zmienił się w międzyczasie. Odśwież widok."]],
    [{ path: "notatki/a.md", content: 5 }, ["brak_tresci", 400, "Brak treści pliku."]],
    [{ path: "notatki/a.md" }, ["brak_tresci", 400, "Brak treści pliku."]],
    [{ path: "notatki/a.md", content: "ż".repeat(500001) }, ["za_duzy", 400, "Plik jest za duży."]],
    [{ path: "../a.md", content: "x" }, ["zla_sciezka", 400, "niedozwolony fragment ścieżki"]],
    [{ path: ".orvela/wersje/a.md/x", content: "x" }, ["zla_sciezka", 400, "ukryte pliki i foldery są niedozwolone"]],
    [{ path: "node_modules/a.js", content: "x" }, ["zla_sciezka", 400, S.MESSAGES.hiddenPath]],
    [{ path: "a/Thumbs.db", content: "x" }, ["zla_sciezka", 400, S.MESSAGES.hiddenPath]],
    [null, ["zla_sciezka", 400, "ścieżka musi być tekstem"]],
  ];
  for (const [body, expected] of cases) {
    assert.deepEqual(Object.values(await refusal(api("PUT", "/file", body))), expected, JSON.stringify(body)?.slice(0, 80));
  }
  assert.equal(disk.read("notatki/a.md").toString(), "raz\n");
  assert.equal(changed.length, 1);

  // With the ETag it was read with, and without any: both write.
  const withEtag = await api("PUT", "/file", { path: "notatki/a.md", content: "dwa\n", base_etag: created.etag });
  assert.equal(withEtag.prev_version_id, created.version_id);
  assert.equal(withEtag.diff, simpleDiff("raz\n", "dwa\n"));
  disk.write("notatki/a.md", "z zewnątrz\n");
  const without = await api("PUT", "/file", { path: "notatki/a.md", content: "trzy\n" });
  assert.notEqual(without.prev_version_id, withEtag.version_id, "the outside change was kept as a version");
  assert.equal(disk.read("notatki/a.md").toString(), "trzy\n");
});

test("GET /file shows the newest version's id only while the file holds its bytes", async () => {
  const { disk, api } = setup();
  const put = await api("PUT", "/file", { path: "a.md", content: "treść", base_etag: null });
  const view = await api("GET", "/file?path=a.md");
  assert.deepEqual(view, {
    path: "a.md", size: 7, etag: put.etag, version_id: put.version_id,
    last_modified: view.last_modified, binary: false, content: "treść",
  });
  disk.write("a.md", "inny edytor");
  assert.equal((await api("GET", "/file?path=a.md")).version_id, null);
  const history = await api("GET", "/file/versions?path=a.md");
  assert.equal(history.versions.length, 2);
  assert.equal((await api("GET", "/file?path=a.md")).version_id, history.versions[0].versionId);

  const old = await api("GET", "/file?path=a.md&version_id=" + put.version_id);
  assert.equal(old.content, "treść");
  assert.equal(old.version_id, put.version_id);
  assert.equal(old.last_modified, new Date(S.versionTime(put.version_id)).toISOString());

  disk.write("obraz.png", Buffer.from([0x89, 0x50, 0, 1]));
  const binary = await api("GET", "/file?path=obraz.png");
  assert.deepEqual([binary.binary, binary.content, binary.size], [true, null, 4]);
  const cases = [
    ["/file?path=brak.md", ["brak_pliku", 404, "Nie ma takiego pliku."]],
    ["/file?path=a.md&version_id=000000000-000000", ["brak_pliku", 404, "Nie ma takiej wersji."]],
    ["/file?path=a.md&version_id=..%2F..%2Fa.md", ["brak_pliku", 404, "Nie ma takiej wersji."]],
    ["/file?path=.git%2Fconfig", ["zla_sciezka", 400, "ukryte pliki i foldery są niedozwolone"]],
    ["/file", ["zla_sciezka", 400, "ścieżka musi być tekstem"]],
  ];
  for (const [path, expected] of cases) assert.deepEqual(Object.values(await refusal(api("GET", path))), expected, path);
});

test("GET /file/versions records a deletion made outside and lists newest first", async () => {
  const { disk, api } = setup();
  await api("PUT", "/file", { path: "a.md", content: "1", base_etag: null });
  await api("PUT", "/file", { path: "a.md", content: "22" });
  disk.remove("a.md");
  const { path, versions } = await api("GET", "/file/versions?path=a.md");
  assert.equal(path, "a.md");
  assert.deepEqual(versions.map((v) => [v.isLatest, v.size, v.deleteMarker]), [[true, 0, true], [false, 2, false], [false, 1, false]]);
  assert.deepEqual(Object.keys(versions[0]), ["versionId", "isLatest", "lastModified", "size", "deleteMarker"]);
  // Asking again adds nothing; a path that never existed has no history.
  assert.equal((await api("GET", "/file/versions?path=a.md")).versions.length, 3);
  assert.deepEqual((await api("GET", "/file/versions?path=nigdy.md")).versions, []);
  assert.deepEqual(disk.files(".orvela/wersje/nigdy.md"), []);
});

test("a file held under two Unicode spellings is neither shown as deleted nor written", async () => {
  const { disk, clock, api } = setup();
  await api("PUT", "/file", { path: "\u017C.md", content: "1", base_etag: null });
  disk.write("z\u0307.md", "drugi");
  clock.now += 1500;
  assert.deepEqual((await api("GET", "/files")).files, []);
  assert.equal((await api("GET", "/file/versions?path=%C5%BC.md")).versions.length, 1, "no deletion marker");
  assert.deepEqual(Object.values(await refusal(api("PUT", "/file", { path: "\u017C.md", content: "x" }))).slice(0, 2), ["konflikt", 409]);
  assert.deepEqual(Object.values(await refusal(api("POST", "/file/restore", { path: "\u017C.md", version_id: (await api("GET", "/file/versions?path=%C5%BC.md")).versions[0].versionId }))), ["konflikt", 409, S.MESSAGES.sameName]);
  assert.equal(disk.read("\u017C.md").toString(), "1");
  assert.equal(disk.read("z\u0307.md").toString(), "drugi");
});

test("a write the folder itself stands in the way of says why, not that the file changed", async () => {
  const { disk, clock, api } = setup();
  disk.mkdir("notatki");
  disk.write("\u017C.md", "nfc");
  disk.write("z\u0307.md", "nfd");
  const cases = [
    // [body, message]
    [{ path: "notatki", content: "x", base_etag: null }, S.MESSAGES.taken],
    [{ path: "notatki", content: "x" }, S.MESSAGES.taken],
    [{ path: "\u017C.md", content: "x", base_etag: null }, S.MESSAGES.sameName],
    [{ path: "\u017C.md/nowy.md", content: "x", base_etag: null }, S.MESSAGES.sameName],
  ];
  for (const [body, message] of cases) {
    clock.now += 1500;
    assert.deepEqual(Object.values(await refusal(api("PUT", "/file", body))), ["konflikt", 409, message], JSON.stringify(body));
  }
  assert.deepEqual(disk.files(), ["z\u0307.md", "\u017C.md"].sort());
});

test("DELETE /file leaves a marker, and a restore brings the file back", async () => {
  const { disk, api } = setup();
  const put = await api("PUT", "/file", { path: "a.md", content: "treść", base_etag: null });
  const del = await api("DELETE", "/file?path=a.md");
  assert.deepEqual(Object.keys(del), ["path", "deleted", "prev_version_id", "version_id"]);
  assert.equal(del.prev_version_id, put.version_id);
  assert.equal(disk.read("a.md"), null);
  assert.ok(disk.files(".orvela/wersje/a.md").some((p) => p.endsWith(del.version_id + ".usuniety")));
  assert.deepEqual(Object.values(await refusal(api("DELETE", "/file?path=a.md"))), ["brak_pliku", 404, "Nie ma takiego pliku."]);

  const back = await api("POST", "/file/restore", { path: "a.md", version_id: del.prev_version_id, expect_version_id: null });
  assert.equal(back.restored, del.prev_version_id);
  assert.equal(disk.read("a.md").toString(), "treść");
  // Restore to no file, then to nothing again.
  const gone = await api("POST", "/file/restore", { path: "a.md", version_id: null, expect_version_id: back.version_id });
  assert.equal(disk.read("a.md"), null);
  assert.match(gone.version_id, S.VERSION_RE);
  assert.deepEqual(await api("POST", "/file/restore", { path: "a.md", version_id: null }), { path: "a.md", version_id: null, restored: null });
});

test("POST /file/restore checks the expected version and changes nothing on a conflict", async () => {
  const { disk, api } = setup();
  const v1 = await api("PUT", "/file", { path: "a.md", content: "jeden", base_etag: null });
  const v2 = await api("PUT", "/file", { path: "a.md", content: "dwa" });
  const conflict = ["konflikt", 409, "Plik zmienił się po tej zmianie, cofnięcie mogłoby nadpisać nowszą wersję. Otwórz historię wersji pliku."];
  const cases = [
    // [body, refusal]
    [{ version_id: v1.version_id, expect_version_id: v1.version_id }, conflict],
    [{ version_id: v1.version_id, expect_version_id: null }, conflict],
    [{ version_id: v1.version_id, expect_version_id: "zzzzzzzzz-ffffff" }, conflict],
    [{ version_id: v1.version_id, expect_version_id: "../../a.md" }, conflict],
    [{ version_id: "000000000-000000", expect_version_id: v2.version_id }, ["konflikt", 409, "Nie ma takiej wersji."]],
    [{ version_id: "../../../a.md" }, ["konflikt", 409, "Nie ma takiej wersji."]],
    [{ version_id: "" }, ["brak_wersji", 400, "Podaj wersję."]],
    [{}, ["brak_wersji", 400, "Podaj wersję."]],
  ];
  const filesBefore = disk.files();
  for (const [body, expected] of cases) {
    assert.deepEqual(Object.values(await refusal(api("POST", "/file/restore", { path: "a.md", ...body }))), expected, JSON.stringify(body));
  }
  assert.equal(disk.read("a.md").toString(), "dwa");
  assert.deepEqual(disk.files(), filesBefore);

  const restored = await api("POST", "/file/restore", { path: "a.md", version_id: v1.version_id, expect_version_id: v2.version_id });
  assert.deepEqual(restored, { path: "a.md", version_id: restored.version_id, restored: v1.version_id });
  assert.equal(disk.read("a.md").toString(), "jeden");
});

test("a restored version keeps binary bytes exactly", async () => {
  const { disk, store, api } = setup();
  const bytes = Buffer.from([0, 255, 1, 0xc3, 0x28, 10]);
  disk.write("plik.bin", bytes);
  const first = (await api("GET", "/file/versions?path=plik.bin")).versions[0].versionId;
  disk.write("plik.bin", "nadpisany");
  await api("POST", "/file/restore", { path: "plik.bin", version_id: first });
  assert.deepEqual(disk.read("plik.bin"), bytes);
  assert.deepEqual(Buffer.from((await store.readVersion("plik.bin", first)).body), bytes);
});

test("a file too large to read is never overwritten, deleted, restored over or kept as a version", async () => {
  const { disk, api } = setup();
  const big = Buffer.alloc(3 * 1000 * 1000, 0x61);
  disk.write("duzy.md", big);
  disk.write(".orvela/wersje/duzy.md/000000001-000000", "stara");
  const view = await api("GET", "/file?path=duzy.md");
  assert.deepEqual([view.size, view.binary, view.content, view.version_id], [big.length, true, null, null]);
  const tooLarge = ["za_duzy", 400, S.MESSAGES.tooLarge];
  const calls = [
    ["PUT", "/file", { path: "duzy.md", content: "mały" }],
    ["PUT", "/file", { path: "duzy.md", content: "mały", base_etag: view.etag }],
    ["DELETE", "/file?path=duzy.md"],
    ["POST", "/file/restore", { path: "duzy.md", version_id: "000000001-000000" }],
    ["POST", "/file/restore", { path: "duzy.md", version_id: null }],
  ];
  for (const [method, path, body] of calls) {
    assert.deepEqual(Object.values(await refusal(api(method, path, body))), tooLarge, method + " " + JSON.stringify(body));
  }
  const history = await api("GET", "/file/versions?path=duzy.md");
  assert.deepEqual(history.versions.map((v) => v.versionId), ["000000001-000000"]);
  assert.deepEqual(disk.read("duzy.md"), big);
});

test("conversations: list, open with the display history, delete, and bad ids", async () => {
  const { disk, store, api } = setup();
  assert.deepEqual(await api("GET", "/conversations"), { conversations: [] });
  const id = "mjuohs00-0123456789";
  const messages = [
    { role: "user", parts: [{ type: "text", text: "hej" }], ts: "2026-01-01T00:00:00.000Z" },
    { role: "assistant", provider: "p", model: "m", parts: [{ type: "opaque", data: "x" }, { type: "text", text: "cześć" }], ts: "2026-01-01T00:00:01.000Z" },
  ];
  await store.saveConversation({ conv: id, title: "Hej", created_at: "2026-01-01T00:00:00.000Z", turns: 1 }, messages);
  assert.deepEqual((await api("GET", "/conversations")).conversations.map((c) => c.conv), [id]);
  const opened = await api("GET", "/conversations/" + q(id));
  assert.equal(opened.title, "Hej");
  assert.deepEqual(opened.messages[1].parts, [{ type: "text", text: "cześć" }]);
  const cases = [
    ["GET", "/conversations/abc", ["zla_rozmowa", 400, "Zły identyfikator rozmowy."]],
    ["GET", "/conversations/%E0%A4%A", ["zla_rozmowa", 400, "Zły identyfikator rozmowy."]],
    ["DELETE", "/conversations/..%2Fx", ["zla_rozmowa", 400, "Zły identyfikator rozmowy."]],
    ["GET", "/conversations/aaa-0123456789", ["zla_rozmowa", 404, "Nie ma takiej rozmowy."]],
    ["POST", "/conversations", ["nie_ma", 404, "Nieznany adres."]],
    ["PUT", "/files", ["nie_ma", 404, "Nieznany adres."]],
    ["POST", "/export", ["pliki_na_komputerze", 400, "Twoje pliki są już w folderze „Mój AI” na komputerze."]],
    ["POST", "/import", ["pliki_na_komputerze", 400, "Twoje pliki są już w folderze „Mój AI” na komputerze."]],
    ["GET", "/me", ["nie_ma", 404, "Nieznany adres."]],
  ];
  for (const [method, path, expected] of cases) assert.deepEqual(Object.values(await refusal(api(method, path))), expected, method + " " + path);
  assert.deepEqual(await api("DELETE", "/conversations/aaa-0123456789"), { deleted: true });

  // A conversation file that cannot be read says so and stays.
  disk.write(".orvela/rozmowy/" + id + ".json", "{uszkodzony");
  assert.deepEqual(Object.values(await refusal(api("GET", "/conversations/" + id))), ["zla_rozmowa", 409, S.MESSAGES.unreadableConversation]);
  assert.equal(disk.read(".orvela/rozmowy/" + id + ".json").toString(), "{uszkodzony");

  assert.deepEqual(await api("DELETE", "/conversations/" + id), { deleted: true });
  assert.deepEqual(disk.files(".orvela/rozmowy"), []);
});

test("calls wait until the mode is ready", async () => {
  const disk = new MemoryDisk();
  disk.write("a.md", "a");
  let release;
  const ready = new Promise((r) => (release = r));
  const store = S.createLocalStore(disk.root("AI"), { locks: null });
  const { api } = createLocalApi(store, { folderName: () => "AI", whenReady: () => ready });
  let answered = false;
  const pending = api("GET", "/files").then((a) => ((answered = true), a));
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(answered, false);
  release();
  assert.equal((await pending).files.length, 1);
});
