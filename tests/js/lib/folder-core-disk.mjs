// The core's folder commands over a real folder on disk, for running the page's
// desktop folder handles (/__desktop/folder.js) in node against real files.
//
//   const disk = new DiskFolderCore(dir);          // dir: the folder "picked"
//   const page = diskFolderPage(disk);             // jsdom page with folder.js loaded
//   const root = await page.folder.showDirectoryPicker();
//   disk.counts()                                  // {folder_list: n, folder_stat: n, ...}
//
// Answers and error texts follow the core: "Kind: message", entries
// {name, kind, size, mtime}, listings sorted by the names' UTF-8 bytes, links and
// special files left out, writes replacing the file in one rename.
import fs from "node:fs";
import path from "node:path";
import { FakeCore, makePage } from "./page_env.mjs";

function fail(kind, message) {
  return Promise.reject(kind + ": " + message);
}

function quoted(rel) {
  return "\u201E" + rel + "\u201D";
}

function entryOf(name, stat) {
  if (stat.isFile()) return { name, kind: "file", size: stat.size, mtime: stat.mtimeMs };
  if (stat.isDirectory()) return { name, kind: "directory", size: 0, mtime: stat.mtimeMs };
  return null;
}

export class DiskFolderCore extends FakeCore {
  constructor(dir, { id = "r1", name = path.basename(dir) } = {}) {
    super();
    this.dir = dir;
    this.id = id;
    this.name = name;
  }

  api() {
    const api = super.api();
    api.core.invoke = (cmd, args, options) => this.invoke(cmd, args, options);
    return api;
  }

  counts() {
    const out = {};
    for (const c of this.calls) out[c.cmd] = (out[c.cmd] || 0) + 1;
    return out;
  }

  resolve(root, rel) {
    if (root !== this.id) return { error: fail("NotFoundError", "aplikacja nie zna tego folderu") };
    if (typeof rel !== "string" || rel.length > 1024) return { error: fail("TypeError", "zła ścieżka") };
    const parts = rel === "" ? [] : rel.split("/");
    if (parts.some((p) => p === "" || p === "." || p === ".." || /[\\\u0000-\u001f\u007f-\u009f]/.test(p))) {
      return { error: fail("TypeError", "zła ścieżka: " + rel) };
    }
    return { full: path.join(this.dir, ...parts) };
  }

  invoke(cmd, args, options) {
    this.calls.push({ cmd });
    try {
      return this.run(cmd, args, options);
    } catch (e) {
      if (e && e.code === "ENOENT") return fail("NotFoundError", "nie ma: " + (args && args.path));
      if (e && e.code === "EACCES") return fail("NotAllowedError", "brak dostępu: " + (args && args.path));
      return fail("NotReadableError", String(e && e.message));
    }
  }

  run(cmd, args, options) {
    if (cmd === "folder_pick") return Promise.resolve({ id: this.id, name: this.name });
    if (cmd === "folder_root") {
      const known = args.root === this.id;
      return Promise.resolve({ known, exists: known && fs.existsSync(this.dir), name: known ? this.name : null });
    }
    if (cmd === "folder_write") {
      const headers = options && options.headers;
      const rel = decodeURIComponent(headers["x-orvela-path"]);
      const { full, error } = this.resolve(headers["x-orvela-root"], rel);
      if (error) return error;
      if (rel === "") return fail("TypeMismatchError", "folder nie jest plikiem");
      const parent = path.dirname(full);
      if (!fs.existsSync(parent)) return fail("NotFoundError", "nie ma: folder nadrzędny");
      if (fs.existsSync(full) && fs.lstatSync(full).isDirectory()) return fail("TypeMismatchError", quoted(rel) + " to folder, nie plik");
      const temp = path.join(parent, "." + path.basename(full).slice(0, 80) + ".orvela-" + Math.random().toString(16).slice(2) + ".tmp");
      fs.writeFileSync(temp, args);
      fs.renameSync(temp, full);
      return Promise.resolve(entryOf(path.basename(full), fs.lstatSync(full)));
    }
    const { full, error } = this.resolve(args.root, args.path);
    if (error) return error;
    const rel = args.path;
    switch (cmd) {
      case "folder_list": {
        const stat = fs.lstatSync(full);
        if (!stat.isDirectory()) return fail("TypeMismatchError", quoted(rel) + " to plik, nie folder");
        const entries = [];
        for (const name of fs.readdirSync(full)) {
          let s;
          try {
            s = fs.lstatSync(path.join(full, name));
          } catch {
            continue;
          }
          const e = entryOf(name, s);
          if (e) entries.push(e);
        }
        entries.sort((a, b) => Buffer.compare(Buffer.from(a.name), Buffer.from(b.name)));
        return Promise.resolve(entries);
      }
      case "folder_stat": {
        let s;
        try {
          s = fs.lstatSync(full);
        } catch (e) {
          if (e.code === "ENOENT") return Promise.resolve(null);
          throw e;
        }
        return Promise.resolve(entryOf(path.basename(full), s));
      }
      case "folder_read": {
        const s = fs.lstatSync(full);
        if (s.isDirectory()) return fail("TypeMismatchError", quoted(rel) + " to folder, nie plik");
        return Promise.resolve(new Uint8Array(fs.readFileSync(full)));
      }
      case "folder_create_file": {
        if (rel === "") return fail("TypeMismatchError", "folder nie jest plikiem");
        if (fs.existsSync(full)) {
          if (fs.lstatSync(full).isDirectory()) return fail("TypeMismatchError", quoted(rel) + " to folder, nie plik");
        } else {
          fs.writeFileSync(full, "", { flag: "wx" });
        }
        return Promise.resolve(entryOf(path.basename(full), fs.lstatSync(full)));
      }
      case "folder_mkdir": {
        if (fs.existsSync(full)) {
          if (!fs.lstatSync(full).isDirectory()) return fail("TypeMismatchError", quoted(rel) + " to plik, nie folder");
          return Promise.resolve(null);
        }
        fs.mkdirSync(full);
        return Promise.resolve(null);
      }
      case "folder_remove": {
        if (rel === "") return fail("NotAllowedError", "nie usuwam całego wskazanego folderu");
        const s = fs.lstatSync(full);
        if (s.isDirectory()) {
          if (!args.recursive && fs.readdirSync(full).length > 0) {
            return fail("InvalidModificationError", "folder " + quoted(rel) + " nie jest pusty");
          }
          fs.rmSync(full, { recursive: true });
        } else {
          fs.unlinkSync(full);
        }
        return Promise.resolve(null);
      }
      default:
        return Promise.reject("Command " + cmd + " not found");
    }
  }
}

// A page of the application with the desktop folder handles on `core`.
export function diskFolderPage(core) {
  const page = makePage("https://localhost/czat/", { core });
  page.load("__desktop/folder.js");
  return { ...page, folder: page.window.OrvelaDesktop.folder };
}
