// Deleting all chat data: a dialog whose button works only for the word USUN;
// the outside ChatGPT account is withdrawn first, the page's own chat storage
// goes (the theme stays) and the page reloads.
import { KEYS, localStore, sessionStore, removeStore } from "./storage.js";
import { planProvider } from "./models.js";

// location: the page's (reloaded at the end). Answers {isOpen(), close(), setText(text)}.
export function installDataDeletion(ctx, location) {
  const win = ctx.window;
  const doc = ctx.document;
  const state = ctx.state;
  const $ = (id) => doc.getElementById(id);
  let deleting = false;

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
    for (const key of [KEYS.positions, KEYS.model, KEYS.agent, KEYS.planAck]) removeStore(localStore(win), key);
    removeStore(sessionStore(win), KEYS.planModels);
    state.file = null;
    status.textContent = "Dane czatu usunięte. Odświeżam stronę...";
    ctx.toast("Dane czatu usunięte.");
    win.setTimeout(() => location.reload(), 1500);
  }

  const on = (id, event, fn) => { const el = $(id); if (el) el.addEventListener(event, fn); };
  on("cz-delete-open", "click", openDelete);
  on("cz-delete-cancel", "click", closeDelete);
  on("cz-delete-form", "submit", submitDelete);
  on("cz-delete-input", "input", () => { $("cz-delete-submit").disabled = deleting || $("cz-delete-input").value.trim() !== "USUN"; });
  return {
    isOpen: deleteOpen,
    close: closeDelete,
    setText(text) { const el = $("cz-delete-text"); if (el) el.textContent = text; },
  };
}
