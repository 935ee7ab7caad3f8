import { test } from 'node:test';
import assert from 'node:assert/strict';
import { importModule } from './lib/page-script.mjs';
import { memoryStore } from './lib/memory-store.mjs';

const G = await importModule('czat/graph-core.js');

test('which files are on the diagram', () => {
  const cases = [
    ['notatki/a.md', true],
    ['a.TXT', true],
    ['README.md', true],
    ['a/b/c/d/e/f/x.md', true],
    ['a/b/c/d/e/f/g/x.md', false],
    ['archiwum/a.md', false],
    ['node_modules/a.md', false],
    ['x/node_modules/a.md', false],
    ['_backup/a.md', false],
    ['x/_szkic/a.md', false],
    ['.claude/a.md', false],
    ['.ukryty.md', false],
    ['raport.pdf', false],
    ['bez-rozszerzenia', false],
    ['.md', false],
    ['notatki/Archiwum/a.md', true],
    ['Archiwum/a.md', true],
  ];
  for (const [path, want] of cases) assert.equal(G.visibleOnDiagram(path), want, path);
  assert.equal(G.visibleOnDiagram('a/b/x.md', 1), false);
});

test('categories and labels', () => {
  const cases = [
    ['CLAUDE.md', 'instrukcja', 'CLAUDE.md'],
    ['readme.md', 'instrukcja', 'readme.md'],
    ['Ja.md', 'kontekst', 'Ja.md'],
    ['glos.md', 'asystent', '@glos'],
    ['asystenci/glos.md', 'asystent', '@glos'],
    ['assistants/Brain.MD', 'asystent', '@Brain'],
    ['asystenci/stare/glos.md', 'asystent', 'glos.md'],
    ['skille/research/SKILL.md', 'skill', '/research'],
    ['skills/pisz/skill.md', 'skill', '/pisz'],
    ['skille/research/notatki.md', 'skill', 'notatki.md'],
    ['skill-anonimizuj.md', 'skill', '/anonimizuj'],
    ['Skill-Duze.md', 'skill', '/Duze'],
    ['kontekst/oferta.md', 'kontekst', 'oferta.md'],
    ['context/x.md', 'kontekst', 'x.md'],
    ['AI-firma/x.md', 'firma', 'x.md'],
    ['AI-wspolne/x.md', 'firma', 'x.md'],
    ['projekty/a/README.md', 'projekt', 'README.md'],
    ['notes/x.txt', 'notatka', 'x.txt'],
    ['content/x.md', 'magazyn', 'x.md'],
    ['Kontekst/x.md', 'inne', 'x.md'],
    ['inne.md', 'inne', 'inne.md'],
  ];
  for (const [path, category, label] of cases) {
    assert.equal(G.categoryOf(path), category, path);
    assert.equal(G.labelOf(path, category), label, path);
  }
});

test('titles', () => {
  const cases = [
    ['# Tytuł\ntekst', 'Tytuł'],
    ['tekst\n## Niżej', 'Niżej'],
    ['\n\n  pierwsza linia  \ndruga', 'pierwsza linia'],
    ['---\nname: x\ndescription:   Kiedy użyć\n---\n# Nagłówek', 'Kiedy użyć'],
    ['---\r\nname: x\r\n---\r\n# Po front matter\r\n', 'Po front matter'],
    ['---\nname: x\n# bez końca', 'bez końca'],
    ['---\ndescription: ' + 'd'.repeat(100) + '\n---', 'd'.repeat(90)],
    ['# ' + 'x'.repeat(95), 'x'.repeat(87) + '...'],
    ['#### ##', ''],
    ['', ''],
  ];
  for (const [text, want] of cases) assert.equal(G.titleOf(text), want, JSON.stringify(text));
});

test('paths sort by segment with the Polish collation', () => {
  const paths = ['zeszyt.md', 'łódź.md', 'b/a.md', 'b.md', 'Lato.md', 'lato.md', 'ćma.md', 'cma.md', 'b/a/x.md', 'a.md'];
  assert.deepEqual([...paths].sort(G.comparePaths), ['a.md', 'b/a/x.md', 'b/a.md', 'b.md', 'cma.md', 'ćma.md', 'lato.md', 'Lato.md', 'łódź.md', 'zeszyt.md']);
  assert.ok(G.comparePaths('b', 'b/a.md') < 0);
});

test('mention edges with their boundaries', () => {
  const file = (path, text = '') => {
    const category = G.categoryOf(path);
    return { path, text, label: G.labelOf(path, category) };
  };
  const files = [
    file('asystenci/glos.md'),
    file('kontekst/ja.md'),
    file('notatki/ja.md'),
    file('kontekst/oferta.md'),
    file('skille/research/SKILL.md'),
    file('projekty/a (1)+b.md'),
    file('notatki/n1.md', 'Przeczytaj kontekst/ja.md, a potem oferta.md.'),
    file('notatki/n2.md', 'xkontekst/ja.md i samo ja.md i oferta.mdx i moja-oferta.md'),
    file('notatki/n3.md', 'Zapytaj @glos albo mail@glos i użyj /research. Zobacz skille/research/ i https://x/research'),
    file('notatki/n4.md', 'e@glosy, /researcher, a/research, projekty/a (1)+b.md'),
    file('notatki/n5.md', 'Łódź:/research kontekst/ja.mdż _oferta.md żoferta.md (oferta.md)'),
  ];
  const { edges, truncated } = G.buildEdges(files);
  assert.equal(truncated, false);
  assert.deepEqual(edges.map((e) => e.id), [
    'notatki/n3.md->asystenci/glos.md',
    'notatki/n1.md->kontekst/ja.md',
    'notatki/n1.md->kontekst/oferta.md',
    'notatki/n5.md->kontekst/oferta.md',
    'notatki/n3.md->skille/research/SKILL.md',
    'notatki/n4.md->projekty/a (1)+b.md',
  ]);
  assert.deepEqual(edges[0], { id: 'notatki/n3.md->asystenci/glos.md', source: 'notatki/n3.md', target: 'asystenci/glos.md' });
  // Past the deadline nothing is scanned.
  assert.deepEqual(G.buildEdges(files, { deadline: Date.now() - 1 }), { edges: [], truncated: true });
});

test('buildGraph over a fixture folder', async () => {
  const folder = {
    'CLAUDE.md': '# Instrukcja folderu\nZawsze czytaj kontekst/ja.md i pytaj @glos.',
    'kontekst/ja.md': '---\ndescription: Kim jestem\n---\n# Ja',
    'asystenci/glos.md': '# Głos marki\nKorzysta z /pisz.',
    'skille/pisz/SKILL.md': '# Pisanie',
    'projekty/warsztat/README.md': 'Warsztat: zobacz asystenci/glos.md',
    'notatki/duza.md': 'x'.repeat(200001),
    'notatki/obraz.md': new Uint8Array([0x89, 0x50, 0, 0]),
    'archiwum/stare.md': 'CLAUDE.md',
    '.orvela/rozmowy/x.json': '{}',
    '_szkic/a.md': 'CLAUDE.md',
    'raport.pdf': 'CLAUDE.md',
  };
  const store = memoryStore(folder);
  const size = (p) => Buffer.byteLength(folder[p]);
  const graph = await G.buildGraph(store, 'lokalny');
  assert.equal(graph.root, 'Twój folder w czacie');
  assert.deepEqual(graph.files.map((f) => [f.path, f.category, f.label, f.title, f.size]), [
    ['asystenci/glos.md', 'asystent', '@glos', 'Głos marki', size('asystenci/glos.md')],
    ['CLAUDE.md', 'instrukcja', 'CLAUDE.md', 'Instrukcja folderu', size('CLAUDE.md')],
    ['kontekst/ja.md', 'kontekst', 'ja.md', 'Kim jestem', size('kontekst/ja.md')],
    ['notatki/obraz.md', 'notatka', 'obraz.md', '', 4],
    ['projekty/warsztat/README.md', 'projekt', 'README.md', 'Warsztat: zobacz asystenci/glos.md', size('projekty/warsztat/README.md')],
    ['skille/pisz/SKILL.md', 'skill', '/pisz', 'Pisanie', size('skille/pisz/SKILL.md')],
  ]);
  assert.ok(graph.files.every((f) => f.mtimeMs > 1.6e12));
  assert.deepEqual(graph.edges.map((e) => e.id), [
    'CLAUDE.md->asystenci/glos.md',
    'projekty/warsztat/README.md->asystenci/glos.md',
    'CLAUDE.md->kontekst/ja.md',
    'asystenci/glos.md->skille/pisz/SKILL.md',
  ]);
  assert.equal(graph.truncated, false);
  assert.equal(graph.skipped, 1);
  assert.deepEqual(graph.limits, { maxFileBytes: 200000, maxFiles: 1000 });
});

test('limits: file count, sizes read back and the time budget', async () => {
  const many = memoryStore(Object.fromEntries(Array.from({ length: 1200 }, (_, i) => ['notatki/' + String(i).padStart(4, '0') + '.md', 'n'])));
  const graph = await G.buildGraph(many, 'x');
  assert.equal(graph.files.length, 1000);
  assert.equal(graph.truncated, true);
  assert.equal(graph.files[999].path, 'notatki/0999.md');

  // A listing can be out of date: the body read is checked again, and a vanished file is left out.
  const store = memoryStore({ 'a.md': 'a', 'b.md': 'b', 'c.md': 'c' });
  const list = store.listWorkspace;
  store.listWorkspace = async () => (await list()).map((f) => ({ ...f, size: 1 }));
  store.change('b.md', 'b'.repeat(20));
  const getFile = store.getFile;
  store.getFile = async (sub, path) => (path === 'c.md' ? null : getFile(sub, path));
  const small = await G.buildGraph(store, 'x', { maxFileBytes: 10 });
  assert.deepEqual(small.files.map((f) => f.path), ['a.md']);
  assert.equal(small.skipped, 1);
  assert.deepEqual(small.limits, { maxFileBytes: 10, maxFiles: 1000 });

  const late = await G.buildGraph(memoryStore({ 'a.md': 'b.md', 'b.md': 'a.md' }), 'x', { budgetMs: -1 });
  assert.deepEqual([late.files.length, late.edges.length, late.truncated], [0, 0, true]);
});

test('reads run at most `concurrency` at a time', async () => {
  const store = memoryStore(Object.fromEntries(Array.from({ length: 50 }, (_, i) => ['n/' + i + '.md', 'x'])));
  let running = 0;
  let peak = 0;
  const getFile = store.getFile;
  store.getFile = async (...args) => {
    running++;
    peak = Math.max(peak, running);
    await new Promise((r) => setTimeout(r, 1));
    running--;
    return getFile(...args);
  };
  const graph = await G.buildGraph(store, 'x', { concurrency: 4 });
  assert.equal(graph.files.length, 50);
  assert.equal(peak, 4);
});

test('the prefilter agrees with testing every target by its patterns', () => {
  // Names that are prefixes and suffixes of each other exercise the automaton's fail links.
  const names = ['a.md', 'ab.md', 'bab.md', 'aab.md', 'b/a.md', 'a/ab.md', 'ba/bab.md', 'asystenci/ab.md', 'skille/a/SKILL.md', 'skill-b.md'];
  const esc = (t) => t.replace(/[\\^$.*+?()[\]{}|/]/g, (c) => '\\' + c);
  const re = (before, literal, after) => new RegExp(before + esc(literal) + after, 'u');
  const [PATH, AT, SLASH, END] = ['(?<![\\p{L}\\p{N}_./\\-])', '(?<![\\p{L}\\p{N}_@.])', '(?<![\\p{L}\\p{N}_.:\\-])', '(?![\\p{L}\\p{N}_\\-])'];
  let seed = 7;
  const rnd = (n) => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed % n; };
  for (let round = 0; round < 200; round++) {
    const files = names.map((path) => ({ path, label: G.labelOf(path, G.categoryOf(path)), text: '' }));
    for (const f of files) {
      for (let k = 0; k < 6; k++) {
        const x = files[rnd(files.length)];
        f.text += ['', ' ', '/', 'x', '@', '-'][rnd(6)] + [x.path, x.label, x.path.split('/').pop(), 'ab', 'a.m'][rnd(5)] + [' ', '', 'd', '.', '/'][rnd(5)];
      }
    }
    const names_ = files.map((f) => f.path.split('/').pop().toLowerCase());
    const want = [];
    for (const t of files) {
      const name = t.path.split('/').pop();
      const patterns = [re(PATH, t.path, END)];
      if (names_.filter((n) => n === name.toLowerCase()).length === 1) patterns.push(re(PATH, name, END));
      if (t.label.startsWith('@')) patterns.push(re(AT, t.label, END));
      if (t.label.startsWith('/')) patterns.push(re(SLASH, t.label, END));
      if (/\/skill\.md$/i.test(t.path)) patterns.push(re(PATH, t.path.replace(/\/skill\.md$/i, '/'), ''));
      for (const s of files) if (s !== t && patterns.some((p) => p.test(s.text))) want.push(s.path + '->' + t.path);
    }
    assert.deepEqual(G.buildEdges(files).edges.map((e) => e.id), want, 'round ' + round);
  }
});
