// The chat page's frame: the page context, the start (who the user is, cloud
// or local folder), the three screens, the views and the conversation drawer,
// the busy state, the write mode, the top line, the keyboard and the refresh
// of the user record. The frame's own parts (look, conversations, notice,
// data deletion, assistant chips, models) live in the modules it imports; every
// other concern is a module that gets the page context from boot().
import { createClient, cleanEndpoint, ChatApiError } from "./api-client.js";
import { createConversationView } from "./conversation-view.js";
import { formatAmount, formatDate, formatSize } from "./formats.js";
import { installModels } from "./models.js";
import { installAppearance } from "./appearance.js";
import { installConversations } from "./conversations.js";
import { installNotice } from "./notice.js";
import { installDataDeletion } from "./delete-data.js";
import { installFileList, DEFAULT_ASSISTANTS } from "./file-list.js";
import { KEYS, localStore, readStore } from "./storage.js";

export { KEYS, DEFAULT_ASSISTANTS };

const DEPLOYMENT = /*@deployment*/{};

export const TOAST_MS = 4200;
export const ME_REFRESH_MS = 5000;
export const DOCK_MIN_PX = 900;
export const ESCAPE_ORDER = ["drop", "import", "delete-data", "models", "new-file", "folder-menu", "diagram-add", "pwa-help", "drawer"];
export const VIEWS = ["czat", "pliki", "diagram"];

const TEXTS = {
  notRunning: "Czat jeszcze nie jest uruchomiony. Wróć tu, gdy administrator go włączy.",
  pageBroken: "Nie udało się wczytać strony czatu. Odśwież ją.",
  noAccess: "Nie masz jeszcze dostępu do czatu. Poproś administratora o włączenie.",
  connectFailed: "Nie udało się połączyć z czatem. ",
  localUnsupported: "Ten czat trzyma Twoje pliki i rozmowy tylko na Twoim komputerze, dlatego działa w Chrome albo Edge na komputerze (także w aplikacji zainstalowanej przyciskiem „Zainstaluj w Chrome”). Otwórz czat w jednej z tych przeglądarek.",
  localLoadFailed: "Nie udało się wczytać czatu. Odśwież stronę.",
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

// env (for tests): window, location, now(), random(), sleep(ms), importLocalMode(url).
export function boot(modules = [], env = {}) {
  const win = env.window || globalThis.window;
  const doc = win.document;
  const location = env.location || win.location;
  const now = env.now || (() => Date.now());
  const $ = (id) => doc.getElementById(id);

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
  let toastTimer = null;
  let drawerOpen = false;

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

  // Any call refused because the privacy notice is not accepted brings the
  // notice back, so the user can accept it and go on.
  const noticeGuard = (call) => async (...args) => {
    try {
      return await call(...args);
    } catch (err) {
      if (err && err.status === 403 && err.code === "komunikat") ctx.showNotice();
      throw err;
    }
  };

  const ctx = {
    window: win, document: doc, location, state, apiEndpoint, chatEndpoint,
    ChatApiError,
    api: noticeGuard(client.api),
    request: noticeGuard(client.request),
    serverApi: noticeGuard((method, path, body, raw) => client.request(apiEndpoint, method, path, body, raw)),
    chatApi: noticeGuard((method, path, body, raw) => client.request(chatEndpoint, method, path, body, raw)),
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
    ctx.renderAgents();
    updateSend();
    ctx.emit("busy", state.busy);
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

  // A refresh asked for while one runs is skipped, except a forced one: its
  // caller needs the new record (a provider just connected, to be selected),
  // so it runs once the running one has ended.
  let running = null;
  function refreshMe(opts = {}) {
    if (!state.me) return Promise.resolve();
    if (running) return opts.force ? running.then(() => refreshMe(opts)) : running;
    if (!opts.force && (state.busy || now() - state.meRefreshedAt < ME_REFRESH_MS)) return Promise.resolve();
    running = fetchMe(opts).finally(() => { running = null; });
    return running;
  }

  async function fetchMe(opts) {
    state.meRefreshing = true;
    try {
      const me = await ctx.serverApi("GET", "/me");
      if (!me || me.access !== true) return;
      if (notice.acceptedHere()) me.notice = { ...(me.notice || {}), acked: true };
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
        onNotice: () => ctx.showNotice(),
        onFolderChanged: () => {
          ctx.newConversation();
          ctx.loadConversations();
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
    notice.setText(true);
    deletion.setText(TEXTS.localDelete);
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
    on("cz-new", "click", () => ctx.newConversation());
    on("cz-send", "click", () => ctx.sendMessage());
    on("cz-stop", "click", () => ctx.stopTurn());
    on("cz-model", "change", (e) => ctx.chooseModel(e.target.value));
    on("cz-models-open", "click", () => {
      const m = ctx.currentModel();
      ctx.openModelConnection(m && m.provider !== "atrapa" ? m.provider : "", "");
    });
    on("cz-input", "input", updateSend);
    on("cz-input", "keydown", (e) => {
      if (e.key !== "Enter" || e.shiftKey || e.isComposing || e.keyCode === 229) return;
      e.preventDefault();
      ctx.sendMessage();
    });
    for (const b of doc.querySelectorAll("[data-cz-write-mode]")) b.addEventListener("click", () => setWriteMode(b.dataset.czWriteMode));
    on("cz-pwa-close", "click", () => { $("cz-pwa-help").hidden = true; });
    for (const a of doc.querySelectorAll("[data-cz-pwa-help]")) {
      a.addEventListener("click", () => win.setTimeout(() => showPwaHelp(a.dataset.czPwaHelp), 300));
    }
    win.addEventListener("ov:pwa-help", (e) => {
      e.preventDefault();
      showPwaHelp("chrome");
    });

    ctx.onEscape("delete-data", deletion.isOpen, deletion.close);
    ctx.onEscape("pwa-help", pwaOpen, () => { $("cz-pwa-help").hidden = true; });
    ctx.onEscape("drawer", () => drawerOpen, closeDrawer);
    doc.addEventListener("keydown", (e) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      // The privacy notice waits for its button.
      if (notice.isOpen()) return;
      for (const h of escapes) {
        let open = false;
        try { open = Boolean(h.isOpen()); } catch (err) { open = false; }
        if (open) {
          e.preventDefault();
          h.close();
          return;
        }
      }
      if (ctx.isFull()) ctx.setFull(false);
    });

    win.addEventListener("beforeunload", (e) => {
      if (!(state.busy || (state.file && state.file.dirty))) return;
      e.preventDefault();
      e.returnValue = "";
    });
    doc.addEventListener("visibilitychange", () => { if (doc.visibilityState === "visible") refreshMe(); });
    win.addEventListener("focus", () => refreshMe());
    win.addEventListener("resize", applyDrawer);
  }

  // ------------------------------------------------------------------ start

  const view = createConversationView({
    document: doc,
    messagesEl: $("cz-messages"),
    markdown: { render: (text) => win.OrvelaMarkdown.render(text) },
  });

  Object.assign(ctx, {
    view, toast, setView, setBusy, updateSend, refreshMe, switchStorage,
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
  const appearance = installAppearance(ctx);
  installConversations(ctx);
  const notice = installNotice(ctx);
  const deletion = installDataDeletion(ctx, location);
  installFileList(ctx);
  installModels(ctx);

  for (const m of modules) if (m && typeof m.install === "function") m.install(ctx);

  async function start() {
    try { if (win.history && "scrollRestoration" in win.history) win.history.scrollRestoration = "manual"; } catch (e) { /* ignored */ }
    appearance.start();
    bindControls();
    updateSend();
    // The folder's own assistants are known only once its files are in; the
    // list then keeps the choice or unchooses it.
    state.agent = readStore(localStore(win), KEYS.agent) || "";
    ctx.renderAgents();
    applyDrawer();
    notice.setText(false);
    deletion.setText(TEXTS.cloudDelete);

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
    ctx.renderCost();
    const app = $("cz-app");
    if (app && !state.local) app.dataset.czImport = me.folder_allowed ? "1" : "0";
    setView("czat");
    showScreen("app");
    ctx.measureChrome();
    ctx.emit("me", me);
    ctx.emit("ready");

    if (!(me.notice && me.notice.acked)) ctx.showNotice();
    try { ctx.handlePlanResult(); } catch (e) { /* the page goes on */ }
    ctx.loadConversations();
    ctx.loadFiles();
    return "ready";
  }

  ctx.started = start();
  return ctx;
}
