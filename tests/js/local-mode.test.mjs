// The local mode as the chat page starts it: the folder remembered per account
// in the browser database, the gate and the folder bar with their texts in the
// application and in a browser, picking (with cancel, errors and 401), filling
// an empty folder from the template, requests that wait for a folder, and turns
// that keep their conversation in the picked folder.
import { test, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { IDBFactory } from 'fake-indexeddb';
import { JSDOM } from 'jsdom';
import { startChatBackend } from '../fakes/chat_backend.mjs';
import { importDistModule } from './lib/dist-modules.mjs';
import { MemoryDisk } from './lib/dir-handle-fake.mjs';
import { webLocks } from './lib/web-locks.mjs';
import { PageWorker } from './lib/page-worker.mjs';

const backend = await startChatBackend({ token: 'tok' });
after(() => backend.close());

const dom = new JSDOM('<!doctype html><html><body></body></html>');
globalThis.window = dom.window;
globalThis.Worker = PageWorker;
const document = dom.window.document;
// Lets the page's promise reactions and short timers (the database's) run.
const settle = async (rounds = 5) => {
  for (let i = 0; i < rounds; i++) {
    for (let j = 0; j < 10; j++) await new Promise((r) => setImmediate(r));
    await new Promise((r) => setTimeout(r, 2));
  }
};
const quoted = (name) => '\u201E' + name + '\u201D';

// The desktop folder handles over in-memory disks: picked folders get a
// registry id; a folder marked `gone` is known but no longer present.
function desktopFolders() {
  const folders = new Map();
  const picks = [];
  const pickerCalls = [];
  const handleFor = (id) => {
    const entry = folders.get(id);
    const handle = entry.disk.root(entry.name);
    Object.assign(handle, { _root: id, _path: '' });
    handle.queryPermission = async () => (entry.gone ? 'prompt' : 'granted');
    handle.requestPermission = async () => {
      if (entry.gone) throw new dom.window.DOMException('Nie widzę folderu ' + quoted(entry.name) + ': mógł zostać przeniesiony, usunięty albo dysk jest odłączony.', 'NotFoundError');
      return 'granted';
    };
    return handle;
  };
  return {
    folders,
    picks,
    pickerCalls,
    add(name, files = {}) {
      const disk = new MemoryDisk();
      for (const [path, text] of Object.entries(files)) disk.write(path, text);
      const id = 'r' + (folders.size + 1);
      folders.set(id, { disk, name, gone: false });
      return { id, disk };
    },
    api: {
      async showDirectoryPicker(options) {
        pickerCalls.push(options);
        const next = picks.shift();
        if (next instanceof Error) throw next;
        if (!next) throw new dom.window.DOMException('Wybór folderu anulowany.', 'AbortError');
        return handleFor(next);
      },
      reviveDirectoryHandle(stored) {
        if (!stored || stored.kind !== 'directory' || typeof stored._root !== 'string' || !stored._root) return null;
        return handleFor(stored._root);
      },
    },
  };
}

let locks;
beforeEach(() => {
  backend.reset();
  locks = webLocks();
  globalThis.navigator = { locks };
  document.body.textContent = '';
});

// A fresh module instance for the application (desktop handles) or a browser.
async function variant(kind, { desktop, picker } = {}) {
  if (kind === 'app') {
    window.OrvelaDesktop = { folder: desktop.api };
    delete window.showDirectoryPicker;
  } else {
    delete window.OrvelaDesktop;
    window.showDirectoryPicker = picker;
  }
  const mod = await importDistModule('czat/local-mode.js', { fresh: true });
  assert.equal(mod.supported(), true);
  return mod;
}

async function serverApi(method, path, body) {
  const response = await fetch(backend.apiUrl + path, {
    method,
    headers: { Authorization: 'Bearer tok', 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await response.json().catch(() => ({}));
  if (!response.ok) throw Object.assign(new Error(json.message || 'błąd ' + response.status), { code: json.error, status: response.status });
  return json;
}

function page(mod, over = {}) {
  const gate = document.createElement('section');
  gate.hidden = true;
  gate.innerHTML = '<div data-cz-sync-gate-body></div><button data-cz-sync-gate-pick>x</button><p data-cz-sync-gate-skip>Pomiń</p>';
  const box = document.createElement('div');
  box.hidden = true;
  document.body.append(gate, box);
  const log = [];
  const mode = mod.createLocalMode({
    email: 'ola@example.com',
    chatUrl: backend.chatUrl,
    authHeader: async () => 'Bearer tok',
    serverApi,
    gate,
    box,
    toast: (text) => log.push(['toast', text]),
    onUnauthorized: () => log.push(['unauthorized']),
    onNotice: () => log.push(['notice']),
    onFolderChanged: () => log.push(['folderChanged']),
    ...over,
  });
  const pickButton = gate.querySelector('[data-cz-sync-gate-pick]');
  return {
    mode,
    log,
    gate,
    box,
    pickButton,
    // What the user sees of the gate, or null when it is hidden.
    gateView() {
      if (gate.hidden) return null;
      const body = gate.querySelector('[data-cz-sync-gate-body]');
      return {
        lines: [...body.children].map((p) => [p.className, p.textContent]),
        button: pickButton.textContent,
        enabled: !pickButton.disabled,
        skipHidden: gate.querySelector('[data-cz-sync-gate-skip]').hidden,
      };
    },
    bar: () => (box.hidden ? null : [...box.querySelectorAll('span, button')].map((e) => e.textContent)),
    // Clicks a button as the user would; with `done`, waits until it holds.
    click: async (label, done) => {
      const button = [...document.querySelectorAll('button')].find((b) => b.textContent === label && b.isConnected);
      assert.ok(button, 'no button ' + label);
      button.click();
      await settle();
      for (const deadline = Date.now() + 5000; done && !done();) {
        assert.ok(Date.now() < deadline, 'after ' + label + ': ' + done);
        await new Promise((r) => setTimeout(r, 10));
      }
    },
  };
}

const T = {
  resumeApp: (n) => 'Twoje pliki i rozmowy są w folderze ' + quoted(n) + ' na tym komputerze, ale aplikacja go teraz nie widzi: mógł zostać przeniesiony albo dysk jest odłączony. Podłącz go i spróbuj ponownie albo wskaż inny folder.',
  resumeBrowser: (n) => 'Twoje pliki i rozmowy są w folderze ' + quoted(n) + ' na tym komputerze. Przeglądarka prosi o zgodę na odczyt i zapis w tym folderze.',
  connect: 'Twoje pliki i rozmowy zostają na Twoim komputerze, nie w chmurze orveli. Wskaż swój folder AI albo pusty folder (wtedy wgram do niego szablon folderu AI).',
  noteApp: 'Asystent czyta i zapisuje pliki tekstowe w tym folderze, a rozmowy trzyma w ukrytym podfolderze .orvela. Działa, gdy czat w aplikacji orvela jest otwarty. Kopię folderu zrób samodzielnie, np. trzymając go na Dysku Google.',
  noteBrowser: 'Asystent czyta i zapisuje pliki tekstowe w tym folderze, a rozmowy trzyma w ukrytym podfolderze .orvela. Działa w Chrome i Edge na komputerze, gdy czat jest otwarty. Kopię folderu zrób samodzielnie, np. trzymając go na Dysku Google.',
  barReady: (n) => ['Pliki i rozmowy: folder ' + quoted(n) + ' na tym komputerze. Nic z niego nie zostaje w chmurze orveli.', 'Zmień folder'],
  barWaiting: ['Wskaż folder na komputerze, w którym czat ma pracować.', 'Wskaż folder'],
};
const connectGate = (note, error) => ({
  lines: [['cz-sync-gate-text', T.connect], ['cz-sync-gate-small cz-muted', note], ...(error ? [['cz-sync-gate-error cz-error', error]] : [])],
  button: 'Wskaż folder', enabled: true, skipHidden: true,
});

test('the account key is the start of the e-mail\'s SHA-256, and two accounts keep their own folders', async () => {
  globalThis.indexedDB = new IDBFactory();
  const desktop = desktopFolders();
  const mod = await variant('app', { desktop });
  const link = await importDistModule('czat/local-link.js', { fresh: true });
  const want = createHash('sha256').update('ola@example.com').digest('hex').slice(0, 24);
  for (const email of ['ola@example.com', 'OLA@Example.COM']) assert.equal(await link.accountKey(email), want);
  assert.equal(await link.accountKey(''), createHash('sha256').update('').digest('hex').slice(0, 24));

  const a = desktop.add('Ola', { 'a.md': 'a' });
  const b = desktop.add('Jan', { 'b.md': 'b' });
  for (const [email, id] of [['ola@example.com', a.id], ['jan@example.com', b.id]]) {
    const p = page(mod, { email });
    await p.mode.init();
    desktop.picks.push(id);
    await p.mode.pick();
    assert.equal(p.mode.isReady(), true);
  }
  // After a restart each account opens its own folder, without the gate.
  for (const [email, name, file] of [['OLA@example.com', 'Ola', 'a.md'], ['jan@example.com', 'Jan', 'b.md']]) {
    const p = page(await variant('app', { desktop }), { email });
    await p.mode.init();
    assert.deepEqual([p.mode.isReady(), p.mode.folderName(), p.gateView(), p.bar()], [true, name, null, T.barReady(name)]);
    assert.deepEqual((await p.mode.api('GET', '/files')).files.map((f) => f.path), [file]);
  }
  const stored = await new Promise((resolve) => {
    const open = globalThis.indexedDB.open('orvela-czat-lokalny', 1);
    open.onsuccess = () => {
      const get = open.result.transaction('kv').objectStore('kv').get('link:' + want);
      get.onsuccess = () => resolve(get.result);
    };
  });
  assert.deepEqual(stored.handle, { kind: 'directory', name: 'Ola', _root: a.id, _path: '' });
  assert.equal(stored.name, 'Ola');
  assert.equal(typeof stored.connectedAt, 'number');
});

test('init in the application: no folder, a folder that is there, one that was moved, an unreadable database', async () => {
  globalThis.indexedDB = new IDBFactory();
  const desktop = desktopFolders();
  const mod = await variant('app', { desktop });

  const first = page(mod);
  await first.mode.init();
  assert.deepEqual(first.gateView(), connectGate(T.noteApp));
  assert.deepEqual(first.bar(), T.barWaiting);
  assert.equal(first.mode.isReady(), false);

  const { id } = desktop.add('Projekt AI', { 'CLAUDE.md': '# I' });
  desktop.picks.push(id);
  await first.click('Wskaż folder', () => first.mode.isReady());
  assert.deepEqual([first.gateView(), first.bar()], [null, T.barReady('Projekt AI')]);
  assert.deepEqual(desktop.pickerCalls, [{ id: 'orvela-folder-lokalny', mode: 'readwrite' }]);

  desktop.folders.get(id).gone = true;
  const moved = page(await variant('app', { desktop }));
  await moved.mode.init();
  assert.equal(moved.mode.isReady(), false);
  assert.deepEqual(moved.gateView(), {
    lines: [['cz-sync-gate-text', T.resumeApp('Projekt AI')], ['cz-sync-gate-small', 'Wskaż inny folder']],
    button: 'Otwórz folder ' + quoted('Projekt AI'), enabled: true, skipHidden: true,
  });
  assert.deepEqual(moved.bar(), T.barWaiting);
  // Its button asks again, and the folder is still not there.
  await moved.click('Otwórz folder ' + quoted('Projekt AI'), () => moved.gateView().lines.length === 3);
  assert.deepEqual(moved.gateView(), connectGate(T.noteApp, 'Nie udało się otworzyć folderu: Nie widzę folderu ' + quoted('Projekt AI') + ': mógł zostać przeniesiony, usunięty albo dysk jest odłączony.'));

  globalThis.indexedDB = { open() { throw new Error('baza nie działa'); } };
  const broken = page(await variant('app', { desktop }));
  await broken.mode.init();
  assert.deepEqual(broken.gateView(), connectGate(T.noteApp));
});

test('resuming a remembered folder in the application once it is back', async () => {
  globalThis.indexedDB = new IDBFactory();
  const desktop = desktopFolders();
  const { id } = desktop.add('Dysk', { 'a.md': 'a' });
  const p = page(await variant('app', { desktop }));
  await p.mode.init();
  desktop.picks.push(id);
  await p.mode.pick();

  desktop.folders.get(id).gone = true;
  const again = page(await variant('app', { desktop }));
  await again.mode.init();
  const files = again.mode.api('GET', '/files');
  desktop.folders.get(id).gone = false;
  await again.click('Otwórz folder ' + quoted('Dysk'), () => again.mode.isReady());
  assert.deepEqual([again.gateView(), again.mode.isReady(), again.bar()], [null, true, T.barReady('Dysk')]);
  assert.deepEqual((await files).files.map((f) => f.path), ['a.md']);
});

test('picking: cancel changes nothing, a failing picker and a failing folder show their error, a 401 stays quiet', async () => {
  globalThis.indexedDB = new IDBFactory();
  const desktop = desktopFolders();
  const p = page(await variant('app', { desktop }));
  await p.mode.init();
  const before = p.gateView();

  await p.click('Wskaż folder'); // the picker is cancelled
  assert.deepEqual(p.gateView(), before);
  assert.equal(p.mode.isReady(), false);

  desktop.picks.push(new dom.window.DOMException('okno się zepsuło', 'NotAllowedError'));
  await p.mode.pick();
  assert.deepEqual(p.gateView(), connectGate(T.noteApp, 'Nie udało się otworzyć folderu: okno się zepsuło'));

  const empty = desktop.add('Pusty');
  backend.script('GET', '/api/template', { status: 401, json: { error: 'brak_logowania', message: 'Zaloguj się ponownie.' } });
  desktop.picks.push(empty.id);
  await p.mode.pick();
  assert.deepEqual(p.gateView(), connectGate(T.noteApp, 'Nie udało się otworzyć folderu: okno się zepsuło'));
  assert.deepEqual([p.mode.isReady(), p.log, empty.disk.files()], [false, [], []]);

  backend.script('GET', '/api/template', { status: 500, json: { error: 'blad', message: 'Szablon niedostępny.' } });
  desktop.picks.push(empty.id);
  await p.mode.pick();
  assert.deepEqual(p.gateView(), connectGate(T.noteApp, 'Szablon niedostępny.'));
  assert.equal(p.mode.isReady(), false);

  // A failed use of another folder keeps the one in use.
  desktop.picks.push(desktop.add('Dobry', { 'x.md': 'x' }).id);
  await p.mode.pick();
  assert.equal(p.mode.folderName(), 'Dobry');
  backend.script('GET', '/api/template', { status: 500, json: { error: 'blad', message: 'Szablon niedostępny.' } });
  desktop.picks.push(empty.id);
  await p.mode.pick();
  assert.equal(p.mode.folderName(), 'Dobry');
  assert.deepEqual((await p.mode.api('GET', '/files')).files.map((f) => f.path), ['x.md']);
});

test('an empty folder is filled from the template; a folder with any file is left alone', async () => {
  globalThis.indexedDB = new IDBFactory();
  const desktop = desktopFolders();
  backend.state.template = [
    { path: 'CLAUDE.md', content: '# Instrukcja\n' },
    { path: './kontekst/ja.md', content: 'Ja, zażółć\n' },
    { path: '../poza.md', content: 'nie' },
    { path: '.ukryty/x.md', content: 'nie' },
    // Paths the folder's own listing hides would be files the chat never shows.
    { path: 'node_modules/pakiet/x.md', content: 'nie' },
    { path: '__MACOSX/a.md', content: 'nie' },
    { path: 'kontekst/Thumbs.db', content: 'nie' },
    { path: 'desktop.ini', content: 'nie' },
    { path: 'asystenci/brain.md', content: '' },
  ];
  const p = page(await variant('app', { desktop }));
  await p.mode.init();
  const empty = desktop.add('Nowy AI');
  empty.disk.mkdir('pusty-podfolder');
  desktop.picks.push(empty.id);
  await p.mode.pick();
  assert.deepEqual(empty.disk.files(), ['CLAUDE.md', 'asystenci/brain.md', 'kontekst/ja.md']);
  assert.equal(empty.disk.read('kontekst/ja.md').toString('utf8'), 'Ja, zażółć\n');
  assert.deepEqual(p.log, [['toast', 'Folder ' + quoted('Nowy AI') + ' był pusty: wgrałem do niego szablon folderu AI (3 plików).']]);
  assert.equal(backend.requestsTo('GET', '/api/template')[0].headers.authorization, 'Bearer tok');

  backend.reset();
  const full = desktop.add('Mój', { 'notatki/a.md': 'a' });
  desktop.picks.push(full.id);
  await p.mode.pick();
  assert.deepEqual(full.disk.files(), ['notatki/a.md']);
  assert.equal(backend.requestsTo('GET', '/api/template').length, 0);
  assert.deepEqual(p.log.slice(1), [['folderChanged']]);
  assert.deepEqual(p.bar(), T.barReady('Mój'));
});

test('requests and turns made before a folder is ready wait for it', async () => {
  globalThis.indexedDB = new IDBFactory();
  const desktop = desktopFolders();
  const p = page(await variant('app', { desktop }));
  await p.mode.init();
  let files = null;
  const filesCall = p.mode.api('GET', '/files').then((v) => { files = v; return v; });
  let response = null;
  const turnCall = p.mode.turn({ message: 'Hej', provider: 'p', model: 'm' }).then((r) => { response = r; return r; });
  await settle();
  assert.deepEqual([files, response, backend.requestsTo('POST', '/chat/step').length], [null, null, 0]);

  desktop.picks.push(desktop.add('AI', { 'a.md': 'a' }).id);
  await p.mode.pick();
  await Promise.all([filesCall, turnCall]);
  assert.deepEqual(files.files.map((f) => f.path), ['a.md']);
  assert.equal(files.folder, 'AI');
  const events = (await response.text()).trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(events.at(-1).ok, true);
});

test('a turn stopped while it waits for a folder never starts', async () => {
  globalThis.indexedDB = new IDBFactory();
  const desktop = desktopFolders();
  const p = page(await variant('app', { desktop }));
  await p.mode.init();
  const stop = new AbortController();
  const waiting = p.mode.turn({ message: 'Hej', provider: 'p', model: 'm' }, stop.signal);
  stop.abort();
  await assert.rejects(waiting, (e) => e.name === 'AbortError');
  const folder = desktop.add('AI', { 'a.md': 'a' });
  desktop.picks.push(folder.id);
  await p.mode.pick();
  assert.equal(p.mode.isReady(), true);
  assert.equal(backend.requestsTo('POST', '/chat/step').length, 0);
  assert.deepEqual(folder.disk.files(), ['a.md']);
});

test('the folder cannot be changed while a turn runs', async () => {
  globalThis.indexedDB = new IDBFactory();
  const desktop = desktopFolders();
  const p = page(await variant('app', { desktop }));
  await p.mode.init();
  const first = desktop.add('Pierwszy', { 'a.md': 'a' });
  desktop.picks.push(first.id);
  await p.mode.pick();

  backend.script('POST', '/chat/step',
    { delayMs: 150, lines: [{ type: 'step', ok: true, stop: 'tool_calls', message: { role: 'assistant', parts: [{ type: 'tool_call', id: 'w', name: 'write_file', input: { path: 'b.md', content: 'b' } }] } }] });
  const response = await p.mode.turn({ message: 'Pisz', provider: 'p', model: 'm' });
  const second = desktop.add('Drugi', { 'z.md': 'z' });
  desktop.picks.push(second.id);
  await p.click('Zmień folder', () => p.log.length === 1);
  assert.deepEqual(p.log, [['toast', 'Poczekaj, aż asystent skończy odpowiedź (albo kliknij Stop), i dopiero wtedy zmień folder.']]);
  assert.equal(desktop.pickerCalls.length, 1);
  await response.text();
  assert.ok(first.disk.files().includes('b.md'));
  assert.deepEqual(second.disk.files(), ['z.md']);
  assert.ok(first.disk.files().some((f) => f.startsWith('.orvela/rozmowy/')));

  // Once the turn is over the folder can be changed.
  await p.mode.pick();
  assert.equal(p.mode.folderName(), 'Drugi');

  // A turn sent while a newly picked, empty folder is still being filled keeps
  // the folder it started on, and the change is refused.
  const third = desktop.add('Trzeci');
  desktop.picks.push(third.id);
  backend.script('GET', '/api/template', { delayMs: 150, json: { files: [{ path: 'CLAUDE.md', content: '# I\n' }] } });
  backend.script('POST', '/chat/step', { delayMs: 300, lines: [{ type: 'step', ok: true, stop: 'end', message: { role: 'assistant', parts: [{ type: 'text', text: 'Ok.' }] } }] });
  const picking = p.mode.pick();
  await new Promise((r) => setTimeout(r, 50));
  const during = await p.mode.turn({ message: 'W trakcie', provider: 'p', model: 'm' });
  await picking;
  assert.equal(p.mode.folderName(), 'Drugi');
  assert.deepEqual(p.log.slice(-1), [['toast', 'Poczekaj, aż asystent skończy odpowiedź (albo kliknij Stop), i dopiero wtedy zmień folder.']]);
  assert.equal((await during.text()).trim().split('\n').map((l) => JSON.parse(l)).at(-1).ok, true);
  assert.ok(second.disk.files().some((f) => f.startsWith('.orvela/rozmowy/')));
  assert.deepEqual((await p.mode.api('GET', '/files')).files.map((f) => f.path), ['z.md']);
  const restarted = page(await variant('app', { desktop }));
  await restarted.mode.init();
  assert.equal(restarted.mode.folderName(), 'Drugi');
});

test('a turn keeps its conversation in the picked folder, and a conversation deleted meanwhile stays deleted', async () => {
  globalThis.indexedDB = new IDBFactory();
  const desktop = desktopFolders();
  const p = page(await variant('app', { desktop }));
  await p.mode.init();
  const folder = desktop.add('AI', { 'notatki/a.md': 'Ala ma kota\n' });
  desktop.picks.push(folder.id);
  await p.mode.pick();

  const step = (parts, stop) => ({ lines: [{ type: 'step', ok: true, stop, message: { role: 'assistant', parts }, tokens_in: 2, tokens_out: 3, cost_est: 0.5, served_by: 'm' }] });
  backend.script('POST', '/chat/step', step([{ type: 'tool_call', id: 'r', name: 'read_file', input: { path: 'notatki/a.md' } }], 'tool_calls'), step([{ type: 'text', text: 'Kot.' }], 'end'));
  const events = (await (await p.mode.turn({ message: 'Co ma Ala?', provider: 'p', model: 'm' })).text()).trim().split('\n').map((l) => JSON.parse(l));
  const id = events[0].conversation_id;
  assert.match(id, /^[a-z0-9]+-[a-f0-9]{10}$/);
  const meta = JSON.parse(folder.disk.read('.orvela/rozmowy/' + id + '.meta.json'));
  const conv = JSON.parse(folder.disk.read('.orvela/rozmowy/' + id + '.json'));
  assert.deepEqual([meta.turns, meta.title, meta.cost_est, meta.bytes], [1, 'Co ma Ala?', 1, folder.disk.read('.orvela/rozmowy/' + id + '.json').length]);
  assert.deepEqual(conv.messages.map((m) => m.role), ['user', 'assistant', 'tool', 'assistant']);
  assert.equal(backend.requestsTo('POST', '/chat/step')[1].json.history[2].parts[0].output, '     1\tAla ma kota\n     2\t');
  // The conversation list and the stored conversation come from the folder.
  assert.deepEqual((await p.mode.api('GET', '/conversations')).conversations.map((c) => c.conv), [id]);

  // Deleted from another tab while the next turn waits for the model.
  backend.script('POST', '/chat/step', async () => {
    await p.mode.api('DELETE', '/conversations/' + id);
    return step([{ type: 'text', text: 'Po.' }], 'end');
  });
  const later = (await (await p.mode.turn({ message: 'Dalej', conversation_id: id, provider: 'p', model: 'm' })).text()).trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(later.at(-2), { type: 'error', code: 'zla_rozmowa', message: 'Rozmowę usunięto w czasie odpowiedzi, więc jej dalszy ciąg nie został zapisany. Pliki zostają.' });
  assert.deepEqual(folder.disk.files('.orvela/rozmowy'), []);
});

// ---------------------------------------------------------------------------
// In a browser

// The browser database keeps a browser's folder handle as it is; this stand-in
// keeps the stored objects themselves, which is all the link needs.
function referenceDb() {
  const kv = new Map();
  let made = false;
  const db = {
    objectStoreNames: { contains: () => made },
    createObjectStore: () => { made = true; },
    close() {},
    transaction() {
      const tx = {};
      const run = (fn) => {
        const request = {};
        setTimeout(() => {
          request.result = fn();
          request.onsuccess?.();
          tx.oncomplete?.();
        });
        return request;
      };
      tx.objectStore = () => ({ get: (k) => run(() => kv.get(k)), put: (v, k) => run(() => (kv.set(k, v), k)) });
      return tx;
    },
  };
  return {
    open() {
      const request = { result: db };
      setTimeout(() => {
        if (!made) request.onupgradeneeded?.();
        request.onsuccess();
      });
      return request;
    },
  };
}

test('in a browser: its own picker, the browser\'s texts and permission asked again after a restart', async () => {
  globalThis.indexedDB = referenceDb();
  const disk = new MemoryDisk();
  disk.write('a.md', 'a');
  let permission = 'granted';
  const calls = [];
  const handle = disk.root('Folder AI');
  handle.queryPermission = async (o) => { calls.push(['query', o]); return permission; };
  handle.requestPermission = async (o) => { calls.push(['request', o]); return permission; };
  const picks = [handle];
  const picker = async (o) => {
    calls.push(['pick', o]);
    const next = picks.shift();
    if (!next) throw new dom.window.DOMException('The user aborted a request.', 'AbortError');
    return next;
  };
  const p = page(await variant('browser', { picker }));
  await p.mode.init();
  assert.deepEqual(p.gateView(), connectGate(T.noteBrowser));
  await p.click('Wskaż folder', () => p.mode.isReady());
  assert.equal(p.mode.isReady(), true);

  permission = 'prompt';
  const again = page(await variant('browser', { picker }));
  await again.mode.init();
  assert.deepEqual(again.gateView(), {
    lines: [['cz-sync-gate-text', T.resumeBrowser('Folder AI')], ['cz-sync-gate-small', 'Wskaż inny folder']],
    button: 'Otwórz folder ' + quoted('Folder AI'), enabled: true, skipHidden: true,
  });
  // The user says no: nothing changes; yes: the folder opens.
  permission = 'denied';
  await again.click('Otwórz folder ' + quoted('Folder AI'));
  assert.equal(again.mode.isReady(), false);
  assert.notEqual(again.gateView(), null);
  permission = 'granted';
  await again.click('Otwórz folder ' + quoted('Folder AI'), () => again.mode.isReady());
  assert.deepEqual([again.mode.isReady(), again.gateView(), again.bar()], [true, null, T.barReady('Folder AI')]);
  assert.deepEqual(calls.map(([what, o]) => what + ':' + (o.mode || '') + (o.id ? ':' + o.id : '')),
    ['pick:readwrite:orvela-folder-lokalny', 'query:readwrite', 'request:readwrite', 'request:readwrite']);
});

test('the chat may add its own buttons to the folder bar', async () => {
  globalThis.indexedDB = new IDBFactory();
  const desktop = desktopFolders();
  const clicks = [];
  const p = page(await variant('app', { desktop }), {
    extraActions: (actions, button) => {
      button('Wróć do plików w chmurze', () => clicks.push('chmura'));
    },
  });
  await p.mode.init();
  assert.deepEqual(p.bar(), [...T.barWaiting, 'Wróć do plików w chmurze']);
  await p.click('Wróć do plików w chmurze');
  assert.deepEqual(clicks, ['chmura']);
});
