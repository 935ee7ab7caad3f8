// The chat page in jsdom, as the bundle serves it (dist/czat/index.html with
// the Markdown renderer), talking to the fake chat backend over 127.0.0.1.
//
//   const backend = await startChatBackend({ token: "t" });
//   const page = await openCzat({ backend, token: "t" });   // boots and waits for the start
//   page.ctx, page.window, page.document, page.location.visits, page.$("#cz-send")
import { siteFile, makePage, settle } from "./page_env.mjs";
import { importDistModule } from "./dist-modules.mjs";

export const CZAT_URL = "https://orvela.test/czat/";

// options: backend (its addresses become the page's configuration; none: no
// configuration), token (null: signed out), url, storage, session (entries),
// modules (for boot), env (more for boot), before(window) (runs before the boot),
// matchMedia (query -> boolean), desktop (window.OrvelaDesktop), markdown (false:
// the renderer is missing).
export async function openCzat(options = {}) {
  const { boot } = await importDistModule("czat/frame.js");
  const html = siteFile("czat/index.html").replace(/<script[^>]*><\/script>/g, "");
  const page = makePage(options.url || CZAT_URL, { html, storage: options.storage });
  const win = page.window;
  for (const [k, v] of Object.entries(options.session || {})) win.sessionStorage.setItem(k, v);
  if (options.markdown !== false) page.load("czat/markdown.js");
  const cleared = [];
  win.DorEvarizozevAuth = {
    getFreshIdToken: async () => (options.token === undefined ? "t" : options.token),
    clearTokens: () => cleared.push(true),
  };
  if (options.backend) {
    win.ORVELA_CZAT_API_ENDPOINT = options.backend.apiUrl;
    win.ORVELA_CZAT_CHAT_ENDPOINT = options.backend.chatUrl;
  }
  win.fetch = (url, init) => fetch(url, init);
  const media = options.matchMedia || (() => false);
  win.matchMedia = (query) => ({ matches: media(query), media: query, addEventListener() {}, removeEventListener() {} });
  win.scrollTo = () => {};
  if (options.desktop) win.OrvelaDesktop = options.desktop;
  if (options.before) options.before(win);
  const ctx = boot(options.modules || [], { window: win, location: page.location, sleep: async () => {}, ...(options.env || {}) });
  const outcome = await ctx.started;
  await settle(30);
  return {
    ...page,
    ctx,
    outcome,
    cleared,
    $: (sel) => win.document.querySelector(sel),
    $$: (sel) => [...win.document.querySelectorAll(sel)],
    shown: () => ["cz-gate", "cz-message", "cz-app"].filter((id) => !win.document.getElementById(id).hidden),
    messageText: () => win.document.querySelector("[data-cz-message-text]").textContent,
  };
}

// Waits until `check()` is truthy (the backend answers over real sockets).
export async function until(check, ms = 3000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting");
    await new Promise((r) => setTimeout(r, 10));
  }
}

export function click(el) {
  el.dispatchEvent(new el.ownerDocument.defaultView.MouseEvent("click", { bubbles: true, button: 0 }));
}

export function key(el, k, extra = {}) {
  el.dispatchEvent(new el.ownerDocument.defaultView.KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...extra }));
}

export function type(el, text) {
  el.value = text;
  el.dispatchEvent(new el.ownerDocument.defaultView.Event("input", { bubbles: true }));
}
