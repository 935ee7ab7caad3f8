// File graph of the user's AI folder: one node per text file, grouped by
// category, and an edge from A to B whenever A mentions B. No imports, no state;
// works over any GraphStore.

export const GRAPH_LIMITS = { maxFileBytes: 200000, maxFiles: 1000, maxDepth: 6, concurrency: 16, budgetMs: 22000 };
export const TEXT_EXTENSIONS = ['.md', '.txt'];
export const HIDDEN_TOP_DIRS = ['archiwum', 'anonimizacja', 'anonymization', 'old', 'stare', 'panel', 'node_modules'];
export const GRAPH_ROOT = 'Twój folder w czacie';

const ROOT_NAMES = {
  instrukcja: ['claude.md', 'agents.md', 'readme.md', 'instrukcja.md', 'instructions.md'],
  kontekst: ['me.md', 'ja.md', 'audience.md', 'adresat.md', 'what-i-do.md', 'co_robie.md', 'style.md', 'styl.md',
    'decisions.md', 'decyzje.md', 'plan.md', 'lekcje.md', 'ai-hygiene.md', 'higiena.md', 'organization.md', 'firma.md'],
  asystent: ['brain.md', 'oppy.md', 'mini-oppy.md', 'voice.md', 'producer.md', 'tech.md', 'operacyjny.md',
    'mini-operacyjny.md', 'glos.md', 'producent.md', 'cto.md'],
};

const FOLDER_CATEGORIES = new Map([
  ['asystenci', 'asystent'], ['assistants', 'asystent'],
  ['skille', 'skill'], ['skills', 'skill'],
  ['kontekst', 'kontekst'], ['context', 'kontekst'],
  ['firma', 'firma'], ['AI-firma', 'firma'], ['AI-wspolne', 'firma'],
  ['projekty', 'projekt'], ['projects', 'projekt'],
  ['notatki', 'notatka'], ['notes', 'notatka'],
  ['magazyn-tresci', 'magazyn'], ['content', 'magazyn'],
]);

export function visibleOnDiagram(path, maxDepth = GRAPH_LIMITS.maxDepth) {
  const segments = String(path).split('/');
  const name = segments.pop();
  if (!name || name.startsWith('.')) return false;
  if (segments.length > maxDepth) return false;
  if (segments.some((s) => s === '' || s.startsWith('.') || s.startsWith('_') || s === 'node_modules')) return false;
  if (segments.length && HIDDEN_TOP_DIRS.includes(segments[0])) return false;
  const dot = name.lastIndexOf('.');
  return dot > 0 && TEXT_EXTENSIONS.includes(name.slice(dot).toLowerCase());
}

const polish = new Intl.Collator('pl');

export function comparePaths(a, b) {
  const sa = a.split('/');
  const sb = b.split('/');
  for (let i = 0; i < sa.length && i < sb.length; i++) {
    if (sa[i] === sb[i]) continue;
    const c = polish.compare(sa[i], sb[i]);
    if (c !== 0) return c;
    return sa[i] < sb[i] ? -1 : 1;
  }
  return sa.length - sb.length;
}

export function categoryOf(path) {
  const segments = path.split('/');
  if (segments.length === 1) {
    const name = segments[0].toLowerCase();
    for (const [category, names] of Object.entries(ROOT_NAMES)) if (names.includes(name)) return category;
    if (/^skill-.*\.md$/.test(name)) return 'skill';
    return 'inne';
  }
  return FOLDER_CATEGORIES.get(segments[0]) ?? 'inne';
}

export function labelOf(path, category) {
  const segments = path.split('/');
  const name = segments[segments.length - 1];
  if (category === 'asystent' && segments.length <= 2) return '@' + name.replace(/\.md$/i, '');
  if (category === 'skill' && segments.length === 3 && segments[2].toLowerCase() === 'skill.md') return '/' + segments[1];
  if (category === 'skill' && segments.length === 1) return '/' + name.replace(/^skill-/i, '').replace(/\.md$/i, '');
  return name;
}

export function titleOf(text) {
  const lines = String(text ?? '').split(/\r?\n/);
  let start = 0;
  if (lines[0] !== undefined && lines[0].trim() === '---') {
    const close = lines.indexOf('---', 1);
    if (close > 0) {
      for (const line of lines.slice(1, close)) {
        if (line.startsWith('description:')) return line.slice('description:'.length).trim().slice(0, 90);
      }
      start = close + 1;
    } else {
      start = 1;
    }
  }
  const rest = lines.slice(start).map((l) => l.trim()).filter((l) => l !== '');
  let title = rest.find((l) => l.startsWith('#')) ?? rest[0] ?? '';
  title = title.replace(/^[#\s]+/, '');
  return title.length > 90 ? title.slice(0, 87) + '...' : title;
}

// ---------------------------------------------------------------------------
// Mentions

function escapeRegExp(text) {
  return text.replace(/[\\^$.*+?()[\]{}|/]/g, (c) => '\\' + c);
}

const NOT_AFTER_NAME = '(?![\\p{L}\\p{N}_\\-])';
const NOT_BEFORE_PATH = '(?<![\\p{L}\\p{N}_./\\-])';
const NOT_BEFORE_AT = '(?<![\\p{L}\\p{N}_@.])';
const NOT_BEFORE_SLASH = '(?<![\\p{L}\\p{N}_.:\\-])';

function pattern(literal, before, after) {
  return { literal, re: new RegExp(before + escapeRegExp(literal) + after, 'u') };
}

function fileName(path) {
  return path.slice(path.lastIndexOf('/') + 1);
}

// The ways a text can mention `file`: each a literal for the prefilter and an exact expression.
function mentionPatterns(file, nameCounts) {
  const out = [pattern(file.path, NOT_BEFORE_PATH, NOT_AFTER_NAME)];
  const name = fileName(file.path);
  if (name !== file.path && nameCounts.get(name.toLowerCase()) === 1) out.push(pattern(name, NOT_BEFORE_PATH, NOT_AFTER_NAME));
  const label = file.label || '';
  if (label.startsWith('@') && label.length > 1) out.push(pattern(label, NOT_BEFORE_AT, NOT_AFTER_NAME));
  if (label.startsWith('/') && label.length > 1) {
    out.push(pattern(label, NOT_BEFORE_SLASH, NOT_AFTER_NAME));
    if (/\/skill\.md$/i.test(file.path)) out.push(pattern(file.path.replace(/\/skill\.md$/i, '/'), NOT_BEFORE_PATH, ''));
  }
  return out;
}

// A multi-pattern automaton (Aho-Corasick) over code units; each literal
// carries the index of the target it belongs to.
function buildAutomaton(literals) {
  const next = [new Map()];
  const fail = [0];
  const out = [[]];
  for (const { text, target } of literals) {
    let state = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text[i];
      let to = next[state].get(c);
      if (to === undefined) {
        to = next.length;
        next.push(new Map());
        fail.push(0);
        out.push([]);
        next[state].set(c, to);
      }
      state = to;
    }
    out[state].push(target);
  }
  const queue = [...next[0].values()];
  for (let q = 0; q < queue.length; q++) {
    const state = queue[q];
    for (const [c, to] of next[state]) {
      let f = fail[state];
      while (f !== 0 && !next[f].has(c)) f = fail[f];
      const candidate = next[f].get(c);
      fail[to] = candidate !== undefined && candidate !== to ? candidate : 0;
      out[to] = out[to].concat(out[fail[to]]);
      queue.push(to);
    }
  }
  return (text) => {
    const found = new Set();
    let state = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text[i];
      while (state !== 0 && !next[state].has(c)) state = fail[state];
      state = next[state].get(c) ?? 0;
      for (const t of out[state]) found.add(t);
    }
    return found;
  };
}

export function buildEdges(files, { deadline = Infinity } = {}) {
  const nameCounts = new Map();
  for (const f of files) {
    const key = fileName(f.path).toLowerCase();
    nameCounts.set(key, (nameCounts.get(key) || 0) + 1);
  }
  const patterns = files.map((f) => mentionPatterns(f, nameCounts));
  const literals = [];
  patterns.forEach((list, target) => list.forEach((p) => literals.push({ text: p.literal, target })));
  const scan = buildAutomaton(literals);

  const pairs = [];
  let truncated = false;
  for (let source = 0; source < files.length; source++) {
    if (Date.now() > deadline) { truncated = true; break; }
    const text = files[source].text;
    if (!text) continue;
    for (const target of scan(text)) {
      if (target === source) continue;
      if (patterns[target].some((p) => p.re.test(text))) pairs.push([source, target]);
    }
  }
  pairs.sort((x, y) => x[1] - y[1] || x[0] - y[0]);
  const edges = pairs.map(([s, t]) => ({
    id: files[s].path + '->' + files[t].path,
    source: files[s].path,
    target: files[t].path,
  }));
  return { edges, truncated };
}

// ---------------------------------------------------------------------------
// Building

const decoder = new TextDecoder('utf-8', { fatal: true });

function textOf(body) {
  const bytes = body instanceof Uint8Array ? body : body instanceof ArrayBuffer ? new Uint8Array(body) : null;
  if (!bytes) return typeof body === 'string' ? body : null;
  if (bytes.subarray(0, 8000).includes(0)) return null;
  try {
    return decoder.decode(bytes);
  } catch {
    return null;
  }
}

function bodySize(body) {
  if (body == null) return 0;
  if (typeof body === 'string') return new TextEncoder().encode(body).length;
  return body.byteLength ?? body.length ?? 0;
}

function timeMs(value) {
  if (typeof value === 'number' && Number.isFinite(value)) return value;
  const t = typeof value === 'string' ? Date.parse(value) : NaN;
  return Number.isFinite(t) ? t : 0;
}

export async function buildGraph(store, sub, options = {}) {
  const limits = { ...GRAPH_LIMITS, ...options };
  const deadline = Date.now() + limits.budgetMs;
  let truncated = false;
  let skipped = 0;

  const listed = (await store.listWorkspace(sub))
    .filter((f) => visibleOnDiagram(f.path, limits.maxDepth))
    .sort((a, b) => comparePaths(a.path, b.path));
  const picked = [];
  for (const f of listed) {
    if (picked.length >= limits.maxFiles) { truncated = true; break; }
    if (f.size > limits.maxFileBytes) { skipped++; continue; }
    picked.push(f);
  }

  const read = new Array(picked.length).fill(null);
  let nextIndex = 0;
  const worker = async () => {
    while (nextIndex < picked.length) {
      const i = nextIndex++;
      if (Date.now() > deadline) { truncated = true; continue; }
      const f = picked[i];
      const got = await store.getFile(sub, f.path);
      if (!got) continue;
      const size = bodySize(got.body);
      if (size > limits.maxFileBytes) { skipped++; continue; }
      read[i] = { path: f.path, text: textOf(got.body), size, mtimeMs: timeMs(got.lastModified ?? f.lastModified) };
    }
  };
  await Promise.all(Array.from({ length: Math.max(1, limits.concurrency) }, worker));

  const kept = read.filter(Boolean).map((r) => {
    const category = categoryOf(r.path);
    return { ...r, category, label: labelOf(r.path, category) };
  });
  const graphEdges = buildEdges(kept, { deadline });
  return {
    root: GRAPH_ROOT,
    files: kept.map((k) => ({
      path: k.path,
      category: k.category,
      label: k.label,
      title: k.text ? titleOf(k.text) : '',
      mtimeMs: k.mtimeMs,
      size: k.size,
    })),
    edges: graphEdges.edges,
    truncated: truncated || graphEdges.truncated,
    skipped,
    limits: { maxFileBytes: limits.maxFileBytes, maxFiles: limits.maxFiles },
  };
}
