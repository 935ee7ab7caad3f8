// The editor drawer: one open file (ctx.state.file), its saving with a conflict
// check, its version history with preview and restore, and its deletion. The
// Files tab and the diagram open files through ctx.openFile.
import { formatDate, formatSize } from "./formats.js";
import { el, setMessage, errorMessage } from "./files-ui.js";
import { expectedCurrentVersion, fileQuery } from "./file-rules.js";

// hooks: onDeleted(path, prevVersionId), renderTree()
export function createEditor(ctx, hooks) {
  const doc = ctx.document;
  const state = ctx.state;
  const root = doc.getElementById("cz-editor");
  let openSeq = 0;
  let versionsSeq = 0;
  let versionsShown = false;
  let saving = false;

  const pathEl = el(doc, "span", { class: "cz-editor-path" });
  const dirtyEl = el(doc, "span", { class: "cz-editor-dirty", title: "Niezapisane zmiany", "aria-label": "Niezapisane zmiany", hidden: true }, "●");
  const closeBtn = el(doc, "button", { type: "button", class: "cz-icon-btn cz-editor-close", "aria-label": "Zamknij edytor", title: "Zamknij" }, "×");
  const messageEl = el(doc, "p", { class: "cz-editor-message", role: "status", hidden: true });
  const metaEl = el(doc, "p", { class: "cz-editor-meta" });
  const textEl = el(doc, "textarea", { class: "cz-editor-text", spellcheck: "false", "aria-label": "Treść pliku" });
  const saveBtn = el(doc, "button", { type: "button", class: "cz-btn cz-editor-save" }, "Zapisz");
  const historyBtn = el(doc, "button", { type: "button", class: "cz-btn cz-btn-quiet cz-editor-history" }, "Historia");
  const deleteBtn = el(doc, "button", { type: "button", class: "cz-btn cz-btn-quiet cz-editor-delete" }, "Usuń");
  const confirmText = el(doc, "span", { class: "cz-editor-confirm-text" });
  const confirmCancel = el(doc, "button", { type: "button", class: "cz-btn cz-btn-quiet" }, "Anuluj");
  const confirmDelete = el(doc, "button", { type: "button", class: "cz-btn cz-btn-danger" }, "Usuń plik");
  const confirmMessage = el(doc, "p", { class: "cz-editor-confirm-message", hidden: true });
  const confirmEl = el(doc, "div", { class: "cz-editor-confirm", hidden: true }, confirmText, confirmCancel, confirmDelete, confirmMessage);
  const versionsEl = el(doc, "section", { class: "cz-editor-versions", hidden: true });

  root.replaceChildren(
    el(doc, "div", { class: "cz-editor-head" }, pathEl, dirtyEl, closeBtn),
    messageEl,
    metaEl,
    textEl,
    el(doc, "div", { class: "cz-editor-actions" }, saveBtn, historyBtn, deleteBtn),
    confirmEl,
    versionsEl,
  );
  root.hidden = true;

  const current = () => state.file;
  const message = (kind, text, action) => setMessage(messageEl, kind, text, action);

  function showDirty() {
    dirtyEl.hidden = !(state.file && state.file.dirty);
  }

  function editable(file) {
    return Boolean(file) && !file.binary && !file.loading && !file.missing && file.loaded;
  }

  function updateButtons() {
    const file = current();
    saveBtn.disabled = saving || !editable(file);
    historyBtn.disabled = !file || file.loading;
    deleteBtn.disabled = !file || file.loading || file.missing || !file.loaded;
  }

  function openFile(path, opts = {}) {
    const file = current();
    if (file && file.dirty && file.path !== path && !opts.force) {
      root.hidden = false;
      message("error", "Masz niezapisane zmiany w " + file.path + ". ", {
        label: "Porzuć zmiany i otwórz " + path,
        run: () => openFile(path, { ...opts, force: true }),
      });
      return Promise.resolve();
    }
    if (file && file.dirty && file.path === path && !opts.force) {
      // The same file again: its unsaved text stays, and a history asked for is shown.
      root.hidden = false;
      return opts.history ? loadVersions() : Promise.resolve();
    }
    const seq = ++openSeq;
    state.file = { path, etag: null, version_id: null, binary: false, dirty: false, loading: true, missing: false, loaded: false };
    // A file opened from the diagram or a change card shows its folder in the tree.
    for (let at = path.indexOf("/"); at !== -1; at = path.indexOf("/", at + 1)) {
      const dir = path.slice(0, at);
      if (state.openDirs && state.openDirs[dir] === false) delete state.openDirs[dir];
    }
    root.hidden = false;
    pathEl.textContent = path;
    showDirty();
    message("info", "");
    metaEl.textContent = "Ładuję...";
    textEl.value = "";
    textEl.disabled = true;
    confirmEl.hidden = true;
    if (!opts.history) hideVersions();
    updateButtons();
    hooks.renderTree();

    return ctx.api("GET", fileQuery(path)).then((answer) => {
      if (seq !== openSeq) return;
      const f = state.file;
      f.loading = false;
      f.loaded = true;
      f.etag = answer.etag ?? null;
      f.version_id = answer.version_id ?? null;
      f.binary = Boolean(answer.binary);
      if (f.binary) {
        textEl.value = "";
        textEl.disabled = true;
        metaEl.textContent = formatSize(answer.size) + " · plik binarny: podgląd i edycja niedostępne (jest w eksporcie ZIP).";
      } else {
        textEl.value = answer.content == null ? "" : String(answer.content);
        textEl.disabled = false;
        metaEl.textContent = formatSize(answer.size) + " · zmieniony " + formatDate(answer.last_modified);
      }
      if (opts.status) message("success", opts.status);
      updateButtons();
      if (opts.history) loadVersions();
    }, (err) => {
      if (seq !== openSeq) return;
      const f = state.file;
      f.loading = false;
      metaEl.textContent = "";
      if (err && err.status === 404) {
        f.missing = true;
        message("error", "Tego pliku już nie ma w folderze.");
      } else {
        message("error", errorMessage(err));
      }
      updateButtons();
      if (opts.history) loadVersions();
    });
  }

  function forget() {
    openSeq++;
    versionsSeq++;
    state.file = null;
    root.hidden = true;
    hideVersions();
    confirmEl.hidden = true;
    message("info", "");
    hooks.renderTree();
  }

  function close() {
    const file = current();
    if (file && file.dirty) {
      message("error", "Masz niezapisane zmiany. ", { label: "Zamknij bez zapisu", run: forget });
      return;
    }
    forget();
  }

  function save() {
    const file = current();
    if (saving || !editable(file)) return Promise.resolve();
    const path = file.path;
    const sent = textEl.value;
    saving = true;
    updateButtons();
    message("info", "Zapisuję...");
    return ctx.api("PUT", "/file", { path, content: sent, base_etag: file.etag ?? null }).then((answer) => {
      // The file changed on the folder's side even when the drawer has moved on.
      ctx.loadFiles();
      if (state.file !== file) return;
      file.etag = answer.etag ?? null;
      file.version_id = answer.version_id ?? null;
      // Typing goes on while the save runs: only the text that was sent is saved.
      file.dirty = textEl.value !== sent;
      showDirty();
      message("success", "Zapisano.");
      metaEl.textContent = "Zapisano " + formatDate(new Date().toISOString());
      if (versionsShown) loadVersions();
    }, (err) => {
      if (state.file !== file) return;
      if (err && err.status === 409) {
        message("error", "Plik zmienił się w międzyczasie (np. zmienił go asystent). Skopiuj swoje zmiany, potem wczytaj aktualną wersję. ", {
          label: "Wczytaj aktualną wersję",
          run: () => openFile(path, { force: true }),
        });
      } else {
        message("error", errorMessage(err));
      }
    }).finally(() => {
      saving = false;
      updateButtons();
    });
  }

  function refreshOpenFileAfterExternalChange(paths) {
    const file = current();
    if (!file) return;
    if (Array.isArray(paths) && !paths.includes(file.path)) return;
    if (file.dirty) {
      message("error", "Ten plik zmienił się poza edytorem. Twoja wersja w edytorze jest nieaktualna: skopiuj zmiany i otwórz plik ponownie.");
      return;
    }
    openFile(file.path, { force: true, history: versionsShown });
  }

  // ---- version history

  function hideVersions() {
    versionsShown = false;
    versionsSeq++;
    versionsEl.hidden = true;
    versionsEl.replaceChildren();
  }

  function loadVersions() {
    const file = current();
    if (!file) return Promise.resolve();
    const path = file.path;
    const seq = ++versionsSeq;
    versionsShown = true;
    versionsEl.hidden = false;
    versionsEl.replaceChildren(el(doc, "p", { class: "cz-editor-versions-note" }, "Ładuję historię wersji..."));
    return ctx.api("GET", "/file/versions?path=" + encodeURIComponent(path)).then((answer) => {
      if (seq !== versionsSeq || !state.file || state.file.path !== path) return;
      renderVersions(path, Array.isArray(answer && answer.versions) ? answer.versions : []);
    }, (err) => {
      if (seq !== versionsSeq || !state.file || state.file.path !== path) return;
      versionsEl.replaceChildren(el(doc, "p", { class: "cz-editor-versions-note", "data-kind": "error" }, "Nie udało się wczytać historii. " + errorMessage(err)));
    });
  }

  function renderVersions(path, versions) {
    const head = el(doc, "div", { class: "cz-editor-versions-head" },
      el(doc, "h3", {}, "Historia wersji"),
      el(doc, "button", { type: "button", class: "cz-link", onclick: hideVersions }, "Ukryj"));
    if (!versions.length) {
      versionsEl.replaceChildren(head, el(doc, "p", { class: "cz-editor-versions-note" }, "Brak zapisanych wersji."));
      return;
    }
    const expect = expectedCurrentVersion(versions);
    const list = el(doc, "ul", { class: "cz-editor-versions-list" });
    for (const v of versions) {
      let line = formatDate(v.lastModified) + (v.deleteMarker ? " · usunięcie" : " · " + formatSize(v.size));
      if (v.isLatest) line += " · aktualna";
      const item = el(doc, "li", { class: "cz-version", "data-version": v.versionId }, el(doc, "span", { class: "cz-version-line" }, line));
      const preview = el(doc, "div", { class: "cz-version-preview", hidden: true });
      const itemMessage = el(doc, "p", { class: "cz-version-message", hidden: true });
      if (!v.deleteMarker) {
        item.append(el(doc, "button", { type: "button", class: "cz-link", onclick: () => togglePreview(path, v, preview) }, "Podgląd"));
      }
      if (!v.isLatest && !v.deleteMarker) {
        const restoreBtn = el(doc, "button", { type: "button", class: "cz-link" }, "Przywróć");
        restoreBtn.addEventListener("click", () => restore(path, v, expect, restoreBtn, itemMessage));
        item.append(restoreBtn);
      }
      item.append(itemMessage, preview);
      list.append(item);
    }
    versionsEl.replaceChildren(head, list);
  }

  function togglePreview(path, version, preview) {
    if (!preview.hidden) {
      preview.hidden = true;
      preview.replaceChildren();
      return Promise.resolve();
    }
    preview.hidden = false;
    preview.replaceChildren(el(doc, "p", {}, "Ładuję..."));
    return ctx.api("GET", fileQuery(path, version.versionId)).then((answer) => {
      if (preview.hidden) return;
      if (answer.binary) preview.replaceChildren(el(doc, "p", {}, "Plik binarny: podgląd niedostępny."));
      else preview.replaceChildren(el(doc, "pre", { class: "cz-version-text" }, String(answer.content ?? "")));
    }, (err) => {
      if (preview.hidden) return;
      preview.replaceChildren(el(doc, "p", { "data-kind": "error" }, errorMessage(err)));
    });
  }

  function restore(path, version, expect, button, itemMessage) {
    if (state.file && state.file.path === path && state.file.dirty) {
      setMessage(itemMessage, "error", "Najpierw zapisz albo porzuć zmiany w edytorze.");
      return Promise.resolve();
    }
    button.disabled = true;
    setMessage(itemMessage, "info", "Przywracam...");
    return ctx.api("POST", "/file/restore", { path, version_id: version.versionId, expect_version_id: expect }).then(() => {
      ctx.loadFiles();
      // The user may have gone on while the restore ran: another open file is
      // left as it is, and text typed into this one is kept (with the warning).
      const open = current();
      if (open && open.path !== path) return undefined;
      if (open && open.dirty) {
        refreshOpenFileAfterExternalChange([path]);
        return loadVersions();
      }
      return openFile(path, { force: true, history: true, status: "Przywrócono wersję z " + formatDate(version.lastModified) + "." });
    }, (err) => {
      button.disabled = false;
      setMessage(itemMessage, "error", err && err.status === 409
        ? "Plik zmienił się w międzyczasie. Odśwież historię i spróbuj ponownie."
        : errorMessage(err));
    });
  }

  // ---- deleting

  function askDelete() {
    const file = current();
    if (!file || deleteBtn.disabled) return;
    confirmText.textContent = "Usunąć plik " + file.path + "? ";
    confirmMessage.hidden = true;
    confirmDelete.disabled = false;
    confirmEl.hidden = false;
  }

  function doDelete() {
    const file = current();
    if (!file) return Promise.resolve();
    const path = file.path;
    confirmDelete.disabled = true;
    return ctx.api("DELETE", fileQuery(path)).then((answer) => {
      if (state.file === file) forget();
      hooks.onDeleted(path, answer ? answer.prev_version_id ?? null : null);
    }, (err) => {
      confirmDelete.disabled = false;
      setMessage(confirmMessage, "error", errorMessage(err));
    });
  }

  // ---- controls

  textEl.addEventListener("input", () => {
    const file = current();
    if (!file || !editable(file)) return;
    if (!file.dirty) {
      file.dirty = true;
      showDirty();
      hooks.renderTree();
    }
  });
  // Ctrl+S (Cmd+S) anywhere in the drawer saves, not the browser's page.
  root.addEventListener("keydown", (event) => {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && (event.key === "s" || event.key === "S")) {
      event.preventDefault();
      save();
    }
  });
  closeBtn.addEventListener("click", close);
  saveBtn.addEventListener("click", save);
  historyBtn.addEventListener("click", () => (versionsShown ? hideVersions() : loadVersions()));
  deleteBtn.addEventListener("click", askDelete);
  confirmCancel.addEventListener("click", () => { confirmEl.hidden = true; });
  confirmDelete.addEventListener("click", doDelete);
  updateButtons();

  return {
    openFile,
    close,
    save,
    refreshOpenFileAfterExternalChange,
    isOpen: () => !root.hidden,
  };
}
