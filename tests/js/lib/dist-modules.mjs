// Loads the site's ES modules (dist/czat/*.js and their relative imports) in node.
//
// A module with relative imports can't be loaded from its source text, and node
// must not guess the module type of a file under dist/ (no package.json may go
// there: the bundle takes every file). So the folder is copied, as the bundle
// serves it (the deployment placeholder filled), into a temporary folder marked
// as ES modules, and imported from there.
//
//   const { createLocalMode } = await importDistModule("czat/local-mode.js");
//   const fresh = await importDistModule("czat/turns.js", { fresh: true }); // new module state
import { cpSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { SOURCE_DIR, servedScript } from "./page_env.mjs";

const copies = new Map();
const made = [];
process.on("exit", () => {
  for (const dir of made) rmSync(dir, { recursive: true, force: true });
});

function copyFolder(folder) {
  const root = mkdtempSync(path.join(os.tmpdir(), "orvela-modules-"));
  made.push(root);
  writeFileSync(path.join(root, "package.json"), '{"type":"module"}\n');
  cpSync(path.join(SOURCE_DIR, "dist", folder), path.join(root, folder), { recursive: true });
  const fill = (rel) => {
    for (const name of readdirSync(path.join(root, rel))) {
      const sub = path.join(rel, name);
      if (statSync(path.join(root, sub)).isDirectory()) fill(sub);
      else if (name.endsWith(".js")) writeFileSync(path.join(root, sub), servedScript(sub));
    }
  };
  fill(folder);
  return root;
}

// `rel` is a path below dist/, e.g. "czat/local-mode.js". With `fresh`, the
// module and everything it imports are loaded anew (their own module state).
export async function importDistModule(rel, { fresh = false } = {}) {
  const folder = rel.split("/")[0];
  let root = fresh ? null : copies.get(folder);
  if (!root) {
    root = copyFolder(folder);
    if (!fresh) copies.set(folder, root);
  }
  return import(pathToFileURL(path.join(root, rel)).href);
}

// The file URL a module of dist/ has in the copy `importDistModule` loads from,
// for a worker or a second import of the same instance.
export function distModuleUrl(rel) {
  const folder = rel.split("/")[0];
  let root = copies.get(folder);
  if (!root) {
    root = copyFolder(folder);
    copies.set(folder, root);
  }
  return pathToFileURL(path.join(root, rel)).href;
}
