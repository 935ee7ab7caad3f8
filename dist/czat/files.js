// The Files tab: the folder's tree and totals, the tab's status line (deletions with their undo, export and
// import), and the wiring of the editor drawer, the new-file dialog and the
// importer into the page's context.
import { formatSize } from "./formats.js";
import { el, setMessage, errorMessage } from "./files-ui.js";
import {
  NEW_FILE_KINDS, buildTree, emptyFolderText, isFolderOpen, statsLine,
} from "./file-rules.js";
import { createEditor } from "./editor.js";
import { createNewFileDialog } from "./new-file.js";
import { createImporter, filesFromInput } from "./folder-import.js";

export * from "./file-rules.js";
export { readDroppedItems, readFolderHandle, filesFromInput, planLines } from "./folder-import.js";

// Only https links from the backend are followed; in the application they open
// in the system browser, since the web view saves no downloads itself.
export function followDownload(win, url) {
  let u;
  try { u = new URL(String(url)); } catch { return false; }
  const desktop = win.__ORVELA__ && win.__ORVELA__.core && typeof win.__ORVELA__.core.invoke === "function" ? win.__ORVELA__.core : null;
  if (desktop) {
    if (u.protocol !== "https:") return false;
    Promise.resolve(desktop.invoke("open_external", { url: u.href })).catch(() => {});
    return true;
  }
  if (u.protocol !== "https:" && u.protocol !== "http:") return false;
  win.location.assign(u.href);
  return true;
}

export function install(ctx) {
  const doc = ctx.document;
  const win = ctx.window;
  const state = ctx.state;
  if (!state.openDirs) state.openDirs = {};
  const root = doc.getElementById("cz-files");
  let listSeq = 0;
  let exporting = false;

  // ---- the tab's own elements
  const refreshBtn = el(doc, "button", { type: "button", class: "cz-btn cz-btn-quiet cz-files-refresh" }, "Odśwież");
  const newChips = NEW_FILE_KINDS.map((k) =>
    el(doc, "button", { type: "button", class: "cz-chip", "data-cz-files-new": k.kind, onclick: () => newFile.open(k.kind) }, k.chip));
  const exportBtn = el(doc, "button", { type: "button", class: "cz-btn cz-btn-quiet cz-files-export" }, "Eksportuj ZIP");
  const zipInput = el(doc, "input", { type: "file", accept: ".zip,application/zip", hidden: true, "data-cz-import-zip": "" });
  const folderInput = el(doc, "input", { type: "file", multiple: true, hidden: true, "data-cz-import-folder": "" });
  folderInput.webkitdirectory = true;
  folderInput.setAttribute("webkitdirectory", "");
  const zipBtn = el(doc, "button", { type: "button", class: "cz-btn cz-btn-quiet cz-files-import-zip", onclick: () => zipInput.click() }, "Importuj ZIP");
  const folderBtn = el(doc, "button", { type: "button", class: "cz-btn cz-btn-quiet cz-files-import-folder", onclick: () => importer.pickFolder(() => folderInput.click()) }, "Importuj folder");
  const archiveEl = el(doc, "span", { class: "cz-files-archive" }, exportBtn,
    el(doc, "span", { class: "cz-files-import", "data-cz-import-control": "" }, zipBtn, folderBtn, zipInput, folderInput));
  const statusEl = el(doc, "div", { class: "cz-files-status", role: "status", hidden: true });
  const statsEl = el(doc, "p", { class: "cz-files-stats" });
  const treeEl = el(doc, "div", { class: "cz-files-tree", role: "tree" });
  root.replaceChildren(
    el(doc, "div", { class: "cz-files-bar" },
      refreshBtn,
      el(doc, "span", { class: "cz-files-new" }, el(doc, "span", { class: "cz-files-new-label" }, "Nowy:"), ...newChips),
      archiveEl),
    statusEl, statsEl, treeEl);

  // Several lines, or one line with an action button.
  function setStatus(kind, lines, action) {
    statusEl.replaceChildren();
    statusEl.hidden = !lines.length;
    statusEl.dataset.kind = kind;
    lines.forEach((line, i) => {
      const p = el(doc, "p", {});
      setMessage(p, kind, line, i === 0 ? action : null);
      statusEl.append(p);
    });
  }

  const local = () => Boolean(state.local);
  const folderAllowed = () => Boolean(state.me && state.me.folder_allowed);
  const importAllowed = () => folderAllowed() && !local();

  function showArchiveControls() {
    archiveEl.hidden = local();
    archiveEl.querySelector(".cz-files-import").hidden = !importAllowed();
  }

  // ---- the tree
  function renderTree() {
    const files = state.files || [];
    const meta = state.filesMeta || {};
    if (!state.filesLoaded) return;
    const limit = local() ? null : meta.limits && meta.limits.maxWorkspaceBytes;
    statsEl.textContent = statsLine(files.length, meta.bytes ?? files.reduce((s, f) => s + (f.size || 0), 0), limit, formatSize);
    if (!files.length) {
      treeEl.replaceChildren(el(doc, "p", { class: "cz-files-empty" }, emptyFolderText(folderAllowed())));
      return;
    }
    const openPath = state.file ? state.file.path : null;
    const renderLevel = (node, depth) => {
      const list = el(doc, "ul", { class: "cz-tree-level", role: depth ? "group" : null });
      for (const dir of node.dirs) {
        const open = isFolderOpen(state.openDirs, dir.path, openPath);
        const row = el(doc, "button", { type: "button", class: "cz-tree-dir", "aria-expanded": String(open), "data-path": dir.path }, dir.name);
        row.addEventListener("click", () => {
          state.openDirs[dir.path] = !open;
          renderTree();
        });
        const item = el(doc, "li", { role: "treeitem" }, row);
        if (open) item.append(renderLevel(dir.node, depth + 1));
        list.append(item);
      }
      for (const file of node.files) {
        const current = file.path === openPath;
        const row = el(doc, "button", { type: "button", class: "cz-tree-file", "data-path": file.path, "aria-current": current ? "true" : null },
          el(doc, "span", { class: "cz-tree-name" }, file.name),
          current && state.file.dirty ? el(doc, "span", { class: "cz-editor-dirty", "aria-label": "Niezapisane zmiany" }, "●") : null,
          el(doc, "span", { class: "cz-tree-size" }, formatSize(file.size || 0)));
        row.addEventListener("click", () => ctx.openFile(file.path));
        list.append(el(doc, "li", { role: "treeitem" }, row));
      }
      return list;
    };
    treeEl.replaceChildren(renderLevel(buildTree(files), 0));
  }

  // ---- loading the list
  function loadFiles() {
    const seq = ++listSeq;
    showArchiveControls();
    return ctx.api("GET", "/files").then((answer) => {
      if (seq !== listSeq) return;
      state.files = Array.isArray(answer && answer.files) ? answer.files : [];
      state.filesMeta = { bytes: answer && answer.bytes, limits: (answer && answer.limits) || null, folder: answer && answer.folder };
      state.filesLoaded = true;
      ctx.emit("files", state.files);
      renderTree();
      // The chips above the message input follow the folder's asystenci/ files.
      if (typeof ctx.updateAssistants === "function") ctx.updateAssistants(state.files);
    }, (err) => {
      if (seq !== listSeq || (err && err.status === 401)) return;
      treeEl.replaceChildren(el(doc, "p", { class: "cz-files-error", "data-kind": "error" }, "Nie udało się wczytać plików. " + errorMessage(err)));
    });
  }

  // ---- deleting with an undo
  function onDeleted(path, prevVersionId) {
    // Without the version the file had, a restore would bring nothing back while
    // saying it did: no undo is offered then.
    if (typeof prevVersionId !== "string" || !prevVersionId) {
      setStatus("success", ["Usunięto " + path + "."]);
      loadFiles();
      return;
    }
    setStatus("success", ["Usunięto " + path + ". "], {
      label: "Cofnij",
      run: (button) => {
        button.disabled = true;
        ctx.api("POST", "/file/restore", { path, version_id: prevVersionId, expect_version_id: null }).then(() => {
          setStatus("success", ["Przywrócono " + path + "."]);
          loadFiles();
        }, (err) => {
          button.disabled = false;
          const line = button.parentElement;
          line.querySelector(".cz-files-undo-error")?.remove();
          line.append(el(doc, "span", { class: "cz-files-undo-error", "data-kind": "error" }, " " + errorMessage(err)));
        });
      },
    });
    loadFiles();
  }

  // ---- export
  async function exportFolder() {
    if (exporting) return;
    exporting = true;
    exportBtn.disabled = true;
    setStatus("info", ["Przygotowuję ZIP..."]);
    ctx.toast("Przygotowuję ZIP z Twoim folderem...");
    try {
      const answer = await ctx.api("POST", "/export", {});
      const text = "Pobieram " + (answer.filename || "folder") + " (" + answer.files + " plików, " + formatSize(answer.bytes) + "). Link działa 5 minut.";
      setStatus("success", [text]);
      ctx.toast(text);
      if (!followDownload(win, answer.url)) {
        setStatus("error", [text, "Nie udało się otworzyć linku do pobrania."]);
      }
    } catch (err) {
      setStatus("error", [errorMessage(err)]);
      ctx.toast("Eksport się nie udał. " + errorMessage(err));
    } finally {
      exporting = false;
      exportBtn.disabled = false;
    }
  }

  const editor = createEditor(ctx, { onDeleted, renderTree });
  const newFile = createNewFileDialog(ctx);
  const importer = createImporter(ctx, {
    allowed: importAllowed,
    status: (kind, lines) => setStatus(kind, lines),
    done: (result) => {
      loadFiles();
      if (result.overwritten.length) editor.refreshOpenFileAfterExternalChange(result.overwritten);
    },
  });

  refreshBtn.addEventListener("click", () => loadFiles());
  exportBtn.addEventListener("click", exportFolder);
  zipInput.addEventListener("change", () => {
    const file = zipInput.files && zipInput.files[0];
    zipInput.value = "";
    if (file) importer.importZip(file);
  });
  folderInput.addEventListener("change", () => {
    const files = filesFromInput(folderInput.files);
    folderInput.value = "";
    importer.importFiles(files, { folders: true });
  });

  ctx.loadFiles = loadFiles;
  ctx.openFile = editor.openFile;
  ctx.refreshOpenFileAfterExternalChange = editor.refreshOpenFileAfterExternalChange;
  ctx.openNewFile = (kind) => newFile.open(kind);
  ctx.exportFolder = exportFolder;
  ctx.importZip = (file) => importer.importZip(file);
  ctx.importFiles = (files, opts) => importer.importFiles(files, opts);
  ctx.pickImportZip = () => zipInput.click();
  ctx.pickImportFolder = () => importer.pickFolder(() => folderInput.click());

  ctx.onEscape("drop", importer.dropOpen, importer.closeDrop);
  ctx.onEscape("import", importer.dialogOpen, importer.closeDialog);
  ctx.onEscape("new-file", newFile.isOpen, newFile.close);

  ctx.on("me", () => {
    showArchiveControls();
    renderTree();
  });
  // Leaving the page is questioned while the editor holds unsaved text.
  win.addEventListener("beforeunload", (event) => {
    if (state.file && state.file.dirty) {
      event.preventDefault();
      event.returnValue = "";
    }
  });
  showArchiveControls();
}
