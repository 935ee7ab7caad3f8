// The model list of the chat: built from the user record (and the models of a
// connected ChatGPT plan), the choice and its storage, the list's rendering.
// Connecting accounts and keys is another module's job; it reaches this one
// through the page context (setupModels, renderModels, chooseModel, ...).

import { KEYS, localStore, sessionStore, readStore, writeStore } from "./storage.js";

export const MODEL_KEY = KEYS.model;
export const PLAN_MODELS_KEY = KEYS.planModels;
export const PLAN_ACK_KEY = KEYS.planAck;
export const PLAN_USAGE_URL = "https://chatgpt.com/codex/settings/usage";

export const GROUPS = {
  decyzyjne: { label: "Decyzyjne", rank: 1 },
  normalne: { label: "Normalne (płatne)", rank: 2 },
  anthropic: { label: "Anthropic (płatne)", rank: 3 },
  openai: { label: "OpenAI (płatne)", rank: 4 },
};
const NO_GROUP_RANK = 9;

export const TEST_MODEL = Object.freeze({
  provider: "atrapa", id: "atrapa", label: "Atrapa (test lokalny)", providerLabel: "Test lokalny",
  group: "", house: false, connected: true,
});

export const modelKey = (m) => m.provider + "::" + m.id;

function providersOf(me) {
  return me && Array.isArray(me.providers) ? me.providers.filter((p) => p && typeof p === "object") : [];
}

export function planProvider(me) {
  return providersOf(me).find((p) => p.id === "chatgpt") || null;
}

export function planState(me) {
  const p = planProvider(me);
  if (!p || !p.available) return "unavailable";
  if (!p.enabled) return "disabled";
  if (p.connected && p.meta && p.meta.expired) return "expired";
  if (p.connected) return "connected";
  return "disconnected";
}

export function planEmail(me) {
  const p = planProvider(me);
  return p && p.meta && typeof p.meta.email === "string" ? p.meta.email : "";
}

// The page's model entries: the record's models, then the plan's models when
// the plan is connected, then the local test model on a developer's page.
export function buildEntries(me, planModels, { testModel = false } = {}) {
  const providers = new Map(providersOf(me).map((p) => [p.id, p]));
  const entries = [];
  for (const m of me && Array.isArray(me.models) ? me.models : []) {
    if (!m || typeof m.provider !== "string" || typeof m.id !== "string") continue;
    const p = providers.get(m.provider);
    const house = Boolean(m.house);
    entries.push({
      provider: m.provider,
      id: m.id,
      label: m.label || m.id,
      providerLabel: house ? "Modele orveli" : m.provider === "chatgpt" ? "Plan ChatGPT" : (p && p.label) || m.provider,
      group: !house && GROUPS[m.group] ? m.group : "",
      house,
      connected: house || Boolean(p && p.connected && p.enabled),
    });
  }
  if (planState(me) === "connected") {
    for (const m of planModels || []) {
      if (!m || typeof m.id !== "string") continue;
      entries.push({ provider: "chatgpt", id: m.id, label: m.label || m.id, providerLabel: "Plan ChatGPT", group: "", house: false, connected: true, plan: true });
    }
  }
  if (testModel) entries.push({ ...TEST_MODEL });
  return entries;
}

export function somethingUsable(me, entries) {
  return entries.some((e) => e.house)
    || planState(me) === "connected"
    || providersOf(me).some((p) => p.id !== "chatgpt" && p.connected && p.enabled);
}

// The key to choose. keys: previous, stored, default (each a key or "").
export function chooseKey(entries, { previous = "", stored = "", defaultKey = "", selectProvider = "" } = {}) {
  const byKey = new Map(entries.map((e) => [modelKey(e), e]));
  const usable = (key) => key && byKey.has(key) && byKey.get(key).connected;
  if (selectProvider) {
    const d = byKey.get(defaultKey);
    if (d && d.provider === selectProvider && d.connected) return defaultKey;
    const first = entries.find((e) => e.provider === selectProvider && e.connected);
    if (first) return modelKey(first);
  }
  for (const key of [previous, stored, defaultKey]) if (usable(key)) return key;
  const connected = entries.find((e) => e.connected);
  if (connected) return modelKey(connected);
  if (defaultKey && byKey.has(defaultKey)) return defaultKey;
  return entries.length ? modelKey(entries[0]) : "";
}

// Option groups in order: providers by their first model, then the groups by rank.
export function groupEntries(entries) {
  const providers = [];
  const byProvider = new Map();
  for (const e of entries) {
    if (!byProvider.has(e.provider)) {
      byProvider.set(e.provider, []);
      providers.push(e.provider);
    }
    byProvider.get(e.provider).push(e);
  }
  const out = [];
  for (const provider of providers) {
    const models = byProvider.get(provider);
    const groups = [...new Set(models.map((e) => e.group))]
      .sort((a, b) => (GROUPS[a] ? GROUPS[a].rank : NO_GROUP_RANK) - (GROUPS[b] ? GROUPS[b].rank : NO_GROUP_RANK));
    for (const g of groups) {
      const label = models[0].providerLabel;
      out.push({ title: GROUPS[g] ? label + ": " + GROUPS[g].label : label, models: models.filter((e) => e.group === g) });
    }
  }
  return out;
}

export function optionText(e) {
  return e.label + (e.group === "decyzyjne" ? " · decyzyjny" : "") + (e.connected ? "" : " (podłącz klucz)");
}

export function emptyListText(me) {
  if (me && me.admin) return "Brak modeli (administrator nie włączył żadnego)";
  switch (planState(me)) {
    case "connected": return "Wczytuję modele planu ChatGPT...";
    case "unavailable": return "Plan ChatGPT czeka na akceptację OpenAI";
    case "disabled": return "Brak modeli (plan ChatGPT wyłączony)";
    default: return "Najpierw połącz plan ChatGPT";
  }
}

// Puts the model choice into the page context.
export function installModels(ctx) {
  const { document, state } = ctx;
  const win = ctx.window;
  const local = () => localStore(win);
  const session = () => sessionStore(win);
  let planModels = null; // null: not known yet for this plan
  let planModelsFor = null; // the plan's e-mail in the record they were fetched for
  let planFetch = null;
  // A choice made while the plan's models are still loading is only a stand-in:
  // it must not pass for the user's previous choice once they are in.
  let standIn = false;

  const testModel = () => win.location.protocol === "http:" && (win.location.hostname === "localhost" || win.location.hostname === "127.0.0.1");
  const $ = (id) => document.getElementById(id);

  function currentModel() {
    return state.models.find((e) => modelKey(e) === state.modelKey) || null;
  }

  function modelLabel(idOrKey) {
    const s = String(idOrKey ?? "");
    const e = state.models.find((m) => (s.includes("::") ? modelKey(m) === s : m.id === s));
    return e ? e.label : s;
  }

  // The plan's models belong to the plan's account: another e-mail (the plan
  // connected again elsewhere) needs its own list.
  function cachedPlanModels() {
    const email = planEmail(state.me);
    if (planModels && planModelsFor === email) return planModels;
    planModels = null;
    try {
      const kept = JSON.parse(readStore(session(), PLAN_MODELS_KEY) || "null");
      if (kept && kept.email === email && Array.isArray(kept.models)) {
        planModels = kept.models;
        planModelsFor = email;
      }
    } catch (e) { /* counts as none */ }
    return planModels;
  }

  function forgetPlanModels() {
    planModels = null;
    planModelsFor = null;
    try { const s = session(); if (s) s.removeItem(PLAN_MODELS_KEY); } catch (e) { /* ignored */ }
  }

  // One fetch at a time; every caller gets the same answer. A refresh asked for
  // while a plain fetch runs follows it (the plain answer may be stale).
  let planFetchRefresh = false;
  function loadPlanModels(refresh = false) {
    if (planFetch && refresh && !planFetchRefresh) return planFetch.then(() => loadPlanModels(true));
    if (planFetch) return planFetch;
    planFetchRefresh = Boolean(refresh);
    planFetch = (async () => {
      const email = planEmail(state.me);
      try {
        const answer = await ctx.chatApi("POST", "/chatgpt-models", { refresh: Boolean(refresh) });
        const models = Array.isArray(answer.models) ? answer.models.filter((m) => m && typeof m.id === "string").map((m) => ({ id: m.id, label: m.label || m.id })) : [];
        planModels = models;
        planModelsFor = email;
        writeStore(session(), PLAN_MODELS_KEY, JSON.stringify({ email: typeof answer.email === "string" ? answer.email : planEmail(state.me), models }));
        setupModels();
        return models;
      } catch (err) {
        if (!planModels) {
          planModels = [];
          planModelsFor = email;
        }
        if (err && err.code === "chatgpt_polacz_ponownie") ctx.refreshMe({ force: true });
        else if (err && err.status !== 401) ctx.toast("Nie udało się pobrać modeli planu ChatGPT. " + err.message);
        return planModels;
      } finally {
        planFetch = null;
      }
    })();
    return planFetch;
  }

  function setupModels(selectProvider) {
    const me = state.me || {};
    let plan = [];
    let loading = false;
    if (planState(me) === "connected") {
      const known = cachedPlanModels();
      if (known) plan = known;
      else { loading = true; loadPlanModels(false); }
    }
    state.providers = providersOf(me);
    state.models = buildEntries(me, plan, { testModel: testModel() });
    const d = me.default_model && typeof me.default_model === "object" ? modelKey(me.default_model) : "";
    const key = chooseKey(state.models, {
      previous: standIn ? "" : state.modelKey || "",
      stored: readStore(local(), MODEL_KEY) || "",
      defaultKey: d,
      selectProvider: selectProvider || "",
    });
    if (selectProvider && key) writeStore(local(), MODEL_KEY, key);
    standIn = loading && !selectProvider;
    state.modelKey = key;
    renderModels();
  }

  function renderPlanLine() {
    const line = $("cz-model-plan");
    if (!line) return;
    line.textContent = "";
    const m = currentModel();
    line.hidden = !(m && m.provider === "chatgpt");
    if (line.hidden) return;
    const logo = document.createElement("span");
    logo.className = "cz-chatgpt-logo";
    logo.setAttribute("aria-hidden", "true");
    line.appendChild(logo);
    line.appendChild(document.createTextNode("Korzystasz z planu ChatGPT · "));
    const a = document.createElement("a");
    a.href = PLAN_USAGE_URL;
    a.target = "_blank";
    a.rel = "noopener";
    a.textContent = "Zarządzaj użyciem";
    line.appendChild(a);
  }

  function renderModels() {
    const select = $("cz-model");
    if (!select) return;
    select.textContent = "";
    const me = state.me || {};
    if (state.models.length === 0) {
      const o = document.createElement("option");
      o.textContent = emptyListText(me);
      o.value = "";
      o.disabled = true;
      o.selected = true;
      select.appendChild(o);
      select.disabled = true;
    } else {
      for (const g of groupEntries(state.models)) {
        const group = document.createElement("optgroup");
        group.label = g.title;
        for (const e of g.models) {
          const o = document.createElement("option");
          o.value = modelKey(e);
          o.textContent = optionText(e);
          group.appendChild(o);
        }
        select.appendChild(group);
      }
      select.value = state.modelKey;
      select.disabled = Boolean(state.busy);
    }
    const note = $("cz-model-note");
    if (note) {
      const pending = state.models.some((e) => !e.connected && e.provider !== TEST_MODEL.provider);
      note.hidden = !(pending && somethingUsable(me, state.models));
      note.textContent = note.hidden ? "" : "Modele z dopiskiem „podłącz klucz” zadziałają po podłączeniu dostawcy: wybierz taki model albo kliknij „Modele AI”.";
    }
    renderPlanLine();
  }

  function chooseModel(key) {
    const e = state.models.find((m) => modelKey(m) === key);
    const select = $("cz-model");
    if (!e) {
      if (select) select.value = state.modelKey;
      return;
    }
    if (!e.connected) {
      if (select) select.value = state.modelKey;
      ctx.openModelConnection(e.provider, key);
      return;
    }
    const wasPlan = (() => { const c = currentModel(); return Boolean(c && c.provider === "chatgpt"); })();
    standIn = false;
    state.modelKey = key;
    writeStore(local(), MODEL_KEY, key);
    if (select) select.value = key;
    renderPlanLine();
    if (e.provider === "chatgpt" && !wasPlan && readStore(local(), PLAN_ACK_KEY) !== "1") ctx.showPlanNotice(() => {});
  }

  Object.assign(ctx, { currentModel, modelLabel, setupModels, renderModels, chooseModel, loadPlanModels, forgetPlanModels });
}
