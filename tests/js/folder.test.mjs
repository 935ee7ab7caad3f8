// The desktop folder handles (/__desktop/folder.js) against a fake core.
import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeCore, makePage } from "./lib/page_env.mjs";
import { rejection } from "./lib/rejection.mjs";

// The fake core, also keeping the options of a call (the raw write's headers).
class FolderCore extends FakeCore {
  invoke(cmd, args, options) {
    if (args instanceof Uint8Array || ArrayBuffer.isView(args)) {
      this.calls.push({ cmd, body: Buffer.from(args.buffer, args.byteOffset, args.byteLength), options });
      const answer = this.answers[cmd];
      try {
        return Promise.resolve(typeof answer === "function" ? answer(args, options) : answer ?? null);
      } catch (e) {
        return Promise.reject(e);
      }
    }
    return super.invoke(cmd, args);
  }
  api() {
    const api = super.api();
    api.core.invoke = (cmd, args, options) => this.invoke(cmd, args, options);
    return api;
  }
  commands() {
    return this.calls.map((c) => c.cmd);
  }
}

function folderPage({ inApp = true, before } = {}) {
  const core = new FolderCore();
  const page = makePage("https://localhost/czat/", { core: inApp ? core : undefined });
  if (before) before(page.window);
  page.load("__desktop/folder.js");
  return { ...page, core, folder: page.window.OrvelaDesktop?.folder };
}

// A page with a picked folder "AI" under id "r1".
async function pickedRoot() {
  const page = folderPage();
  page.core.answers.folder_pick = { id: "r1", name: "AI" };
  const root = await page.folder.showDirectoryPicker({ mode: "readwrite" });
  return { ...page, root };
}

const entry = (name, kind = "file", size = 3, mtime = 1734690000123.9) => ({ name, kind, size, mtime });

function assertError(error, name, message) {
  assert.equal(error.name, name);
  assert.equal(error.message, message);
}

test("outside the application the script defines nothing", () => {
  const page = folderPage({ inApp: false });
  assert.equal(page.window.OrvelaDesktop, undefined);
});

test("inside the application it adds folder and keeps the rest", () => {
  const page = folderPage({
    before: (w) => {
      w.OrvelaDesktop = { bridge: 1 };
      w.showDirectoryPicker = "native";
    },
  });
  assert.equal(page.window.OrvelaDesktop.bridge, 1);
  assert.equal(typeof page.folder.showDirectoryPicker, "function");
  assert.equal(typeof page.folder.reviveDirectoryHandle, "function");
  assert.equal(page.window.showDirectoryPicker, "native");
});

test("the picker answers a root handle or the page's cancel error", async () => {
  const { root, core, folder } = await pickedRoot();
  assert.deepEqual(core.calls[0], { cmd: "folder_pick", args: {} });
  assert.deepEqual({ ...root }, { kind: "directory", name: "AI", _root: "r1", _path: "" });
  core.answers.folder_pick = null;
  assertError(await rejection(folder.showDirectoryPicker()), "AbortError", "Wybór folderu anulowany.");
  core.answers.folder_pick = () => Promise.reject("AbortError: okno wyboru zamknięte");
  assertError(await rejection(folder.showDirectoryPicker()), "AbortError", "okno wyboru zamknięte");
});

test("core failures become errors named by their kind", async () => {
  const { root, core, window } = await pickedRoot();
  const cases = [
    // [what the core rejects with, name, message]
    ["NotFoundError: nie ma: a.md", "NotFoundError", "nie ma: a.md"],
    ["NotReadableError: a: b: c", "NotReadableError", "a: b: c"],
    ["TypeError: zła ścieżka", "TypeError", "zła ścieżka"],
    ["bez dwukropka", "NotReadableError", "bez dwukropka"],
    ["Not Found: x", "NotReadableError", "x"],
    [": x", "NotReadableError", ": x"],
    [new Error("QuotaExceededError: plik ma ponad 100 MB"), "QuotaExceededError", "plik ma ponad 100 MB"],
  ];
  for (const [failure, name, message] of cases) {
    core.answers.folder_mkdir = () => Promise.reject(failure);
    const error = await rejection(root.getDirectoryHandle("x", { create: true }));
    assertError(error, name, message);
    if (name === "TypeError") assert.equal(error.constructor, window.TypeError);
    else assert.ok(error instanceof window.DOMException, `${name} is a DOMException`);
  }
});

test("listing gives handles whose first getFile needs no command", async () => {
  const { root, core, window } = await pickedRoot();
  core.answers.folder_list = [entry("a.md"), entry("sub", "directory", 0, 0)];
  const handles = [];
  for await (const [name, handle] of root) handles.push([name, handle]);
  assert.deepEqual(core.callsOf("folder_list"), [{ root: "r1", path: "" }]);
  assert.deepEqual(handles.map(([n, h]) => [n, h.kind, h._path]), [["a.md", "file", "a.md"], ["sub", "directory", "sub"]]);
  assert.deepEqual(Object.keys(handles[0][1]), ["kind", "name", "_root", "_path"]);

  const file = handles[0][1];
  const got = await file.getFile();
  assert.deepEqual(core.callsOf("folder_stat"), []);
  assert.deepEqual({ ...got }, { name: "a.md", size: 3, lastModified: 1734690000123, type: "", webkitRelativePath: "" });
  core.answers.folder_stat = entry("a.md", "file", 9);
  assert.equal((await file.getFile()).size, 9);  // a kept entry serves once
  assert.equal(core.callsOf("folder_stat").length, 1);

  const names = [];
  for await (const name of handles[1][1].keys()) names.push(name);
  assert.deepEqual(core.callsOf("folder_list").at(-1), { root: "r1", path: "sub" });

  // An entry older than a second is not used.
  let now = 5000;
  window.Date.now = () => now;
  const sub = handles[1][1];
  core.answers.folder_list = [entry("b.md")];
  const [child] = await (async () => { const out = []; for await (const h of sub.values()) out.push(h); return out; })();
  now += 1000;
  await child.getFile();
  assert.deepEqual(core.callsOf("folder_stat").at(-1), { root: "r1", path: "sub/b.md" });

  // The age counts from the listing's answer, not from when the iteration
  // reaches an entry: a slow walk through a listing gets no stale sizes.
  core.answers.folder_list = [entry("c.md"), entry("d.md")];
  const walk = sub.values();
  await walk.next();
  now += 1000;
  const late = (await walk.next()).value;
  core.answers.folder_stat = entry("d.md", "file", 7);
  assert.equal((await late.getFile()).size, 7);
  assert.deepEqual(core.callsOf("folder_stat").at(-1), { root: "r1", path: "sub/d.md" });
});

test("getting handles by name checks the answer and the name", async () => {
  const { root, core } = await pickedRoot();
  const sub = await (async () => {
    core.answers.folder_stat = entry("d", "directory", 0);
    return root.getDirectoryHandle("d");
  })();
  assert.deepEqual({ ...sub }, { kind: "directory", name: "d", _root: "r1", _path: "d" });
  core.answers.folder_stat = null;
  assertError(await rejection(sub.getDirectoryHandle("x")), "NotFoundError", "Nie ma folderu „d/x”.");
  assertError(await rejection(sub.getFileHandle("y.md")), "NotFoundError", "Nie ma pliku „d/y.md”.");
  core.answers.folder_stat = entry("x");
  assertError(await rejection(sub.getDirectoryHandle("x")), "TypeMismatchError", "„d/x” to plik, nie folder.");
  core.answers.folder_stat = entry("y.md", "directory", 0);
  assertError(await rejection(sub.getFileHandle("y.md")), "TypeMismatchError", "„d/y.md” to folder, nie plik.");

  core.answers.folder_create_file = entry("n.md", "file", 0);
  const created = await sub.getFileHandle("n.md", { create: true });
  assert.deepEqual(core.callsOf("folder_create_file"), [{ root: "r1", path: "d/n.md" }]);
  const before = core.calls.length;
  assert.equal((await created.getFile()).size, 0);
  assert.equal(core.calls.length, before);  // from the creation's entry
  await sub.getDirectoryHandle("m", { create: true });
  assert.deepEqual(core.callsOf("folder_mkdir"), [{ root: "r1", path: "d/m" }]);
  await sub.removeEntry("m", { recursive: 1 });
  await sub.removeEntry("n.md");
  assert.deepEqual(core.callsOf("folder_remove"), [
    { root: "r1", path: "d/m", recursive: true },
    { root: "r1", path: "d/n.md", recursive: false },
  ]);

  const sent = core.calls.length;
  for (const bad of ["", ".", "..", "a/b", "a\\b", 5, undefined]) {
    for (const attempt of [() => root.getFileHandle(bad), () => root.getDirectoryHandle(bad, { create: true }), () => root.removeEntry(bad)]) {
      const error = await rejection(attempt());
      assertError(error, "TypeError", "Niepoprawna nazwa: " + bad);
    }
  }
  assert.equal(core.calls.length, sent);
});

test("a writer sends the whole file once, with the path percent-encoded", async () => {
  const { root, core, window } = await pickedRoot();
  core.answers.folder_create_file = entry("x", "file", 0);
  core.answers.folder_write = entry("#1 50% ż.md", "file", 12);
  const dir = await root.getDirectoryHandle("a b", { create: true });
  const file = await dir.getFileHandle("#1 50% ż.md", { create: true });
  const writer = await file.createWritable({ keepExistingData: true });
  await writer.write("ż");
  const view = new window.Uint8Array([9, 1, 2, 3, 9]).subarray(1, 4);
  await writer.write(view);
  await writer.write(new window.Uint8Array([4]).buffer);
  await writer.write(new window.Blob(["bl"]));
  await writer.write({ type: "write", data: "ob" });
  await writer.write({ type: "write", position: null, data: "!" });
  for (const params of [{ type: "write", position: 0, data: "x" }, { type: "seek", position: 0 }, { type: "truncate", size: 0 }]) {
    assertError(await rejection(writer.write(params)), "NotSupportedError", "Aplikacja zapisuje plik tylko w całości");
  }
  for (const data of [null, 5, undefined, { type: "write", data: 7 }]) {
    assertError(await rejection(writer.write(data)), "TypeError", "Nieobsługiwany rodzaj danych do zapisu");
  }
  assertError(await rejection(writer.seek(0)), "NotSupportedError", "Aplikacja zapisuje plik tylko w całości");
  assertError(await rejection(writer.truncate(0)), "NotSupportedError", "Aplikacja zapisuje plik tylko w całości");
  assert.equal(core.commands().includes("folder_write"), false);  // nothing before close

  await writer.close();
  const [write] = core.calls.filter((c) => c.cmd === "folder_write");
  assert.deepEqual([...write.body], [...Buffer.from("ż"), 1, 2, 3, 4, ...Buffer.from("blob!")]);
  assert.deepEqual(JSON.parse(JSON.stringify(write.options)), {
    headers: { "x-orvela-root": "r1", "x-orvela-path": "a%20b%2F%231%2050%25%20%C5%BC.md" },
  });
  const before = core.calls.length;
  assert.equal((await file.getFile()).size, 12);  // the written entry, no command
  assert.equal(core.calls.length, before);
  assertError(await rejection(writer.close()), "TypeError", "Zapis jest już zamknięty");
  assertError(await rejection(writer.write("x")), "TypeError", "Zapis jest już zamknięty");

  const empty = await file.createWritable();
  await empty.close();
  assert.equal(core.calls.filter((c) => c.cmd === "folder_write").at(-1).body.length, 0);

  const aborted = await file.createWritable();
  await aborted.write("lost");
  await aborted.abort();
  assertError(await rejection(aborted.close()), "TypeError", "Zapis jest już zamknięty");
  assert.equal(core.calls.filter((c) => c.cmd === "folder_write").length, 2);
});

test("a failed close leaves the writer done", async () => {
  const { root, core } = await pickedRoot();
  core.answers.folder_create_file = entry("f", "file", 0);
  core.answers.folder_write = () => Promise.reject("QuotaExceededError: plik ma ponad 100 MB");
  const writer = await (await root.getFileHandle("f", { create: true })).createWritable();
  await writer.write("x");
  assertError(await rejection(writer.close()), "QuotaExceededError", "plik ma ponad 100 MB");
  assertError(await rejection(writer.close()), "TypeError", "Zapis jest już zamknięty");
});

test("file contents arrive as bytes in any of the accepted shapes", async () => {
  const { root, core, window } = await pickedRoot();
  core.answers.folder_stat = entry("f.md");
  const file = await (await root.getFileHandle("f.md")).getFile();
  const shapes = [
    [new window.Uint8Array([104, 105]).buffer, [104, 105]],
    [new window.Uint8Array([0, 104, 105, 0]).subarray(1, 3), [104, 105]],
    [[104, 105], [104, 105]],
    [new window.Uint8Array([0xff, 0x61]).buffer, [0xff, 0x61]],
  ];
  for (const [answer, bytes] of shapes) {
    core.answers.folder_read = answer;
    assert.deepEqual([...(await file.bytes())], bytes);
    assert.equal((await file.arrayBuffer()).byteLength, bytes.length);
  }
  assert.equal(await file.text(), "\uFFFDa");
  assert.deepEqual(core.callsOf("folder_read").at(-1), { root: "r1", path: "f.md" });
  for (const answer of ["hi", null, { 0: 1 }]) {
    core.answers.folder_read = answer;
    assertError(await rejection(file.arrayBuffer()), "NotReadableError", "Nieoczekiwana odpowiedź aplikacji przy odczycie pliku");
  }
});

test("resolve, sameness and permissions", async () => {
  const { root, core, folder } = await pickedRoot();
  const at = (path, kind = "file", r = "r1") => ({ kind, name: path.split("/").pop(), _root: r, _path: path });
  const sub = folder.reviveDirectoryHandle(at("a", "directory"));
  const cases = [
    [root, at("x/y/z.md"), ["x", "y", "z.md"]],
    [root, at(""), []],
    [root, at("a.md", "file", "other"), null],
    [root, null, null],
    [sub, at("a/b"), ["b"]],
    [sub, at("ab/c"), null],
    [sub, at("a", "file"), []],  // kinds are not compared
  ];
  for (const [parent, child, expected] of cases) {
    const path = await parent.resolve(child);
    assert.deepEqual(path === null ? null : [...path], expected, JSON.stringify(child));
  }
  assert.equal(await sub.isSameEntry(at("a", "directory")), true);
  assert.equal(await sub.isSameEntry(at("a", "file")), false);
  assert.equal(await sub.isSameEntry(null), false);

  const permission = [
    [{ known: true, exists: true, name: "AI" }, "granted", "granted"],
    [{ known: true, exists: false, name: "AI" }, "prompt",
      ["NotFoundError", "Nie widzę folderu „AI”: mógł zostać przeniesiony, usunięty albo dysk jest odłączony."]],
    [{ known: true, exists: false, name: "" }, "prompt",
      ["NotFoundError", "Nie widzę folderu „a”: mógł zostać przeniesiony, usunięty albo dysk jest odłączony."]],
    [{ known: false, exists: false, name: null }, "prompt",
      ["NotFoundError", "Aplikacja nie zna już tego folderu. Wskaż go ponownie."]],
  ];
  for (const [status, query, request] of permission) {
    core.answers.folder_root = status;
    assert.equal(await sub.queryPermission({ mode: "readwrite" }), query);
    if (request === "granted") assert.equal(await sub.requestPermission(), "granted");
    else assertError(await rejection(sub.requestPermission()), ...request);
  }
  assert.deepEqual(core.callsOf("folder_root").at(-1), { root: "r1" });
});

test("a stored handle is the plain record, and revives", async () => {
  const { root, core, folder } = await pickedRoot();
  core.answers.folder_list = [entry("a.md")];
  let file;
  for await (const h of root.values()) file = h;
  assert.deepEqual(structuredClone(root), { kind: "directory", name: "AI", _root: "r1", _path: "" });
  assert.deepEqual(structuredClone(file), { kind: "file", name: "a.md", _root: "r1", _path: "a.md" });
  assert.equal(JSON.stringify(file), '{"kind":"file","name":"a.md","_root":"r1","_path":"a.md"}');

  const revived = folder.reviveDirectoryHandle(structuredClone(root));
  assert.deepEqual({ ...revived }, { ...root });
  core.answers.folder_list = [];
  for await (const _ of revived.values());
  assert.deepEqual(core.callsOf("folder_list").at(-1), { root: "r1", path: "" });

  const cases = [
    [{ kind: "directory", _root: "r2", _path: "x", name: "x" }, { kind: "directory", name: "x", _root: "r2", _path: "x" }],
    [{ kind: "directory", _root: "r2" }, { kind: "directory", name: "", _root: "r2", _path: "" }],
    [{ kind: "directory", _root: "r2", _path: 5, name: 7 }, { kind: "directory", name: "7", _root: "r2", _path: "" }],
    [{ kind: "file", _root: "r2", _path: "a.md" }, null],
    [{ kind: "directory", _path: "x" }, null],
    [{ kind: "directory", _root: "" }, null],
    [null, null],
    ["r1", null],
  ];
  const sent = core.calls.length;
  for (const [stored, expected] of cases) {
    const handle = folder.reviveDirectoryHandle(stored);
    assert.deepEqual(handle === null ? null : { ...handle }, expected, JSON.stringify(stored));
  }
  assert.equal(core.calls.length, sent);
});
