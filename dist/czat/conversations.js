// The conversation list in the drawer: loading and rendering it, starting a
// new conversation, opening a stored one (a late answer for a conversation no
// longer chosen is dropped), deleting one, and the running cost line.
import { renderConversation } from "./conversation-view.js";
import { formatAmount, formatDate } from "./formats.js";
import { describeCall } from "./agent-core.js";

const BUSY_TOAST = "Poczekaj, aż asystent skończy, albo kliknij Stop.";

export function turnsText(turns) {
  const n = Number(turns) || 0;
  if (n <= 0) return "";
  return n === 1 ? "1 wiadomość" : n + " wiad.";
}

// Puts renderCost, renderConversations, loadConversations, newConversation and
// openConversation into the context.
export function installConversations(ctx) {
  const doc = ctx.document;
  const state = ctx.state;
  const $ = (id) => doc.getElementById(id);
  let openSeq = 0;
  let listSeq = 0;
  let loadingNote = null;

  // A turn that starts while a stored conversation is still loading owns the
  // view: the stored answer, when it comes, would wipe the live turn.
  ctx.on("busy", (busy) => {
    if (!busy) return;
    openSeq++;
    if (loadingNote) loadingNote.remove();
    loadingNote = null;
  });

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

  // Only the newest load is shown: an older answer that comes last is stale.
  async function loadConversations() {
    const seq = ++listSeq;
    try {
      const answer = await ctx.api("GET", "/conversations");
      if (seq !== listSeq) return;
      state.conversations = Array.isArray(answer.conversations) ? answer.conversations.filter((c) => c && typeof c === "object") : [];
      const open = state.conversations.find((c) => c.conv === state.convId);
      if (open && !state.busy) {
        state.convCost = Number(open.cost_est) || 0;
        renderCost();
      }
      renderConversations();
    } catch (err) {
      if (err.status === 401 || seq !== listSeq) return;
      renderConversations("Nie udało się wczytać rozmów. " + err.message);
    }
  }

  function focusInput() {
    const input = $("cz-input");
    if (input) input.focus();
  }

  function newConversation() {
    if (state.busy) {
      ctx.toast(BUSY_TOAST);
      return false;
    }
    openSeq++;
    state.convId = null;
    state.convCost = 0;
    renderConversations();
    ctx.view.showEmpty();
    renderCost();
    ctx.setView("czat");
    focusInput();
    ctx.emit("conversation", null);
    return true;
  }

  async function openConversation(id) {
    if (state.busy) {
      ctx.toast(BUSY_TOAST);
      return;
    }
    const seq = ++openSeq;
    state.convId = id;
    renderConversations();
    ctx.setView("czat");
    ctx.view.clear();
    loadingNote = ctx.view.showNote("Ładuję rozmowę...");
    let answer;
    try {
      answer = await ctx.api("GET", "/conversations/" + encodeURIComponent(id));
    } catch (err) {
      if (seq !== openSeq || state.convId !== id) return;
      loadingNote = null;
      ctx.view.clear();
      ctx.view.showNote("Nie udało się otworzyć rozmowy. " + err.message, "error");
      return;
    }
    // Another conversation was chosen while this one loaded.
    if (seq !== openSeq || state.convId !== id) return;
    loadingNote = null;
    state.convCost = Number(answer.cost_est) || 0;
    renderConversation(ctx.view, answer.messages, { modelLabel: ctx.modelLabel, describeCall });
    renderCost();
    ctx.emit("conversation", id);
  }

  Object.assign(ctx, { renderCost, renderConversations, loadConversations, newConversation, openConversation });
}
