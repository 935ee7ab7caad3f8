// The page's folder handles in the real application: a folder picked through the
// control seam, then created, written, listed, read and removed through the
// handles, with the same error names as the browser's own handles.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startApp, makeHome, waitForLoad, inPage } from "./lib/rig.mjs";

// Runs in the page: one scenario against a root handle, every step's outcome as
// [label, "ok", value] or [label, error name].
async function runScenarios() {
  async function scenario(root) {
    const out = [];
    const step = async (label, fn) => {
      try {
        const value = await fn();
        out.push([label, "ok", value === undefined ? null : value]);
      } catch (e) {
        out.push([label, e.name]);
      }
    };
    const none = () => null;
    let dir, file;
    await step("mkdir", async () => (dir = await root.getDirectoryHandle("notatki ż", { create: true })).name);
    await step("create", async () => (file = await dir.getFileHandle("a #1%.md", { create: true })).name);
    await step("write", async () => {
      const w = await file.createWritable();
      await w.write("cześć ");
      await w.write(new Uint8Array([0x21]));
      await w.close();
    });
    await step("read", async () => (await file.getFile()).text());
    await step("size", async () => (await file.getFile()).size);
    await step("list", async () => {
      const names = [];
      for await (const [name, handle] of dir.entries()) names.push(name + ":" + handle.kind);
      return names;
    });
    await step("missing file", () => dir.getFileHandle("brak.md").then(none));
    await step("missing folder", () => dir.getDirectoryHandle("brak").then(none));
    await step("file as folder", () => dir.getDirectoryHandle("a #1%.md").then(none));
    await step("folder as file", () => root.getFileHandle("notatki ż").then(none));
    await step("bad name", () => root.getFileHandle("a/b").then(none));
    await step("remove not empty", () => root.removeEntry("notatki ż"));
    await step("resolve", () => root.resolve(file));
    await step("same entry", () => file.isSameEntry(file));
    await step("remove missing", () => root.removeEntry("brak"));
    await step("remove recursive", () => root.removeEntry("notatki ż", { recursive: true }));
    await step("list after", async () => {
      const names = [];
      for await (const name of root.keys()) names.push(name);
      return names.filter((n) => n !== "keep.bin");
    });
    return out;
  }

  const root = await OrvelaDesktop.folder.showDirectoryPicker();
  const desktop = await scenario(root);
  let browser = null;
  if (navigator.storage && typeof navigator.storage.getDirectory === "function") {
    browser = await scenario(await navigator.storage.getDirectory());
  }
  return { desktop, browser, stored: { ...root } };
}

const EXPECTED = [
  ["mkdir", "ok", "notatki ż"],
  ["create", "ok", "a #1%.md"],
  ["write", "ok", null],
  ["read", "ok", "cześć !"],
  ["size", "ok", 9],
  ["list", "ok", ["a #1%.md:file"]],
  ["missing file", "NotFoundError"],
  ["missing folder", "NotFoundError"],
  ["file as folder", "TypeMismatchError"],
  ["folder as file", "TypeMismatchError"],
  ["bad name", "TypeError"],
  ["remove not empty", "InvalidModificationError"],
  ["resolve", "ok", ["notatki ż", "a #1%.md"]],
  ["same entry", "ok", true],
  ["remove missing", "NotFoundError"],
  ["remove recursive", "ok", null],
  ["list after", "ok", []],
];

test("handles on the picked folder work on the disk, with the browser's error names", async (t) => {
  const home = makeHome("folder");
  const picked = path.join(home, "Projekt");
  fs.mkdirSync(picked);
  const app = await startApp({ home });
  try {
    await waitForLoad(app.driver);
    await app.control.pickPath(picked);
    const result = await inPage(app.driver, runScenarios);
    assert.ok(result.value, JSON.stringify(result));
    const { desktop, browser, stored } = result.value;
    assert.deepEqual(desktop, EXPECTED);
    if (browser) {
      assert.deepEqual(browser, EXPECTED, "the browser's own handles agree");
    } else {
      t.diagnostic("navigator.storage.getDirectory() is not available on the application's scheme: no comparison");
    }
    assert.deepEqual(Object.keys(stored).sort(), ["_path", "_root", "kind", "name"]);
    assert.equal(stored.name, "Projekt");
    assert.deepEqual(fs.readdirSync(picked), []);

    // Large files travel as raw bytes both ways; a stored handle revives.
    const big = await inPage(app.driver, async (root) => {
      const handle = OrvelaDesktop.folder.reviveDirectoryHandle(root);
      const size = 100 * 1024 * 1024;
      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; i += 4096) bytes[i] = (i / 4096) & 0xff;
      const file = await handle.getFileHandle("keep.bin", { create: true });
      const writer = await file.createWritable();
      await writer.write(bytes);
      await writer.close();
      const back = new Uint8Array(await (await file.getFile()).arrayBuffer());
      let same = back.length === size;
      for (let i = 0; same && i < size; i += 4096) same = back[i] === ((i / 4096) & 0xff);
      return { same, length: back.length };
    }, stored);
    assert.deepEqual(big, { value: { same: true, length: 104857600 } });
    const onDisk = fs.readFileSync(path.join(picked, "keep.bin"));
    assert.equal(onDisk.length, 104857600);
    assert.equal(onDisk[4096 * 3], 3);

    // A cancelled picker and one that goes away.
    await app.control.pickCancel();
    const cancelled = await inPage(app.driver, () =>
      OrvelaDesktop.folder.showDirectoryPicker().catch((e) => [e.name, e.message]));
    assert.deepEqual(cancelled, { value: ["AbortError", "Wybór folderu anulowany."] });
    await app.control.pickAbort();
    const gone = await inPage(app.driver, () =>
      OrvelaDesktop.folder.showDirectoryPicker().catch((e) => [e.name, e.message]));
    assert.deepEqual(gone, { value: ["AbortError", "okno wyboru zamknięte"] });
  } finally {
    await app.stop();
  }
});
