// Loads a page script the way the page does (one classic script, one global)
// into a fresh vm context, and hands back that context's globals.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import vm from 'node:vm';

export const SOURCE_DIR = process.env.ORVELA_SOURCE_DIR
  || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

export function distPath(rel) {
  return path.join(SOURCE_DIR, 'dist', rel);
}

// The script runs in this realm (so its arrays and objects compare like the
// test's own) with `window` bound to a fresh object.
export function loadPageScript(rel, win = {}) {
  const source = readFileSync(distPath(rel), 'utf8');
  vm.runInThisContext('(function (window) {' + source + '\n})', { filename: distPath(rel) })(win);
  return win;
}

// The on-demand modules have no imports, so they load from their source text;
// this keeps node from guessing the module type of a file under dist/.
export function importModule(rel) {
  const source = readFileSync(distPath(rel), 'utf8') + '\n//# sourceURL=' + distPath(rel);
  return import('data:text/javascript;base64,' + Buffer.from(source).toString('base64'));
}
