// Importing into the chat's folder: one .zip sent as it is, or a chosen or
// dropped folder planned with the backend's path rules (OrvelaZipStore), shown
// in a summary window and sent as archives one after another.
import { formatSize } from "./formats.js";
import { el, setMessage, errorMessage } from "./files-ui.js";
import { importSummaryLines, isZipName, MAX_ZIP_IMPORT_BYTES } from "./file-rules.js";

const BUSY_TEXT = "Poczekaj, aż asystent skończy, albo kliknij Stop.";
const SHOWN_PATHS = 12;

// Every file under the dropped items, with its path inside the drop. A folder's
// reader answers in batches, so it is asked again until it answers none.
export async function readDroppedItems(dataTransfer) {
  const entries = [];
  const loose = [];
  for (const item of Array.from(dataTransfer.items || [])) {
    if (item.kind !== "file") continue;
    const entry = typeof item.webkitGetAsEntry === "function" ? item.webkitGetAsEntry() : null;
    if (entry) entries.push(entry);
    else {
      const file = item.getAsFile();
      if (file) loose.push(file);
    }
  }
  if (!entries.length && !loose.length) loose.push(...Array.from(dataTransfer.files || []));
  const out = loose.map((file) => ({ path: file.name, size: file.size, file, folder: false }));
  const fileOf = (entry) => new Promise((resolve, reject) => entry.file(resolve, reject));
  const batchOf = (reader) => new Promise((resolve, reject) => reader.readEntries(resolve, reject));
  async function walk(entry) {
    if (entry.isFile) {
      const file = await fileOf(entry);
      out.push({ path: String(entry.fullPath || file.name).replace(/^\/+/, ""), size: file.size, file, folder: false });
    } else if (entry.isDirectory) {
      const reader = entry.createReader();
      for (;;) {
        const batch = await batchOf(reader);
        if (!batch.length) break;
        for (const child of batch) await walk(child);
      }
    }
  }
  for (const entry of entries) await walk(entry);
  const folders = entries.some((e) => e.isDirectory);
  return { files: out, folders };
}

// Folders that are never imported, so a picked folder's walk does not go into them.
function skippedFolderReason(name) {
  if (name === "__MACOSX") return "plik systemowy macOS";
  if (name === "node_modules") return "folder node_modules";
  if (name.startsWith(".")) return "plik albo folder ukryty";
  return null;
}

// Every file under a picked directory handle (the application's folder handles),
// with paths that start with the folder's own name, as a dropped folder's do.
// Folders that would be skipped anyway are not walked; they are reported once.
export async function readFolderHandle(dir) {
  const files = [];
  const skipped = [];
  async function walk(handle, prefix) {
    for await (const child of handle.values()) {
      const at = prefix + "/" + child.name;
      if (child.kind === "directory") {
        const reason = skippedFolderReason(child.name);
        if (reason) skipped.push({ path: at, reason });
        else await walk(child, at);
      } else {
        const file = await child.getFile();
        files.push({ path: at, size: file.size, file });
      }
    }
  }
  await walk(dir, dir.name);
  return { files, skipped };
}

// The files of an <input type=file webkitdirectory> (or a plain multiple one).
export function filesFromInput(list) {
  return Array.from(list || []).map((file) => ({ path: file.webkitRelativePath || file.name, size: file.size, file }));
}

function listed(items) {
  return items.slice(0, SHOWN_PATHS).join(", ") + (items.length > SHOWN_PATHS ? " i inne" : "");
}

// The summary window's lines for a plan, before anything is sent.
export function planLines(plan) {
  const lines = [];
  if (plan.items.length) {
    let line = "Do zaimportowania: " + plan.items.length + " plików (" + formatSize(plan.bytes) + ")";
    if (plan.chunks.length > 1) line += ", w " + plan.chunks.length + " paczkach";
    lines.push(line + ".");
    if (plan.mode === "keep") lines.push("Pliki trafią do folderu " + plan.wrapper + "/.");
    else if (plan.mode === "strip") lines.push("Pliki z folderu " + plan.wrapper + " trafią do głównego folderu czatu.");
    else lines.push("Pliki trafią do głównego folderu czatu.");
  } else {
    lines.push("Nie ma czego importować.");
  }
  if (plan.overwritten.length) {
    lines.push("Zostaną nadpisane (" + plan.overwritten.length + "): " + listed(plan.overwritten) + ". Poprzednie wersje zostaną w historii pliku.");
  }
  if (plan.skipped.length) {
    lines.push("Pominięte (" + plan.skipped.length + "): " + listed(plan.skipped.map((s) => s.path + " (" + s.reason + ")")) + ".");
  }
  return lines;
}

async function bytesOf(file) {
  if (typeof file.arrayBuffer === "function") return new Uint8Array(await file.arrayBuffer());
  return new Uint8Array(await new Response(file).arrayBuffer());
}

// hooks: allowed() (import may be offered), status(kind, lines), done(result)
export function createImporter(ctx, hooks) {
  const doc = ctx.document;
  const state = ctx.state;
  const root = doc.getElementById("cz-import");
  let sending = false;
  let plan = null;

  const dropLayer = el(doc, "div", { class: "cz-drop-layer", hidden: true },
    el(doc, "p", {}, "Upuść folder albo pliki, żeby je zaimportować do folderu czatu."));
  const titleEl = el(doc, "h2", { class: "cz-dialog-title", id: "cz-import-title" }, "Import folderu");
  const linesEl = el(doc, "div", { class: "cz-import-lines" });
  const progressEl = el(doc, "p", { class: "cz-import-progress", role: "status", hidden: true });
  const startBtn = el(doc, "button", { type: "button", class: "cz-btn" }, "Importuj");
  const cancelBtn = el(doc, "button", { type: "button", class: "cz-btn cz-btn-quiet" }, "Anuluj");
  const dialog = el(doc, "div", { class: "cz-overlay", hidden: true },
    el(doc, "div", { class: "cz-dialog", role: "dialog", "aria-modal": "true", "aria-labelledby": "cz-import-title" },
      titleEl, linesEl, progressEl, el(doc, "div", { class: "cz-dialog-actions" }, cancelBtn, startBtn)));
  root.replaceChildren(dropLayer, dialog);

  const toast = (text) => ctx.toast(text);
  const fillLines = (lines, kind) => {
    linesEl.replaceChildren(...lines.map((line) => el(doc, "p", { "data-kind": kind || "info" }, line)));
  };

  function busyRefused() {
    if (!state.busy) return false;
    toast(BUSY_TEXT);
    return true;
  }

  function finishedToast(result) {
    let text = "Zaimportowano plików: " + result.imported + ".";
    if (result.overwritten.length || result.skipped.length) text += " Szczegóły w zakładce Pliki.";
    toast(text);
  }

  async function importZip(file) {
    const name = file.name || "";
    if (!isZipName(name)) {
      hooks.status("error", ["Wybierz plik .zip."]);
      toast("Wybierz plik .zip.");
      return;
    }
    if (file.size > MAX_ZIP_IMPORT_BYTES) {
      hooks.status("error", ["Plik ma " + formatSize(file.size) + ", a limit importu to 4 MB. Podziel folder na mniejsze części."]);
      toast("Plik jest większy niż 4 MB. Podziel folder na mniejsze części.");
      return;
    }
    if (busyRefused() || sending) return;
    sending = true;
    hooks.status("info", ["Importuję " + name + "..."]);
    toast("Importuję " + name + "...");
    try {
      const answer = await ctx.api("POST", "/import", null, { type: "application/zip", body: file });
      const result = {
        imported: Number(answer && answer.imported) || 0,
        overwritten: (answer && answer.overwritten) || [],
        skipped: (answer && answer.skipped) || [],
      };
      hooks.status("success", importSummaryLines(result));
      finishedToast(result);
      hooks.done(result);
    } catch (err) {
      hooks.status("error", [errorMessage(err)]);
      toast("Import się nie udał. " + errorMessage(err));
    } finally {
      sending = false;
    }
  }

  function showPlan(files, skippedFolders) {
    const Zip = ctx.window.OrvelaZipStore;
    plan = Zip.planImport(files, {
      existing: (state.files || []).map((f) => ({ path: f.path, size: f.size })),
      limits: (state.filesMeta && state.filesMeta.limits) || undefined,
    });
    if (skippedFolders && skippedFolders.length) plan.skipped = skippedFolders.concat(plan.skipped);
    titleEl.textContent = "Import folderu";
    fillLines(planLines(plan));
    if (plan.overLimit) linesEl.append(el(doc, "p", { "data-kind": "error" }, plan.overLimit));
    setMessage(progressEl, "info", "");
    startBtn.hidden = false;
    startBtn.disabled = !plan.items.length || Boolean(plan.overLimit);
    cancelBtn.textContent = "Anuluj";
    cancelBtn.disabled = false;
    dialog.hidden = false;
    (startBtn.disabled ? cancelBtn : startBtn).focus();
  }

  // Files picked or dropped: a single .zip goes as it is, anything else is planned.
  function importFiles(files, { folders = false, skipped = [] } = {}) {
    // One import at a time: the window shows the one being sent until it ends.
    if (sending || (!files.length && !skipped.length)) return;
    if (!folders && files.length === 1 && isZipName(files[0].file ? files[0].file.name : files[0].path)) {
      importZip(files[0].file);
      return;
    }
    if (busyRefused()) return;
    showPlan(files, skipped);
  }

  // "Importuj folder": in the application its file chooser picks no folders, so
  // the folder comes through the application's own folder picker; a browser
  // gets the folder input (`pickInput`).
  async function pickFolder(pickInput) {
    const desktop = ctx.window.OrvelaDesktop;
    const picker = desktop && desktop.folder && desktop.folder.showDirectoryPicker;
    if (typeof picker !== "function") {
      pickInput();
      return;
    }
    if (sending || busyRefused()) return;
    let read;
    try {
      const dir = await picker();
      hooks.status("info", ["Czytam folder " + dir.name + "..."]);
      read = await readFolderHandle(dir);
    } catch (err) {
      if (err && err.name === "AbortError") return;
      hooks.status("error", [errorMessage(err)]);
      toast("Import się nie udał. " + errorMessage(err));
      return;
    }
    hooks.status("info", []);
    importFiles(read.files, { folders: true, skipped: read.skipped });
  }

  async function send() {
    if (!plan || sending || !plan.items.length || plan.overLimit) return;
    if (busyRefused()) return;
    const Zip = ctx.window.OrvelaZipStore;
    const chunks = plan.chunks;
    const all = chunks.length;
    const totals = { imported: 0, overwritten: [], skipped: plan.skipped.slice() };
    sending = true;
    startBtn.disabled = true;
    cancelBtn.disabled = true;
    try {
      for (let n = 1; n <= all; n++) {
        setMessage(progressEl, "info", "Wysyłam paczkę " + n + " z " + all + "...");
        let answer;
        try {
          const entries = [];
          for (const item of chunks[n - 1]) entries.push({ path: item.raw, data: await bytesOf(item.file) });
          answer = await ctx.api("POST", "/import", null, { type: "application/zip", body: Zip.buildZip(entries, new Date()) });
        } catch (err) {
          const lines = ["Paczka " + n + " z " + all + " nie została zaimportowana: " + errorMessage(err)].concat(importSummaryLines(totals));
          setMessage(progressEl, "error", lines[0]);
          hooks.status("error", lines);
          toast("Import się nie udał. " + errorMessage(err));
          if (totals.imported) hooks.done(totals);
          return;
        }
        totals.imported += Number(answer && answer.imported) || 0;
        totals.overwritten.push(...((answer && answer.overwritten) || []));
        totals.skipped.push(...((answer && answer.skipped) || []));
      }
      setMessage(progressEl, "success", "Gotowe: " + all + " z " + all + ".");
      const lines = importSummaryLines(totals);
      fillLines(lines);
      hooks.status("success", lines);
      finishedToast(totals);
      hooks.done(totals);
    } finally {
      sending = false;
      plan = null;
      startBtn.hidden = true;
      cancelBtn.disabled = false;
      cancelBtn.textContent = "Zamknij";
    }
  }

  function closeDialog() {
    if (sending) return;
    dialog.hidden = true;
    plan = null;
  }

  startBtn.addEventListener("click", send);
  cancelBtn.addEventListener("click", closeDialog);

  // Dropping onto the page.
  const carriesFiles = (event) => {
    const types = event.dataTransfer && event.dataTransfer.types;
    return Boolean(types) && Array.from(types).includes("Files");
  };
  const win = ctx.window;
  // A drag in progress sends dragover every few hundred milliseconds, also when
  // the pointer rests; WebKit gives dragleave no related target, so the layer
  // goes away when they stop coming instead.
  let layerTimer = null;
  const hideLayer = () => {
    if (layerTimer) win.clearTimeout(layerTimer);
    layerTimer = null;
    dropLayer.hidden = true;
  };
  win.addEventListener("dragover", (event) => {
    if (!carriesFiles(event) || !hooks.allowed()) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = "copy";
    dropLayer.hidden = false;
    if (layerTimer) win.clearTimeout(layerTimer);
    layerTimer = win.setTimeout(hideLayer, 1000);
  });
  win.addEventListener("drop", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    hideLayer();
    if (!hooks.allowed()) return;
    readDroppedItems(event.dataTransfer).then(
      ({ files, folders }) => importFiles(files, { folders }),
      (err) => {
        hooks.status("error", [errorMessage(err)]);
        toast("Import się nie udał. " + errorMessage(err));
      });
  });

  return {
    importZip,
    importFiles,
    pickFolder,
    send,
    dropOpen: () => !dropLayer.hidden,
    closeDrop: hideLayer,
    dialogOpen: () => !dialog.hidden,
    closeDialog,
  };
}
