// The local mode's folder store over an in-memory folder: the scan and its
// rules, reads and ETags, versions, conditional writes, conversations and locks.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { MemoryDisk } from "./lib/dir-handle-fake.mjs";
import { rejection } from "./lib/rejection.mjs";
import { importDistModule } from "./lib/dist-modules.mjs";

const S = await importDistModule("czat/local-store.js");

function setup({ locks = null } = {}) {
  const disk = new MemoryDisk();
  const clock = { now: 1767225600000 };
  const store = S.createLocalStore(disk.root("AI"), { now: () => clock.now, locks });
  return { disk, clock, store };
}

const versionFiles = (disk, path) => disk.files(".orvela/wersje/" + path).map((p) => p.slice(p.lastIndexOf("/") + 1));

test("the scan lists the user's files and leaves out hidden, system, unsafe and too deep ones", async () => {
  const { disk, store } = setup();
  const nfd = "z\u0307olw.md"; // "żolw.md" written decomposed
  const cases = [
    // [path on disk, listed as]
    ["ja.md", "ja.md"],
    ["kontekst/firma.md", "kontekst/firma.md"],
    ["a/b/c/d/e/f/g/8.md", "a/b/c/d/e/f/g/8.md"],
    ["a/b/c/d/e/f/g/h/9.md", null],
    [".git/config", null],
    [".orvela/rozmowy/x.json", null],
    [".ukryty.md", null],
    ["node_modules/x/index.js", null],
    ["__MACOSX/ja.md", null],
    ["sub/desktop.ini", null],
    ["Thumbs.db", null],
    ["Icon\r", null],
    ["zły\\znak.md", null],
    ["linia\u0001.md", null],
    ["x".repeat(121) + ".md", null],
    ["d/" + "y".repeat(117) + ".md", "d/" + "y".repeat(117) + ".md"],
    [Array.from({ length: 3 }, () => "p".repeat(100)).join("/") + "/z.md", null],
    [nfd, "\u017Colw.md"],
    ["Zebra.md", "Zebra.md"],
    ["ą.md", "ą.md"],
  ];
  for (const [p] of cases) disk.write(p, "x");
  const listed = (await store.list()).map((f) => f.path);
  const expected = cases.filter(([, as]) => as !== null).map(([, as]) => as).sort();
  assert.deepEqual(listed, expected);
  const [first] = await store.list();
  assert.deepEqual(Object.keys(first), ["path", "size", "lastModified"]);
  // The decomposed name is read and written through its own handle.
  assert.equal(Buffer.from((await store.get("\u017Colw.md")).body).toString(), "x");
  await store.put("\u017Colw.md", "nowe", {});
  assert.equal(disk.read(nfd).toString(), "nowe");
  assert.equal(disk.read("\u017Colw.md"), null);
});

test("two names that differ only by normalisation are both left out and never written", async () => {
  const { disk, store } = setup();
  disk.write("\u017C.md", "nfc");
  disk.write("z\u0307.md", "nfd");
  disk.write("k\u00F3t/a.md", "1");
  disk.write("ko\u0301t/a.md", "2");
  disk.write("inny.md", "3");
  assert.deepEqual((await store.list()).map((f) => f.path), ["inny.md"]);
  assert.equal(await store.get("\u017C.md"), null);
  for (const path of ["\u017C.md", "k\u00F3t/a.md", "k\u00F3t/nowy.md"]) {
    const e = await rejection(store.put(path, "nadpisane", {}));
    assert.equal(e.code, "konflikt", path);
  }
  assert.equal(disk.read("\u017C.md").toString(), "nfc");
  assert.equal(disk.read("z\u0307.md").toString(), "nfd");
  assert.deepEqual(disk.files("k\u00F3t"), ["k\u00F3t/a.md"]);
  assert.equal(await store.isAmbiguous("k\u00F3t/a.md"), true);
  assert.equal(await store.isAmbiguous("inny.md"), false);
});

test("a folder that cannot be listed is left out; a root that cannot be listed fails", async () => {
  const { disk, clock, store } = setup();
  disk.write("ja.md", "x");
  disk.write("zamkniety/tajne.md", "x");
  disk.write("zamkniety/glebiej/a.md", "x");
  disk.fail("list", "zamkniety", "NotAllowedError");
  assert.deepEqual((await store.list()).map((f) => f.path), ["ja.md"]);
  disk.clearFailures();
  disk.fail("list", "", "NotAllowedError");
  clock.now += 1500;
  assert.equal((await rejection(store.list())).name, "NotAllowedError");
});

test("a scan of more than 50 000 entries fails; 50 000 are fine", async () => {
  const { disk, store } = setup();
  const dir = disk.top;
  dir.children.set("sub", { kind: "directory", children: new Map() });
  const sub = dir.children.get("sub");
  for (let i = 0; i < 49999; i++) sub.children.set("f" + i + ".md", { kind: "file", bytes: Buffer.from("x"), mtime: 1 });
  assert.equal((await store.list()).length, 49999); // 49 999 files and their folder
  sub.children.set("one-more.md", { kind: "file", bytes: Buffer.from("x"), mtime: 1 });
  const e = await rejection(store.scan({ fresh: true }));
  assert.equal(e.code, "za_duzy_folder");
  assert.equal(e.status, 400);
  assert.equal(e.message, "W folderze jest ponad 50 000 elementów. Wskaż mniejszy folder, np. swój folder AI.");
  assert.equal((await rejection(store.get("sub/f1.md"))).code, "za_duzy_folder");
});

test("a scan is reused for 1500 ms; a read of a file it misses looks again", async () => {
  const { disk, clock, store } = setup();
  disk.write("a.md", "a");
  assert.equal((await store.list()).length, 1);
  disk.write("b.md", "b");
  clock.now += 1499;
  assert.equal((await store.list()).length, 1);
  assert.equal(Buffer.from((await store.get("b.md")).body).toString(), "b");
  assert.equal((await store.list()).length, 2);
  // A file gone since the scan reads as no file, not as an error.
  disk.remove("a.md");
  assert.equal(await store.get("a.md"), null);
  assert.deepEqual((await store.list()).map((f) => f.path), ["b.md"]);
});

test("a file removed while a scan runs is not listed after it", async () => {
  const { disk, store } = setup();
  disk.write("a.md", "a");
  for (let i = 0; i < 50; i++) disk.write("d" + i + "/x.md", "x");
  await store.list();
  const hold = disk.hold("d7");
  const scanning = store.scan({ fresh: true });
  await hold.reached; // the root is listed, a.md still in it
  assert.equal(await store.removeFile("a.md"), true);
  hold.release();
  await scanning;
  assert.equal(disk.read("a.md"), null);
  assert.equal((await store.list()).some((f) => f.path === "a.md"), false);
});

test("stored files: ETags of content and of a file too large to read", async () => {
  const { disk, store } = setup();
  disk.write("a.md", "treść", { mtime: 1767225600123 });
  const big = Buffer.alloc(3 * 1024 * 1024, 7);
  disk.write("duzy.bin", big, { mtime: 1767225600999 });
  const a = await store.get("a.md");
  const hex = createHash("sha256").update("treść").digest("hex").slice(0, 20);
  assert.deepEqual({ ...a, body: Buffer.from(a.body).toString() }, {
    body: "treść", size: 7, etag: '"' + hex + '"', versionId: null, lastModified: "2026-01-01T00:00:00.123Z",
  });
  const reads = disk.callsOf("read").length;
  const d = await store.get("duzy.bin");
  assert.deepEqual([...d.body], [0]);
  assert.equal(d.size, big.length);
  assert.equal(d.etag, '"duzy-' + big.length + '-1767225600999"');
  assert.equal(disk.callsOf("read").length, reads, "a large file is never read");
  assert.equal(await store.get("brak.md"), null);
});

test("ids: versions strictly increase within a page, conversations have their form", () => {
  const ids = [S.newVersionId(1000), S.newVersionId(1000), S.newVersionId(999), S.newVersionId(5000)];
  for (const id of ids) assert.match(id, /^[0-9a-z]{9}-[0-9a-f]{6}$/);
  assert.deepEqual([...ids].sort(), ids);
  assert.equal(new Set(ids.map(S.versionTime)).size, 4);
  assert.equal(S.versionTime(S.newVersionId(1767225600000 * 2)), 1767225600000 * 2);
  const conv = S.newConversationId(1767225600000);
  assert.match(conv, /^mjuohs00-[0-9a-f]{10}$/);
  assert.match(conv, S.CONV_RE);
  assert.deepEqual(
    ["0000000ab-00ff00", "0000000ab-00ff00.usuniety", "0000000AB-00ff00", "0000000ab-00ff0", "x.usuniety"].map(S.parseVersionName),
    [{ id: "0000000ab-00ff00", deleteMarker: false }, { id: "0000000ab-00ff00", deleteMarker: true }, null, null, null],
  );
});

test("put keeps every write as a version, a snapshot of outside changes, and at most 20", async () => {
  const { disk, store } = setup();
  const first = await store.put("n.md", "jeden", { ifNoneMatch: "*" });
  assert.equal(first.prevVersionId, null);
  assert.match(first.versionId, S.VERSION_RE);
  assert.equal(first.etag, (await store.get("n.md")).etag);
  // The same text again: the snapshot is the version already there.
  const same = await store.put("n.md", "jeden", { ifMatch: first.etag });
  assert.equal(same.prevVersionId, first.versionId);
  assert.equal(versionFiles(disk, "n.md").length, 2);
  // Another program changes the file: the change becomes a version first.
  disk.write("n.md", "z zewnątrz");
  const current = await store.get("n.md");
  const after = await store.put("n.md", "trzy", { ifMatch: current.etag });
  const versions = await store.listVersions("n.md");
  assert.deepEqual(versions.map((v) => v.id), [after.versionId, after.prevVersionId, same.versionId, first.versionId]);
  assert.equal(Buffer.from((await store.readVersion("n.md", after.prevVersionId)).body).toString(), "z zewnątrz");
  assert.deepEqual(versions.map((v) => v.size), [4, 11, 5, 5]);

  for (let i = 0; i < 25; i++) {
    const f = await store.get("n.md");
    await store.put("n.md", "wersja " + i, { ifMatch: f.etag });
  }
  const kept = await store.listVersions("n.md");
  assert.equal(kept.length, 20);
  assert.equal(Buffer.from((await store.readVersion("n.md", kept[0].id)).body).toString(), "wersja 24");
  assert.equal(versionFiles(disk, "n.md").length, 20);
});

test("put refuses failed conditions and paths or files it must not touch", async () => {
  const { disk, store } = setup();
  disk.write("a.md", "a");
  disk.write("node_modules/x.js", "kod");
  disk.write("duzy.bin", Buffer.alloc(2000001, 1));
  const stale = (await store.get("a.md")).etag;
  disk.write("a.md", "zmiana obok");
  const cases = [
    // [path, condition, code]
    ["a.md", { ifMatch: stale }, "konflikt"],
    ["a.md", { ifNoneMatch: "*" }, "konflikt"],
    ["brak.md", { ifMatch: '"abc"' }, "konflikt"],
    ["node_modules/x.js", {}, "zla_sciezka"],
    [".orvela/rozmowy/x.json", {}, "zla_sciezka"],
    ["desktop.ini", {}, "zla_sciezka"],
    ["duzy.bin", {}, "za_duzy"],
  ];
  for (const [path, condition, code] of cases) {
    const e = await rejection(store.put(path, "nowe", condition));
    assert.equal(e.code, code, path);
  }
  assert.equal(disk.read("a.md").toString(), "zmiana obok");
  assert.equal(disk.read("node_modules/x.js").toString(), "kod");
  assert.equal(disk.read("duzy.bin").length, 2000001);
  assert.deepEqual(disk.files(".orvela"), [], "no version was saved, least of all a placeholder");
  assert.equal((await rejection(store.get("node_modules/x.js"))).code, "zla_sciezka");
  assert.equal((await rejection(store.removeFile("Thumbs.db"))).code, "zla_sciezka");
});

test("a new file never replaces an entry the scan did not hold", async () => {
  const { disk, store } = setup();
  disk.mkdir("notatki");
  const e = await rejection(store.put("notatki", "tekst", { ifNoneMatch: "*" }));
  assert.equal(e.code, "konflikt");
  assert.deepEqual(disk.files(), []);
});

test("bytes written but their version not saved: success without a version id", async () => {
  const { disk, store } = setup();
  disk.fail("create", ".orvela/wersje/a.md/", "QuotaExceededError");
  const r = await store.put("a.md", "treść", { ifNoneMatch: "*" });
  assert.equal(r.versionId, null);
  assert.match(r.notice, /nie udało się zapisać jego wersji/);
  assert.equal(disk.read("a.md").toString(), "treść");
  assert.equal(r.etag, (await store.get("a.md")).etag);
  // A failed write of the file itself is reported as it comes.
  disk.fail("write", "b.md", "NotAllowedError");
  assert.equal((await rejection(store.put("b.md", "x", { ifNoneMatch: "*" }))).name, "NotAllowedError");
});

test("writes of one file run one after another, with or without Web Locks", async () => {
  for (const locks of [null, fakeLocks()]) {
    const { disk, store } = setup({ locks });
    const { etag } = await store.put("a.md", "0", {});
    // Five writers that all read the same ETag: exactly one may win, the others
    // must see its write instead of overwriting it.
    const results = await Promise.allSettled([1, 2, 3, 4, 5].map((n) => store.put("a.md", String(n), { ifMatch: etag })));
    const won = results.filter((r) => r.status === "fulfilled");
    assert.equal(won.length, 1, String(locks && "web locks"));
    assert.ok(results.every((r) => r.status === "fulfilled" || r.reason.code === "konflikt"));
    assert.equal(disk.read("a.md").toString(), String(results.indexOf(won[0]) + 1));
    assert.equal((await store.listVersions("a.md")).length, 2);
    if (locks) assert.deepEqual([...new Set(locks.names)], ["orvela-lokalny:plik:a.md"]);
  }
});

// A LockManager shared by several "pages", recording when holders overlap.
function fakeLocks() {
  const tails = new Map();
  const held = new Map();
  const manager = {
    overlaps: 0,
    names: [],
    request(name, fn) {
      manager.names.push(name);
      const before = tails.get(name) || Promise.resolve();
      const run = before.then(async () => {
        held.set(name, (held.get(name) || 0) + 1);
        if (held.get(name) > 1) manager.overlaps++;
        try {
          return await fn();
        } finally {
          held.set(name, held.get(name) - 1);
        }
      });
      tails.set(name, run.catch(() => {}));
      return run;
    },
  };
  return manager;
}

test("conversations are saved, listed newest first, loaded and deleted", async () => {
  const { disk, store } = setup();
  assert.deepEqual(await store.listConversations(), []);
  const meta = (conv, updated) => ({ conv, title: "t " + conv, created_at: "2026-01-01T00:00:00.000Z", updated_at: updated, turns: 1, tokens_in: 1, tokens_out: 2, cost_est: 0, provider: "p", model: "m" });
  const messages = [{ role: "user", parts: [{ type: "text", text: "cześć" }], ts: "2026-01-01T00:00:00.000Z" }];
  const bytes = await store.saveConversation(meta("abc-0123456789", "2026-01-02T00:00:00.000Z"), messages);
  await store.saveConversation(meta("abd-0123456789", "2026-01-03T00:00:00.000Z"), []);
  const fileText = disk.read(".orvela/rozmowy/abc-0123456789.json").toString();
  assert.equal(fileText, JSON.stringify({ version: 1, conversation_id: "abc-0123456789", messages }));
  assert.equal(bytes, Buffer.byteLength(fileText));
  disk.write(".orvela/rozmowy/zly.meta.json", "{");
  disk.write(".orvela/rozmowy/inny.meta.json", JSON.stringify({ conv: "ABC" }));
  const listed = await store.listConversations();
  assert.deepEqual(listed.map((m) => m.conv), ["abd-0123456789", "abc-0123456789"]);
  assert.equal(listed[1].bytes, bytes);
  assert.deepEqual(Object.keys(listed[1]).slice(-2), ["model", "bytes"]);
  const loaded = await store.loadConversation("abc-0123456789");
  assert.deepEqual(loaded.messages, messages);
  for (const id of ["abc", "zzz-0123456789", "../x"]) assert.equal(await store.loadConversation(id), null, id);
  // A missing conversation file reads as an empty conversation.
  disk.remove(".orvela/rozmowy/abd-0123456789.json");
  assert.deepEqual((await store.loadConversation("abd-0123456789")).messages, []);
  await store.deleteConversation("abc-0123456789");
  await store.deleteConversation("fff-0123456789");
  assert.deepEqual(disk.files(".orvela/rozmowy").filter((p) => p.includes("abc")), []);
});

test("a conversation file that cannot be read is refused and never overwritten", async () => {
  const cases = [
    // [what is on disk, how]
    ["{niepełny", "text"],
    [JSON.stringify({ version: 1, messages: "nie lista" }), "text"],
    [Buffer.from([0xff, 0xfe, 0x00]), "text"],
    ["{}", "unreadable"],
  ];
  for (const [content, how] of cases) {
    const { disk, store } = setup();
    const id = "abc-0123456789";
    disk.write(".orvela/rozmowy/" + id + ".meta.json", JSON.stringify({ conv: id, title: "t" }));
    disk.write(".orvela/rozmowy/" + id + ".json", content);
    if (how === "unreadable") disk.fail("read", ".orvela/rozmowy/" + id + ".json", "NotReadableError");
    const before = disk.read(".orvela/rozmowy/" + id + ".json");
    const load = await rejection(store.loadConversation(id));
    assert.deepEqual([load.code, load.status], ["zla_rozmowa", 409]);
    const save = await rejection(store.saveConversation({ conv: id, title: "t" }, []));
    assert.deepEqual([save.code, save.status], ["zla_rozmowa", 409]);
    assert.deepEqual(disk.read(".orvela/rozmowy/" + id + ".json"), before);
  }
});

test("a save that must find its conversation does not bring back a deleted one", async () => {
  const { disk, store } = setup();
  const id = "abc-0123456789";
  await store.saveConversation({ conv: id, turns: 0 }, []);
  await store.saveConversation({ conv: id, turns: 1 }, [], { mustExist: true });
  // A deletion asked for while a save runs waits for it, and the next save sees it.
  const saving = store.saveConversation({ conv: id, turns: 2 }, [], { mustExist: true });
  const deleting = store.deleteConversation(id);
  await saving;
  await deleting;
  const e = await rejection(store.saveConversation({ conv: id, turns: 3 }, [], { mustExist: true }));
  assert.deepEqual([e.code, e.status, e.gone], ["zla_rozmowa", 404, true]);
  assert.deepEqual(disk.files(".orvela/rozmowy"), []);
  const fresh = await rejection(setup().store.saveConversation({ conv: id }, [], { mustExist: true }));
  assert.equal(fresh.gone, true);
});

test("deleting a conversation reports a failed removal", async () => {
  const { disk, store } = setup();
  await store.saveConversation({ conv: "abc-0123456789" }, []);
  disk.fail("remove", ".orvela/rozmowy/abc-0123456789.json", "NotAllowedError");
  assert.equal((await rejection(store.deleteConversation("abc-0123456789"))).name, "NotAllowedError");
  assert.equal((await rejection(store.deleteConversation("abc"))).code, "zla_rozmowa");
});

test("two saves of one conversation from two pages never overlap", async () => {
  const disk = new MemoryDisk();
  const locks = fakeLocks();
  const pages = [0, 1].map(() => S.createLocalStore(disk.root("AI"), { locks }));
  const saves = [];
  for (let i = 0; i < 6; i++) {
    saves.push(pages[i % 2].saveConversation({ conv: "abc-0123456789", turns: i }, [{ role: "user", parts: [], n: i }]));
  }
  await Promise.all(saves);
  assert.equal(locks.overlaps, 0);
  assert.ok(locks.names.every((n) => n === "orvela-lokalny:rozmowa:abc-0123456789"));
  const file = JSON.parse(disk.read(".orvela/rozmowy/abc-0123456789.json"));
  const meta = JSON.parse(disk.read(".orvela/rozmowy/abc-0123456789.meta.json"));
  assert.equal(file.messages[0].n, meta.turns, "the meta belongs to the file beside it");
});
