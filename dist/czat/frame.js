// The chat page's frame: the start (who the user is, cloud or local folder),
// the three screens, the views and the conversation drawer, the conversation
// list, the write mode, the privacy notice, theme and full window, the
// keyboard, the refresh of the user record and the deletion of all chat data.
// Every other concern is a module that gets the page context from boot().
import { createClient, cleanEndpoint, ChatApiError } from "./api-client.js";
import { createConversationView, renderConversation } from "./conversation-view.js";
import { formatAmount, formatDate, formatSize } from "./formats.js";
import { installModels, planProvider } from "./models.js";
import { describeCall } from "./agent-core.js";

const DEPLOYMENT = /*@deployment*/{};

export const TOAST_MS = 4200;
export const ME_REFRESH_MS = 5000;
export const DOCK_MIN_PX = 900;
export const DEFAULT_ASSISTANTS = ["brain", "cto", "glos", "operacyjny", "producent"];
export const ESCAPE_ORDER = ["drop", "import", "delete-data", "models", "new-file", "folder-menu", "diagram-add", "pwa-help", "drawer"];
export const KEYS = {
  theme: "orvela:czat:theme",
  full: "orvela:czat:full",
  agent: "orvela:czat:agent",
  model: "orvela:czat:model",
  positions: "orvela:czat:positions-v1",
  planAck: "orvela:czat:chatgpt-ack",
  planModels: "orvela:czat:chatgpt-models",
  planResult: "orvela:czat:oauth-result",
};
export const VIEWS = ["czat", "pliki", "diagram"];
const BUSY_TOAST = "Poczekaj, aż asystent skończy, albo kliknij Stop.";
const PRIVACY_URL = "https://orvela.pl/privacy.html";

const TEXTS = {
  notRunning: "Czat jeszcze nie jest uruchomiony. Wróć tu, gdy administrator go włączy.",
  pageBroken: "Nie udało się wczytać strony czatu. Odśwież ją.",
  noAccess: "Nie masz jeszcze dostępu do czatu. Poproś administratora o włączenie.",
  connectFailed: "Nie udało się połączyć z czatem. ",
  localUnsupported: "Ten czat trzyma Twoje pliki i rozmowy tylko na Twoim komputerze, dlatego działa w Chrome albo Edge na komputerze (także w aplikacji zainstalowanej przyciskiem „Zainstaluj w Chrome”). Otwórz czat w jednej z tych przeglądarek.",
  localLoadFailed: "Nie udało się wczytać czatu. Odśwież stronę.",
  cloudNotice: "Asystent czyta i zapisuje pliki w Twoim folderze w chmurze orveli, a rozmowy są tam zapisywane. To, o co pytasz, razem z potrzebnymi fragmentami plików przechodzi przez serwer orveli do dostawcy AI, także poza Unią Europejską. Więcej w ",
  localNotice: "Asystent pracuje na plikach w folderze, który wybierzesz na swoim komputerze. Pliki i rozmowy zostają w tym folderze (rozmowy w ukrytym podfolderze .orvela): nie trzymamy ich na serwerach orveli i administrator ich nie widzi. To, o co pytasz, przechodzi przez serwer orveli, bez zapisywania, do dostawcy AI, także poza Unią Europejską. Zapisujemy tylko liczniki użycia i zaszyfrowane połączenie albo klucz. Kopie zapasowe folderu robisz samodzielnie. Więcej w ",
  cloudDelete: "Usuwamy Twoje pliki w chmurze orveli razem z historią wersji, rozmowy, zapisane klucze AI, połączenie z planem ChatGPT (odwołujemy je też w OpenAI) i liczniki użycia. Konta orvela to nie usuwa.",
  localDelete: "Usuwamy zapisane klucze AI, połączenie z planem ChatGPT (odwołujemy je też w OpenAI) i liczniki użycia. Twoje pliki i rozmowy są w folderze na Twoim komputerze i tam zostają (możesz je usunąć z dysku). Konta orvela to nie usuwa.",
};

// The steps of installing the chat as an application, by system.
const PWA_STEPS = {
  chrome: ["Otwórz czat w Chrome albo Edge na komputerze.", "Kliknij ikonę instalacji na końcu paska adresu (albo menu ⋮ > „Zainstaluj orvela”).", "Potwierdź „Zainstaluj”: czat otworzy się w osobnym oknie."],
  mac: ["Otwórz pobrany plik i przeciągnij aplikację orvela do folderu Aplikacje.", "Uruchom ją z folderu Aplikacje i zaloguj się swoim kontem."],
  windows: ["Uruchom pobrany instalator i postępuj zgodnie z jego krokami.", "Otwórz orvelę z menu Start i zaloguj się swoim kontem."],
  linux: ["Zainstaluj pobrany pakiet menedżerem pakietów swojego systemu.", "Uruchom orvelę z menu aplikacji i zaloguj się swoim kontem."],
};

function readStore(storage, key) {
  try { return storage ? storage.getItem(key) : null; } catch (e) { return null; }
}
function writeStore(storage, key, value) {
  try { if (storage) storage.setItem(key, value); } catch (e) { /* ignored */ }
}
function removeStore(storage, key) {
  try { if (storage) storage.removeItem(key); } catch (e) { /* ignored */ }
}

export function turnsText(turns) {
  const n = Number(turns) || 0;
  if (n <= 0) return "";
  return n === 1 ? "1 wiadomość" : n + " wiad.";
}

// Assistant names from the folder's asystenci/NAME.md files (README excluded).
export function assistantsFromFiles(files) {
  const names = new Set();
  for (const f of files || []) {
    const m = /^asystenci\/([^/\s]+)\.md$/i.exec(f && typeof f.path === "string" ? f.path : "");
    if (m && m[1].toLowerCase() !== "readme") names.add(m[1]);
  }
  return [...names].sort(new Intl.Collator("pl").compare);
}

// env (for tests): window, location, now(), random(), sleep(ms), importLocalMode(url).
export function boot(modules = [], env = {}) {
  const win = env.window || globalThis.window;
  const doc = win.document;
  const location = env.location || win.location;
  const now = env.now || (() => Date.now());
  const $ = (id) => doc.getElementById(id);
  const local = () => { try { return win.localStorage; } catch (e) { return null; } };
  const session = () => { try { return win.sessionStorage; } catch (e) { return null; } };

  const state = {
    me: null, providers: [], models: [], modelKey: "", writeMode: "apply",
    conversations: [], convId: null, convCost: 0,
    files: [], filesMeta: { bytes: 0, limits: {} }, openDirs: {},
    assistants: DEFAULT_ASSISTANTS.slice(), agent: "",
    view: "czat", busy: false, abort: null, file: null,
    meRefreshedAt: 0, meRefreshing: false, local: null,
  };

  const apiEndpoint = cleanEndpoint(win.ORVELA_CZAT_API_ENDPOINT);
  const chatEndpoint = cleanEndpoint(win.ORVELA_CZAT_CHAT_ENDPOINT);
  const listeners = new Map();
  const escapes = [];
  let noticeAckedHere = false;
  let openSeq = 0;
  let deleting = false;
  let toastTimer = null;
  let drawerOpen = false;
  let theme = "system";

  function online() {
    try {
      const desktop = win.OrvelaDesktop;
      if (desktop && typeof desktop.status === "function") return Boolean(desktop.status().online);
    } catch (e) { /* fall back to the browser's view */ }
    return win.navigator.onLine !== false;
  }

  const client = createClient({
    window: win, apiEndpoint, online, location,
    local: () => state.local, random: env.random, sleep: env.sleep,
  });

  const ctx = {
    window: win, document: doc, location, state, apiEndpoint, chatEndpoint,
    ChatApiError,
    api: client.api,
    request: client.request,
    serverApi: (method, path, body, raw) => client.request(apiEndpoint, method, path, body, raw),
    chatApi: (method, path, body, raw) => client.request(chatEndpoint, method, path, body, raw),
    authHeader: client.authHeader,
    signIn: () => client.signIn(true),
    online,
    formatDate, formatSize, formatAmount,
    on(event, fn) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(fn);
      return () => {
        const list = listeners.get(event) || [];
        const i = list.indexOf(fn);
        if (i >= 0) list.splice(i, 1);
      };
    },
    emit(event, ...args) {
      for (const fn of (listeners.get(event) || []).slice()) {
        try { fn(...args); } catch (e) { win.console && win.console.error(e); }
      }
    },
    onEscape(name, isOpen, close) {
      escapes.push({ name, isOpen, close, rank: ESCAPE_ORDER.indexOf(name) < 0 ? ESCAPE_ORDER.length : ESCAPE_ORDER.indexOf(name) });
      escapes.sort((a, b) => a.rank - b.rank);
    },
  };

  // ------------------------------------------------------------- screens, toast

  function showScreen(which) {
    for (const [id, name] of [["cz-gate", "gate"], ["cz-message", "message"], ["cz-app", "app"]]) {
      const el = $(id);
      if (el) el.hidden = name !== which;
    }
    doc.documentElement.toggleAttribute("data-cz-app-shown", which === "app");
  }

  function showMessage(text) {
    const box = $("cz-message");
    const slot = box && (box.querySelector("[data-cz-message-text]") || box);
    if (slot) slot.textContent = text;
    showScreen("message");
  }

  function toast(text) {
    const el = $("cz-toast");
    if (!el) return;
    el.textContent = text;
    el.hidden = false;
    if (toastTimer) win.clearTimeout(toastTimer);
    toastTimer = win.setTimeout(() => { toastTimer = null; el.hidden = true; }, TOAST_MS);
  }

  // ---------------------------------------------------------------- theme, full

  const darkQuery = () => { try { return win.matchMedia("(prefers-color-scheme: dark)"); } catch (e) { return null; } };

  function applyTheme() {
    const stored = readStore(local(), KEYS.theme);
    theme = stored === "light" || stored === "dark" ? stored : "system";
    const q = darkQuery();
    const dark = theme === "dark" || (theme === "system" && Boolean(q && q.matches));
    doc.documentElement.setAttribute("data-theme", dark ? "dark" : "light");
    for (const b of doc.querySelectorAll("[data-cz-theme]")) b.setAttribute("aria-pressed", String(b.dataset.czTheme === theme));
  }

  function setTheme(mode) {
    if (mode === "light" || mode === "dark") writeStore(local(), KEYS.theme, mode);
    else removeStore(local(), KEYS.theme);
    applyTheme();
  }

  function isFull() {
    return doc.documentElement.getAttribute("data-cz-full") === "1";
  }

  function setFull(on) {
    if (on) {
      doc.documentElement.setAttribute("data-cz-full", "1");
      writeStore(local(), KEYS.full, "1");
    } else {
      doc.documentElement.removeAttribute("data-cz-full");
      removeStore(local(), KEYS.full);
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

  // --------------------------------------------------------- views and drawer

  function docked() {
    try { return win.matchMedia("(min-width: " + DOCK_MIN_PX + "px)").matches; } catch (e) { return win.innerWidth >= DOCK_MIN_PX; }
  }

  function applyDrawer() {
    const drawer = $("cz-drawer");
    const backdrop = $("cz-backdrop");
    const isDocked = docked();
    if ($("cz-app")) $("cz-app").toggleAttribute("data-cz-docked", isDocked);
    if (isDocked) drawerOpen = false;
    if (drawer) drawer.classList.toggle("cz-drawer-open", drawerOpen);
    if (backdrop) backdrop.hidden = !drawerOpen;
  }

  function openDrawer() {
    if (docked()) {
      const current = doc.querySelector("#cz-conversations [aria-current] .cz-conv-open") || doc.querySelector("#cz-conversations .cz-conv-open");
      if (current) current.focus();
      return;
    }
    drawerOpen = true;
    applyDrawer();
    const first = doc.querySelector("#cz-drawer-close");
    if (first) first.focus();
  }

  function closeDrawer() {
    drawerOpen = false;
    applyDrawer();
  }

  function setView(name) {
    const wantsDrawer = name === "rozmowy";
    const view = VIEWS.includes(name) ? name : "czat";
    const previous = state.view;
    closeDrawer();
    state.view = view;
    const main = $("cz-main");
    if (main) main.dataset.czView = view;
    for (const pane of doc.querySelectorAll("[data-cz-pane]")) pane.hidden = pane.dataset.czPane !== view;
    for (const tab of doc.querySelectorAll("[data-cz-tab]")) tab.setAttribute("aria-selected", String(tab.dataset.czTab === view));
    if (wantsDrawer) openDrawer();
    if (previous !== view) ctx.emit("view", view, previous);
  }

  // -------------------------------------------------------------- busy, send

  function updateSend() {
    const input = $("cz-input");
    const send = $("cz-send");
    if (send) send.disabled = state.busy || !(input && input.value.trim());
  }

  function setBusy(busy) {
    state.busy = Boolean(busy);
    const stop = $("cz-stop");
    const send = $("cz-send");
    if (stop) stop.hidden = !state.busy;
    if (send) send.hidden = state.busy;
    if ($("cz-new")) $("cz-new").disabled = state.busy;
    if ($("cz-model")) $("cz-model").disabled = state.busy || state.models.length === 0;
    renderWriteMode();
    renderAgents();
    updateSend();
    ctx.emit("busy", state.busy);
  }

  // --------------------------------------------------------------- assistants

  function updateAssistants(files) {
    const names = assistantsFromFiles(files);
    if (names.length) {
      state.assistants = names;
      if (state.agent && !names.includes(state.agent)) chooseAgent("");
    }
    renderAgents();
  }

  function chooseAgent(name) {
    state.agent = name || "";
    if (state.agent) writeStore(local(), KEYS.agent, state.agent);
    else removeStore(local(), KEYS.agent);
    renderAgents();
  }

  function renderAgents() {
    const box = $("cz-agents");
    const input = $("cz-input");
    if (input) input.placeholder = state.agent ? "Napisz do @" + state.agent + "..." : "Napisz wiadomość...";
    if (!box) return;
    box.textContent = "";
    const chip = (label, name, title) => {
      const b = doc.createElement("button");
      b.type = "button";
      b.className = "cz-chip";
      b.textContent = label;
      if (title) b.title = title;
      b.dataset.czAgent = name;
      b.setAttribute("aria-pressed", String(state.agent === name));
      b.disabled = state.busy;
      b.addEventListener("click", () => chooseAgent(name));
      box.appendChild(b);
    };
    chip("Zwykła rozmowa", "", "");
    for (const name of state.assistants) chip("@" + name, name, "Asystent z pliku asystenci/" + name + ".md");
  }

  // The smallest Files tab: the list of paths and sizes; the Files module
  // replaces it with the tree, the editor and the rest.
  async function loadFiles() {
    const box = $("cz-files");
    try {
      const answer = await ctx.api("GET", "/files");
      state.files = Array.isArray(answer.files) ? answer.files : [];
      state.filesMeta = { bytes: Number(answer.bytes) || 0, limits: answer.limits || {} };
      if (box) {
        box.textContent = "";
        const list = doc.createElement("ul");
        list.className = "cz-file-list";
        for (const f of state.files) {
          const li = doc.createElement("li");
          const name = doc.createElement("span");
          name.textContent = f.path;
          const size = doc.createElement("span");
          size.className = "cz-muted";
          size.textContent = formatSize(f.size);
          li.append(name, " ", size);
          list.appendChild(li);
        }
        box.appendChild(list);
      }
      updateAssistants(state.files);
      ctx.emit("files", state.files);
    } catch (err) {
      if (err.status === 401) return;
      if (box) {
        box.textContent = "";
        const p = doc.createElement("p");
        p.className = "cz-error";
        p.textContent = "Nie udało się wczytać plików. " + err.message;
        box.appendChild(p);
      }
    }
  }

  // ---------------------------------------------------------------- cost line

  function renderCost() {
    const el = $("cz-cost");
    if (el) el.textContent = "Koszt rozmowy: " + formatAmount(state.convCost);
  }

  // ------------------------------------------------------------ conversations

  function renderConversations(errorText) {
    const list = $("cz-conversations");
    if (!list) return;
    list.textContent = "";
    const note = (text, cls) => {
      const li = doc.createElement("li");
      li.className = cls;
      li.textContent = text;
      list.appendChild(li);
    };
    if (errorText) return note(errorText, "cz-conv-note cz-error");
    if (!state.conversations.length) return note("Nie masz jeszcze rozmów. Napisz pierwszą wiadomość.", "cz-conv-note");
    for (const c of state.conversations) list.appendChild(conversationItem(c));
  }

  function conversationItem(c) {
    const li = doc.createElement("li");
    li.className = "cz-conv";
    if (c.conv === state.convId) li.setAttribute("aria-current", "true");
    const open = doc.createElement("button");
    open.type = "button";
    open.className = "cz-conv-open";
    const title = doc.createElement("span");
    title.className = "cz-conv-title";
    title.textContent = c.title || "Rozmowa bez tytułu";
    const meta = doc.createElement("span");
    meta.className = "cz-conv-meta";
    meta.textContent = [formatDate(c.updated_at || c.created_at), turnsText(c.turns)].filter(Boolean).join(" · ");
    open.append(title, meta);
    open.addEventListener("click", () => openConversation(c.conv));
    const del = doc.createElement("button");
    del.type = "button";
    del.className = "cz-conv-delete";
    del.textContent = "Usuń";
    del.setAttribute("aria-label", "Usuń rozmowę: " + (c.title || "bez tytułu"));
    const confirm = doc.createElement("div");
    confirm.className = "cz-conv-confirm";
    confirm.hidden = true;
    const q = doc.createElement("p");
    q.textContent = "Usunąć tę rozmowę? Pliki zostają.";
    const cancel = doc.createElement("button");
    cancel.type = "button";
    cancel.className = "cz-btn cz-btn-quiet";
    cancel.textContent = "Anuluj";
    const yes = doc.createElement("button");
    yes.type = "button";
    yes.className = "cz-btn cz-btn-danger";
    yes.textContent = "Usuń";
    const err = doc.createElement("p");
    err.className = "cz-error";
    err.hidden = true;
    confirm.append(q, cancel, yes, err);
    del.addEventListener("click", () => { confirm.hidden = false; yes.focus(); });
    cancel.addEventListener("click", () => { confirm.hidden = true; err.hidden = true; del.focus(); });
    yes.addEventListener("click", async () => {
      yes.disabled = true;
      err.hidden = true;
      try {
        await ctx.api("DELETE", "/conversations/" + encodeURIComponent(c.conv));
      } catch (e) {
        err.textContent = e.message;
        err.hidden = false;
        yes.disabled = false;
        return;
      }
      if (state.convId === c.conv) newConversation();
      loadConversations();
    });
    li.append(open, del, confirm);
    return li;
  }

  async function loadConversations() {
    try {
      const answer = await ctx.api("GET", "/conversations");
      state.conversations = Array.isArray(answer.conversations) ? answer.conversations.filter((c) => c && typeof c === "object") : [];
      const open = state.conversations.find((c) => c.conv === state.convId);
      if (open && !state.busy) {
        state.convCost = Number(open.cost_est) || 0;
        renderCost();
      }
      renderConversations();
    } catch (err) {
      if (err.status === 401) return;
      renderConversations("Nie udało się wczytać rozmów. " + err.message);
    }
  }

  function focusInput() {
    const input = $("cz-input");
    if (input) input.focus();
  }

  function newConversation() {
    if (state.busy) {
      toast(BUSY_TOAST);
      return false;
    }
    openSeq++;
    state.convId = null;
    state.convCost = 0;
    renderConversations();
    view.showEmpty();
    renderCost();
    setView("czat");
    focusInput();
    ctx.emit("conversation", null);
    return true;
  }

  async function openConversation(id) {
    if (state.busy) {
      toast(BUSY_TOAST);
      return;
    }
    const seq = ++openSeq;
    state.convId = id;
    renderConversations();
    setView("czat");
    view.clear();
    view.showNote("Ładuję rozmowę...");
    let answer;
    try {
      answer = await ctx.api("GET", "/conversations/" + encodeURIComponent(id));
    } catch (err) {
      if (seq !== openSeq || state.convId !== id) return;
      view.clear();
      view.showNote("Nie udało się otworzyć rozmowy. " + err.message, "error");
      return;
    }
    // Another conversation was chosen while this one loaded.
    if (seq !== openSeq || state.convId !== id) return;
    state.convCost = Number(answer.cost_est) || 0;
    renderConversation(view, answer.messages, { modelLabel: ctx.modelLabel, describeCall });
    renderCost();
    ctx.emit("conversation", id);
  }

  // --------------------------------------------------------------- write mode

  function renderWriteMode() {
    for (const b of doc.querySelectorAll("[data-cz-write-mode]")) {
      b.setAttribute("aria-pressed", String(b.dataset.czWriteMode === state.writeMode));
      b.disabled = state.busy;
    }
  }

  async function setWriteMode(mode) {
    if (state.busy || (mode !== "apply" && mode !== "propose") || mode === state.writeMode) return;
    const before = state.writeMode;
    state.writeMode = mode;
    renderWriteMode();
    try {
      const answer = await ctx.api("PUT", "/me/settings", { write_mode: mode });
      const taken = answer && (answer.write_mode === "propose" || answer.write_mode === "apply") ? answer.write_mode : mode;
      state.writeMode = taken;
      if (state.me) state.me.write_mode = taken;
      renderWriteMode();
      toast(taken === "propose" ? "Asystent będzie tylko proponował zmiany w plikach." : "Asystent zapisze zmiany od razu (każdą możesz cofnąć).");
    } catch (err) {
      state.writeMode = before;
      renderWriteMode();
      toast("Nie udało się zmienić trybu zapisu. " + err.message);
    }
  }

  // ----------------------------------------------------------- privacy notice

  function noticeText(localMode) {
    const slot = doc.querySelector("#cz-notice [data-cz-notice-text]");
    if (!slot) return;
    slot.textContent = localMode ? TEXTS.localNotice : TEXTS.cloudNotice;
    slot.append(privacyLink(), ".");
  }

  // The policy: in a browser the site's page in a new window; the application's
  // bundle has no such page, and its link handling would keep an address of
  // the site inside the window, so there the system browser opens it.
  function privacyLink() {
    const core = win.__ORVELA__ && win.__ORVELA__.core;
    if (!core) {
      const link = doc.createElement("a");
      link.textContent = "Polityce prywatności";
      link.href = "/privacy.html";
      link.target = "_blank";
      link.rel = "noopener";
      return link;
    }
    const b = doc.createElement("button");
    b.type = "button";
    b.className = "cz-link";
    b.textContent = "Polityce prywatności";
    b.addEventListener("click", () => { core.invoke("open_external", { url: PRIVACY_URL }).catch(() => {}); });
    return b;
  }

  function noticeOpen() {
    const n = $("cz-notice");
    return Boolean(n && !n.hidden);
  }

  // Also for a request refused because the notice is not accepted: the
  // server's word then holds over an acceptance made on this page.
  function showNotice() {
    const n = $("cz-notice");
    if (!n) return;
    noticeAckedHere = false;
    if (state.me) state.me.notice = { ...(state.me.notice || {}), acked: false };
    const err = n.querySelector("[data-cz-notice-error]");
    if (err) err.hidden = true;
    n.hidden = false;
    const b = $("cz-notice-ack");
    if (b) b.focus();
  }

  async function ackNotice() {
    const b = $("cz-notice-ack");
    const err = doc.querySelector("#cz-notice [data-cz-notice-error]");
    const label = b.textContent;
    b.disabled = true;
    b.textContent = "Zapisuję...";
    if (err) err.hidden = true;
    try {
      const version = state.me && state.me.notice ? state.me.notice.version : undefined;
      await ctx.api("POST", "/me/notice-ack", { version });
      if (state.me) state.me.notice = { ...(state.me.notice || {}), acked: true };
      noticeAckedHere = true;
      $("cz-notice").hidden = true;
      focusInput();
    } catch (e) {
      if (err) {
        err.textContent = e.message;
        err.hidden = false;
      }
    } finally {
      b.disabled = false;
      b.textContent = label === "Zapisuję..." ? "Rozumiem" : label;
    }
  }

  // ---------------------------------------------------------------- top line

  function renderTopLine() {
    const me = state.me || {};
    const seen = $("cz-admin-view");
    if (seen) {
      seen.hidden = !me.last_admin_view;
      seen.textContent = me.last_admin_view ? "Ostatni wgląd administratora: " + formatDate(me.last_admin_view) : "";
    }
    const link = $("cz-admin-link");
    if (link) link.hidden = !me.admin;
    const email = $("cz-email");
    if (email) email.textContent = me.email || "";
  }

  // --------------------------------------------------------- the user record

  async function refreshMe(opts = {}) {
    if (state.meRefreshing || !state.me) return;
    if (!opts.force && (state.busy || now() - state.meRefreshedAt < ME_REFRESH_MS)) return;
    state.meRefreshing = true;
    try {
      const me = await ctx.serverApi("GET", "/me");
      if (!me || me.access !== true) return;
      if (noticeAckedHere || (state.me.notice && state.me.notice.acked && !me.notice)) me.notice = { ...(me.notice || {}), acked: true };
      if (state.busy) me.write_mode = state.writeMode;
      else state.writeMode = me.write_mode === "propose" ? "propose" : "apply";
      state.me = me;
      state.meRefreshedAt = now();
      ctx.setupModels(opts.selectProvider);
      renderWriteMode();
      renderTopLine();
      if (!opts.keepCards) ctx.renderConnectionCards({});
      ctx.emit("me", me);
    } catch (e) {
      // The previous record stays.
    } finally {
      state.meRefreshing = false;
    }
  }

  // ------------------------------------------------------ switching storage

  async function switchStorage(storage) {
    try {
      await ctx.serverApi("PUT", "/me/settings", { storage });
      location.reload();
    } catch (err) {
      toast("Nie udało się przełączyć: " + err.message);
    }
  }

  // ------------------------------------------------------- deleting all data

  function deleteOpen() {
    const d = $("cz-delete");
    return Boolean(d && !d.hidden);
  }

  function openDelete() {
    const d = $("cz-delete");
    if (!d) return;
    $("cz-delete-input").value = "";
    $("cz-delete-status").textContent = "";
    $("cz-delete-submit").disabled = true;
    d.hidden = false;
    $("cz-delete-input").focus();
  }

  function closeDelete() {
    if (deleting) return;
    $("cz-delete").hidden = true;
  }

  async function submitDelete(event) {
    if (event) event.preventDefault();
    const status = $("cz-delete-status");
    const submit = $("cz-delete-submit");
    const cancel = $("cz-delete-cancel");
    if (deleting) return;
    if ($("cz-delete-input").value.trim() !== "USUN") {
      status.textContent = "Wpisz słowo USUN wielkimi literami.";
      return;
    }
    if (state.busy) {
      status.textContent = "Asystent jeszcze odpowiada. Zatrzymaj odpowiedź albo poczekaj, aż skończy, i spróbuj ponownie.";
      return;
    }
    deleting = true;
    submit.disabled = true;
    cancel.disabled = true;
    status.textContent = "Usuwam dane czatu...";
    try {
      const plan = planProvider(state.me);
      if (plan && plan.connected) {
        try { await ctx.chatApi("POST", "/chatgpt-disconnect", {}); } catch (e) { /* the deletion goes on */ }
      }
      await ctx.serverApi("DELETE", "/me", { confirm: "USUN" });
    } catch (err) {
      deleting = false;
      status.textContent = err.message;
      submit.disabled = false;
      cancel.disabled = false;
      return;
    }
    for (const key of [KEYS.positions, KEYS.model, KEYS.agent, KEYS.planAck]) removeStore(local(), key);
    removeStore(session(), KEYS.planModels);
    state.file = null;
    status.textContent = "Dane czatu usunięte. Odświeżam stronę...";
    toast("Dane czatu usunięte.");
    win.setTimeout(() => location.reload(), 1500);
  }

  // ------------------------------------------------- desktop-application help

  function pwaOpen() {
    const d = $("cz-pwa-help");
    return Boolean(d && !d.hidden);
  }

  function showPwaHelp(system) {
    const d = $("cz-pwa-help");
    if (!d) return;
    const list = d.querySelector("[data-cz-pwa-steps]");
    if (list) {
      list.textContent = "";
      for (const step of PWA_STEPS[system] || PWA_STEPS.chrome) {
        const li = doc.createElement("li");
        li.textContent = step;
        list.appendChild(li);
      }
    }
    d.hidden = false;
  }

  // ------------------------------------------------------------ local mode

  async function startLocal() {
    const desktop = win.OrvelaDesktop;
    const hasDesktopFolder = Boolean(desktop && desktop.folder);
    if (!hasDesktopFolder && typeof win.showDirectoryPicker !== "function") {
      showMessage(TEXTS.localUnsupported);
      return false;
    }
    let mod;
    try {
      const url = new URL("./local-mode.js?v=" + encodeURIComponent(DEPLOYMENT.app_version || "1"), import.meta.url).href;
      mod = await (env.importLocalMode ? env.importLocalMode(url) : import(url));
      if (!mod || typeof mod.createLocalMode !== "function") throw new Error("createLocalMode missing");
    } catch (e) {
      showMessage(TEXTS.localLoadFailed);
      return false;
    }
    const me = state.me;
    try {
      state.local = mod.createLocalMode({
        email: me.email || "",
        chatUrl: chatEndpoint,
        authHeader: client.authHeader,
        serverApi: (method, path, body) => ctx.serverApi(method, path, body),
        gate: $("cz-sync-gate"),
        box: $("cz-folder-bar"),
        toast,
        onUnauthorized: () => client.signIn(true),
        onNotice: () => showNotice(),
        onFolderChanged: () => {
          newConversation();
          loadConversations();
          ctx.loadFiles();
        },
        extraActions: me.admin ? (actions, button) => addCloudButton(actions, button) : undefined,
      });
    } catch (e) {
      state.local = null;
      showMessage(TEXTS.localLoadFailed);
      return false;
    }
    const app = $("cz-app");
    if (app) app.dataset.czImport = "0";
    noticeText(true);
    const delText = $("cz-delete-text");
    if (delText) delText.textContent = TEXTS.localDelete;
    const title = doc.querySelector("#cz-sync-gate [data-cz-sync-gate-title]");
    if (title) title.textContent = "Twój folder na komputerze";
    // The gate covers the Files tab's bar, so an administrator's way back is on it too.
    const gateAdmin = $("cz-sync-gate-admin");
    if (gateAdmin && me.admin) {
      gateAdmin.textContent = "";
      addCloudButton(gateAdmin);
      gateAdmin.hidden = false;
    }
    try {
      await state.local.init();
    } catch (e) {
      showMessage(TEXTS.localLoadFailed);
      return false;
    }
    return true;
  }

  // An administrator's way back from the folder to the cloud.
  function addCloudButton(actions, button) {
    const label = "Wróć do plików w chmurze";
    const act = () => switchStorage("cloud");
    if (typeof button === "function") return button(label, act);
    if (actions && typeof actions.appendChild === "function") {
      const b = doc.createElement("button");
      b.type = "button";
      b.className = "cz-link";
      b.textContent = label;
      b.addEventListener("click", act);
      actions.appendChild(b);
      return b;
    }
    return null;
  }

  // ------------------------------------------------------------- the bindings

  function bindControls() {
    const on = (id, event, fn) => { const el = $(id); if (el) el.addEventListener(event, fn); };
    for (const tab of doc.querySelectorAll("[data-cz-tab]")) tab.addEventListener("click", () => setView(tab.dataset.czTab));
    on("cz-drawer-close", "click", closeDrawer);
    on("cz-backdrop", "click", closeDrawer);
    on("cz-new", "click", () => newConversation());
    on("cz-send", "click", () => ctx.sendMessage());
    on("cz-stop", "click", () => ctx.stopTurn());
    on("cz-model", "change", (e) => ctx.chooseModel(e.target.value));
    on("cz-models-open", "click", () => {
      const m = ctx.currentModel();
      ctx.openModelConnection(m && m.provider !== "atrapa" ? m.provider : "", m ? m.provider + "::" + m.id : "");
    });
    on("cz-input", "input", updateSend);
    on("cz-input", "keydown", (e) => {
      if (e.key !== "Enter" || e.shiftKey || e.isComposing || e.keyCode === 229) return;
      e.preventDefault();
      ctx.sendMessage();
    });
    for (const b of doc.querySelectorAll("[data-cz-write-mode]")) b.addEventListener("click", () => setWriteMode(b.dataset.czWriteMode));
    for (const b of doc.querySelectorAll("[data-cz-theme]")) b.addEventListener("click", () => setTheme(b.dataset.czTheme));
    on("cz-full", "click", () => setFull(!isFull()));
    on("cz-notice-ack", "click", ackNotice);
    on("cz-delete-open", "click", openDelete);
    on("cz-delete-cancel", "click", closeDelete);
    on("cz-delete-form", "submit", submitDelete);
    on("cz-delete-input", "input", () => { $("cz-delete-submit").disabled = deleting || $("cz-delete-input").value.trim() !== "USUN"; });
    on("cz-pwa-close", "click", () => { $("cz-pwa-help").hidden = true; });
    for (const a of doc.querySelectorAll("[data-cz-pwa-help]")) {
      a.addEventListener("click", () => win.setTimeout(() => showPwaHelp(a.dataset.czPwaHelp), 300));
    }
    win.addEventListener("ov:pwa-help", (e) => {
      e.preventDefault();
      showPwaHelp("chrome");
    });

    ctx.onEscape("delete-data", deleteOpen, closeDelete);
    ctx.onEscape("pwa-help", pwaOpen, () => { $("cz-pwa-help").hidden = true; });
    ctx.onEscape("drawer", () => drawerOpen, closeDrawer);
    doc.addEventListener("keydown", (e) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      // The privacy notice waits for its button.
      if (noticeOpen()) return;
      for (const h of escapes) {
        let open = false;
        try { open = Boolean(h.isOpen()); } catch (err) { open = false; }
        if (open) {
          e.preventDefault();
          h.close();
          return;
        }
      }
      if (isFull()) setFull(false);
    });

    win.addEventListener("beforeunload", (e) => {
      if (!(state.busy || (state.file && state.file.dirty))) return;
      e.preventDefault();
      e.returnValue = "";
    });
    doc.addEventListener("visibilitychange", () => { if (doc.visibilityState === "visible") refreshMe(); });
    win.addEventListener("focus", () => refreshMe());
    win.addEventListener("resize", () => { applyDrawer(); scheduleMeasure(); });
    win.addEventListener("scroll", keepWindowAtTop);
    const q = darkQuery();
    if (q && typeof q.addEventListener === "function") q.addEventListener("change", () => { if (theme === "system") applyTheme(); });
  }

  // ------------------------------------------------------------------ start

  const view = createConversationView({
    document: doc,
    messagesEl: $("cz-messages"),
    markdown: { render: (text) => win.OrvelaMarkdown.render(text) },
  });

  Object.assign(ctx, {
    view, toast, setView, setBusy, updateSend, showNotice, refreshMe, renderCost,
    newConversation, loadConversations, openConversation, switchStorage,
    loadFiles, updateAssistants, renderAgents, chooseAgent,
    showMessage,
    openFile: () => toast("Pliki otworzysz w zakładce Pliki."),
    refreshOpenFileAfterExternalChange: () => {},
    sendMessage: () => {},
    stopTurn: () => {},
    openModelConnection: () => toast("Wybierz model AI."),
    renderConnectionCards: () => {},
    handlePlanResult: () => {},
    startPlanSignIn: () => {},
    showPlanNotice: (then) => { if (typeof then === "function") then(); },
  });
  installModels(ctx);

  for (const m of modules) if (m && typeof m.install === "function") m.install(ctx);

  async function start() {
    try { if (win.history && "scrollRestoration" in win.history) win.history.scrollRestoration = "manual"; } catch (e) { /* ignored */ }
    applyTheme();
    if (readStore(local(), KEYS.full) === "1") doc.documentElement.setAttribute("data-cz-full", "1");
    renderFull();
    bindControls();
    updateSend();
    const agent = readStore(local(), KEYS.agent);
    state.agent = agent && state.assistants.includes(agent) ? agent : "";
    renderAgents();
    applyDrawer();
    measureChrome();
    noticeText(false);
    if ($("cz-delete-text")) $("cz-delete-text").textContent = TEXTS.cloudDelete;

    if (!apiEndpoint || !chatEndpoint) {
      showMessage(TEXTS.notRunning);
      return "stopped";
    }
    if (!win.DorEvarizozevAuth || !win.OrvelaMarkdown) {
      showMessage(TEXTS.pageBroken);
      return "stopped";
    }
    let me;
    try {
      me = await ctx.serverApi("GET", "/me");
    } catch (err) {
      if (err.status === 401) return "signin";
      showMessage(err.status === 503 ? err.message : TEXTS.connectFailed + err.message);
      return "stopped";
    }
    if (!me || me.access !== true) {
      showMessage(TEXTS.noAccess);
      return "stopped";
    }
    state.me = me;
    state.meRefreshedAt = now();
    if (me.storage === "local" && !(await startLocal())) return "stopped";

    state.writeMode = me.write_mode === "propose" ? "propose" : "apply";
    ctx.setupModels();
    renderWriteMode();
    ctx.renderConnectionCards({});
    renderTopLine();
    view.showEmpty();
    renderCost();
    const app = $("cz-app");
    if (app && !state.local) app.dataset.czImport = me.folder_allowed ? "1" : "0";
    setView("czat");
    showScreen("app");
    measureChrome();
    ctx.emit("me", me);
    ctx.emit("ready");

    if (!(me.notice && me.notice.acked)) showNotice();
    try { ctx.handlePlanResult(); } catch (e) { /* the page goes on */ }
    loadConversations();
    ctx.loadFiles();
    return "ready";
  }

  ctx.started = start();
  return ctx;
}
