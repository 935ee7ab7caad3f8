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

export function loadPageScript(rel, extraGlobals = {}) {
  const context = vm.createContext({ TextEncoder, TextDecoder, ...extraGlobals });
  context.window = context;
  vm.runInContext(readFileSync(distPath(rel), 'utf8'), context, { filename: rel });
  return context;
}

// The on-demand modules have no imports, so they load from their source text;
// this keeps node from guessing the module type of a file under dist/.
export function importModule(rel) {
  const source = readFileSync(distPath(rel), 'utf8') + '\n//# sourceURL=' + distPath(rel);
  return import('data:text/javascript;base64,' + Buffer.from(source).toString('base64'));
}
