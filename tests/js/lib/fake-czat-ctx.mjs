// A stand-in for the chat page's context object, for testing one page module in
// jsdom without the frame: the module roots, a scripted `api` that records every
// call, toasts, views, Escape handlers and the event hub.
//
//   const { ctx, page, api } = makeFakeCtx();
//   api.on("GET /files", () => ({ files: [], bytes: 0 }));      // answer (may throw or return a promise)
//   const held = api.hold("GET /file?path=a.md");                // the next such call waits for held.resolve/reject
//   module.install(ctx);
import { makePage } from "./page_env.mjs";

const ROOTS = ["cz-files", "cz-folder-bar", "cz-editor", "cz-new-file", "cz-import", "cz-diagram", "cz-toast"];

export class FakeApiError extends Error {
  constructor(code, message, status) {
    super(message);
    this.code = code;
    this.status = status;
  }
}

export function makeFakeCtx({ url = "https://orvela.pl/czat/", core, state = {}, storage } = {}) {
  const html = "<!doctype html><html><head></head><body>" +
    ROOTS.map((id) => `<div id="${id}"></div>`).join("") +
    '<div id="cz-agents"></div><textarea id="cz-input"></textarea></body></html>';
  const page = makePage(url, { html, core, storage });
  const calls = [];
  const handlers = new Map();
  const holds = new Map();
  const api = (method, path, body, raw) => {
    const key = method + " " + path;
    calls.push({ method, path, body: body === undefined ? undefined : JSON.parse(JSON.stringify(body ?? null)), raw });
    const held = holds.get(key);
    if (held && held.length) return held.shift().promise;
    const handler = handlers.get(key) || handlers.get(method + " " + path.split("?")[0]);
    if (!handler) return Promise.reject(new FakeApiError("nie_ma", "Nieznany adres: " + key, 404));
    try {
      return Promise.resolve(handler({ method, path, body, raw }));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  api.calls = calls;
  api.on = (key, handler) => { handlers.set(key, handler); return api; };
  api.hold = (key) => {
    const d = {};
    d.promise = new Promise((resolve, reject) => { d.resolve = resolve; d.reject = reject; });
    if (!holds.has(key)) holds.set(key, []);
    holds.get(key).push(d);
    return d;
  };
  api.callsTo = (method, path) => calls.filter((c) => c.method === method && c.path.split("?")[0] === path);

  const listeners = new Map();
  const escapes = [];
  const toasts = [];
  const views = [];
  const ctx = {
    window: page.window,
    document: page.document,
    state: { files: [], filesMeta: null, openDirs: {}, assistants: null, agent: null, view: "czat", busy: false, file: null, local: null, me: { folder_allowed: true }, ...state },
    api,
    toast: (text) => toasts.push(text),
    setView: (name) => { views.push(name); ctx.state.view = name; ctx.emit("view", name); },
    onEscape: (name, isOpen, close) => escapes.push({ name, isOpen, close }),
    on: (event, fn) => {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(fn);
    },
    emit: (event, ...args) => (listeners.get(event) || []).forEach((fn) => fn(...args)),
    loadFiles: () => Promise.resolve(),
    openFile: () => Promise.resolve(),
    refreshOpenFileAfterExternalChange: () => {},
  };
  // Escape as the frame handles it: the first open one in order is closed.
  const pressEscape = () => {
    const open = escapes.find((e) => e.isOpen());
    if (open) open.close();
    return open ? open.name : null;
  };
  return { ctx, page, api, toasts, views, escapes, pressEscape, $: (sel) => page.document.querySelector(sel), $$: (sel) => [...page.document.querySelectorAll(sel)] };
}
