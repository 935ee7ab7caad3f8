// The chat agent's core: the path and glob rules, the six file tools over a
// WorkspaceStore, the text and diff helpers, and the conversation messages.
// No imports and no state of its own; the page and the backend share it.

// ---------------------------------------------------------------------------
// Errors

export class PathError extends Error {
  constructor(message) {
    super(message);
    this.name = 'PathError';
  }
}

export class ToolError extends Error {
  constructor(message) {
    super(message);
    this.name = 'ToolError';
  }
}

// ---------------------------------------------------------------------------
// Limits and tool definitions

export const PATH_LIMITS = { maxChars: 300, maxSegments: 8, maxSegmentChars: 120 };
export const READ_DEFAULT_LIMIT = 2000;
export const READ_LINE_CHARS = 2000;
export const GREP_MAX_FILE_BYTES = 2000000;
export const GREP_MAX_FILES = 1000;
export const GREP_MAX_HITS = 200;
export const LIST_MAX_LINES = 1000;
export const HIT_LINE_CHARS = 300;
export const MAX_PROPOSAL_CHARS = 200000;

function schema(properties, required) {
  return { type: 'object', properties, required, additionalProperties: false };
}

export const TOOL_DEFS = [
  {
    name: 'list_files',
    description: 'Lista plików w folderze użytkownika (ścieżka i rozmiar). Bez argumentu: cały folder.',
    input_schema: schema({
      path: { type: 'string', description: 'Podfolder, np. kontekst. Puste = cały folder.' },
    }, []),
  },
  {
    name: 'read_file',
    description: 'Czyta plik tekstowy. Zwraca treść z numerami linii. Dla długich plików użyj offset i limit.',
    input_schema: schema({
      path: { type: 'string', description: 'Ścieżka względna, np. kontekst/ja.md' },
      offset: { type: 'integer', description: 'Numer pierwszej linii (od 1).' },
      limit: { type: 'integer', description: 'Ile linii (domyślnie 2000).' },
    }, ['path']),
  },
  {
    name: 'glob',
    description: 'Szuka plików po wzorcu nazwy, np. **/*.md albo asystenci/*.md.',
    input_schema: schema({ pattern: { type: 'string' } }, ['pattern']),
  },
  {
    name: 'grep',
    description: 'Szuka tekstu w plikach. Domyślnie zwykły tekst; regex=true dla wyrażenia regularnego.',
    input_schema: schema({
      pattern: { type: 'string' },
      path: { type: 'string', description: 'Podfolder do przeszukania (opcjonalnie).' },
      glob: { type: 'string', description: 'Wzorzec nazw plików, np. *.md (opcjonalnie).' },
      regex: { type: 'boolean' },
      ignore_case: { type: 'boolean' },
    }, ['pattern']),
  },
  {
    name: 'edit_file',
    description: 'Zamienia dokładny fragment tekstu w pliku. old_string musi wystąpić dokładnie raz (albo replace_all=true). Najpierw przeczytaj plik.',
    input_schema: schema({
      path: { type: 'string' },
      old_string: { type: 'string' },
      new_string: { type: 'string' },
      replace_all: { type: 'boolean' },
    }, ['path', 'old_string', 'new_string']),
  },
  {
    name: 'write_file',
    description: 'Tworzy nowy plik albo zastępuje całą treść istniejącego. Do drobnych zmian używaj edit_file.',
    input_schema: schema({ path: { type: 'string' }, content: { type: 'string' } }, ['path', 'content']),
  },
];

const DEFS_BY_NAME = new Map(TOOL_DEFS.map((d) => [d.name, d]));

// ---------------------------------------------------------------------------
// Path and glob rules

export function normalizePath(input, { allowEmpty = false } = {}) {
  if (typeof input !== 'string') throw new PathError('ścieżka musi być tekstem');
  let p = input.normalize('NFC').trim();
  if (p.startsWith('./')) p = p.slice(2);
  p = p.replace(/\/+$/, '');
  if (p === '') {
    if (allowEmpty) return '';
    throw new PathError('pusta ścieżka');
  }
  if (p.length > PATH_LIMITS.maxChars) throw new PathError('za długa ścieżka');
  if (/[\u0000-\u001f\u007f\\]/.test(p)) throw new PathError('niedozwolone znaki w ścieżce');
  if (p.startsWith('/') || /^[A-Za-z]:/.test(p)) throw new PathError('ścieżka bezwzględna jest niedozwolona');
  const segments = p.split('/');
  if (segments.length > PATH_LIMITS.maxSegments) throw new PathError('za głęboka ścieżka (max 8 poziomów)');
  for (const s of segments) {
    if (s === '' || s === '.' || s === '..') throw new PathError('niedozwolony fragment ścieżki');
    if (s.startsWith('.')) throw new PathError('ukryte pliki i foldery są niedozwolone');
    if (s.length > PATH_LIMITS.maxSegmentChars) throw new PathError('za długa nazwa');
  }
  return segments.join('/');
}

const GLOB_LITERALS = '.+^$()|[]\\';

// Reads a glob into a tree: a list of nodes, each a literal character, "?",
// "*", "**", "**/" (whole leading segments) or a group of alternatives.
function parseGlob(pattern) {
  let p = typeof pattern === 'string' ? pattern.trim() : '';
  if (p.startsWith('./')) p = p.slice(2);
  if (p === '' || p.length > 200) throw new PathError('zły wzorzec');
  const top = [];
  const open = [];
  let seq = top;
  for (let i = 0; i < p.length; i++) {
    const c = p[i];
    if (c === '*' && p[i + 1] === '*') {
      if (p[i + 2] === '/') { seq.push({ kind: 'segments' }); i += 2; } else { seq.push({ kind: 'any' }); i += 1; }
    } else if (c === '*') seq.push({ kind: 'name' });
    else if (c === '?') seq.push({ kind: 'one' });
    else if (c === '{') {
      const group = { kind: 'group', branches: [[]] };
      seq.push(group);
      open.push({ group, outer: seq });
      seq = group.branches[0];
    } else if (c === ',' && open.length) {
      const { group } = open[open.length - 1];
      seq = [];
      group.branches.push(seq);
    } else if (c === '}' && open.length) seq = open.pop().outer;
    else seq.push({ kind: 'char', c });
  }
  if (open.length) throw new PathError('niedomknięty nawias w wzorcu');
  return top;
}

function globSource(nodes) {
  let re = '';
  for (const n of nodes) {
    if (n.kind === 'segments') re += '(?:[^/]*/)*';
    else if (n.kind === 'any') re += '.*';
    else if (n.kind === 'name') re += '[^/]*';
    else if (n.kind === 'one') re += '[^/]';
    else if (n.kind === 'group') re += '(?:' + n.branches.map(globSource).join('|') + ')';
    else re += GLOB_LITERALS.includes(n.c) || n.c === '{' || n.c === '}' ? '\\' + n.c : n.c;
  }
  return re;
}

export function globToRegExp(pattern) {
  return new RegExp('^' + globSource(parseGlob(pattern)) + '$');
}

// The same rule as globToRegExp, matched by a set of states stepped once per
// character, so a pattern full of "*" and "**" cannot make a match take
// exponential time (the tools run it on the page's thread).
export function globMatcher(pattern) {
  // A step takes one character: a code unit, or NOT_SLASH, or ANY.
  const NOT_SLASH = -1;
  const ANY = -2;
  const SLASH = 47;
  const states = [];
  const state = () => states.push({ empty: [], steps: [] }) - 1;
  const step = (from, what, to) => states[from].steps.push(what, to);
  const build = (nodes, from) => {
    let at = from;
    for (const n of nodes) {
      if (n.kind === 'char' || n.kind === 'one') {
        const to = state();
        step(at, n.kind === 'one' ? NOT_SLASH : n.c.charCodeAt(0), to);
        at = to;
      } else if (n.kind === 'name' || n.kind === 'any') {
        const loop = state();
        states[at].empty.push(loop);
        step(loop, n.kind === 'name' ? NOT_SLASH : ANY, loop);
        at = loop;
      } else if (n.kind === 'segments') {
        // Whole leading segments: nothing, or anything that ends with "/".
        const loop = state();
        const end = state();
        states[at].empty.push(loop, end);
        step(loop, ANY, loop);
        step(loop, SLASH, end);
        at = end;
      } else {
        const end = state();
        for (const branch of n.branches) {
          const start = state();
          states[at].empty.push(start);
          states[build(branch, start)].empty.push(end);
        }
        at = end;
      }
    }
    return at;
  };
  const start = state();
  const accept = build(parseGlob(pattern), start);
  // Each state with everything it reaches without taking a character.
  const closures = states.map((_, s) => {
    const list = [s];
    for (let i = 0; i < list.length; i++) {
      for (const e of states[list[i]].empty) if (!list.includes(e)) list.push(e);
    }
    return list;
  });
  // Sets of states met so far, each with its moves by character, so that
  // matching many paths costs about one lookup per character.
  const sets = new Map();
  const setOf = (list) => {
    list.sort((x, y) => x - y);
    const key = list.join(',');
    let node = sets.get(key);
    if (!node) {
      node = { list, accepts: list.includes(accept), moves: new Map() };
      if (sets.size < 10000) sets.set(key, node);
    }
    return node;
  };
  const move = (node, c) => {
    let to = node.moves.get(c);
    if (to) return to;
    const next = new Set();
    for (const s of node.list) {
      const steps = states[s].steps;
      for (let k = 0; k < steps.length; k += 2) {
        const what = steps[k];
        if (what === c || what === ANY || (what === NOT_SLASH && c !== SLASH)) {
          for (const t of closures[steps[k + 1]]) next.add(t);
        }
      }
    }
    to = setOf([...next]);
    node.moves.set(c, to);
    return to;
  };
  const first = setOf(closures[start].slice());
  return (path) => {
    let node = first;
    for (let i = 0; i < path.length && node.list.length; i++) node = move(node, path.charCodeAt(i));
    return node.accepts;
  };
}

// ---------------------------------------------------------------------------
// Input check

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

export function validateInput(name, input) {
  const def = DEFS_BY_NAME.get(name);
  if (!def) return 'nieznane narzędzie ' + name;
  if (!isPlainObject(input)) return 'wejście musi być obiektem JSON';
  const { properties, required } = def.input_schema;
  for (const key of required) {
    if (input[key] === undefined) return 'brak pola ' + key;
  }
  for (const key of Object.keys(input)) {
    if (!Object.hasOwn(properties, key)) return 'nieznane pole ' + key;
  }
  for (const [key, value] of Object.entries(input)) {
    if (value === undefined) continue;
    const type = properties[key].type;
    if (type === 'string' && typeof value !== 'string') return 'pole ' + key + ' musi być tekstem';
    if (type === 'boolean' && typeof value !== 'boolean') return 'pole ' + key + ' musi być true/false';
    if (type === 'integer' && !(Number.isInteger(value) && value >= 0)) return 'pole ' + key + ' musi być liczbą całkowitą';
  }
  return null;
}

// ---------------------------------------------------------------------------
// Text helpers

const strictDecoder = new TextDecoder('utf-8', { fatal: true });
const encoder = new TextEncoder();

function toBytes(body) {
  if (body instanceof Uint8Array) return body;
  if (body instanceof ArrayBuffer) return new Uint8Array(body);
  if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
  return null;
}

export function asText(bytes) {
  if (bytes == null) return null;
  const b = toBytes(bytes);
  if (!b) return null;
  const head = Math.min(b.length, 8000);
  for (let i = 0; i < head; i++) if (b[i] === 0) return null;
  try {
    return strictDecoder.decode(b);
  } catch {
    return null;
  }
}

export function byteLength(text) {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) { n += 4; i++; } else n += 3;
    } else n += 3;
  }
  return n;
}

// Cuts an output to `maxBytes` of UTF-8, dropping a character broken by the cut.
export function clipOutput(text, maxBytes) {
  if (!maxBytes || byteLength(text) <= maxBytes) return text;
  const bytes = encoder.encode(text);
  let cut = maxBytes;
  while (cut > 0 && (bytes[cut] & 0xc0) === 0x80) cut--;
  const kept = new TextDecoder().decode(bytes.subarray(0, cut));
  return kept + '\n[ucięte: wynik przekroczył ' + Math.round(maxBytes / 1000) + ' KB]';
}

export function simpleDiff(oldText, newText, context = 3, maxLines = 400) {
  const a = String(oldText).split('\n');
  const b = String(newText).split('\n');
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head &&
         a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const first = Math.max(1, head + 1 - context);
  const out = ['@@ -' + first + ' +' + first + ' @@'];
  for (const l of a.slice(Math.max(0, head - context), head)) out.push(' ' + l);
  for (const l of a.slice(head, a.length - tail)) out.push('-' + l);
  for (const l of b.slice(head, b.length - tail)) out.push('+' + l);
  for (const l of a.slice(a.length - tail, a.length - tail + context)) out.push(' ' + l);
  if (out.length > maxLines) {
    const left = out.length - maxLines;
    out.length = maxLines;
    out.push('... (' + left + ' linii więcej)');
  }
  return out.join('\n');
}

function hitLine(path, index, line) {
  return path + ':' + (index + 1) + ': ' + line.slice(0, HIT_LINE_CHARS);
}

export function regexSearchSync(pattern, flags, files, max) {
  const re = new RegExp(pattern, flags);
  const hits = [];
  for (const f of files) {
    const lines = f.text.split('\n');
    for (let i = 0; i < lines.length; i++) {
      if (re.test(lines[i])) {
        hits.push(hitLine(f.path, i, lines[i]));
        if (hits.length >= max) return hits;
      }
    }
  }
  return hits;
}

function plainSearch(pattern, ignoreCase, files, max) {
  const needle = ignoreCase ? pattern.toLowerCase() : pattern;
  const hits = [];
  for (const f of files) {
    const lines = f.text.split('\n');
    for (let i = 0; i < lines.length; i++) {
      const hay = ignoreCase ? lines[i].toLowerCase() : lines[i];
      if (hay.includes(needle)) {
        hits.push(hitLine(f.path, i, lines[i]));
        if (hits.length >= max) return hits;
      }
    }
  }
  return hits;
}

export function numberLines(text, offset, limit) {
  const lines = text.split('\n');
  const first = Math.max(1, offset ?? 1);
  const last = Math.min(first + (limit ?? READ_DEFAULT_LIMIT) - 1, lines.length);
  const out = [];
  for (let n = first; n <= last; n++) {
    let line = lines[n - 1];
    if (line.length > READ_LINE_CHARS) line = line.slice(0, READ_LINE_CHARS) + ' [ucięta linia]';
    out.push(String(n).padStart(6) + '\t' + line);
  }
  if (last < lines.length) out.push('[plik ma ' + lines.length + ' linii; pokazano ' + first + '-' + last + ']');
  return out.join('\n');
}

// Counts the non-overlapping occurrences of `needle` in `text`.
function countOccurrences(text, needle) {
  let count = 0;
  for (let at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + needle.length)) count++;
  return count;
}

// Replaces literally: no "$&" or "$1" expansion of the new text.
function replaceLiteral(text, oldString, newString, all) {
  if (all) return text.split(oldString).join(newString);
  const at = text.indexOf(oldString);
  return text.slice(0, at) + newString + text.slice(at + oldString.length);
}

// ---------------------------------------------------------------------------
// Tools

function subfolderBase(path) {
  const base = normalizePath(path ?? '', { allowEmpty: true });
  return base ? base + '/' : '';
}

async function writeChecked(ctx, path, newText, current) {
  const { store, limits } = ctx;
  const size = byteLength(newText);
  if (size > limits.maxFileBytes) {
    throw new ToolError('plik byłby za duży (' + size + ' B, limit ' + limits.maxFileBytes + ' B)');
  }
  const files = await store.list();
  if (!current && files.length >= limits.maxFiles) throw new ToolError('limit ' + limits.maxFiles + ' plików w folderze');
  const total = files.reduce((sum, f) => sum + (Number(f.size) || 0), 0) - (current ? current.size : 0) + size;
  if (total > limits.maxWorkspaceBytes) throw new ToolError('folder przekroczyłby limit miejsca');

  const oldText = current ? asText(current.body) ?? '' : '';
  const change = {
    path,
    kind: current ? 'update' : 'create',
    diff: simpleDiff(oldText, newText),
    prev_version_id: current ? current.versionId ?? null : null,
  };
  if (ctx.writeMode === 'propose') {
    return {
      ...change,
      applied: false,
      base_etag: current ? current.etag ?? null : null,
      new_content: newText.length > MAX_PROPOSAL_CHARS ? null : newText,
    };
  }
  let written;
  try {
    written = await store.put(path, newText, current ? { ifMatch: current.etag } : { ifNoneMatch: '*' });
  } catch (err) {
    if (err && err.code === 'konflikt') {
      throw new ToolError('plik zmienił się w międzyczasie (np. w edytorze), przeczytaj go ponownie');
    }
    throw err;
  }
  if (!current) change.prev_version_id = null;
  else if (written && written.prevVersionId) change.prev_version_id = written.prevVersionId;
  const applied = { ...change, applied: true, version_id: written ? written.versionId ?? null : null };
  // The bytes are written but the store could not keep a version (the local
  // folder): the change stays applied, and the user is told why it has no undo.
  if (written && typeof written.notice === 'string' && written.notice) applied.notice = written.notice;
  return applied;
}

function ok(output, change) {
  return change ? { output, isError: false, change } : { output, isError: false };
}

function fail(output) {
  return { output, isError: true };
}

const TOOLS = {
  async list_files(ctx, input) {
    const base = subfolderBase(input.path);
    const files = (await ctx.store.list()).filter((f) => f.path.startsWith(base));
    if (files.length === 0) return ok(base ? 'Folder ' + base + ' jest pusty albo nie istnieje.' : 'Folder jest pusty.');
    const lines = files.slice(0, LIST_MAX_LINES).map((f) => f.path + ' (' + f.size + ' B)');
    if (files.length > LIST_MAX_LINES) lines.push('[+' + (files.length - LIST_MAX_LINES) + ' plików]');
    return ok(clipOutput(lines.join('\n'), ctx.limits.maxToolOutputBytes));
  },

  async read_file(ctx, input) {
    const path = normalizePath(input.path);
    const file = await ctx.store.get(path);
    if (!file) return fail('Plik ' + path + ' nie istnieje.');
    const text = asText(file.body);
    if (text === null) return fail('Plik ' + path + ' jest binarny (' + file.size + ' B), nie da się go czytać jako tekst.');
    if (text === '') return ok('Plik ' + path + ' jest pusty.');
    return ok(clipOutput(numberLines(text, input.offset, input.limit), ctx.limits.maxToolOutputBytes));
  },

  async glob(ctx, input) {
    const matches = globMatcher(input.pattern);
    const paths = (await ctx.store.list()).map((f) => f.path).filter(matches).slice(0, LIST_MAX_LINES);
    if (paths.length === 0) return ok('Brak plików pasujących do wzorca.');
    return ok(clipOutput(paths.join('\n'), ctx.limits.maxToolOutputBytes));
  },

  async grep(ctx, input) {
    const pattern = input.pattern;
    if (pattern.length === 0 || pattern.length > 200) return fail('Wzorzec musi mieć od 1 do 200 znaków.');
    const base = subfolderBase(input.path);
    let inGlob = null;
    if (input.glob) inGlob = globMatcher(input.glob.includes('/') ? input.glob : '**/' + input.glob);
    const flags = input.ignore_case ? 'i' : '';
    if (input.regex) {
      try {
        new RegExp(pattern, flags);
      } catch {
        return fail('Niepoprawne wyrażenie regularne.');
      }
    }
    const candidates = (await ctx.store.list())
      .filter((f) => f.path.startsWith(base) && (!inGlob || inGlob(f.path)) && f.size <= GREP_MAX_FILE_BYTES)
      .slice(0, GREP_MAX_FILES);
    const files = [];
    for (const f of candidates) {
      const stored = await ctx.store.get(f.path);
      const text = stored ? asText(stored.body) : null;
      if (text !== null) files.push({ path: f.path, text });
    }
    let hits;
    if (input.regex) {
      hits = ctx.regexSearch
        ? await ctx.regexSearch(pattern, flags, files, GREP_MAX_HITS)
        : regexSearchSync(pattern, flags, files, GREP_MAX_HITS);
    } else {
      hits = plainSearch(pattern, input.ignore_case === true, files, GREP_MAX_HITS);
    }
    if (hits.length === 0) return ok('Brak trafień.');
    return ok(clipOutput(hits.join('\n'), ctx.limits.maxToolOutputBytes));
  },

  async edit_file(ctx, input) {
    const { old_string: oldString, new_string: newString } = input;
    if (oldString === newString) return fail('old_string i new_string są takie same.');
    if (oldString === '') return fail('old_string nie może być pusty (do nowego pliku użyj write_file).');
    const path = normalizePath(input.path);
    const current = await ctx.store.get(path);
    if (!current) return fail('Plik ' + path + ' nie istnieje (do nowego pliku użyj write_file).');
    const text = asText(current.body);
    if (text === null) return fail('Plik ' + path + ' jest binarny, nie da się go edytować.');
    const count = countOccurrences(text, oldString);
    if (count === 0) {
      return fail('Nie znaleziono old_string w pliku. Przeczytaj plik i skopiuj fragment dokładnie (z wcięciami).');
    }
    if (count > 1 && !input.replace_all) {
      return fail('old_string występuje ' + count + ' razy. Dodaj więcej kontekstu albo ustaw replace_all=true.');
    }
    const change = await writeChecked(ctx, path, replaceLiteral(text, oldString, newString, input.replace_all === true), current);
    return ok(change.applied ? 'Zmieniono ' + path + '.' : 'Zaproponowano zmianę w ' + path + ' (czeka na akceptację użytkownika).', change);
  },

  async write_file(ctx, input) {
    const path = normalizePath(input.path);
    const current = await ctx.store.get(path);
    const change = await writeChecked(ctx, path, input.content, current);
    let output;
    if (change.applied) output = current ? 'Zastąpiono treść ' + path + '.' : 'Utworzono ' + path + '.';
    else if (current) output = 'Zaproponowano nową treść ' + path + ' (czeka na akceptację użytkownika).';
    else output = 'Zaproponowano nowy plik ' + path + ' (czeka na akceptację użytkownika).';
    return ok(output, change);
  },
};

function isToolRefusal(err) {
  if (err instanceof PathError || err instanceof ToolError) return true;
  if (err && (err.name === 'PathError' || err.name === 'ToolError')) return true;
  return Boolean(err && typeof err.message === 'string' && err.message.includes('regularne'));
}

export async function executeTool(ctx, name, input) {
  const reason = validateInput(name, input);
  if (reason) return fail('Błąd wejścia: ' + reason + '. Wywołaj narzędzie ponownie z poprawnym JSON.');
  try {
    return await TOOLS[name](ctx, input);
  } catch (err) {
    if (isToolRefusal(err)) return fail('Błąd: ' + err.message + '.');
    throw err;
  }
}

export function describeCall(name, input) {
  const value = (key) => {
    const v = isPlainObject(input) ? input[key] : undefined;
    return v === undefined || v === null || v === '' ? '?' : String(v);
  };
  switch (name) {
    case 'list_files': {
      const path = isPlainObject(input) ? input.path : undefined;
      return path ? 'Lista plików: ' + path : 'Lista plików';
    }
    case 'read_file': return 'Czytam: ' + value('path');
    case 'glob': return 'Szukam plików: ' + value('pattern');
    case 'grep': return 'Szukam tekstu: ' + value('pattern').slice(0, 60);
    case 'edit_file': return 'Edytuję: ' + value('path');
    case 'write_file': return 'Zapisuję: ' + value('path');
    default: return String(name);
  }
}

// ---------------------------------------------------------------------------
// Conversation messages

export const INSTRUCTION_FILES = ['claude.md', 'agents.md', 'instructions.md', 'instrukcja.md'];
export const INSTRUCTION_FALLBACK = ['CLAUDE.md', 'AGENTS.md', 'instructions.md', 'instrukcja.md'];
export const MAX_INSTRUCTION_CANDIDATES = 8;
export const MAX_OTHER_INSTRUCTIONS = 8;
export const MAX_INSTRUCTION_CHARS = 30000;
export const MAX_INDEX_FILES = 300;

export function instructionCandidates(paths) {
  const byName = new Map();
  for (const p of paths) {
    if (p.includes('/')) continue;
    const key = p.toLowerCase();
    if (!byName.has(key)) byName.set(key, []);
    byName.get(key).push(p);
  }
  const out = [];
  for (const name of INSTRUCTION_FILES) out.push(...(byName.get(name) || []).slice(0, 2));
  return out.slice(0, MAX_INSTRUCTION_CANDIDATES);
}

export function pointerTarget(text) {
  if (typeof text !== 'string') return null;
  const m = /^@([A-Za-z0-9._-]*\.md)$/i.exec(text.trim());
  return m ? m[1] : null;
}

export function usableInstruction(text) {
  return typeof text === 'string' && text.trim() !== '' && pointerTarget(text) === null;
}

// Any "<" (or its full-width form) that opens or closes one of the two block
// tags, with blanks or zero-width characters in between.
const TAG_GAP = '[\\s\\u200B-\\u200D\\u2060\\uFEFF]*';
const BLOCK_TAG = new RegExp('[<\\uFF1C]' + TAG_GAP + '(/?)' + TAG_GAP + '(instrukcje_folderu|pliki_folderu)', 'gi');

function cutChars(text, max) {
  if (text.length <= max) return text;
  const end = /[\ud800-\udbff]/.test(text[max - 1]) ? max - 1 : max;
  return text.slice(0, end);
}

export function instructionsBlock(name, text, all, via) {
  const others = [];
  for (const entry of all || []) {
    if (entry === name || entry === via || others.includes(entry)) continue;
    if (others.length < MAX_OTHER_INSTRUCTIONS) others.push(entry);
  }
  const notes = [];
  if (via) notes.push('Plik ' + name + ' wczytano, bo wskazuje go ' + via + '.');
  if (others.length) {
    notes.push('W folderze są też inne pliki instrukcji, niewczytane: ' + others.join(', ') +
      '. Jeśli użytkownik mówi o innej instrukcji albo wczytana do sytuacji nie pasuje, zapytaj, który plik obowiązuje, zanim zmienisz pliki.');
  }
  const body = cutChars(String(text), MAX_INSTRUCTION_CHARS).replace(BLOCK_TAG, (m, slash, tag) => '&lt;' + slash + tag);
  let block = '<instrukcje_folderu plik="' + name + '">\n' + body + '\n</instrukcje_folderu>';
  if (notes.length) block += '\n(' + notes.join(' ') + ')';
  return block;
}

export async function loadInstruction(names, read, rootPaths) {
  const all = rootPaths ? names : [];
  const rootFiles = rootPaths ? rootPaths.filter((p) => !p.includes('/')) : null;
  for (const name of names) {
    const text = await read(name);
    if (usableInstruction(text)) return instructionsBlock(name, text, all, '');
    const pointer = pointerTarget(text);
    if (!pointer) continue;
    const target = rootFiles
      ? rootFiles.find((p) => p.toLowerCase() === pointer.toLowerCase()) ?? null
      : pointer;
    if (!target || target.toLowerCase() === name.toLowerCase()) continue;
    const targetText = await read(target);
    if (usableInstruction(targetText)) return instructionsBlock(target, targetText, all, name);
  }
  return null;
}

export function indexLine(file) {
  return file.path.replace(/</g, '&lt;').replace(/>/g, '&gt;') + ' (' + file.size + ' B)';
}

export async function firstMessageParts(store) {
  let files = null;
  try {
    files = await store.list();
  } catch {
    files = null;
  }
  const paths = files ? files.map((f) => f.path) : null;
  const names = paths ? instructionCandidates(paths) : INSTRUCTION_FALLBACK;
  const read = async (name) => {
    try {
      const f = await store.get(name);
      return f ? asText(f.body) : null;
    } catch {
      return null;
    }
  };
  const parts = [];
  const block = await loadInstruction(names, read, paths);
  if (block) parts.push({ type: 'text', text: block });
  if (files && files.length) {
    let index = '<pliki_folderu liczba="' + files.length + '">\n' +
      files.slice(0, MAX_INDEX_FILES).map(indexLine).join('\n');
    if (files.length > MAX_INDEX_FILES) index += '\n(+' + (files.length - MAX_INDEX_FILES) + ' plików)';
    parts.push({ type: 'text', text: index + '\n</pliki_folderu>' });
  }
  return parts;
}

export function dateMessagePart(now = new Date()) {
  const d = now instanceof Date ? now : new Date(now);
  return { type: 'text', text: '[Dzisiejsza data: ' + d.toISOString().slice(0, 10) + ']' };
}

export function userMessage(text, extraParts = []) {
  return { role: 'user', parts: [...extraParts, { type: 'text', text }], ts: new Date().toISOString() };
}

export function toolMessage(results) {
  return {
    role: 'tool',
    parts: results.map((r) => ({
      type: 'tool_result',
      call_id: r.call_id ?? r.callId ?? r.id,
      output: r.output,
      is_error: Boolean(r.is_error ?? r.isError),
    })),
    ts: new Date().toISOString(),
  };
}

export function forDisplay(history) {
  return (history || []).map((m) => ({
    role: m.role,
    provider: m.provider,
    model: m.model,
    ts: m.ts,
    parts: (m.parts || []).filter((p) => p.type !== 'opaque'),
  }));
}
