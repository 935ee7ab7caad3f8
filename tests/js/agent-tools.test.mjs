import { test } from 'node:test';
import assert from 'node:assert/strict';
import { importModule } from './lib/page-script.mjs';
import { memoryStore } from './lib/memory-store.mjs';

const A = await importModule('czat/agent-core.js');
const LIMITS = { maxFileBytes: 1000000, maxFiles: 1e9, maxWorkspaceBytes: 1e15, maxToolOutputBytes: 50000 };
const ctxOf = (store, extra = {}) => ({ store, limits: { ...LIMITS, ...(extra.limits || {}) }, writeMode: extra.writeMode || 'apply', regexSearch: extra.regexSearch });
const pathError = (fn, message) => assert.throws(fn, (e) => e instanceof A.PathError && e.message === message, message);

test('normalizePath accepts and cleans', () => {
  const cases = [
    ['./kontekst/ja.md/', 'kontekst/ja.md'],
    ['  notatki/a.md  ', 'notatki/a.md'],
    ['a/b///', 'a/b'],
    ['Zaz\u0307o\u0301\u0142c\u0301.md', 'Zażółć.md'],
    ['a/b/c/d/e/f/g/h.md', 'a/b/c/d/e/f/g/h.md'],
    ['x'.repeat(120), 'x'.repeat(120)],
    ['a..b.md', 'a..b.md'],
  ];
  for (const [input, want] of cases) assert.equal(A.normalizePath(input), want, input);
  assert.equal(A.normalizePath('', { allowEmpty: true }), '');
  assert.equal(A.normalizePath('./', { allowEmpty: true }), '');
});

test('normalizePath refuses with its own texts', () => {
  const cases = [
    [42, 'ścieżka musi być tekstem'],
    [null, 'ścieżka musi być tekstem'],
    ['', 'pusta ścieżka'],
    ['  /  ', 'pusta ścieżka'],
    ['a/'.repeat(150) + 'b', 'za długa ścieżka'],
    ['a\u0000b', 'niedozwolone znaki w ścieżce'],
    ['a\tb.md', 'niedozwolone znaki w ścieżce'],
    ['a\u007fb', 'niedozwolone znaki w ścieżce'],
    ['kontekst\\ja.md', 'niedozwolone znaki w ścieżce'],
    ['/etc/x', 'ścieżka bezwzględna jest niedozwolona'],
    ['C:notes.md', 'ścieżka bezwzględna jest niedozwolona'],
    ['z:/x.md', 'ścieżka bezwzględna jest niedozwolona'],
    ['a/b/c/d/e/f/g/h/i.md', 'za głęboka ścieżka (max 8 poziomów)'],
    ['a//b.md', 'niedozwolony fragment ścieżki'],
    ['../x.md', 'niedozwolony fragment ścieżki'],
    ['a/./b.md', 'niedozwolony fragment ścieżki'],
    ['.obsidian/x.md', 'ukryte pliki i foldery są niedozwolone'],
    ['.orvela/rozmowy/a.json', 'ukryte pliki i foldery są niedozwolone'],
    ['a/.env', 'ukryte pliki i foldery są niedozwolone'],
    ['x'.repeat(121), 'za długa nazwa'],
  ];
  for (const [input, message] of cases) pathError(() => A.normalizePath(input), message);
});

test('globToRegExp matches whole paths', () => {
  const paths = ['ja.md', 'kontekst/ja.md', 'kontekst/sub/x.md', 'a.md', 'b.md', 'c.md', 'notes.txt', 'a+b (1).md', 'x/y/z.txt', 'ab.md'];
  const cases = [
    ['**/*.md', ['ja.md', 'kontekst/ja.md', 'kontekst/sub/x.md', 'a.md', 'b.md', 'c.md', 'a+b (1).md', 'ab.md']],
    ['*.md', ['ja.md', 'a.md', 'b.md', 'c.md', 'a+b (1).md', 'ab.md']],
    ['{a,b}.md', ['a.md', 'b.md']],
    ['./kontekst/*', ['kontekst/ja.md']],
    ['kontekst/**', ['kontekst/ja.md', 'kontekst/sub/x.md']],
    ['?.md', ['a.md', 'b.md', 'c.md']],
    ['a+b (1).md', ['a+b (1).md']],
    ['**/z.txt', ['x/y/z.txt']],
    ['x/**/z.txt', ['x/y/z.txt']],
    ['*.{md,txt}', ['ja.md', 'a.md', 'b.md', 'c.md', 'notes.txt', 'a+b (1).md', 'ab.md']],
    ['a,b}.md', []],
    ['[ab].md', []],
    ['a.m?', ['a.md']],
  ];
  for (const [pattern, want] of cases) {
    const re = A.globToRegExp(pattern);
    assert.deepEqual(paths.filter((p) => re.test(p)), want, pattern);
    assert.deepEqual(paths.filter(A.globMatcher(pattern)), want, 'matcher ' + pattern);
  }
  for (const make of [A.globToRegExp, A.globMatcher]) {
    pathError(() => make('   '), 'zły wzorzec');
    pathError(() => make('x'.repeat(201)), 'zły wzorzec');
    pathError(() => make('{a,b.md'), 'niedomknięty nawias w wzorcu');
  }
});

test('the tools match globs exactly like the rule, without backtracking', async () => {
  // Every pattern against every path: the matcher the tools use and the rule's expression agree.
  const patterns = ['**', '**/', '**/*', '*/**', 'a/**/b', '**/a/**', '{a,b/**}/*.md', '{a,{b,c}x}?', 'a/{,b/}c',
    '*a*', '**a**b', '?/?', 'a\\b', 'a}b', '**/**/x', 'x/**'];
  const paths = ['', 'a', 'b', 'ab', 'a/b', 'a/c', 'a/b/c', 'a/x/b', 'b/x.md', 'a/x.md', 'cx', 'bxy', 'a/', 'x', 'x/y/x',
    'a\\b', 'a}b', 'żółw/a', 'a/b/c/d/e/f/g/h'];
  for (const pattern of patterns) {
    const re = A.globToRegExp(pattern);
    const matches = A.globMatcher(pattern);
    for (const p of paths) assert.equal(matches(p), re.test(p), pattern + ' on ' + JSON.stringify(p));
  }
  // A pattern of many "**" against a long path that does not match: a backtracking
  // expression needs an astronomical number of steps here; the matcher answers at once.
  assert.equal(A.globMatcher('**a'.repeat(20) + '**b')('a'.repeat(290)), false);
  const store = memoryStore({ ['a'.repeat(100) + '/' + 'a'.repeat(100) + '.md']: 'x' });
  const out = await A.executeTool(ctxOf(store), 'glob', { pattern: '**a'.repeat(20) + '**b' });
  assert.equal(out.output, 'Brak plików pasujących do wzorca.');
});

test('validateInput gives the first reason', () => {
  const cases = [
    ['delete_all', {}, 'nieznane narzędzie delete_all'],
    ['read_file', null, 'wejście musi być obiektem JSON'],
    ['read_file', ['path'], 'wejście musi być obiektem JSON'],
    ['read_file', 'kontekst/ja.md', 'wejście musi być obiektem JSON'],
    ['read_file', {}, 'brak pola path'],
    ['edit_file', { path: 'a', old_string: 'x' }, 'brak pola new_string'],
    ['read_file', { path: 'a', lines: 3 }, 'nieznane pole lines'],
    ['read_file', { path: 7 }, 'pole path musi być tekstem'],
    ['grep', { pattern: 'x', regex: 'true' }, 'pole regex musi być true/false'],
    ['read_file', { path: 'a', offset: 1.5 }, 'pole offset musi być liczbą całkowitą'],
    ['read_file', { path: 'a', limit: -1 }, 'pole limit musi być liczbą całkowitą'],
    ['read_file', { path: 'a', limit: '10' }, 'pole limit musi być liczbą całkowitą'],
    ['list_files', {}, null],
    ['read_file', { path: 'a', offset: 0, limit: 5 }, null],
    ['write_file', { path: 'a', content: '' }, null],
  ];
  for (const [name, input, want] of cases) assert.equal(A.validateInput(name, input), want, name + ' ' + JSON.stringify(input));
});

test('the tool definitions are closed object schemas', () => {
  assert.deepEqual(A.TOOL_DEFS.map((d) => d.name), ['list_files', 'read_file', 'glob', 'grep', 'edit_file', 'write_file']);
  for (const d of A.TOOL_DEFS) {
    assert.equal(d.input_schema.type, 'object');
    assert.equal(d.input_schema.additionalProperties, false);
    for (const r of d.input_schema.required) assert.ok(d.input_schema.properties[r], d.name + ' ' + r);
  }
  assert.equal(A.TOOL_DEFS[1].input_schema.properties.limit.description, 'Ile linii (domyślnie 2000).');
});

test('asText tells text from binary', () => {
  const enc = (s) => new TextEncoder().encode(s);
  const lateZero = new Uint8Array(9000).fill(0x61);
  lateZero[8500] = 0;
  const earlyZero = new Uint8Array(9000).fill(0x61);
  earlyZero[7999] = 0;
  const cases = [
    [null, null],
    [undefined, null],
    [new Uint8Array(0), ''],
    [enc('zażółć'), 'zażółć'],
    [new Uint8Array([0x61, 0xc5]), null],
    [new Uint8Array([0xff, 0xfe, 0x61]), null],
    [earlyZero, null],
    [lateZero, 'a'.repeat(8500) + '\u0000' + 'a'.repeat(499)],
    [enc('abc').buffer, 'abc'],
  ];
  for (const [input, want] of cases) assert.equal(A.asText(input), want);
  assert.equal(A.byteLength('aż😀'), 1 + 2 + 4);
  assert.equal(A.byteLength('\ud800x'), 3 + 1);
});

test('simpleDiff writes one hunk with context', () => {
  const lines = (n) => Array.from({ length: n }, (_, i) => 'l' + (i + 1));
  const base = lines(10).join('\n');
  const cases = [
    [base, base.replace('l6', 'X'), ['@@ -3 +3 @@', ' l3', ' l4', ' l5', '-l6', '+X', ' l7', ' l8', ' l9']],
    [base, base.replace('l1\n', ''), ['@@ -1 +1 @@', '-l1', ' l2', ' l3', ' l4']],
    ['', 'a\nb', ['@@ -1 +1 @@', '-', '+a', '+b']],
    ['a\nb\nc', 'a\nc', ['@@ -1 +1 @@', ' a', '-b', ' c']],
    // Repeated lines: the trailing match never overlaps the leading one.
    ['a\na', 'a\na\na', ['@@ -1 +1 @@', ' a', ' a', '+a']],
  ];
  for (const [a, b, want] of cases) assert.deepEqual(A.simpleDiff(a, b).split('\n'), want, JSON.stringify([a, b]));
  const long = A.simpleDiff('', lines(500).join('\n')).split('\n');
  assert.equal(long.length, 401);
  assert.equal(long[400], '... (102 linii więcej)');
});

test('list_files and glob', async () => {
  const store = memoryStore({ 'ja.md': 'abc', 'kontekst/a.md': 'x', 'kontekst/b.md': 'yy', 'kontekstowy.md': 'z' });
  const ctx = ctxOf(store);
  const cases = [
    ['list_files', {}, 'ja.md (3 B)\nkontekst/a.md (1 B)\nkontekst/b.md (2 B)\nkontekstowy.md (1 B)', false],
    ['list_files', { path: 'kontekst' }, 'kontekst/a.md (1 B)\nkontekst/b.md (2 B)', false],
    ['list_files', { path: './kontekst/' }, 'kontekst/a.md (1 B)\nkontekst/b.md (2 B)', false],
    ['list_files', { path: '' }, 'ja.md (3 B)\nkontekst/a.md (1 B)\nkontekst/b.md (2 B)\nkontekstowy.md (1 B)', false],
    ['list_files', { path: 'brak' }, 'Folder brak/ jest pusty albo nie istnieje.', false],
    ['list_files', { path: '../x' }, 'Błąd: niedozwolony fragment ścieżki.', true],
    ['glob', { pattern: 'kontekst/*.md' }, 'kontekst/a.md\nkontekst/b.md', false],
    ['glob', { pattern: '*.txt' }, 'Brak plików pasujących do wzorca.', false],
    ['glob', { pattern: '{a' }, 'Błąd: niedomknięty nawias w wzorcu.', true],
    ['glob', {}, 'Błąd wejścia: brak pola pattern. Wywołaj narzędzie ponownie z poprawnym JSON.', true],
  ];
  for (const [name, input, output, isError] of cases) {
    assert.deepEqual(await A.executeTool(ctx, name, input), { output, isError }, name + JSON.stringify(input));
  }
  assert.deepEqual(await A.executeTool(ctxOf(memoryStore()), 'list_files', {}), { output: 'Folder jest pusty.', isError: false });

  const many = memoryStore(Object.fromEntries(Array.from({ length: 1003 }, (_, i) => ['f' + String(i).padStart(4, '0') + '.md', 'x'])));
  const out = (await A.executeTool(ctxOf(many), 'list_files', {})).output.split('\n');
  assert.equal(out.length, 1001);
  assert.equal(out[1000], '[+3 plików]');
});

test('read_file numbers lines and adds its trailers', async () => {
  const big = Array.from({ length: 2500 }, (_, i) => 'linia ' + (i + 1)).join('\n');
  const store = memoryStore({
    'a.md': 'one\ntwo\nthree',
    'big.md': big,
    'long.md': 'x'.repeat(2001),
    'empty.md': '',
    'bin.dat': new Uint8Array([1, 0, 2]),
    'latin.txt': new Uint8Array([0x7a, 0xb3]),
  });
  const ctx = ctxOf(store);
  const cases = [
    [{ path: 'a.md' }, '     1\tone\n     2\ttwo\n     3\tthree', false],
    [{ path: './a.md', offset: 2, limit: 1 }, '     2\ttwo\n[plik ma 3 linii; pokazano 2-2]', false],
    [{ path: 'a.md', offset: 0, limit: 2 }, '     1\tone\n     2\ttwo\n[plik ma 3 linii; pokazano 1-2]', false],
    [{ path: 'a.md', offset: 3, limit: 100 }, '     3\tthree', false],
    [{ path: 'long.md' }, '     1\t' + 'x'.repeat(2000) + ' [ucięta linia]', false],
    [{ path: 'empty.md' }, 'Plik empty.md jest pusty.', false],
    [{ path: 'none.md' }, 'Plik none.md nie istnieje.', true],
    [{ path: 'bin.dat' }, 'Plik bin.dat jest binarny (3 B), nie da się go czytać jako tekst.', true],
    [{ path: 'latin.txt' }, 'Plik latin.txt jest binarny (2 B), nie da się go czytać jako tekst.', true],
    [{ path: '.orvela/x' }, 'Błąd: ukryte pliki i foldery są niedozwolone.', true],
  ];
  for (const [input, output, isError] of cases) {
    assert.deepEqual(await A.executeTool(ctx, 'read_file', input), { output, isError }, JSON.stringify(input));
  }
  const lines = (await A.executeTool(ctx, 'read_file', { path: 'big.md' })).output.split('\n');
  assert.equal(lines.length, 2001);
  assert.equal(lines[1999], '  2000\tlinia 2000');
  assert.equal(lines[2000], '[plik ma 2500 linii; pokazano 1-2000]');
});

test('outputs are clipped by UTF-8 bytes without breaking a character', async () => {
  const store = memoryStore({ 'a.md': 'ż'.repeat(100) });
  const limits = { maxToolOutputBytes: 12 };
  const result = await A.executeTool(ctxOf(store, { limits }), 'read_file', { path: 'a.md' });
  // "     1\t" is 7 bytes; 5 bytes remain, room for two whole "ż".
  assert.equal(result.output, '     1\tżż\n[ucięte: wynik przekroczył 0 KB]');
  assert.equal(A.clipOutput('a'.repeat(3000), 2500), 'a'.repeat(2500) + '\n[ucięte: wynik przekroczył 3 KB]');
  assert.equal(A.clipOutput('abc', 3), 'abc');
});

test('grep finds lines under its limits', async () => {
  const store = memoryStore({
    'a.md': 'Alfa\nbeta alfa\ngamma',
    'kontekst/b.md': 'alfa w kontekście',
    'kontekst/c.txt': 'alfa txt',
    'bin.md': new Uint8Array([0x61, 0x6c, 0x66, 0x61, 0]),
    'huge.md': 'alfa' + 'x'.repeat(2000000 - 3),
    'limit.md': 'alfa' + 'x'.repeat(2000000 - 4),
    'long.md': 'alfa ' + 'y'.repeat(400),
  });
  const ctx = ctxOf(store);
  const cases = [
    [{ pattern: 'alfa', glob: '*.md' }, ['a.md:2: beta alfa', 'kontekst/b.md:1: alfa w kontekście', 'limit.md:1: alfa' + 'x'.repeat(296), 'long.md:1: alfa ' + 'y'.repeat(295)]],
    [{ pattern: 'alfa', path: 'kontekst' }, ['kontekst/b.md:1: alfa w kontekście', 'kontekst/c.txt:1: alfa txt']],
    [{ pattern: 'ALFA', ignore_case: true, glob: 'a.md' }, ['a.md:1: Alfa', 'a.md:2: beta alfa']],
    [{ pattern: '^al.a$', regex: true, ignore_case: true, path: 'a.md' }, 'Brak trafień.'],
    [{ pattern: '^al.a$', regex: true, ignore_case: true }, ['a.md:1: Alfa']],
    [{ pattern: 'a.m', glob: 'kontekst/*.txt' }, 'Brak trafień.'],
  ];
  for (const [input, want] of cases) {
    const result = await A.executeTool(ctx, 'grep', input);
    assert.equal(result.isError, false, JSON.stringify(input));
    assert.deepEqual(typeof want === 'string' ? result.output : result.output.split('\n'), want, JSON.stringify(input));
  }
  const errors = [
    [{ pattern: '' }, 'Wzorzec musi mieć od 1 do 200 znaków.'],
    [{ pattern: 'x'.repeat(201) }, 'Wzorzec musi mieć od 1 do 200 znaków.'],
    [{ pattern: '(', regex: true }, 'Niepoprawne wyrażenie regularne.'],
    [{ pattern: 'x', path: '/etc' }, 'Błąd: ścieżka bezwzględna jest niedozwolona.'],
  ];
  for (const [input, output] of errors) assert.deepEqual(await A.executeTool(ctx, 'grep', input), { output, isError: true });

  // Hits stop at 200, and the page's own regex search takes the call when given.
  const many = memoryStore({ 'a.md': Array.from({ length: 300 }, () => 'hit').join('\n') });
  assert.equal((await A.executeTool(ctxOf(many), 'grep', { pattern: 'hit' })).output.split('\n').length, 200);
  assert.equal((await A.executeTool(ctxOf(many), 'grep', { pattern: 'h.t', regex: true })).output.split('\n').length, 200);
  const calls = [];
  const regexSearch = async (pattern, flags, files, max) => { calls.push([pattern, flags, files.map((f) => f.path), max]); throw new Error('wyrażenie regularne działa za długo (limit 2 s)'); };
  assert.deepEqual(await A.executeTool(ctxOf(many, { regexSearch }), 'grep', { pattern: '(a+)+b', regex: true, ignore_case: true }),
    { output: 'Błąd: wyrażenie regularne działa za długo (limit 2 s).', isError: true });
  assert.deepEqual(calls, [['(a+)+b', 'i', ['a.md'], 200]]);
  // Store failures other than refusals reach the caller.
  const broken = memoryStore({ 'a.md': 'x' });
  broken.failList = true;
  await assert.rejects(A.executeTool(ctxOf(broken), 'grep', { pattern: 'x' }), /folder nie do odczytu/);
});

test('edit_file replaces literally and reports its refusals', async () => {
  const text = 'cena: 5 zł\nrabat: 5 zł\nkoniec\n';
  const cases = [
    [{ old_string: 'x', new_string: 'x' }, 'old_string i new_string są takie same.'],
    [{ old_string: '', new_string: 'x' }, 'old_string nie może być pusty (do nowego pliku użyj write_file).'],
    [{ path: 'brak.md', old_string: 'a', new_string: 'b' }, 'Plik brak.md nie istnieje (do nowego pliku użyj write_file).'],
    [{ path: 'bin.md', old_string: 'a', new_string: 'b' }, 'Plik bin.md jest binarny, nie da się go edytować.'],
    [{ old_string: 'brak', new_string: 'b' }, 'Nie znaleziono old_string w pliku. Przeczytaj plik i skopiuj fragment dokładnie (z wcięciami).'],
    [{ old_string: '5 zł', new_string: '6 zł' }, 'old_string występuje 2 razy. Dodaj więcej kontekstu albo ustaw replace_all=true.'],
  ];
  for (const [input, output] of cases) {
    const store = memoryStore({ 'a.md': text, 'bin.md': new Uint8Array([0x61, 0]) });
    assert.deepEqual(await A.executeTool(ctxOf(store), 'edit_file', { path: 'a.md', ...input }), { output, isError: true }, JSON.stringify(input));
    assert.equal(store.puts.length, 0);
  }

  const replacements = [
    [{ old_string: 'koniec', new_string: '$& i $1 i $$' }, text.replace('koniec', () => '$& i $1 i $$')],
    [{ old_string: '5 zł', new_string: "$'", replace_all: true }, "cena: $'\nrabat: $'\nkoniec\n"],
    [{ old_string: 'cena: 5 zł', new_string: 'cena: 7 zł' }, text.replace('cena: 5', 'cena: 7')],
  ];
  for (const [input, want] of replacements) {
    const store = memoryStore({ 'a.md': text });
    const before = await store.get('a.md');
    const result = await A.executeTool(ctxOf(store), 'edit_file', { path: 'a.md', ...input });
    assert.equal(result.output, 'Zmieniono a.md.');
    assert.equal(store.text('a.md'), want);
    assert.deepEqual(store.puts.map((p) => p.condition), [{ ifMatch: before.etag }]);
    const after = await store.get('a.md');
    assert.deepEqual(result.change, {
      path: 'a.md', kind: 'update', diff: A.simpleDiff(text, want), prev_version_id: before.versionId, applied: true, version_id: after.versionId,
    });
  }
});

test('write_file creates, replaces and proposes', async () => {
  const cases = [
    { mode: 'apply', path: 'nowy.md', output: 'Utworzono nowy.md.', kind: 'create' },
    { mode: 'apply', path: 'a.md', output: 'Zastąpiono treść a.md.', kind: 'update' },
    { mode: 'propose', path: 'nowy.md', output: 'Zaproponowano nowy plik nowy.md (czeka na akceptację użytkownika).', kind: 'create' },
    { mode: 'propose', path: 'a.md', output: 'Zaproponowano nową treść a.md (czeka na akceptację użytkownika).', kind: 'update' },
  ];
  for (const c of cases) {
    const store = memoryStore({ 'a.md': 'stary\n' });
    const before = await store.get(c.path);
    const result = await A.executeTool(ctxOf(store, { writeMode: c.mode }), 'write_file', { path: c.path, content: 'nowy\n' });
    assert.equal(result.output, c.output);
    assert.equal(result.isError, false);
    const diff = A.simpleDiff(before ? 'stary\n' : '', 'nowy\n');
    if (c.mode === 'propose') {
      assert.equal(store.puts.length, 0, 'nothing is written');
      assert.deepEqual(result.change, { path: c.path, kind: c.kind, diff, prev_version_id: before ? before.versionId : null, applied: false, base_etag: before ? before.etag : null, new_content: 'nowy\n' });
    } else {
      assert.deepEqual(store.puts.map((p) => p.condition), [before ? { ifMatch: before.etag } : { ifNoneMatch: '*' }]);
      assert.equal(store.text(c.path), 'nowy\n');
      assert.deepEqual(result.change, { path: c.path, kind: c.kind, diff, prev_version_id: before ? before.versionId : null, applied: true, version_id: (await store.get(c.path)).versionId });
    }
  }
  // A proposal too large to carry has no content.
  const result = await A.executeTool(ctxOf(memoryStore(), { writeMode: 'propose' }), 'write_file', { path: 'a.md', content: 'x'.repeat(200001) });
  assert.equal(result.change.new_content, null);
});

test('the write check refuses over the limits and on conflicts', async () => {
  const files = { 'a.md': 'x'.repeat(10), 'b.md': 'y'.repeat(20) };
  const cases = [
    [{ maxFileBytes: 5 }, { path: 'c.md', content: 'żżż' }, 'Błąd: plik byłby za duży (6 B, limit 5 B).'],
    [{ maxFiles: 2 }, { path: 'c.md', content: 'z' }, 'Błąd: limit 2 plików w folderze.'],
    [{ maxWorkspaceBytes: 40 }, { path: 'c.md', content: 'z'.repeat(11) }, 'Błąd: folder przekroczyłby limit miejsca.'],
  ];
  for (const [limits, input, output] of cases) {
    const store = memoryStore(files);
    assert.deepEqual(await A.executeTool(ctxOf(store, { limits }), 'write_file', input), { output, isError: true });
    assert.equal(store.puts.length, 0);
  }
  // Replacing a file counts only the difference; at the file limit an existing file can still be written.
  for (const [limits, input] of [[{ maxWorkspaceBytes: 40 }, { path: 'b.md', content: 'z'.repeat(30) }], [{ maxFiles: 2 }, { path: 'a.md', content: 'q' }], [{ maxFileBytes: 6 }, { path: 'c.md', content: 'żżż' }]]) {
    assert.equal((await A.executeTool(ctxOf(memoryStore(files), { limits }), 'write_file', input)).isError, false, JSON.stringify(limits));
  }
  // A file changed by someone else between the read and the write.
  const store = memoryStore({ 'a.md': 'raz' });
  const put = store.put;
  store.put = async (...args) => { store.change('a.md', 'ktoś inny'); return put(...args); };
  assert.deepEqual(await A.executeTool(ctxOf(store), 'edit_file', { path: 'a.md', old_string: 'raz', new_string: 'dwa' }),
    { output: 'Błąd: plik zmienił się w międzyczasie (np. w edytorze), przeczytaj go ponownie.', isError: true });
  assert.equal(store.text('a.md'), 'ktoś inny');
  // Other store errors are thrown to the caller.
  store.put = async () => { throw new Error('dysk pełny'); };
  await assert.rejects(A.executeTool(ctxOf(store), 'write_file', { path: 'a.md', content: 'x' }), /dysk pełny/);
});

test('prev_version_id comes from the store after a write', async () => {
  const store = memoryStore({ 'a.md': 'raz' });
  const put = store.put;
  store.put = async (...args) => ({ ...(await put(...args)), prevVersionId: 'migawka-1' });
  const result = await A.executeTool(ctxOf(store), 'write_file', { path: 'a.md', content: 'dwa' });
  assert.equal(result.change.prev_version_id, 'migawka-1');
  const created = await A.executeTool(ctxOf(store), 'write_file', { path: 'b.md', content: 'dwa' });
  assert.equal(created.change.prev_version_id, null);
});

test('describeCall labels', () => {
  const cases = [
    ['list_files', { path: 'kontekst' }, 'Lista plików: kontekst'],
    ['list_files', {}, 'Lista plików'],
    ['list_files', null, 'Lista plików'],
    ['read_file', { path: 'a.md' }, 'Czytam: a.md'],
    ['read_file', {}, 'Czytam: ?'],
    ['glob', { pattern: '*.md' }, 'Szukam plików: *.md'],
    ['grep', { pattern: 'x'.repeat(80) }, 'Szukam tekstu: ' + 'x'.repeat(60)],
    ['edit_file', { path: 'a.md' }, 'Edytuję: a.md'],
    ['write_file', undefined, 'Zapisuję: ?'],
    ['web_search', { q: 1 }, 'web_search'],
  ];
  for (const [name, input, want] of cases) assert.equal(A.describeCall(name, input), want);
});
