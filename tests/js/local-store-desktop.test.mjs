// The local mode's store and API over the application's own folder handles
// (/__desktop/folder.js) on a core whose folder commands work on a real
// temporary folder: what the user sees on disk after each change.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { DiskFolderCore, diskFolderPage } from "./lib/folder-core-disk.mjs";
import { importDistModule } from "./lib/dist-modules.mjs";
import { rejection } from "./lib/rejection.mjs";

const S = await importDistModule("czat/local-store.js");
const { createLocalApi } = await importDistModule("czat/local-api.js");

async function picked(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvela-local-"));
  for (const [rel, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel), content);
  }
  const core = new DiskFolderCore(dir, { name: "AI" });
  const page = diskFolderPage(core);
  const root = await page.folder.showDirectoryPicker({ mode: "readwrite" });
  const store = S.createLocalStore(root, { locks: null });
  const { api } = createLocalApi(store, { folderName: () => root.name });
  const disk = (rel) => {
    const full = path.join(dir, rel);
    return fs.existsSync(full) ? fs.readFileSync(full) : null;
  };
  const versionNames = (rel) => {
    const full = path.join(dir, ".orvela/wersje", rel);
    return fs.existsSync(full) ? fs.readdirSync(full).sort() : [];
  };
  return { dir, core, store, api, disk, versionNames, cleanup: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

async function refusal(promise) {
  const e = await rejection(promise, "a refusal");
  return [e.code ?? e.name, e.status];
}

test("the scan takes sizes and times from the listings, with no call per file", async () => {
  const files = { "ja.md": "ja", ".git/HEAD": "ref", "node_modules/x/i.js": "x", "duzy.bin": Buffer.alloc(3000000, 1) };
  for (let i = 0; i < 40; i++) files["p" + (i % 4) + "/n" + i + ".md"] = "notatka " + i;
  const t = await picked(files);
  try {
    const list = await t.store.list();
    assert.equal(list.length, 42);
    assert.deepEqual(list.find((f) => f.path === "duzy.bin").size, 3000000);
    assert.equal(list.find((f) => f.path === "ja.md").lastModified,
      new Date(Math.floor(fs.statSync(path.join(t.dir, "ja.md")).mtimeMs)).toISOString());
    // The root and the four folders: one listing each, no stat, no read.
    assert.deepEqual(t.core.counts(), { folder_pick: 1, folder_list: 5 });
    const big = await t.store.get("duzy.bin");
    assert.equal(big.etag, '"duzy-3000000-' + Math.floor(fs.statSync(path.join(t.dir, "duzy.bin")).mtimeMs) + '"');
    assert.equal(t.core.counts().folder_read, undefined, "a large file is never read");
  } finally {
    t.cleanup();
  }
});

test("saves, outside changes, deletion and restores, as they land on disk", async () => {
  const t = await picked({ "notatki/plan.md": "start\n", "desktop.ini": "[x]" });
  try {
    let etag = (await t.api("GET", "/file?path=notatki%2Fplan.md")).etag;
    const ids = [];
    for (const text of ["jeden\n", "dwa\n", "trzy\n"]) {
      const put = await t.api("PUT", "/file", { path: "notatki/plan.md", content: text, base_etag: etag });
      etag = put.etag;
      ids.push(put.version_id);
    }
    assert.equal(t.disk("notatki/plan.md").toString(), "trzy\n");
    // The first save kept the text it replaced; every save is a version.
    assert.equal(t.versionNames("notatki/plan.md").length, 4);
    assert.deepEqual(t.versionNames("notatki/plan.md").slice(1), ids);

    fs.writeFileSync(path.join(t.dir, "notatki/plan.md"), "poprawione obok\n");
    const history = await t.api("GET", "/file/versions?path=notatki%2Fplan.md");
    const newest = history.versions[0].versionId;
    assert.equal(t.disk(".orvela/wersje/notatki/plan.md/" + newest).toString(), "poprawione obok\n");

    const del = await t.api("DELETE", "/file?path=notatki%2Fplan.md");
    assert.equal(t.disk("notatki/plan.md"), null);
    assert.deepEqual(t.disk(".orvela/wersje/notatki/plan.md/" + del.version_id + ".usuniety"), Buffer.alloc(0));

    // A restore that expects the file still there is stale: nothing changes.
    const before = t.versionNames("notatki/plan.md");
    assert.deepEqual(await refusal(t.api("POST", "/file/restore",
      { path: "notatki/plan.md", version_id: ids[0], expect_version_id: newest })), ["konflikt", 409]);
    assert.equal(t.disk("notatki/plan.md"), null);
    assert.deepEqual(t.versionNames("notatki/plan.md"), before);

    await t.api("POST", "/file/restore", { path: "notatki/plan.md", version_id: del.prev_version_id, expect_version_id: del.version_id });
    assert.equal(t.disk("notatki/plan.md").toString(), "poprawione obok\n");

    // A system file and a hidden path stay as they are.
    assert.deepEqual(await refusal(t.api("PUT", "/file", { path: "desktop.ini", content: "nowe" })), ["zla_sciezka", 400]);
    assert.equal(t.disk("desktop.ini").toString(), "[x]");
    assert.deepEqual(fs.readdirSync(path.join(t.dir, "notatki")), ["plan.md"], "no temporary file is left");
  } finally {
    t.cleanup();
  }
});

test("conversations live in the hidden folder and a new file is made with its folders", async () => {
  const t = await picked({});
  try {
    const id = S.newConversationId();
    await t.store.saveConversation({ conv: id, title: "Test" }, [{ role: "user", parts: [], ts: "x" }]);
    assert.deepEqual(fs.readdirSync(path.join(t.dir, ".orvela/rozmowy")).sort(), [id + ".json", id + ".meta.json"]);
    assert.equal((await t.api("GET", "/conversations")).conversations[0].conv, id);
    await t.api("PUT", "/file", { path: "a/b/c.md", content: "c", base_etag: null });
    assert.equal(t.disk("a/b/c.md").toString(), "c");
    assert.deepEqual((await t.store.list()).map((f) => f.path), ["a/b/c.md"]);
    await t.api("DELETE", "/conversations/" + id);
    assert.deepEqual(fs.readdirSync(path.join(t.dir, ".orvela/rozmowy")), []);
  } finally {
    t.cleanup();
  }
});
