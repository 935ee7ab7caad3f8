// The local mode's connection to the user's folder: which folder belongs to
// the signed-in account (remembered in the browser database), asking for it
// again after a restart, the chat's folder gate while no folder is usable, the
// folder bar of the Files tab, and filling an empty folder with the starter
// AI folder from the chat API.
import { normalizePath } from './agent-core.js';
import { isSkippedPath } from './local-store.js';

export const LINK_DB = 'orvela-czat-lokalny';
export const LINK_STORE = 'kv';
export const PICKER_ID = 'orvela-folder-lokalny';

const quoted = (name) => '\u201E' + name + '\u201D';

export const LINK_TEXTS = {
  checking: 'Sprawdzam folder...',
  openFailed: 'Nie udało się otworzyć folderu: ',
  resumeApp: (name) => 'Twoje pliki i rozmowy są w folderze ' + quoted(name) + ' na tym komputerze, ale aplikacja go teraz nie widzi: mógł zostać przeniesiony albo dysk jest odłączony. Podłącz go i spróbuj ponownie albo wskaż inny folder.',
  resumeBrowser: (name) => 'Twoje pliki i rozmowy są w folderze ' + quoted(name) + ' na tym komputerze. Przeglądarka prosi o zgodę na odczyt i zapis w tym folderze.',
  resumeButton: (name) => 'Otwórz folder ' + quoted(name),
  otherFolder: 'Wskaż inny folder',
  connect: 'Twoje pliki i rozmowy zostają na Twoim komputerze, nie w chmurze orveli. Wskaż swój folder AI albo pusty folder (wtedy wgram do niego szablon folderu AI).',
  connectNote: 'Asystent czyta i zapisuje pliki tekstowe w tym folderze, a rozmowy trzyma w ukrytym podfolderze .orvela. ',
  connectApp: 'Działa, gdy czat w aplikacji orvela jest otwarty.',
  connectBrowser: 'Działa w Chrome i Edge na komputerze, gdy czat jest otwarty.',
  connectBackup: ' Kopię folderu zrób samodzielnie, np. trzymając go na Dysku Google.',
  connectButton: 'Wskaż folder',
  filled: (name, count) => 'Folder ' + quoted(name) + ' był pusty: wgrałem do niego szablon folderu AI (' + count + ' plików).',
  barReady: (name) => 'Pliki i rozmowy: folder ' + quoted(name) + ' na tym komputerze. Nic z niego nie zostaje w chmurze orveli.',
  barNotReady: 'Wskaż folder na komputerze, w którym czat ma pracować.',
  change: 'Zmień folder',
  pick: 'Wskaż folder',
  busy: 'Poczekaj, aż asystent skończy odpowiedź (albo kliknij Stop), i dopiero wtedy zmień folder.',
};

// ---------------------------------------------------------------------------
// The account key and the remembered link

export async function accountKey(email) {
  const bytes = new TextEncoder().encode(String(email || '').toLowerCase());
  const digest = new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', bytes));
  let hex = '';
  for (const b of digest) hex += b.toString(16).padStart(2, '0');
  return hex.slice(0, 24);
}

function openLinkDb(idb) {
  return new Promise((resolve, reject) => {
    const open = idb.open(LINK_DB, 1);
    open.onupgradeneeded = () => {
      if (!open.result.objectStoreNames.contains(LINK_STORE)) open.result.createObjectStore(LINK_STORE);
    };
    open.onsuccess = () => resolve(open.result);
    open.onerror = () => reject(open.error || new Error('IndexedDB'));
    open.onblocked = () => reject(new Error('IndexedDB zajęta'));
  });
}

async function inStore(idb, mode, work) {
  const db = await openLinkDb(idb);
  try {
    return await new Promise((resolve, reject) => {
      const tx = db.transaction(LINK_STORE, mode);
      const request = work(tx.objectStore(LINK_STORE));
      let value;
      request.onsuccess = () => { value = request.result; };
      tx.oncomplete = () => resolve(value);
      tx.onerror = () => reject(tx.error || request.error || new Error('IndexedDB'));
      tx.onabort = () => reject(tx.error || new Error('IndexedDB'));
    });
  } finally {
    db.close();
  }
}

export function readLink(idb, key) {
  return inStore(idb, 'readonly', (store) => store.get('link:' + key));
}

export function writeLink(idb, key, link) {
  return inStore(idb, 'readwrite', (store) => store.put(link, 'link:' + key));
}

// ---------------------------------------------------------------------------
// Filling an empty folder

// folder: {freshList() -> files, writeText(path, text)}. Answers the number of
// files written (0 for a folder that already holds any file).
export async function fillIfEmpty(folder, serverApi) {
  const files = await folder.freshList();
  if (files.length) return 0;
  const template = await serverApi('GET', '/template');
  const list = template && Array.isArray(template.files) ? template.files : [];
  let written = 0;
  for (const file of list) {
    if (!file || typeof file.content !== 'string') continue;
    let path;
    try {
      path = normalizePath(file.path);
    } catch {
      continue;
    }
    // A file the folder's listing hides (node_modules, a system file) would
    // be one the chat never shows: it is left out like a path the rule refuses.
    if (isSkippedPath(path)) continue;
    await folder.writeText(path, file.content);
    written += 1;
  }
  return written;
}

// ---------------------------------------------------------------------------
// The connection

// options: the LocalModeOptions of the chat page. env: {desktop (the desktop
// folder handles or null), browserPicker (the browser's picker or null),
// indexedDB, openFolder(handle) -> folder (see fillIfEmpty), useFolder(folder,
// handle, name) (makes it the mode's folder), busy() (a turn runs)}.
export function createFolderLink(options, env) {
  const state = {
    key: null,
    handle: null,
    name: '',
    ready: false,
    mode: 'connect',
    picking: false,
    bound: false,
  };
  const waiters = [];
  const gate = options.gate || null;
  const box = options.box || null;
  const part = (selector) => (gate ? gate.querySelector(selector) : null);
  const doc = () => (gate || box).ownerDocument;

  function becomeReady() {
    state.ready = true;
    while (waiters.length) waiters.shift()();
  }

  function whenReady() {
    if (state.ready) return Promise.resolve();
    return new Promise((resolve) => waiters.push(resolve));
  }

  function el(tag, className, text) {
    const node = doc().createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function textButton(text, onClick) {
    const button = el('button', 'cz-link', text);
    button.type = 'button';
    button.addEventListener('click', onClick);
    return button;
  }

  function hideGate() {
    if (gate) gate.hidden = true;
  }

  function showGate(mode, errorText) {
    state.mode = mode;
    if (!gate) return;
    const body = part('[data-cz-sync-gate-body]');
    const button = part('[data-cz-sync-gate-pick]');
    const skip = part('[data-cz-sync-gate-skip]');
    gate.hidden = false;
    if (skip) skip.hidden = true;
    if (button && !state.bound) {
      state.bound = true;
      button.addEventListener('click', () => {
        if (state.mode === 'resume') resume();
        else pick();
      });
    }
    if (body) {
      body.textContent = '';
      if (mode === 'resume') {
        body.appendChild(el('p', 'cz-sync-gate-text', env.desktop ? LINK_TEXTS.resumeApp(state.name) : LINK_TEXTS.resumeBrowser(state.name)));
        const small = el('p', 'cz-sync-gate-small');
        small.appendChild(textButton(LINK_TEXTS.otherFolder, () => pick()));
        body.appendChild(small);
      } else {
        body.appendChild(el('p', 'cz-sync-gate-text', LINK_TEXTS.connect));
        body.appendChild(el('p', 'cz-sync-gate-small cz-muted', LINK_TEXTS.connectNote +
          (env.desktop ? LINK_TEXTS.connectApp : LINK_TEXTS.connectBrowser) + LINK_TEXTS.connectBackup));
      }
      if (errorText) body.appendChild(el('p', 'cz-sync-gate-error cz-error', errorText));
    }
    if (button) {
      button.textContent = mode === 'resume' ? LINK_TEXTS.resumeButton(state.name) : LINK_TEXTS.connectButton;
      button.disabled = false;
      try { button.focus(); } catch { /* not focusable yet */ }
    }
  }

  function renderBar() {
    if (!box) return;
    box.hidden = false;
    box.textContent = '';
    const row = el('div', 'cz-folder-bar-row');
    row.appendChild(el('span', 'cz-folder-bar-text', state.ready ? LINK_TEXTS.barReady(state.name) : LINK_TEXTS.barNotReady));
    row.appendChild(textButton(state.ready ? LINK_TEXTS.change : LINK_TEXTS.pick, () => pick()));
    if (typeof options.extraActions === 'function') {
      options.extraActions(row, (text, onClick) => {
        const button = textButton(text, onClick);
        row.appendChild(button);
        return button;
      });
    }
    box.appendChild(row);
  }

  async function init() {
    renderBar();
    let link = null;
    try {
      state.key = await accountKey(options.email);
      link = env.indexedDB ? await readLink(env.indexedDB, state.key) : null;
    } catch {
      link = null;
    }
    let handle = link && link.handle ? link.handle : null;
    if (handle && env.desktop && typeof handle.queryPermission !== 'function') {
      handle = env.desktop.reviveDirectoryHandle(handle);
    }
    if (!handle || typeof handle.queryPermission !== 'function') {
      showGate('connect');
      return;
    }
    state.handle = handle;
    state.name = (link && link.name) || handle.name || '';
    let permission;
    try {
      permission = await handle.queryPermission({ mode: 'readwrite' });
    } catch {
      permission = 'prompt';
    }
    env.useFolder(env.openFolder(handle), handle, state.name);
    if (permission !== 'granted') {
      renderBar();
      showGate('resume');
      return;
    }
    becomeReady();
    renderBar();
  }

  async function resume() {
    if (!state.handle) return pick();
    let permission;
    try {
      permission = await state.handle.requestPermission({ mode: 'readwrite' });
    } catch (err) {
      showGate('connect', LINK_TEXTS.openFailed + messageOf(err));
      return;
    }
    if (permission !== 'granted') return;
    hideGate();
    becomeReady();
    renderBar();
  }

  async function pick() {
    if (state.picking) return;
    if (env.busy()) {
      if (options.toast) options.toast(LINK_TEXTS.busy);
      return;
    }
    state.picking = true;
    try {
      let handle;
      try {
        handle = env.desktop
          ? await env.desktop.showDirectoryPicker({ id: PICKER_ID, mode: 'readwrite' })
          : await env.browserPicker({ id: PICKER_ID, mode: 'readwrite' });
      } catch (err) {
        if (err && err.name === 'AbortError') return;
        showGate(state.mode, LINK_TEXTS.openFailed + messageOf(err));
        return;
      }
      // A turn may have started while the picker was open.
      if (env.busy()) {
        if (options.toast) options.toast(LINK_TEXTS.busy);
        return;
      }
      const wasReady = state.ready;
      const button = part('[data-cz-sync-gate-pick]');
      const label = button ? button.textContent : '';
      if (button) {
        button.textContent = LINK_TEXTS.checking;
        button.disabled = true;
      }
      const name = handle.name || '';
      const restoreButton = () => {
        if (button) {
          button.textContent = label;
          button.disabled = false;
        }
      };
      let written;
      let folder;
      try {
        // The new folder becomes the mode's only when all of it worked: a
        // failure leaves the previous folder in use.
        folder = env.openFolder(handle);
        written = await fillIfEmpty(folder, options.serverApi);
        if (!env.busy()) {
          if (!state.key) state.key = await accountKey(options.email);
          await writeLink(env.indexedDB, state.key, { handle: storable(handle, env.desktop), name, connectedAt: Date.now() });
        }
      } catch (err) {
        if (err && err.status === 401) {
          restoreButton();
          return;
        }
        showGate('connect', messageOf(err));
        return;
      }
      // A turn sent while the folder was being prepared keeps the folder it
      // started on: the change is refused.
      if (env.busy()) {
        restoreButton();
        if (options.toast) options.toast(LINK_TEXTS.busy);
        return;
      }
      state.handle = handle;
      state.name = name;
      env.useFolder(folder, handle, name);
      hideGate();
      if (written > 0 && options.toast) options.toast(LINK_TEXTS.filled(name, written));
      if (wasReady) {
        renderBar();
        if (options.onFolderChanged) options.onFolderChanged();
      } else {
        becomeReady();
        renderBar();
      }
    } finally {
      state.picking = false;
    }
  }

  return {
    init,
    pick,
    resume,
    whenReady,
    isReady: () => state.ready,
    folderName: () => state.name,
    handle: () => state.handle,
    gateMode: () => state.mode,
  };
}

function messageOf(err) {
  return err && typeof err.message === 'string' ? err.message : String(err);
}

// In the application the database keeps the handle's plain fields, which
// reviveDirectoryHandle turns back into a handle; a browser's own handle is
// stored as it is.
function storable(handle, desktop) {
  if (!desktop) return handle;
  return { kind: handle.kind, name: handle.name, _root: handle._root, _path: handle._path };
}
