// A chat page for the chat modules' tests: the message list and composer in a
// jsdom window with the Markdown renderer, the real conversation view, and a
// context object of the shape the page's frame hands its modules, every call
// recorded. Frames and timers run only when the test says so.
import { makePage, FakeClock } from "./page_env.mjs";
import { importDistModule } from "./dist-modules.mjs";

const { createConversationView } = await importDistModule("czat/conversation-view.js");

export const MODEL = { provider: "orvela", id: "orvela-1", label: "Model orveli", connected: true };

const HTML = `<!doctype html><html><body>
<div id="cz-messages"></div>
<textarea id="cz-input"></textarea>
<div id="cz-cost"></div>
</body></html>`;

// A response body the test feeds piece by piece.
export function pushStream() {
  let controller;
  const stream = new ReadableStream({ start(c) { controller = c; } });
  const enc = new TextEncoder();
  return {
    stream,
    push(piece) { controller.enqueue(typeof piece === "string" ? enc.encode(piece) : piece); },
    lines(...events) { for (const e of events) this.push(JSON.stringify(e) + "\n"); },
    close() { controller.close(); },
    fail(err = new TypeError("network error")) { controller.error(err); },
  };
}

export function ndjson(events, status = 200) {
  return new Response(events.map((e) => (typeof e === "string" ? e : JSON.stringify(e)) + "\n").join(""), {
    status,
    headers: { "content-type": "application/x-ndjson; charset=utf-8" },
  });
}

export function jsonAnswer(status, body) {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
}

// A chat API error as the client throws it.
export function apiError(status, code, message) {
  return Object.assign(new Error(message), { name: "ChatApiError", code, status });
}

// options: model (or null), state (merged into the page state), api(method,
// path, body) -> answer or throw; turn(request, signal) -> Response for fetch;
// core: a FakeCore, to run the page as in the application (the desktop bridge loaded).
export function makeChatPage({ model = MODEL, state = {}, api, turn, online = true, core } = {}) {
  const clock = new FakeClock();
  const page = makePage("https://orvela.pl/czat/", { html: HTML, clock, core });
  if (core) page.load("__desktop/bridge.js");
  page.load("czat/markdown.js");
  const win = page.window;
  let frames = [];
  win.requestAnimationFrame = (fn) => { frames.push(fn); return frames.length; };
  win.cancelAnimationFrame = () => {};
  win.performance.now = () => clock.now;

  const log = { toasts: [], busy: [], calls: [], fetches: [], api: [] };
  const record = (name) => (...args) => { log.calls.push([name, ...args]); };
  const view = createConversationView({ document: page.document, messagesEl: page.document.getElementById("cz-messages"), markdown: win.OrvelaMarkdown });
  let current = model;
  const ctx = {
    window: win,
    document: page.document,
    state: {
      me: { notice: { version: 1, acked: true }, maxMessageChars: 20000 },
      writeMode: "apply", convId: null, convCost: 0, agent: null, busy: false, abort: null, local: null,
      ...state,
    },
    chatEndpoint: "https://czat.orvela.pl",
    view,
    online: () => online,
    authHeader: async () => "Bearer tok",
    async api(method, path, body) {
      log.api.push({ method, path, body });
      return api ? api(method, path, body) : {};
    },
    toast: (text) => log.toasts.push(text),
    setBusy(on) { ctx.state.busy = on; log.busy.push(on); },
    currentModel: () => current,
    modelLabel: (id) => "etykieta " + id,
    refreshMe: async (opts) => { log.calls.push(["refreshMe", opts]); if (ctx.onRefresh) current = ctx.onRefresh(current); },
    openModelConnection: record("openModelConnection"),
    startPlanSignIn: record("startPlanSignIn"),
    showNotice: record("showNotice"),
    signIn: record("signIn"),
    loadConversations: record("loadConversations"),
    loadFiles: record("loadFiles"),
    openFile: record("openFile"),
    refreshOpenFileAfterExternalChange: record("refreshOpenFile"),
    renderCost: () => { page.document.getElementById("cz-cost").textContent = String(ctx.state.convCost); },
    updateSend: () => {},
    loadPlanModels: async (refresh) => { log.calls.push(["loadPlanModels", refresh]); },
  };
  win.fetch = async (url, init) => {
    log.fetches.push({ url, init, body: init && init.body ? JSON.parse(init.body) : null });
    if (!turn) throw new TypeError("Failed to fetch");
    return turn(JSON.parse(init.body), init.signal);
  };
  return {
    page, window: win, document: page.document, clock, ctx, log,
    messages: page.document.getElementById("cz-messages"),
    input: page.document.getElementById("cz-input"),
    setModel(m) { current = m; },
    calls(name) { return log.calls.filter((c) => c[0] === name).map((c) => c.slice(1)); },
    // Runs the animation frames asked for so far (and those they ask for).
    frames() {
      for (let i = 0; i < 100 && frames.length; i++) {
        const run = frames;
        frames = [];
        for (const fn of run) fn(clock.now);
      }
    },
    // Markup as the page serialises it after parsing.
    html(markup) {
      const box = page.document.createElement("div");
      box.innerHTML = markup;
      return box.innerHTML;
    },
    // An element's markup with the streaming block's live part unwrapped.
    flat(el) {
      const copy = el.cloneNode(true);
      for (const live of copy.querySelectorAll(".cz-md-live")) live.replaceWith(...live.childNodes);
      return copy.innerHTML;
    },
    text(selector) {
      return [...page.document.querySelectorAll(selector)].map((n) => n.textContent);
    },
  };
}

export async function settle(rounds = 20) {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setImmediate(r));
}
