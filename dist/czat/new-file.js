// The new-file dialog: five kinds of starting files, the path shown before the
// file is made, and the file created only where none exists yet.
import { el, setMessage, errorMessage } from "./files-ui.js";
import { NEW_FILE_KINDS, kindInfo, newFilePath, newFileContent } from "./file-rules.js";

export function createNewFileDialog(ctx) {
  const doc = ctx.document;
  const state = ctx.state;
  const root = doc.getElementById("cz-new-file");
  let kind = "asystent";
  let creating = false;

  const titleEl = el(doc, "h2", { class: "cz-dialog-title", id: "cz-new-file-title" });
  const kindButtons = NEW_FILE_KINDS.map((k) =>
    el(doc, "button", { type: "button", class: "cz-chip", "data-cz-new-kind": k.kind, onclick: () => choose(k.kind) }, k.chip));
  const labelText = el(doc, "span", { class: "cz-field-label" });
  const input = el(doc, "input", { type: "text", class: "cz-text cz-new-file-name", autocomplete: "off", spellcheck: "false" });
  const previewEl = el(doc, "p", { class: "cz-new-file-preview" });
  const messageEl = el(doc, "p", { class: "cz-new-file-message", role: "status", hidden: true });
  const createBtn = el(doc, "button", { type: "submit", class: "cz-btn" }, "Utwórz");
  const cancelBtn = el(doc, "button", { type: "button", class: "cz-btn cz-btn-quiet", onclick: () => close() }, "Anuluj");
  const form = el(doc, "form", { class: "cz-dialog", role: "dialog", "aria-modal": "true", "aria-labelledby": "cz-new-file-title" },
    titleEl,
    el(doc, "div", { class: "cz-chips", role: "group", "aria-label": "Rodzaj pliku" }, ...kindButtons),
    el(doc, "label", { class: "cz-field" }, labelText, input),
    previewEl,
    messageEl,
    el(doc, "div", { class: "cz-dialog-actions" }, cancelBtn, createBtn));
  root.replaceChildren(form);
  root.hidden = true;
  root.classList.add("cz-overlay");

  const paths = () => (state.files || []).map((f) => f.path);
  const currentPath = () => newFilePath(kind, input.value, paths());

  function render() {
    const info = kindInfo(kind);
    titleEl.textContent = info.title;
    labelText.textContent = info.label;
    input.placeholder = info.placeholder;
    for (const b of kindButtons) b.setAttribute("aria-pressed", String(b.dataset.czNewKind === kind));
    const path = currentPath();
    previewEl.textContent = path ? "Powstanie plik: " + path : kind === "plik" ? "Wpisz ścieżkę pliku." : "Wpisz nazwę.";
    createBtn.disabled = creating || !path;
  }

  function choose(next) {
    kind = kindInfo(next).kind;
    setMessage(messageEl, "info", "");
    render();
    input.focus();
  }

  function open(wanted) {
    if (wanted) kind = kindInfo(wanted).kind;
    setMessage(messageEl, "info", "");
    root.hidden = false;
    render();
    input.focus();
  }

  function close() {
    root.hidden = true;
  }

  async function create() {
    const path = currentPath();
    if (!path || creating) return;
    const madeKind = kind;
    const content = newFileContent(madeKind, input.value);
    creating = true;
    render();
    setMessage(messageEl, "info", "Tworzę...");
    try {
      await ctx.api("PUT", "/file", { path, content, base_etag: null });
    } catch (err) {
      setMessage(messageEl, "error", err && err.status === 409
        ? "Plik " + path + " już istnieje. Wybierz inną nazwę."
        : errorMessage(err));
      return;
    } finally {
      creating = false;
      render();
    }
    input.value = "";
    setMessage(messageEl, "info", "");
    close();
    let status = "Utworzono " + path + ".";
    if (madeKind === "asystent") status += " Asystent pojawi się w chipach nad czatem.";
    if (state.view === "czat") ctx.setView("pliki");
    ctx.loadFiles();
    ctx.openFile(path, { status });
  }

  input.addEventListener("input", render);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    create();
  });
  root.addEventListener("click", (event) => {
    if (event.target === root) close();
  });

  return { open, close, isOpen: () => !root.hidden };
}
