// The store of the chat's local mode: the folder the user picked, read and
// written through directory handles (the desktop folder handles in the
// application, the browser's own handles in a browser), with a version history
// of every file and the conversations, both in the hidden folder ".orvela".
//
// Exports:
//   createLocalStore(root, options) -> store. `root` is a directory handle (or
//     null until a folder is picked); options: `now()` (milliseconds, default
//     Date.now), `locks` (a LockManager; null forces the in-page lock; default
//     navigator.locks when the page has it).
//   The store:
//     WorkspaceStore of the agent's tools: list(), get(path), put(path, text, condition)
//       put answers {versionId, etag, prevVersionId, notice}; versionId is null
//       (and notice says why) when the bytes are on disk but their version
//       could not be saved.
//     root, setRoot(handle) (drops the scan), scan({fresh}), dropScan(),
//     readFile(path) -> StoredFile | null (no path check), writeFile(path, bytes)
//       -> {size, lastModified, etag}, removeFile(path) -> boolean,
//     isAmbiguous(path) -> whether the path is under a name the folder holds
//       twice (two Unicode spellings): such files are neither listed nor written,
//     listVersions(path) -> [{id, deleteMarker, size, lastModified}] newest first,
//     readVersion(path, id) -> {id, deleteMarker, body, size, lastModified} | null,
//     saveVersion(path, bytes) -> id (bytes null: a deletion marker),
//     snapshot(path, bytes) -> id,
//     listConversations() -> metas, loadConversation(id) -> {meta, messages} | null
//       (throws "zla_rozmowa" 409 when the conversation file exists but cannot be read),
//     saveConversation(meta, messages, {mustExist}) -> bytes of the conversation
//       file (with mustExist, a conversation deleted meanwhile throws `gone`),
//     deleteConversation(id) (a failed removal throws; "not found" does not),
//     withLock(name, fn), graphSource() -> {listWorkspace, getFile} for buildGraph.
//   Helpers: isSkippedPath, isTooLarge, checkUserPath, parseVersionName,
//     versionTime, newVersionId, newConversationId, contentEtag, LocalError and
//     the constants below.
// Errors of the store carry `code`, `status` and a Polish `message`; errors of
// the handles are passed on as they come.

export const HIDDEN_DIR = '.orvela';
export const VERSIONS_DIR = 'wersje';
export const CONVERSATIONS_DIR = 'rozmowy';
export const KEEP_VERSIONS = 20;
export const MAX_WALK = 50000;
export const MAX_READ = 2000000;
export const MAX_DEPTH = 8;
export const SCAN_REUSE_MS = 1500;
export const CONV_RE = /^[a-z0-9]+-[a-f0-9]{10}$/;
export const VERSION_RE = /^[0-9a-z]{9}-[0-9a-f]{6}$/;
export const MARKER_SUFFIX = '.usuniety';
export const LOCK_PREFIX = 'orvela-lokalny:';
export const LIMITS = { maxFileBytes: 1000000, maxFiles: 1e9, maxWorkspaceBytes: 1e15, maxToolOutputBytes: 50000 };

const SYSTEM_FILES = ['thumbs.db', 'desktop.ini', 'icon\r'];
const SKIPPED_DIRS = ['node_modules', '__MACOSX'];
const MAX_PATH_CHARS = 300;
const MAX_SEGMENT_CHARS = 120;

export const MESSAGES = {
  tooManyEntries: 'W folderze jest ponad 50 000 elementów. Wskaż mniejszy folder, np. swój folder AI.',
  hiddenPath: 'Tej ścieżki czat nie używa: to plik ukryty, systemowy, w node_modules albo za głęboko w folderze.',
  tooLarge: 'Plik ma ponad 2 MB: czat go nie czyta, więc go nie nadpisuje, nie usuwa ani nie przywraca.',
  sameName: 'W folderze są dwa pliki lub foldery o tej samej nazwie zapisanej różnymi znakami Unicode. Zmień nazwę jednego z nich.',
  taken: 'Pod tą ścieżką jest już coś w folderze. Odśwież widok.',
  badConversationId: 'Zły identyfikator rozmowy.',
  goneConversation: 'Tej rozmowy nie ma już w folderze.',
  unreadableConversation: 'Nie da się odczytać tej rozmowy z folderu (plik rozmowy jest uszkodzony albo nieczytelny). Zostawiam go bez zmian; zacznij nową rozmowę.',
  versionNotSaved: 'Plik zapisano, ale nie udało się zapisać jego wersji w historii: ',
};

export class LocalError extends Error {
  // `name` lets the agent's tools report a refusal to the model ("PathError", "ToolError").
  constructor(code, status, message, name = 'LocalError') {
    super(message);
    this.name = name;
    this.code = code;
    this.status = status;
  }
}

// ------------------------------------------------------------------ rules

function skippedSegment(segment) {
  return segment === '' || segment.startsWith('.') || SKIPPED_DIRS.includes(segment) ||
    segment.length > MAX_SEGMENT_CHARS;
}

// True when a relative path is not one of the user's files (hidden, system,
// unsafe characters, too long or too deep). Every listed file passes the agent's
// path rules; no hidden file does.
export function isSkippedPath(path) {
  if (typeof path !== 'string' || path === '' || path.length > MAX_PATH_CHARS) return true;
  if (/[\u0000-\u001f\u007f\\]/.test(path)) return true;
  const segments = path.split('/');
  if (segments.length > MAX_DEPTH) return true;
  if (segments.some(skippedSegment)) return true;
  return SYSTEM_FILES.includes(segments[segments.length - 1].toLowerCase());
}

// Throws "zla_sciezka" for a path the scan hides, so nothing the user cannot see
// in the chat (and that has no versions) is ever overwritten or removed.
export function checkUserPath(path) {
  if (isSkippedPath(path)) throw new LocalError('zla_sciezka', 400, MESSAGES.hiddenPath, 'PathError');
}

// A file over the read limit is stored as a one-byte placeholder.
export function isTooLarge(file) {
  return !!file && file.size > MAX_READ;
}

function tooLargeError() {
  return new LocalError('za_duzy', 400, MESSAGES.tooLarge, 'ToolError');
}

function conflict(message) {
  return new LocalError('konflikt', 409, message);
}

// ------------------------------------------------------------------- ids

let lastVersionTime = 0;

function randomHex(bytes) {
  const b = new Uint8Array(bytes);
  globalThis.crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// Ids of one page sort by time as text: a clock that did not move on still
// gives a later id.
export function newVersionId(now = Date.now()) {
  const t = now > lastVersionTime ? now : lastVersionTime + 1;
  lastVersionTime = t;
  return t.toString(36).padStart(9, '0') + '-' + randomHex(3);
}

export function newConversationId(now = Date.now()) {
  return now.toString(36) + '-' + randomHex(5);
}

// {id, deleteMarker} for a version file's name, else null.
export function parseVersionName(name) {
  if (typeof name !== 'string') return null;
  const marker = name.endsWith(MARKER_SUFFIX);
  const id = marker ? name.slice(0, -MARKER_SUFFIX.length) : name;
  return VERSION_RE.test(id) ? { id, deleteMarker: marker } : null;
}

export function versionTime(id) {
  return parseInt(id.slice(0, 9), 36);
}

export async function contentEtag(bytes) {
  const digest = new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', bytes));
  return '"' + Array.from(digest.subarray(0, 10), (x) => x.toString(16).padStart(2, '0')).join('') + '"';
}

function bigEtag(size, mtime) {
  return '"duzy-' + size + '-' + Math.floor(mtime) + '"';
}

function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function isNotFound(error) {
  return !!error && error.name === 'NotFoundError';
}

const encoder = new TextEncoder();
const EMPTY = new Uint8Array(0);

// ----------------------------------------------------------------- locks

const pageLocks = new Map();

// Runs fn after every earlier holder of the name in this page has finished.
function inPageLock(name, fn) {
  const before = pageLocks.get(name) || Promise.resolve();
  const run = before.then(() => fn());
  const tail = run.then(() => {}, () => {});
  pageLocks.set(name, tail);
  tail.then(() => {
    if (pageLocks.get(name) === tail) pageLocks.delete(name);
  });
  return run;
}

// ----------------------------------------------------------------- store

export function createLocalStore(root, options = {}) {
  const now = options.now || (() => Date.now());
  const locks = options.locks !== undefined ? options.locks : globalThis.navigator && globalThis.navigator.locks;
  let rootHandle = root || null;
  let current = null;     // the last scan
  let pending = null;     // a scan under way
  let generation = 0;     // bumped when the folder changes or the scan is dropped
  let changes = 0;        // writes and removals made through this store

  function withLock(name, fn) {
    const full = LOCK_PREFIX + name;
    if (locks && typeof locks.request === 'function') return locks.request(full, () => fn());
    return inPageLock(full, fn);
  }

  // -------------------------------------------------------------- scan

  async function walk(top) {
    const files = new Map();
    const dirs = new Map([['', top]]);
    const ambiguous = new Set();
    let count = 0;
    const stack = [{ handle: top, key: '', depth: 0 }];
    while (stack.length) {
      const { handle, key, depth } = stack.pop();
      const byKey = new Map();
      try {
        for await (const entry of handle.values()) {
          count++;
          if (count > MAX_WALK) throw new LocalError('za_duzy_folder', 400, MESSAGES.tooManyEntries);
          const name = entry.name.normalize('NFC');
          const childKey = key === '' ? name : key + '/' + name;
          const same = byKey.get(childKey);
          if (same) same.push(entry);
          else byKey.set(childKey, [entry]);
        }
      } catch (error) {
        // A folder that went away during the scan is simply not there, and one
        // the system does not let us read must not shut the whole folder.
        if (key !== '' && error && (error.name === 'NotFoundError' || error.name === 'NotAllowedError')) continue;
        throw error;
      }
      const fileEntries = [];
      for (const [childKey, entries] of byKey) {
        if (entries.length > 1) {
          // Two names that differ only by Unicode normalisation: neither can be
          // addressed by its key, so both stay out.
          ambiguous.add(childKey);
          continue;
        }
        const entry = entries[0];
        if (entry.kind === 'directory') {
          const name = childKey.slice(key === '' ? 0 : key.length + 1);
          if (name.startsWith('.') || SKIPPED_DIRS.includes(name) || depth + 1 >= MAX_DEPTH) continue;
          dirs.set(childKey, entry);
          stack.push({ handle: entry, key: childKey, depth: depth + 1 });
        } else if (!isSkippedPath(childKey)) {
          fileEntries.push([childKey, entry]);
        }
      }
      // Sizes and times are taken now, while the listing's own entries still
      // answer them (the desktop handles need no call per file then).
      await Promise.all(fileEntries.map(async ([childKey, entry]) => {
        let file;
        try {
          file = await entry.getFile();
        } catch (error) {
          if (isNotFound(error)) return;
          throw error;
        }
        files.set(childKey, { handle: entry, size: file.size, mtime: file.lastModified });
      }));
    }
    return { files, dirs, ambiguous, at: now() };
  }

  function needRoot() {
    if (!rootHandle) throw new LocalError('brak_folderu', 400, 'Najpierw wskaż folder na komputerze.');
    return rootHandle;
  }

  async function scan({ fresh = false } = {}) {
    const top = needRoot();
    if (!fresh && current && now() - current.at < SCAN_REUSE_MS) return current;
    if (pending && pending.generation === generation) return pending.promise;
    const mine = generation;
    const changesBefore = changes;
    const promise = walk(top).then((result) => {
      // A write or removal made while the folders were being listed may be
      // missing from them: such a scan serves its callers but is not reused.
      if (changes !== changesBefore) result.at = -Infinity;
      if (generation === mine) current = result;
      return result;
    }, (error) => {
      // A failed scan leaves nothing to reuse: every later operation scans again.
      if (generation === mine) current = null;
      throw error;
    });
    pending = { generation: mine, promise };
    try {
      return await promise;
    } finally {
      if (pending && pending.promise === promise) pending = null;
    }
  }

  function dropScan() {
    current = null;
    pending = null;
    generation++;
  }

  function setRoot(handle) {
    rootHandle = handle || null;
    dropScan();
  }

  function underAmbiguous(s, path) {
    if (s.ambiguous.size === 0) return false;
    const segments = path.split('/');
    for (let i = 1; i <= segments.length; i++) {
      if (s.ambiguous.has(segments.slice(0, i).join('/'))) return true;
    }
    return false;
  }

  // The scan's entry of a path, looking again in a fresh scan when it is missing.
  async function find(path) {
    let s = await scan();
    let entry = s.files.get(path);
    if (!entry) {
      s = await scan({ fresh: true });
      entry = s.files.get(path);
    }
    return entry || null;
  }

  // --------------------------------------------------------- user files

  async function list() {
    const s = await scan();
    return [...s.files.entries()]
      .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))
      .map(([path, f]) => ({ path, size: f.size, lastModified: new Date(f.mtime).toISOString() }));
  }

  async function storedFrom(path, entry) {
    const file = await entry.handle.getFile();
    entry.size = file.size;
    entry.mtime = file.lastModified;
    const lastModified = new Date(file.lastModified).toISOString();
    if (file.size > MAX_READ) {
      return { body: new Uint8Array([0]), size: file.size, etag: bigEtag(file.size, file.lastModified), versionId: null, lastModified };
    }
    const body = new Uint8Array(await file.arrayBuffer());
    return { body, size: body.length, etag: await contentEtag(body), versionId: null, lastModified };
  }

  async function readFile(path) {
    const entry = await find(path);
    if (!entry) return null;
    try {
      return await storedFrom(path, entry);
    } catch (error) {
      const s = await scan({ fresh: true });
      const again = s.files.get(path);
      if (!again) return null;
      return storedFrom(path, again);
    }
  }

  async function get(path) {
    checkUserPath(path);
    return readFile(path);
  }

  // The parent folder of a path, made where it is missing.
  async function parentFolder(s, path) {
    const segments = path.split('/');
    let dir = s.dirs.get('') || needRoot();
    let key = '';
    for (const segment of segments.slice(0, -1)) {
      key = key === '' ? segment : key + '/' + segment;
      let next = s.dirs.get(key);
      if (!next) {
        next = await dir.getDirectoryHandle(segment, { create: true });
        s.dirs.set(key, next);
      }
      dir = next;
    }
    return dir;
  }

  async function writeAll(handle, bytes) {
    const writer = await handle.createWritable();
    try {
      await writer.write(bytes);
      await writer.close();
    } catch (error) {
      try {
        await writer.abort();
      } catch (ignored) {
        // the writer is already done
      }
      throw error;
    }
  }

  async function writeFile(path, bytes) {
    checkUserPath(path);
    const s = await scan();
    if (underAmbiguous(s, path)) throw conflict(MESSAGES.sameName);
    let entry = s.files.get(path);
    let handle = entry && entry.handle;
    if (!handle) {
      const dir = await parentFolder(s, path);
      const name = path.slice(path.lastIndexOf('/') + 1);
      // A file the scan does not hold may still be on disk (made a moment
      // ago, or under a name the scan cannot key): never write over it unseen.
      let there = true;
      try {
        await dir.getFileHandle(name);
      } catch (error) {
        if (!isNotFound(error)) {
          if (error && error.name === 'TypeMismatchError') throw conflict(MESSAGES.taken);
          throw error;
        }
        there = false;
      }
      if (there) throw conflict(MESSAGES.taken);
      handle = await dir.getFileHandle(name, { create: true });
    }
    await writeAll(handle, bytes);
    changes++;
    const file = await handle.getFile();
    entry = { handle, size: file.size, mtime: file.lastModified };
    s.files.set(path, entry);
    return { size: file.size, lastModified: new Date(file.lastModified).toISOString(), etag: await contentEtag(bytes) };
  }

  // Whether a path lies under a name the folder holds twice (see walk).
  async function isAmbiguous(path) {
    return underAmbiguous(await scan(), path);
  }

  async function removeFile(path) {
    checkUserPath(path);
    const entry = await find(path);
    const s = await scan();
    if (underAmbiguous(s, path)) throw conflict(MESSAGES.sameName);
    if (!entry) return false;
    const parentKey = path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : '';
    const parent = s.dirs.get(parentKey) || await parentFolder(s, path);
    await parent.removeEntry(entry.handle.name);
    changes++;
    s.files.delete(path);
    return true;
  }

  async function put(path, text, condition = {}) {
    checkUserPath(path);
    return withLock('plik:' + path, async () => {
      const existing = await readFile(path);
      if (condition && condition.ifNoneMatch === '*' && existing) throw conflict('Plik już istnieje.');
      if (condition && 'ifMatch' in condition && (!existing || existing.etag !== condition.ifMatch)) {
        throw conflict('Plik zmienił się w międzyczasie.');
      }
      if (isTooLarge(existing)) throw tooLargeError();
      const prevVersionId = existing ? await snapshot(path, existing.body) : null;
      const bytes = encoder.encode(text);
      const written = await writeFile(path, bytes);
      let versionId = null;
      let notice = null;
      try {
        versionId = await saveVersion(path, bytes);
      } catch (error) {
        notice = MESSAGES.versionNotSaved + (error && error.message ? error.message : String(error));
      }
      return { versionId, etag: written.etag, prevVersionId, notice };
    });
  }

  // ------------------------------------------------------ hidden folder

  // The folder below the root named by segments; null when missing (unless create).
  async function hiddenFolder(segments, create) {
    let dir = needRoot();
    for (const segment of segments) {
      try {
        dir = await dir.getDirectoryHandle(segment, create ? { create: true } : undefined);
      } catch (error) {
        if (!create && (isNotFound(error) || (error && error.name === 'TypeMismatchError'))) return null;
        throw error;
      }
    }
    return dir;
  }

  function versionFolder(path) {
    return [HIDDEN_DIR, VERSIONS_DIR, ...path.split('/')];
  }

  async function versionsIn(dir) {
    const found = [];
    for await (const entry of dir.values()) {
      if (entry.kind !== 'file') continue;
      const parsed = parseVersionName(entry.name);
      if (parsed) found.push({ ...parsed, name: entry.name, handle: entry });
    }
    await Promise.all(found.map(async (v) => {
      v.size = v.deleteMarker ? 0 : (await v.handle.getFile()).size;
      v.lastModified = versionTime(v.id);
    }));
    return found.sort((a, b) => (a.name < b.name ? 1 : a.name > b.name ? -1 : 0));
  }

  function publicVersion(v) {
    return { id: v.id, deleteMarker: v.deleteMarker, size: v.size, lastModified: v.lastModified };
  }

  async function listVersions(path) {
    const dir = await hiddenFolder(versionFolder(path), false);
    if (!dir) return [];
    return (await versionsIn(dir)).map(publicVersion);
  }

  async function readVersion(path, id) {
    if (typeof id !== 'string' || !VERSION_RE.test(id)) return null;
    const dir = await hiddenFolder(versionFolder(path), false);
    if (!dir) return null;
    const v = (await versionsIn(dir)).find((x) => x.id === id);
    if (!v) return null;
    const body = v.deleteMarker ? EMPTY : new Uint8Array(await (await v.handle.getFile()).arrayBuffer());
    return { ...publicVersion(v), size: body.length, body };
  }

  async function saveVersion(path, bytes) {
    const dir = await hiddenFolder(versionFolder(path), true);
    const id = newVersionId(now());
    const marker = bytes === null || bytes === undefined;
    const handle = await dir.getFileHandle(marker ? id + MARKER_SUFFIX : id, { create: true });
    await writeAll(handle, marker ? EMPTY : bytes);
    try {
      const all = await versionsIn(dir);
      for (const old of all.slice(KEEP_VERSIONS)) {
        try {
          await dir.removeEntry(old.name);
        } catch (ignored) {
          // an old version that cannot go now goes at a later save
        }
      }
    } catch (ignored) {
      // pruning is best effort
    }
    return id;
  }

  async function snapshot(path, bytes) {
    const dir = await hiddenFolder(versionFolder(path), false);
    if (dir) {
      const newest = (await versionsIn(dir))[0];
      if (newest && !newest.deleteMarker && newest.size === bytes.length) {
        const held = new Uint8Array(await (await newest.handle.getFile()).arrayBuffer());
        if (sameBytes(held, bytes)) return newest.id;
      }
    }
    return saveVersion(path, bytes);
  }

  // ------------------------------------------------------ conversations

  const conversationFolder = [HIDDEN_DIR, CONVERSATIONS_DIR];

  // {state: "missing" | "ok" | "bad", value}
  async function readJson(dir, name) {
    let handle;
    try {
      handle = await dir.getFileHandle(name);
    } catch (error) {
      if (isNotFound(error)) return { state: 'missing' };
      return { state: 'bad' };
    }
    try {
      const file = await handle.getFile();
      const text = new TextDecoder('utf-8', { fatal: true }).decode(await file.arrayBuffer());
      return { state: 'ok', value: JSON.parse(text) };
    } catch (error) {
      if (isNotFound(error)) return { state: 'missing' };
      return { state: 'bad' };
    }
  }

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function usableConversation(read) {
    return read.state === 'ok' && isObject(read.value) && Array.isArray(read.value.messages);
  }

  async function listConversations() {
    const dir = await hiddenFolder(conversationFolder, false);
    if (!dir) return [];
    const names = [];
    for await (const entry of dir.values()) {
      if (entry.kind === 'file' && entry.name.endsWith('.meta.json')) names.push(entry.name);
    }
    const metas = (await Promise.all(names.map((name) => readJson(dir, name))))
      .filter((r) => r.state === 'ok' && isObject(r.value) && typeof r.value.conv === 'string' && CONV_RE.test(r.value.conv))
      .map((r) => r.value);
    const when = (m) => String(m.updated_at || m.created_at || '');
    return metas.sort((a, b) => (when(a) < when(b) ? 1 : when(a) > when(b) ? -1 : 0)).slice(0, 200);
  }

  function checkConversationId(id) {
    if (typeof id !== 'string' || !CONV_RE.test(id)) {
      throw new LocalError('zla_rozmowa', 400, MESSAGES.badConversationId);
    }
  }

  async function loadConversation(id) {
    if (typeof id !== 'string' || !CONV_RE.test(id)) return null;
    const dir = await hiddenFolder(conversationFolder, false);
    if (!dir) return null;
    const meta = await readJson(dir, id + '.meta.json');
    if (meta.state !== 'ok' || !isObject(meta.value)) return null;
    const conversation = await readJson(dir, id + '.json');
    if (conversation.state === 'missing') return { meta: meta.value, messages: [] };
    if (!usableConversation(conversation)) {
      throw new LocalError('zla_rozmowa', 409, MESSAGES.unreadableConversation);
    }
    return { meta: meta.value, messages: conversation.value.messages };
  }

  // With `mustExist`, a conversation that is gone (deleted meanwhile) is not
  // written again: the save throws an error whose `gone` is true.
  async function saveConversation(meta, messages, { mustExist = false } = {}) {
    const id = meta && meta.conv;
    checkConversationId(id);
    return withLock('rozmowa:' + id, async () => {
      const dir = await hiddenFolder(conversationFolder, !mustExist);
      if (mustExist && (!dir || (await readJson(dir, id + '.meta.json')).state === 'missing')) {
        throw Object.assign(new LocalError('zla_rozmowa', 404, MESSAGES.goneConversation), { gone: true });
      }
      const before = await readJson(dir, id + '.json');
      // Only a missing file counts as empty; one that cannot be read is kept.
      if (before.state !== 'missing' && !usableConversation(before)) {
        throw new LocalError('zla_rozmowa', 409, MESSAGES.unreadableConversation);
      }
      const bytes = encoder.encode(JSON.stringify({ version: 1, conversation_id: id, messages }));
      await writeAll(await dir.getFileHandle(id + '.json', { create: true }), bytes);
      const metaBytes = encoder.encode(JSON.stringify({ ...meta, bytes: bytes.length }));
      await writeAll(await dir.getFileHandle(id + '.meta.json', { create: true }), metaBytes);
      return bytes.length;
    });
  }

  async function deleteConversation(id) {
    checkConversationId(id);
    // Under the conversation's lock, so that a save of a running turn sees the
    // deletion instead of racing it.
    return withLock('rozmowa:' + id, async () => {
      const dir = await hiddenFolder(conversationFolder, false);
      if (!dir) return;
      for (const name of [id + '.json', id + '.meta.json']) {
        try {
          await dir.removeEntry(name);
        } catch (error) {
          if (!isNotFound(error)) throw error;
        }
      }
    });
  }

  // ----------------------------------------------------------- graph

  function graphSource() {
    return {
      listWorkspace: () => list(),
      getFile: async (sub, path) => {
        if (isSkippedPath(path)) return null;
        const f = await readFile(path);
        return f ? { body: f.body, lastModified: f.lastModified } : null;
      },
    };
  }

  return {
    list,
    get,
    put,
    get root() {
      return rootHandle;
    },
    setRoot,
    scan,
    dropScan,
    readFile,
    writeFile,
    removeFile,
    isAmbiguous,
    listVersions,
    readVersion,
    saveVersion,
    snapshot,
    listConversations,
    loadConversation,
    saveConversation,
    deleteConversation,
    withLock,
    graphSource,
  };
}
