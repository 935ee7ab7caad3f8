// The assistant chips above the message input, from the folder's
// asystenci/NAME.md files, and the smallest list of the Files tab (paths and
// sizes) that the Files module replaces with its tree.
import { KEYS, localStore, writeStore, removeStore } from "./storage.js";
import { formatSize } from "./formats.js";

export const DEFAULT_ASSISTANTS = ["brain", "cto", "glos", "operacyjny", "producent"];

// Assistant names from the folder's asystenci/NAME.md files (README excluded).
export function assistantsFromFiles(files) {
  const names = new Set();
  for (const f of files || []) {
    const m = /^asystenci\/([^/\s]+)\.md$/i.exec(f && typeof f.path === "string" ? f.path : "");
    if (m && m[1].toLowerCase() !== "readme") names.add(m[1]);
  }
  return [...names].sort(new Intl.Collator("pl").compare);
}

// Puts updateAssistants, chooseAgent, renderAgents and loadFiles into the context.
export function installFileList(ctx) {
  const win = ctx.window;
  const doc = ctx.document;
  const state = ctx.state;
  const $ = (id) => doc.getElementById(id);

  function updateAssistants(files) {
    const names = assistantsFromFiles(files);
    if (names.length) state.assistants = names;
    if (state.agent && !state.assistants.includes(state.agent)) chooseAgent("");
    else renderAgents();
  }

  function chooseAgent(name) {
    state.agent = name || "";
    if (state.agent) writeStore(localStore(win), KEYS.agent, state.agent);
    else removeStore(localStore(win), KEYS.agent);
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

  Object.assign(ctx, { updateAssistants, chooseAgent, renderAgents, loadFiles });
}
