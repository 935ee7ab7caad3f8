// Connecting outside model accounts: the card "Podłącz model AI" in the
// conversation column, the models dialog (the same card for one provider), the
// ChatGPT plan (start, disconnection, the plan notice, the sign-in's result back
// on this page) and the administrators' API keys. Keys and plan tokens never
// reach the page: a typed key goes out in one request and is dropped.
import { PLAN_ACK_KEY, PLAN_USAGE_URL, modelKey, planEmail, planProvider, planState, somethingUsable } from "./models.js";

export const RETURN_KEY = "orvela:czat:oauth-return";
export const RESULT_KEY = "orvela:czat:oauth-result";
export const CLOSE_AFTER_TEST_MS = 900;
const ACCOUNT_KEYS_URL = "/konto/#ustawienia";

export const KEY_HELP = {
  openrouter: { name: "OpenRouter", tab: "Keys", url: "https://openrouter.ai/settings/keys", site: "openrouter.ai" },
  xai: { name: "Grok", tab: "API Keys", url: "https://console.x.ai/", site: "console.x.ai" },
  groq: { name: "Groq", tab: "API Keys", url: "https://console.groq.com/keys", site: "console.groq.com" },
};

export const TEXTS = {
  cardTitle: "Podłącz model AI",
  cardLead: "Czat działa na Twoim własnym koncie u dostawcy AI. Podłączenie zajmuje minutę.",
  othersLater: "Na razie czat łączy się z planem ChatGPT. Kolejne subskrypcje innych dostawców AI mogą dojść później.",
  localTest: "Lokalnie możesz też sprawdzić czat na modelu „Atrapa”.",
  planTitle: "Plan ChatGPT",
  planExpired: "Połączenie z planem ChatGPT wygasło albo zostało odłączone w ustawieniach ChatGPT. Połącz ponownie.",
  planInvite: "Zaloguj się swoim kontem ChatGPT: czat skorzysta z modeli Twojego planu, bez klucza API i bez dodatkowych opłat w orveli.",
  planUnavailable: "Czeka na akceptację OpenAI. Damy znać, gdy logowanie planem ChatGPT zacznie działać.",
  planDisabled: "Administrator wyłączył na razie logowanie planem ChatGPT.",
  planStarting: "Przechodzę do logowania ChatGPT...",
  planStartRefused: "Nie udało się rozpocząć logowania ChatGPT. Spróbuj ponownie.",
  planDisconnecting: "Odłączam plan ChatGPT...",
  planDisconnected: "Plan ChatGPT odłączony.",
  resultFailed: "Nie udało się połączyć planu ChatGPT.",
  resultOk: "Połączono plan ChatGPT. Wybierz model z listy planu.",
  keysTitle: "Klucze API (tylko administrator)",
  noKeyProviders: "Żaden dostawca z kluczem API nie jest włączony w konfiguracji czatu.",
  step2: "Wklej go tutaj i kliknij „Zapisz i sprawdź”.",
  step2Vertex: "Wgraj plik konta usługi w ustawieniach konta.",
  step3: "Gotowe. Klucz jest szyfrowany i nikt go nie zobaczy, także my.",
  vertexNote: "Vertex AI podłączasz plikiem JSON konta usługi Google Cloud. Zrób to w ustawieniach konta: ",
  emptyKey: "Wklej klucz API.",
  saving: "Zapisuję klucz...",
  testing: "Sprawdzam połączenie...",
  connectedToast: "Model AI podłączony. Możesz pisać.",
  keyRejected: "Dostawca odrzucił klucz.",
  pasteAgain: " Sprawdź, czy skopiowałeś cały klucz, i wklej go jeszcze raz.",
  saveFirst: "Najpierw zapisz klucz.",
  noticeFirst: "Najpierw potwierdź komunikat o prywatności.",
  planNoticeTitle: "Plan ChatGPT",
  planNotice: "Czat skorzysta teraz z modeli Twojego planu ChatGPT. Użycie liczy się w limitach Twojego planu w ChatGPT, nie w orveli. To, o co pytasz, razem z potrzebnymi fragmentami plików trafia do OpenAI.",
  planNoticeOk: "Rozumiem",
};

// The plan section's texts by plan state.
export function planTexts(state, email) {
  if (state === "connected") {
    return {
      text: "Połączono z Twoim planem ChatGPT" + (email ? " (" + email + ")" : "") + ". Czat korzysta z modeli Twojego planu, a użycie liczy się w ChatGPT.",
      connected: true,
    };
  }
  return {
    text: state === "expired" ? TEXTS.planExpired : TEXTS.planInvite,
    caption: state === "expired" ? "Połącz ponownie z ChatGPT" : "Kontynuuj z ChatGPT",
    disabled: state === "unavailable" || state === "disabled",
    why: state === "unavailable" ? TEXTS.planUnavailable : state === "disabled" ? TEXTS.planDisabled : "",
    connected: false,
  };
}

export function keyProviders(providers) {
  return (providers || []).filter((p) => p && p.enabled && p.auth === "key" && typeof p.id === "string");
}

// The key provider shown first: the one asked for, else the first not connected, else the first.
export function chosenKeyProvider(list, wanted) {
  return list.find((p) => p.id === wanted) || list.find((p) => !p.connected) || list[0] || null;
}

const labelOf = (p) => p.label || p.id;

export function keyStatusText(p, formatDate) {
  if (!p.connected) return labelOf(p) + ": Niepodłączony.";
  const parts = ["Podłączony"];
  if (p.saved_at) parts.push("klucz zapisany " + formatDate(p.saved_at));
  if (p.test_at) parts.push((p.test_ok ? "test udany " : "ostatni test nieudany ") + formatDate(p.test_at));
  return labelOf(p) + ": " + parts.join(" · ") + ".";
}

// What a provider test's outcome shows: {text, ok, notice} from the answer or the error.
export function testOutcome(answer, err) {
  if (err) {
    if (err.status === 412) return { text: TEXTS.saveFirst, ok: false };
    if (err.status === 403 && err.code === "komunikat") return { text: TEXTS.noticeFirst, ok: false, notice: true };
    return { text: err.message, ok: false };
  }
  if (answer && answer.ok === true) {
    const model = typeof answer.model === "string" && answer.model ? answer.model : "";
    return { text: "Działa" + (model ? " (model " + model + ")." : ".") + " Możesz pisać.", ok: true };
  }
  const message = answer && typeof answer.message === "string" && answer.message ? answer.message : TEXTS.keyRejected;
  return { text: message + TEXTS.pasteAgain, ok: false, failed: true };
}

// An address handed out by the backend is followed only over https.
export function followable(url) {
  try {
    return new URL(String(url)).protocol === "https:";
  } catch (e) {
    return false;
  }
}

function session(win) {
  try { return win.sessionStorage; } catch (e) { return null; }
}
function local(win) {
  try { return win.localStorage; } catch (e) { return null; }
}
function readStore(storage, key) {
  try { return storage ? storage.getItem(key) : null; } catch (e) { return null; }
}
function writeStore(storage, key, value) {
  try { if (storage) storage.setItem(key, value); } catch (e) { /* ignored */ }
}
function removeStore(storage, key) {
  try { if (storage) storage.removeItem(key); } catch (e) { /* ignored */ }
}

// The stored result of the plan sign-in, read once: {ok, message} or null.
export function takePlanResult(storage) {
  const raw = readStore(storage, RESULT_KEY);
  if (raw === null) return null;
  removeStore(storage, RESULT_KEY);
  try {
    const r = JSON.parse(raw);
    if (!r || typeof r !== "object") return { ok: false, message: "" };
    return { ok: r.ok === true, message: typeof r.message === "string" ? r.message : "" };
  } catch (e) {
    return { ok: false, message: "" };
  }
}

export function install(ctx) {
  const { document: doc, state } = ctx;
  const win = ctx.window;
  const el = (tag, cls, text) => {
    const e = doc.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const button = (text, cls, onClick) => {
    const b = el("button", cls || "cz-btn", text);
    b.type = "button";
    if (onClick) b.addEventListener("click", onClick);
    return b;
  };
  const link = (text, href, outside) => {
    const a = el("a", "", text);
    a.href = href;
    if (outside) {
      a.target = "_blank";
      a.rel = "noopener";
    }
    return a;
  };
  const loc = () => ctx.location || win.location;
  const isTestPage = () => loc().protocol === "http:" && (loc().hostname === "localhost" || loc().hostname === "127.0.0.1");
  const providerById = (id) => (state.providers || []).find((p) => p && p.id === id) || null;

  // After a failed key test the card stays until a provider is connected, enabled and tested.
  let failedTest = false;
  let dialog = null; // {provider, wanted, closeTimer}
  let planNotice = null; // {waiting: [fn]}

  function cardNeeded() {
    const me = state.me || {};
    if (failedTest) {
      const tested = (state.providers || []).some((p) => p && p.id !== "chatgpt" && p.connected && p.enabled && p.test_ok);
      if (tested) failedTest = false;
    }
    return failedTest || !somethingUsable(me, state.models || []);
  }

  // ------------------------------------------------------------------ card

  // The card: for every provider, or (in the dialog) for one.
  function buildCard(provider, place) {
    const me = state.me || {};
    const card = el("section", "cz-connect");
    card.dataset.czConnect = place;
    card.appendChild(el("h2", "cz-connect-title", TEXTS.cardTitle));
    card.appendChild(el("p", "cz-connect-lead", TEXTS.cardLead));
    // One provider: the plan, or one key provider; any other (the platform's
    // own models, say) has nothing to connect, so the whole card shows.
    const only = provider === "chatgpt" ? "plan" : keyProviders(state.providers).some((p) => p.id === provider) ? "key" : "";
    if (only !== "key") card.appendChild(buildPlanSection());
    if (only !== "plan") {
      if (me.admin) card.appendChild(buildKeySection(only === "key" ? provider : "", place));
      else card.appendChild(el("p", "cz-muted", TEXTS.othersLater));
    }
    if (isTestPage()) card.appendChild(el("p", "cz-muted", TEXTS.localTest));
    return card;
  }

  function renderConnectionCards(opts = {}) {
    const root = doc.getElementById("cz-model-cards");
    if (!root) return;
    if (!cardNeeded()) {
      root.textContent = "";
      return;
    }
    if (root.firstChild && !opts.rebuild) return;
    root.textContent = "";
    root.appendChild(buildCard("", "column"));
  }

  // ----------------------------------------------------------------- dialog

  const dialogRoot = () => doc.getElementById("cz-models-dialog");
  const dialogOpen = () => Boolean(dialog);

  function openModelConnection(provider, wanted) {
    const root = dialogRoot();
    if (!root) return;
    if (dialog && dialog.closeTimer) win.clearTimeout(dialog.closeTimer);
    dialog = { provider: provider || "", wanted: wanted || "", closeTimer: null };
    renderDialog();
    const first = root.querySelector("input, button:not([disabled])");
    if (first) first.focus();
  }

  function renderDialog() {
    const root = dialogRoot();
    if (!root || !dialog) return;
    root.textContent = "";
    const overlay = el("div", "cz-overlay cz-models-overlay");
    const box = el("div", "cz-dialog cz-models");
    box.setAttribute("role", "dialog");
    box.setAttribute("aria-modal", "true");
    box.setAttribute("aria-label", "Modele AI");
    const head = el("div", "cz-models-head");
    head.appendChild(el("h2", "cz-dialog-title", "Modele AI"));
    head.appendChild(button("Zamknij", "cz-btn cz-btn-quiet cz-models-close", closeDialog));
    box.appendChild(head);
    box.appendChild(buildCard(dialog.provider, "dialog"));
    overlay.appendChild(box);
    root.appendChild(overlay);
  }

  function closeDialog() {
    if (dialog && dialog.closeTimer) win.clearTimeout(dialog.closeTimer);
    dialog = null;
    const root = dialogRoot();
    if (root) root.textContent = "";
  }

  // A provider now works: the dialog takes the wanted model when it can and closes.
  function completeDialog() {
    if (!dialog) return;
    const wanted = dialog.wanted;
    const m = wanted && (state.models || []).find((e) => modelKey(e) === wanted);
    if (m && m.connected) ctx.chooseModel(wanted);
    dialog.closeTimer = win.setTimeout(closeDialog, CLOSE_AFTER_TEST_MS);
  }

  // ------------------------------------------------------------ plan section

  function buildPlanSection() {
    const me = state.me || {};
    const section = el("div", "cz-connect-section cz-plan");
    section.appendChild(el("h3", "cz-connect-heading", TEXTS.planTitle));
    const t = planTexts(planState(me), planEmail(me));
    section.appendChild(el("p", "cz-plan-text", t.text));
    const status = el("p", "cz-status");
    status.setAttribute("role", "status");
    const actions = el("div", "cz-connect-actions");
    if (t.connected) {
      actions.appendChild(link("Zarządzaj użyciem", PLAN_USAGE_URL, true));
      const off = button("Odłącz plan ChatGPT", "cz-btn cz-btn-quiet", () => disconnectPlan(off, status));
      actions.appendChild(off);
    } else {
      const go = button("", "cz-btn cz-siwc", () => startPlan(status, go));
      go.setAttribute("data-oai-siwc-button", "");
      go.setAttribute("aria-label", "Continue with ChatGPT");
      const logo = el("span", "cz-chatgpt-logo");
      logo.setAttribute("aria-hidden", "true");
      go.appendChild(logo);
      go.appendChild(el("span", "cz-siwc-caption", t.caption));
      go.disabled = t.disabled;
      actions.appendChild(go);
    }
    section.appendChild(actions);
    if (t.why) section.appendChild(el("p", "cz-muted cz-plan-why", t.why));
    section.appendChild(status);
    return section;
  }

  // To the plan's sign-in page; it comes back to /czat/oauth/, which returns here.
  // Without a plan section (a turn's banner started it) the texts come as toasts.
  async function startPlan(status, trigger) {
    const say = (text) => { if (status) status.textContent = text; else if (text) ctx.toast(text); };
    say(TEXTS.planStarting);
    if (trigger) trigger.disabled = true;
    try {
      const answer = await ctx.serverApi("POST", "/oauth/chatgpt/start", {});
      const url = answer && answer.url;
      if (!followable(url)) throw new ctx.ChatApiError("blad", TEXTS.planStartRefused, 0);
      writeStore(session(win), RETURN_KEY, loc().pathname || "/czat/");
      loc().assign(url);
    } catch (err) {
      if (trigger) trigger.disabled = false;
      if (err && err.status === 401) return;
      say(err && err.message ? err.message : TEXTS.planStartRefused);
    }
  }

  async function disconnectPlan(trigger, status) {
    trigger.disabled = true;
    status.textContent = TEXTS.planDisconnecting;
    try {
      try {
        await ctx.chatApi("POST", "/chatgpt-disconnect", {});
      } catch (err) {
        if (err && err.status === 401) return;
        // The account link is dropped below in any case.
      }
      await ctx.serverApi("DELETE", "/oauth/chatgpt");
    } catch (err) {
      // Still connected: the plan's models stay, and nothing says otherwise.
      trigger.disabled = false;
      status.textContent = err && err.status === 401 ? "" : err.message;
      return;
    }
    ctx.forgetPlanModels();
    ctx.toast(TEXTS.planDisconnected);
    await ctx.refreshMe({ force: true });
    renderConnectionCards({ rebuild: true });
    if (dialog) renderDialog();
  }

  // The sign-in's result, stored by the return page, read once at start.
  async function handlePlanResult() {
    const result = takePlanResult(session(win));
    if (!result) return;
    if (!result.ok) {
      ctx.toast(result.message || TEXTS.resultFailed);
      openModelConnection("chatgpt", "");
      return;
    }
    ctx.forgetPlanModels();
    ctx.toast(TEXTS.resultOk);
    await ctx.loadPlanModels(true);
    const first = (state.models || []).find((e) => e.provider === "chatgpt" && e.connected);
    if (!first) return;
    ctx.chooseModel(modelKey(first));
    if (readStore(local(win), PLAN_ACK_KEY) !== "1") showPlanNotice(() => {});
  }

  // ------------------------------------------------------------- plan notice

  function showPlanNotice(then) {
    if (readStore(local(win), PLAN_ACK_KEY) === "1") {
      if (typeof then === "function") then();
      return;
    }
    if (planNotice) {
      if (typeof then === "function") planNotice.waiting.push(then);
      return;
    }
    planNotice = { waiting: typeof then === "function" ? [then] : [] };
    const overlay = el("div", "cz-overlay cz-plan-notice");
    overlay.id = "cz-plan-notice";
    const box = el("div", "cz-dialog");
    box.setAttribute("role", "dialog");
    box.setAttribute("aria-modal", "true");
    box.setAttribute("aria-label", TEXTS.planNoticeTitle);
    box.appendChild(el("h2", "cz-dialog-title", TEXTS.planNoticeTitle));
    box.appendChild(el("p", "", TEXTS.planNotice));
    const actions = el("div", "cz-dialog-actions");
    const ok = button(TEXTS.planNoticeOk, "cz-btn", () => {
      writeStore(local(win), PLAN_ACK_KEY, "1");
      const waiting = planNotice ? planNotice.waiting : [];
      planNotice = null;
      overlay.remove();
      for (const fn of waiting) {
        try { fn(); } catch (e) { win.console && win.console.error(e); }
      }
    });
    actions.appendChild(ok);
    box.appendChild(actions);
    overlay.appendChild(box);
    doc.body.appendChild(overlay);
    ok.focus();
  }

  // -------------------------------------------------------------- key section

  function buildKeySection(wanted, place) {
    const section = el("div", "cz-connect-section cz-keys");
    section.appendChild(el("h3", "cz-connect-heading", TEXTS.keysTitle));
    const list = keyProviders(state.providers);
    if (!list.length) {
      section.appendChild(el("p", "cz-muted", TEXTS.noKeyProviders));
      return section;
    }
    const body = el("div", "cz-keys-body");
    section.appendChild(body);
    let chosen = chosenKeyProvider(list, wanted).id;
    const draw = () => fillKeyBody(body, list, chosen, (id) => { chosen = id; draw(); }, place);
    draw();
    return section;
  }

  function fillKeyBody(body, list, chosenId, choose, place) {
    body.textContent = "";
    const p = providerById(chosenId) || list.find((x) => x.id === chosenId);
    const help = KEY_HELP[p.id];
    const vertex = p.id === "vertex";

    const steps = el("ol", "cz-key-steps");
    const s1 = el("li");
    if (help) {
      s1.appendChild(doc.createTextNode("Klucz bierzesz ze swojego konta u dostawcy AI. Dla " + help.name + ": "));
      s1.appendChild(link(help.site, help.url, true));
      s1.appendChild(doc.createTextNode(", zakładka " + help.tab + ", przycisk tworzenia nowego klucza."));
    } else {
      s1.textContent = "Klucz bierzesz ze swojego konta u dostawcy AI.";
    }
    steps.appendChild(s1);
    steps.appendChild(el("li", "", vertex ? TEXTS.step2Vertex : TEXTS.step2));
    steps.appendChild(el("li", "", TEXTS.step3));
    body.appendChild(steps);

    body.appendChild(el("p", "cz-field", "Dostawca AI"));
    const chips = el("div", "cz-key-chips");
    chips.setAttribute("role", "group");
    chips.setAttribute("aria-label", "Dostawca AI");
    for (const x of list) {
      const c = button(labelOf(x), "cz-chip", () => { if (x.id !== chosenId) choose(x.id); });
      c.setAttribute("aria-pressed", String(x.id === chosenId));
      c.dataset.czKeyProvider = x.id;
      chips.appendChild(c);
    }
    body.appendChild(chips);

    const statusLine = el("p", "cz-key-status", keyStatusText(p, ctx.formatDate));
    body.appendChild(statusLine);

    let input = null;
    if (vertex) {
      const note = el("p", "cz-key-note", TEXTS.vertexNote);
      note.appendChild(link("przejdź do ustawień konta", ACCOUNT_KEYS_URL));
      body.appendChild(note);
    } else {
      const id = "cz-key-" + place + "-" + p.id.replace(/[^A-Za-z0-9_-]/g, "_");
      const label = el("label", "cz-field", "Klucz API (" + labelOf(p) + ")");
      label.htmlFor = id;
      input = el("input", "cz-text cz-key-input");
      input.id = id;
      input.type = "password";
      input.autocomplete = "off";
      input.spellcheck = false;
      input.placeholder = typeof p.key_hint === "string" ? p.key_hint : "";
      body.appendChild(label);
      body.appendChild(input);
    }
    const result = el("p", "cz-status cz-key-result");
    result.setAttribute("role", "status");
    const actions = el("div", "cz-connect-actions");
    const buttons = [];
    const busy = (on) => { for (const b of buttons) b.disabled = on; if (input) input.disabled = on; };
    if (!vertex) {
      const save = button("Zapisz i sprawdź", "cz-btn", () => saveKey(p.id, input, result, statusLine, busy));
      buttons.push(save);
      actions.appendChild(save);
      input.addEventListener("keydown", (e) => {
        if (e.key !== "Enter" || e.isComposing) return;
        e.preventDefault();
        if (!save.disabled) saveKey(p.id, input, result, statusLine, busy);
      });
    }
    if (p.connected) {
      const check = button("Sprawdź połączenie", "cz-btn cz-btn-quiet", () => testKey(p.id, result, busy));
      buttons.push(check);
      actions.appendChild(check);
    }
    body.appendChild(actions);
    body.appendChild(result);
    const foot = el("p", "cz-muted cz-key-foot", "Klucz zmienisz albo usuniesz też w ");
    foot.appendChild(link("ustawieniach konta", ACCOUNT_KEYS_URL));
    foot.appendChild(doc.createTextNode("."));
    body.appendChild(foot);
  }

  async function saveKey(id, input, result, statusLine, busy) {
    // The key leaves the field at once, whatever the request's fate.
    const apiKey = input.value.trim();
    input.value = "";
    if (!apiKey) {
      result.textContent = TEXTS.emptyKey;
      return;
    }
    busy(true);
    result.textContent = TEXTS.saving;
    try {
      await ctx.serverApi("PUT", "/keys/" + encodeURIComponent(id), { apiKey });
    } catch (err) {
      busy(false);
      if (err && err.status === 403 && err.code === "komunikat") {
        result.textContent = TEXTS.noticeFirst;
        ctx.showNotice();
      } else {
        result.textContent = err && err.status === 401 ? "" : err.message;
      }
      return;
    }
    const p = providerById(id);
    if (p) {
      p.connected = true;
      p.saved_at = new Date().toISOString();
      statusLine.textContent = keyStatusText(p, ctx.formatDate);
    }
    await testKey(id, result, busy);
  }

  async function testKey(id, result, busy) {
    busy(true);
    result.textContent = TEXTS.testing;
    let answer = null;
    let error = null;
    try {
      answer = await ctx.chatApi("POST", "/provider-test", { provider: id });
    } catch (err) {
      error = err;
    }
    busy(false);
    if (error && error.status === 401) {
      result.textContent = "";
      return;
    }
    const out = testOutcome(answer, error);
    result.textContent = out.text;
    if (out.notice) ctx.showNotice();
    if (out.ok) {
      failedTest = false;
      await ctx.refreshMe({ force: true, selectProvider: id });
      ctx.toast(TEXTS.connectedToast);
      completeDialog();
    } else if (out.failed) {
      failedTest = true;
      await ctx.refreshMe({ force: true, keepCards: true });
      renderConnectionCards({});
    }
  }

  ctx.onEscape("models", dialogOpen, closeDialog);
  Object.assign(ctx, {
    openModelConnection,
    renderConnectionCards,
    handlePlanResult,
    startPlanSignIn: () => startPlan(null, null),
    showPlanNotice,
  });
}
