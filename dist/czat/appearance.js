// The chat page's look around the workspace: the colour theme (stored, or the
// system's while the mode is "system"), the full window, the height of the
// site's chrome above the workspace and the rule that keeps the window still.
import { KEYS, localStore, readStore, writeStore, removeStore } from "./storage.js";

// Puts isFull, setFull and measureChrome into the context; answers start(),
// which applies the stored state and binds the buttons and window events.
export function installAppearance(ctx) {
  const win = ctx.window;
  const doc = ctx.document;
  const $ = (id) => doc.getElementById(id);
  let theme = "system";

  const darkQuery = () => { try { return win.matchMedia("(prefers-color-scheme: dark)"); } catch (e) { return null; } };

  function applyTheme() {
    const stored = readStore(localStore(win), KEYS.theme);
    theme = stored === "light" || stored === "dark" ? stored : "system";
    const q = darkQuery();
    const dark = theme === "dark" || (theme === "system" && Boolean(q && q.matches));
    doc.documentElement.setAttribute("data-theme", dark ? "dark" : "light");
    for (const b of doc.querySelectorAll("[data-cz-theme]")) b.setAttribute("aria-pressed", String(b.dataset.czTheme === theme));
  }

  function setTheme(mode) {
    if (mode === "light" || mode === "dark") writeStore(localStore(win), KEYS.theme, mode);
    else removeStore(localStore(win), KEYS.theme);
    applyTheme();
  }

  function isFull() {
    return doc.documentElement.getAttribute("data-cz-full") === "1";
  }

  function setFull(on) {
    if (on) {
      doc.documentElement.setAttribute("data-cz-full", "1");
      writeStore(localStore(win), KEYS.full, "1");
    } else {
      doc.documentElement.removeAttribute("data-cz-full");
      removeStore(localStore(win), KEYS.full);
    }
    renderFull();
    measureChrome();
  }

  function renderFull() {
    const b = $("cz-full");
    if (!b) return;
    const on = isFull();
    b.textContent = on ? "Zmniejsz" : "Pełny ekran";
    b.title = on ? "Zmniejsz (Esc)" : "Pełny ekran";
    b.setAttribute("aria-pressed", String(on));
  }

  // ------------------------------------------------------------------- layout

  let measurePending = false;
  function measureChrome() {
    const header = $("cz-site");
    const bar = $("cz-account-bar");
    const h = (header && !header.hidden ? header.offsetHeight : 0) + (bar && !bar.hidden ? bar.offsetHeight : 0);
    doc.documentElement.style.setProperty("--cz-chrome", h + "px");
    if (bar && bar.scrollWidth > bar.clientWidth) {
      const active = bar.querySelector("[aria-current]");
      if (active) {
        const right = active.offsetLeft + active.offsetWidth + 22;
        if (right > bar.scrollLeft + bar.clientWidth) bar.scrollLeft = right - bar.clientWidth;
      }
    }
  }
  function scheduleMeasure() {
    if (measurePending) return;
    measurePending = true;
    const raf = win.requestAnimationFrame ? win.requestAnimationFrame.bind(win) : (fn) => win.setTimeout(fn, 16);
    raf(() => { measurePending = false; measureChrome(); });
  }

  // The application fills the window on a desktop screen: nothing scrolls it.
  function keepWindowAtTop() {
    if (!doc.documentElement.hasAttribute("data-cz-app-shown") || isFull()) return;
    let fits = false;
    try { fits = win.matchMedia("(min-width: 561px) and (min-height: 690px) and (pointer: fine)").matches; } catch (e) { fits = false; }
    if (fits && (win.scrollX || win.scrollY)) win.scrollTo(0, 0);
  }

  function start() {
    applyTheme();
    if (readStore(localStore(win), KEYS.full) === "1") doc.documentElement.setAttribute("data-cz-full", "1");
    renderFull();
    for (const b of doc.querySelectorAll("[data-cz-theme]")) b.addEventListener("click", () => setTheme(b.dataset.czTheme));
    const full = $("cz-full");
    if (full) full.addEventListener("click", () => setFull(!isFull()));
    win.addEventListener("resize", scheduleMeasure);
    win.addEventListener("scroll", keepWindowAtTop);
    const q = darkQuery();
    if (q && typeof q.addEventListener === "function") q.addEventListener("change", () => { if (theme === "system") applyTheme(); });
    measureChrome();
  }

  Object.assign(ctx, { isFull, setFull, measureChrome });
  return { start };
}
