import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { loadPageScript } from './lib/page-script.mjs';

const Z = loadPageScript('czat/zip-store.js').OrvelaZipStore;
const bytes = (s) => new TextEncoder().encode(s);
const MB2 = 2097152;

test('publishes the constants', () => {
  assert.deepEqual([...Z.KNOWN], ['asystenci', 'kontekst', 'skille', 'notatki', 'projekty', 'magazyn-tresci']);
  assert.equal(Z.WRAP, 'orvela-import');
  assert.equal(Z.CHUNK_BYTES, 3670016);
  assert.equal(Z.MAX_FILE_BYTES, 2097152);
});

test('crc32 is the ZIP checksum', () => {
  for (const [input, want] of [['', 0], ['abc', 0x352441c2], ['123456789', 0xcbf43926]]) {
    assert.equal(Z.crc32(bytes(input)), want, input);
  }
});

test('a one-file archive has the stored layout byte for byte', () => {
  const now = new Date(2024, 0, 2, 3, 4, 5);
  const zip = Z.buildZip([{ path: 'a.md', data: bytes('abc') }], now);
  assert.equal(zip.length, 30 + 4 + 3 + 46 + 4 + 22);
  assert.equal(zip.length, Z.entrySize('a.md', 3) + 22);
  const v = new DataView(zip.buffer, zip.byteOffset, zip.byteLength);
  const time = 3 * 2048 + 4 * 32 + 2;
  const date = 44 * 512 + 1 * 32 + 2;
  // Local header.
  assert.deepEqual(
    [v.getUint32(0, true), v.getUint16(4, true), v.getUint16(6, true), v.getUint16(8, true), v.getUint16(10, true),
      v.getUint16(12, true), v.getUint32(14, true), v.getUint32(18, true), v.getUint32(22, true), v.getUint16(26, true),
      v.getUint16(28, true)],
    [0x04034b50, 20, 0x0800, 0, time, date, 0x352441c2, 3, 3, 4, 0]);
  assert.equal(new TextDecoder().decode(zip.subarray(30, 37)), 'a.mdabc');
  // Central directory entry at 37.
  const c = 37;
  assert.deepEqual(
    [v.getUint32(c, true), v.getUint16(c + 4, true), v.getUint16(c + 6, true), v.getUint16(c + 8, true),
      v.getUint16(c + 10, true), v.getUint16(c + 12, true), v.getUint16(c + 14, true), v.getUint32(c + 16, true),
      v.getUint32(c + 20, true), v.getUint32(c + 24, true), v.getUint16(c + 28, true), v.getUint16(c + 30, true),
      v.getUint16(c + 32, true), v.getUint16(c + 34, true), v.getUint16(c + 36, true), v.getUint32(c + 38, true),
      v.getUint32(c + 42, true)],
    [0x02014b50, 0x031e, 20, 0x0800, 0, time, date, 0x352441c2, 3, 3, 4, 0, 0, 0, 0, 0x81a40000, 0]);
  assert.equal(new TextDecoder().decode(zip.subarray(c + 46, c + 50)), 'a.md');
  // End record at 87.
  const e = 87;
  assert.deepEqual(
    [v.getUint32(e, true), v.getUint16(e + 4, true), v.getUint16(e + 6, true), v.getUint16(e + 8, true),
      v.getUint16(e + 10, true), v.getUint32(e + 12, true), v.getUint32(e + 16, true), v.getUint16(e + 20, true)],
    [0x06054b50, 0, 0, 1, 1, 50, 37, 0]);
});

test('names are written as UTF-8 bytes and sizes count bytes', () => {
  const name = 'kontekst/zażółć.md';
  const nameBytes = bytes(name).length;
  assert.equal(nameBytes, name.length + 4);
  const zip = Z.buildZip([{ path: name, data: bytes('ł') }], new Date(2024, 5, 1));
  const v = new DataView(zip.buffer);
  assert.equal(v.getUint16(26, true), nameBytes);
  assert.equal(v.getUint32(18, true), 2);
  assert.equal(new TextDecoder().decode(zip.subarray(30, 30 + nameBytes)), name);
  assert.equal(zip.length, Z.entrySize(name, 2) + 22);
});

test('DOS time and date of the local time, seconds rounded down', () => {
  const cases = [
    [new Date(2024, 0, 2, 3, 4, 5), 3 * 2048 + 4 * 32 + 2, 44 * 512 + 32 + 2],
    [new Date(2030, 11, 31, 23, 59, 59), 23 * 2048 + 59 * 32 + 29, 50 * 512 + 12 * 32 + 31],
    [new Date(1980, 0, 1, 0, 0, 1), 0, 32 + 1],
    [new Date(1975, 6, 15, 12, 30, 0), 12 * 2048 + 30 * 32, 0 * 512 + 7 * 32 + 15],
  ];
  for (const [now, time, date] of cases) {
    const v = new DataView(Z.buildZip([{ path: 'x', data: bytes('') }], now).buffer);
    assert.deepEqual([v.getUint16(10, true), v.getUint16(12, true)], [time, date], now.toString());
  }
});

test('standard tools read the archives back', (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'orvela-zip-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const binary = new Uint8Array(70000).map((_, i) => (i * 7919) & 0xff);
  const entries = [
    { path: 'orvela-import/a.md', data: bytes('# Tytuł\n') },
    { path: 'kontekst/zażółć gęślą jaźń.md', data: bytes('Łódź') },
    { path: 'puste.txt', data: new Uint8Array(0) },
    { path: 'obrazy/x.bin', data: binary },
  ];
  const file = path.join(dir, 'paczka.zip');
  writeFileSync(file, Z.buildZip(entries, new Date()));

  const script = [
    'import json, sys, zipfile, hashlib',
    'z = zipfile.ZipFile(sys.argv[1])',
    'assert z.testzip() is None',
    'print(json.dumps([[i.filename, i.compress_type, i.flag_bits, i.external_attr >> 16, hashlib.sha256(z.read(i)).hexdigest()] for i in z.infolist()]))',
  ].join('\n');
  const listed = JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, file], { encoding: 'utf8' }));
  const sha = (b) => execFileSync('/usr/bin/python3', ['-c', 'import sys,hashlib;print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())'], { input: b, encoding: 'utf8' }).trim();
  assert.deepEqual(listed, entries.map((e) => [e.path, 0, 0x0800, 0o100644, sha(e.data)]));

  const unzip = spawnSync('unzip', ['-t', file], { encoding: 'utf8' });
  assert.equal(unzip.status, 0, unzip.stdout + unzip.stderr);
  assert.match(unzip.stdout, /No errors detected/);
});

test('the import mode follows the shared top folder', () => {
  const cases = [
    { files: ['Projekt/a.md', 'Projekt/sub/b.md'], mode: 'strip', wrapper: 'Projekt', raw: ['Projekt/a.md', 'Projekt/sub/b.md'], landing: ['a.md', 'sub/b.md'] },
    { files: ['kontekst/a.md', 'kontekst/b.md'], mode: 'keep', wrapper: 'kontekst', raw: ['kontekst/a.md', 'kontekst/b.md'], landing: ['kontekst/a.md', 'kontekst/b.md'] },
    { files: ['b.md', 'a.md'], mode: 'wrap', wrapper: null, raw: ['orvela-import/a.md', 'orvela-import/b.md'], landing: ['a.md', 'b.md'] },
    { files: ['Projekt/a.md', 'b.md'], mode: 'wrap', wrapper: null, raw: ['orvela-import/Projekt/a.md', 'orvela-import/b.md'], landing: ['Projekt/a.md', 'b.md'] },
    { files: ['x/a.md', 'y/a.md'], mode: 'wrap', wrapper: null, raw: ['orvela-import/x/a.md', 'orvela-import/y/a.md'], landing: ['x/a.md', 'y/a.md'] },
    // A skipped file does not count for the mode.
    { files: ['Projekt/a.md', '.DS_Store'], mode: 'strip', wrapper: 'Projekt', raw: ['Projekt/a.md'], landing: ['a.md'] },
  ];
  for (const c of cases) {
    const plan = Z.planImport(c.files.map((p) => ({ path: p, size: 3, file: p })), {});
    assert.equal(plan.mode, c.mode, c.files.join());
    assert.equal(plan.wrapper, c.wrapper, c.files.join());
    assert.deepEqual(plan.items.map((i) => i.raw), c.raw, c.files.join());
    assert.deepEqual(plan.items.map((i) => i.path), c.landing, c.files.join());
    assert.deepEqual(plan.items.map((i) => i.file), c.files.filter((f) => !f.startsWith('.')).sort());
  }
});

test('paths are cleaned before the rules apply', () => {
  const plan = Z.planImport([
    { path: '\\Folder\\a.md', size: 1 },
    { path: '//./Folder/b.md', size: 1 },
    { path: 'Folder/Zaz\u0307o\u0301\u0142c\u0301.md', size: 1 },
  ], {});
  assert.deepEqual(plan.items.map((i) => i.raw), ['Folder/Zażółć.md', 'Folder/a.md', 'Folder/b.md'].sort());
});

test('skip reasons, the first rule that applies', () => {
  const cases = [
    ['', 1, 'niepoprawna ścieżka'],
    ['a//b.md', 1, 'niepoprawna ścieżka'],
    ['a/b/', 1, 'niepoprawna ścieżka'],
    ['a\u0001.md', 1, 'niedozwolone znaki w nazwie'],
    ['a\u007f.md', 1, 'niedozwolone znaki w nazwie'],
    ['__MACOSX/._a.md', 1, 'plik systemowy macOS'],
    ['app/node_modules/x/index.js', 1, 'folder node_modules'],
    ['.DS_Store', 1, 'plik albo folder ukryty'],
    ['.git/config', 1, 'plik albo folder ukryty'],
    ['zdjecia/Thumbs.db', 1, 'plik systemowy'],
    ['desktop.ini', 1, 'plik systemowy'],
    // The carriage return of the icon file is caught by the character rule first.
    ['Icon\r', 1, 'niedozwolone znaki w nazwie'],
    ['a/' + 'n'.repeat(121) + '.md', 1, 'za długa albo niedozwolona nazwa'],
    ['dokument.pdf', 3 * 1000 * 1000, 'plik większy niż 2 MB'],
  ];
  for (const [p, size, reason] of cases) {
    const plan = Z.planImport([{ path: p, size }, { path: 'ok.md', size: 1 }], {});
    assert.deepEqual(plan.skipped.map((s) => s.reason), [reason], JSON.stringify(p));
    assert.equal(plan.items.length, 1);
  }
  // Exactly the largest size is imported.
  assert.equal(Z.planImport([{ path: 'a.md', size: MB2 }], {}).skipped.length, 0);
});

test('depth, length and duplicates are checked on the archive path', () => {
  const nine = 'a/b/c/d/e/f/g/h/i.md';
  const eight = 'a/b/c/d/e/f/g/h.md';
  const cases = [
    // In wrap mode the technical folder adds a segment.
    [[eight, 'x.md'], 'ścieżka głębsza niż 8 poziomów'],
    [[nine], 'ścieżka głębsza niż 8 poziomów'],
    [['k/' + 'a'.repeat(100) + '/' + 'b'.repeat(100) + '/' + 'c'.repeat(100) + '.md', 'x.md'], 'za długa ścieżka'],
    [['Projekt/a.md', 'Projekt/./a.md'], 'plik albo folder ukryty'],
    [['Projekt/a.md', 'Projekt\\a.md'], 'powtórzona ścieżka'],
  ];
  for (const [paths, reason] of cases) {
    const plan = Z.planImport(paths.map((p) => ({ path: p, size: 1 })), {});
    assert.deepEqual(plan.skipped.map((s) => s.reason), [reason], paths.join());
  }
  assert.equal(Z.planImport([{ path: eight, size: 1 }], {}).skipped.length, 0, 'eight segments in strip mode are fine');
});

test('the folder after the import and the limit messages', () => {
  const existing = Array.from({ length: 999 }, (_, i) => ({ path: 'f' + i + '.md', size: 10 }));
  const cases = [
    { name: 'two new files over the file limit', files: ['nowy1.md', 'nowy2.md'], limits: { maxFiles: 1000, maxWorkspaceBytes: 1e9 },
      newFiles: 2, overwritten: [], finalCount: 1001, overLimit: 'Po imporcie folder miałby 1001 plików, a limit to 1000. Wybierz mniejszy folder albo usuń zbędne pliki.' },
    { name: 'replacing two existing files', files: ['f1.md', 'f2.md'], limits: { maxFiles: 1000, maxWorkspaceBytes: 1e9 },
      newFiles: 0, overwritten: ['f1.md', 'f2.md'], finalCount: 999, overLimit: null },
    { name: 'over the space limit', files: ['duzy.md'], size: 2000000, limits: { maxFiles: 5000, maxWorkspaceBytes: 1048576 },
      newFiles: 1, overwritten: [], finalCount: 1000, overLimit: 'Po imporcie folder zająłby 1,9 MB, a limit to 1 MB.' },
    { name: 'the default limits', files: ['a.md'], size: 10, limits: undefined,
      newFiles: 1, overwritten: [], finalCount: 1000, overLimit: null },
  ];
  for (const c of cases) {
    const plan = Z.planImport(c.files.map((p) => ({ path: p, size: c.size ?? 10 })), { existing, limits: c.limits });
    assert.equal(plan.mode, 'wrap');
    assert.equal(plan.newFiles, c.newFiles, c.name);
    assert.deepEqual(plan.overwritten, c.overwritten, c.name);
    assert.equal(plan.finalCount, c.finalCount, c.name);
    assert.equal(plan.overLimit, c.overLimit, c.name);
  }
  // Overwriting changes the size by the difference.
  const plan = Z.planImport([{ path: 'f1.md', size: 25 }, { path: 'n.md', size: 5 }], { existing: [{ path: 'f1.md', size: 10 }, { path: 'z.md', size: 7 }] });
  assert.deepEqual([plan.bytes, plan.finalBytes, plan.finalCount], [30, 10 + 7 + 15 + 5, 3]);
});

test('archives are cut before they would pass the chunk size', () => {
  // Two 2 MiB files never share an archive.
  const big = Z.planImport([{ path: 'P/a.pdf', size: MB2 }, { path: 'P/b.pdf', size: MB2 }, { path: 'P/c.md', size: 10 }], {});
  assert.deepEqual(big.chunks.map((c) => c.map((i) => i.raw)), [['P/a.pdf'], ['P/b.pdf', 'P/c.md']]);

  // The boundary itself: an archive may reach the chunk size exactly.
  const cost = Z.entrySize('P/a.md', 100);
  const exact = 22 + 2 * cost;
  for (const [chunkBytes, want] of [[exact, [2, 1]], [exact - 1, [1, 1, 1]]]) {
    const plan = Z.planImport(['P/a.md', 'P/b.md', 'P/c.md'].map((p) => ({ path: p, size: 100 })), { chunkBytes });
    assert.deepEqual(plan.chunks.map((c) => c.length), want, String(chunkBytes));
  }
  // A single item larger than the chunk still gets an archive of its own.
  const tiny = Z.planImport([{ path: 'P/a.md', size: 500 }], { chunkBytes: 100 });
  assert.deepEqual(tiny.chunks.map((c) => c.length), [1]);
  assert.deepEqual(Z.planImport([], {}).chunks, []);
});

test('an archive built from a chunk never passes the chunk size', () => {
  const files = Array.from({ length: 40 }, (_, i) => ({ path: 'Folder/plik-' + i + '-zażółć.md', size: 150000 + i * 997 }));
  const plan = Z.planImport(files, {});
  assert.ok(plan.chunks.length > 1);
  for (const chunk of plan.chunks) {
    const zip = Z.buildZip(chunk.map((i) => ({ path: i.raw, data: new Uint8Array(i.size) })), new Date());
    assert.ok(zip.length <= Z.CHUNK_BYTES, String(zip.length));
    assert.equal(zip.length, 22 + chunk.reduce((s, i) => s + Z.entrySize(i.raw, i.size), 0));
  }
});
