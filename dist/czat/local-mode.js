// The chat's local mode ("na komputerze"): the user's files and conversations
// live only in a folder on this computer. The chat page loads this module only
// in that mode and calls createLocalMode; everything else is reached through
// the LocalMode it answers.
import { createFolderLink } from './local-link.js';
import { turnResponse, regexSearchIn } from './local-turn.js';
import { createLocalStore, newConversationId, LIMITS } from './local-store.js';
import { createLocalApi, handles } from './local-api.js';

let desktopFolder;

// The desktop handles win whenever the application offers them; decided once
// per page, at the first use (the module itself may be imported before the
// page's scripts ran, as in tests).
function desktopHandles() {
  if (desktopFolder === undefined) {
    const w = globalThis.window;
    desktopFolder = (w && w.OrvelaDesktop && w.OrvelaDesktop.folder) || null;
  }
  return desktopFolder;
}

export function supported() {
  const w = globalThis.window;
  if (!w || !globalThis.indexedDB) return false;
  return Boolean(desktopHandles() || typeof w.showDirectoryPicker === 'function');
}

export function createLocalMode(options) {
  const w = globalThis.window;
  const desktop = desktopHandles();
  let folder = null; // { store, api, handle, name }
  let running = 0;

  function openFolder(handle) {
    const store = createLocalStore(handle);
    return {
      store,
      handle,
      freshList: async () => {
        await store.scan({ fresh: true });
        return store.list();
      },
      writeText: (path, text) => store.writeFile(path, new TextEncoder().encode(text)),
    };
  }

  const link = createFolderLink(options, {
    desktop,
    browserPicker: w && typeof w.showDirectoryPicker === 'function' ? (o) => w.showDirectoryPicker(o) : null,
    indexedDB: globalThis.indexedDB,
    openFolder,
    useFolder(next, handle, name) {
      next.name = name;
      next.api = createLocalApi(next.store, { folderName: () => next.name, onFilesChanged: options.onFilesChanged });
      folder = next;
    },
    busy: () => running > 0,
  });

  const regexSearch = regexSearchIn(new URL('./regex-worker.js', import.meta.url).href);

  // The conversation side of the folder as the turn loop takes it. A turn's
  // save of a conversation that was deleted meanwhile must not bring it back.
  function conversations(store) {
    return {
      store,
      newConversationId: () => newConversationId(),
      loadConversation: (id) => store.loadConversation(id),
      saveConversation: (meta, messages, { isNew }) => store.saveConversation(meta, messages, { mustExist: !isNew }),
    };
  }

  // A turn stopped while it waits for a folder never starts: the chat gets the
  // abort as from a request that was stopped before its answer.
  function readyUnlessStopped(signal) {
    if (link.isReady()) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const stopped = () => reject(abortError());
      if (signal && signal.aborted) {
        stopped();
        return;
      }
      if (signal) signal.addEventListener('abort', stopped, { once: true });
      link.whenReady().then(() => {
        if (signal) signal.removeEventListener('abort', stopped);
        if (signal && signal.aborted) stopped();
        else resolve();
      });
    });
  }

  return {
    init: () => link.init(),
    async api(method, path, body) {
      await link.whenReady();
      return folder.api.api(method, path, body);
    },
    handles: (path) => handles(path),
    async turn(request, signal) {
      await readyUnlessStopped(signal);
      // Counted from here on, so that a change of folder is refused until the
      // turn's last read and write are done.
      running += 1;
      const env = {
        chatUrl: options.chatUrl,
        authHeader: options.authHeader,
        onUnauthorized: options.onUnauthorized,
        onNotice: options.onNotice,
        folder: conversations(folder.store),
        limits: LIMITS,
        regexSearch,
      };
      return turnResponse(env, request, signal, { onEnd: () => { running -= 1; } });
    },
    pick: () => link.pick(),
    folderName: () => link.folderName(),
    isReady: () => link.isReady(),
    get store() {
      return folder ? folder.store : null;
    },
  };
}

function abortError() {
  try {
    return new DOMException('Przerwano', 'AbortError');
  } catch {
    return Object.assign(new Error('Przerwano'), { name: 'AbortError' });
  }
}
