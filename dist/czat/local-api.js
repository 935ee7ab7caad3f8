// The chat API's file and conversation addresses, answered from the folder on
// the user's computer (the chat's local mode) in the shapes and with the error
// codes of the chat API, so the Files tab, the version history, the change
// cards and the conversation list work unchanged.
//
// Exports:
//   handles(path) -> boolean: whether the local mode answers this address.
//   createLocalApi(store, options) -> {handles, api}. `store` is a store of
//     ./local-store.js; options: `folderName()` (the picked folder's name),
//     `onFilesChanged()` (optional; after a PUT /file), `whenReady()` (optional;
//     every call waits for it first).
//   api(method, path, body) -> the answer object; refusals throw a LocalError
//     {code, message, status}; failures of the folder handles pass as they come.
import { normalizePath, asText, byteLength, simpleDiff, forDisplay } from './agent-core.js';
import { buildGraph } from './graph-core.js';
import {
  LocalError, LIMITS, MESSAGES, CONV_RE, VERSION_RE, checkUserPath, isTooLarge, contentEtag,
} from './local-store.js';

const HANDLED_RE = /^\/(files|graph|file|file\/versions|file\/restore|export|import|conversations|conversations\/[^/]+)$/;

export function handles(path) {
  if (typeof path !== 'string') return false;
  const q = path.indexOf('?');
  return HANDLED_RE.test(q >= 0 ? path.slice(0, q) : path);
}

function refuse(code, status, message) {
  return new LocalError(code, status, message);
}

const RESTORE_CONFLICT = 'Plik zmienił się po tej zmianie, cofnięcie mogłoby nadpisać nowszą wersję. Otwórz historię wersji pliku.';
const GRAPH_SUB = 'lokalny';
const FOLDER_CONFLICTS = [MESSAGES.sameName, MESSAGES.taken];

// A path from the request: the agent's path rule, then the scan's skip rule.
function requestPath(raw) {
  let path;
  try {
    path = normalizePath(raw);
  } catch (error) {
    if (error && error.name === 'PathError') throw refuse('zla_sciezka', 400, error.message);
    throw error;
  }
  checkUserPath(path);
  return path;
}

function iso(ms) {
  return new Date(ms).toISOString();
}

function fileView(path, { body, size, etag, lastModified }, versionId) {
  const text = asText(body);
  return {
    path,
    size,
    etag,
    version_id: versionId,
    last_modified: lastModified,
    binary: text === null,
    content: text,
  };
}

function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

export function createLocalApi(store, options = {}) {
  const folderName = () => (options.folderName ? String(options.folderName() ?? '') : '');
  const lock = (path, fn) => store.withLock('plik:' + path, fn);

  // The id of the newest version when it holds exactly the file's bytes.
  async function currentVersionId(path, file) {
    if (isTooLarge(file)) return null;
    const newest = (await store.listVersions(path))[0];
    if (!newest || newest.deleteMarker || newest.size !== file.body.length) return null;
    const held = await store.readVersion(path, newest.id);
    return held && sameBytes(held.body, file.body) ? newest.id : null;
  }

  async function files() {
    const list = await store.list();
    return {
      files: list,
      bytes: list.reduce((sum, f) => sum + f.size, 0),
      limits: { maxFiles: LIMITS.maxFiles, maxWorkspaceBytes: LIMITS.maxWorkspaceBytes },
      folder: folderName(),
    };
  }

  async function graph() {
    const answer = await buildGraph(store.graphSource(), GRAPH_SUB);
    return { ...answer, root: 'Folder \u201E' + folderName() + '\u201D na komputerze' };
  }

  async function getFile(query) {
    const path = requestPath(query.get('path'));
    if (query.has('version_id')) {
      const id = query.get('version_id');
      const version = await store.readVersion(path, id);
      if (!version || version.deleteMarker) throw refuse('brak_pliku', 404, 'Nie ma takiej wersji.');
      return fileView(path, {
        body: version.body,
        size: version.body.length,
        etag: await contentEtag(version.body),
        lastModified: iso(version.lastModified),
      }, id);
    }
    const file = await store.get(path);
    if (!file) throw refuse('brak_pliku', 404, 'Nie ma takiego pliku.');
    return fileView(path, file, await currentVersionId(path, file));
  }

  async function versions(query) {
    const path = requestPath(query.get('path'));
    return lock(path, async () => {
      const file = await store.readFile(path);
      if (file) {
        // A placeholder of a file too large to read is never kept as a version.
        if (!isTooLarge(file)) await store.snapshot(path, file.body);
      } else if (!(await store.isAmbiguous(path))) {
        // Gone since its newest version: record the deletion (a file the
        // folder holds under two spellings is not gone, only unlisted).
        const newest = (await store.listVersions(path))[0];
        if (newest && !newest.deleteMarker) await store.saveVersion(path, null);
      }
      const list = await store.listVersions(path);
      return {
        path,
        versions: list.map((v, i) => ({
          versionId: v.id,
          isLatest: i === 0,
          lastModified: iso(v.lastModified),
          size: v.deleteMarker ? 0 : v.size,
          deleteMarker: v.deleteMarker,
        })),
      };
    });
  }

  async function putFile(body) {
    const b = body && typeof body === 'object' ? body : {};
    const path = requestPath(b.path);
    const content = b.content;
    if (typeof content !== 'string') throw refuse('brak_tresci', 400, 'Brak treści pliku.');
    if (byteLength(content) > LIMITS.maxFileBytes) throw refuse('za_duzy', 400, 'Plik jest za duży.');
    const current = await store.get(path);
    // null asks for a new file; a missing base_etag writes over what is there.
    const hasBase = 'base_etag' in b && b.base_etag !== undefined;
    if (hasBase && b.base_etag === null && current) throw refuse('konflikt', 409, 'Plik już istnieje. Odśwież widok.');
    let condition;
    if (hasBase && b.base_etag !== null) condition = { ifMatch: b.base_etag };
    else if (!hasBase && current) condition = { ifMatch: current.etag };
    else condition = { ifNoneMatch: '*' };
    let written;
    try {
      written = await store.put(path, content, condition);
    } catch (error) {
      // Something in the folder itself in the way (a folder of that name, a name
      // held twice) is not fixed by refreshing: it keeps its own message.
      if (error && error.code === 'konflikt' && FOLDER_CONFLICTS.includes(error.message)) throw error;
      if (error && error.code === 'konflikt') throw refuse('konflikt', 409, 'Plik zmienił się w międzyczasie. Odśwież widok.');
      throw error;
    }
    if (options.onFilesChanged) {
      try {
        options.onFilesChanged();
      } catch (ignored) {
        // the caller's refresh does not undo a saved file
      }
    }
    const oldText = current ? asText(current.body) ?? '' : '';
    const answer = {
      path,
      etag: written.etag,
      version_id: written.versionId,
      prev_version_id: written.prevVersionId ?? null,
      diff: simpleDiff(oldText, content),
    };
    if (written.notice) answer.notice = written.notice;
    return answer;
  }

  // Removes the file after keeping its bytes; answers the two version ids.
  async function removeKept(path, file) {
    const prev = await store.snapshot(path, file.body);
    await store.removeFile(path);
    let marker = null;
    let notice = null;
    try {
      marker = await store.saveVersion(path, null);
    } catch (error) {
      notice = 'Plik usunięto, ale nie udało się zapisać tego w historii wersji: ' + (error && error.message ? error.message : String(error));
    }
    return { prev, marker, notice };
  }

  async function deleteFile(query) {
    const path = requestPath(query.get('path'));
    return lock(path, async () => {
      const file = await store.readFile(path);
      if (!file) throw refuse('brak_pliku', 404, 'Nie ma takiego pliku.');
      if (isTooLarge(file)) throw refuse('za_duzy', 400, MESSAGES.tooLarge);
      const { prev, marker, notice } = await removeKept(path, file);
      const answer = { path, deleted: true, prev_version_id: prev, version_id: marker };
      if (notice) answer.notice = notice;
      return answer;
    });
  }

  async function restore(body) {
    const b = body && typeof body === 'object' ? body : {};
    const path = requestPath(b.path);
    // null restores to no file; a missing id is never taken for null.
    const wanted = b.version_id === null ? null : b.version_id === undefined ? '' : String(b.version_id);
    if (wanted === '') throw refuse('brak_wersji', 400, 'Podaj wersję.');
    return lock(path, async () => {
      const file = await store.readFile(path);
      if (isTooLarge(file)) throw refuse('za_duzy', 400, MESSAGES.tooLarge);
      if ('expect_version_id' in b && b.expect_version_id !== undefined) {
        const expect = b.expect_version_id;
        let ok;
        if (expect === null) {
          ok = !file;
        } else if (typeof expect !== 'string' || !VERSION_RE.test(expect)) {
          ok = false;
        } else {
          const held = await store.readVersion(path, expect);
          if (!held) ok = false;
          else if (held.deleteMarker) ok = !file;
          else ok = !!file && sameBytes(held.body, file.body);
        }
        if (!ok) throw refuse('konflikt', 409, RESTORE_CONFLICT);
      }
      if (wanted === null) {
        if (!file) return { path, version_id: null, restored: null };
        const { marker, notice } = await removeKept(path, file);
        const answer = { path, version_id: marker, restored: null };
        if (notice) answer.notice = notice;
        return answer;
      }
      const version = VERSION_RE.test(wanted) ? await store.readVersion(path, wanted) : null;
      if (!version || version.deleteMarker) throw refuse('konflikt', 409, 'Nie ma takiej wersji.');
      if (file) await store.snapshot(path, file.body);
      await store.writeFile(path, version.body);
      let id = null;
      let notice = null;
      try {
        id = await store.saveVersion(path, version.body);
      } catch (error) {
        notice = 'Plik przywrócono, ale nie udało się zapisać tego w historii wersji: ' + (error && error.message ? error.message : String(error));
      }
      const answer = { path, version_id: id, restored: wanted };
      if (notice) answer.notice = notice;
      return answer;
    });
  }

  function conversationId(raw) {
    let id;
    try {
      id = decodeURIComponent(raw);
    } catch (error) {
      id = '';
    }
    if (!CONV_RE.test(id)) throw refuse('zla_rozmowa', 400, 'Zły identyfikator rozmowy.');
    return id;
  }

  async function route(method, route, query, body) {
    if (route === '/export' || route === '/import') {
      throw refuse('pliki_na_komputerze', 400, 'Twoje pliki są już w folderze \u201E' + folderName() + '\u201D na komputerze.');
    }
    const key = method + ' ' + route;
    switch (key) {
      case 'GET /files': return files();
      case 'GET /graph': return graph();
      case 'GET /file': return getFile(query);
      case 'GET /file/versions': return versions(query);
      case 'PUT /file': return putFile(body);
      case 'DELETE /file': return deleteFile(query);
      case 'POST /file/restore': return restore(body);
      case 'GET /conversations': return { conversations: await store.listConversations() };
      default: break;
    }
    if (route.startsWith('/conversations/') && (method === 'GET' || method === 'DELETE')) {
      const id = conversationId(route.slice('/conversations/'.length));
      if (method === 'DELETE') {
        await store.deleteConversation(id);
        return { deleted: true };
      }
      const found = await store.loadConversation(id);
      if (!found) throw refuse('zla_rozmowa', 404, 'Nie ma takiej rozmowy.');
      return { ...found.meta, messages: forDisplay(found.messages) };
    }
    throw refuse('nie_ma', 404, 'Nieznany adres.');
  }

  async function api(method, path, body) {
    if (options.whenReady) await options.whenReady();
    const text = typeof path === 'string' ? path : '';
    const q = text.indexOf('?');
    const routePath = q >= 0 ? text.slice(0, q) : text;
    const query = new URLSearchParams(q >= 0 ? text.slice(q + 1) : '');
    if (!HANDLED_RE.test(routePath)) throw refuse('nie_ma', 404, 'Nieznany adres.');
    return route(String(method || 'GET').toUpperCase(), routePath, query, body);
  }

  return { handles, api };
}

