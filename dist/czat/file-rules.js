// The Files tab's rules on plain values: new-file names, paths and templates,
// the tree's order and the texts built from answers. No DOM here, so each rule can be checked on its own.

const polish = new Intl.Collator("pl");

export const NEW_FILE_KINDS = [
  { kind: "asystent", chip: "asystent", title: "Nowy asystent", label: "Nazwa", placeholder: "np. Sprzedawca" },
  { kind: "kontekst", chip: "kontekst", title: "Nowy plik kontekstu", label: "Nazwa", placeholder: "np. Oferta" },
  { kind: "skill", chip: "skill", title: "Nowy skill", label: "Nazwa", placeholder: "np. podsumuj" },
  { kind: "projekt", chip: "projekt", title: "Nowy projekt", label: "Nazwa", placeholder: "np. Warsztat grudzień" },
  { kind: "plik", chip: "inny plik", title: "Nowy plik", label: "Ścieżka pliku", placeholder: "np. notatki/nowy.md" },
];

export function kindInfo(kind) {
  return NEW_FILE_KINDS.find((k) => k.kind === kind) || NEW_FILE_KINDS[0];
}

// Letters that NFD does not take apart (ł) or that should not depend on it.
const POLISH_PLAIN = { "ą": "a", "ć": "c", "ę": "e", "ł": "l", "ń": "n", "ó": "o", "ś": "s", "ź": "z", "ż": "z" };

export function slugify(name) {
  let s = String(name == null ? "" : name).toLowerCase();
  s = s.replace(/[ąćęłńóśźż]/g, (c) => POLISH_PLAIN[c]);
  s = s.normalize("NFD").replace(/\p{M}+/gu, "");
  s = s.replace(/^[@/]+/, "");
  s = s.replace(/[^a-z0-9]+/g, "-");
  s = s.replace(/^-+|-+$/g, "");
  return s.slice(0, 60);
}

// The typed name as a title: trimmed, without the "@" or "/" a user may start it with.
export function titleOf(name) {
  return String(name == null ? "" : name).trim().replace(/^[@/]+/, "");
}

// "projects" only for a folder that already uses it and has nothing under projekty/.
export function projectsFolder(paths) {
  let projects = false;
  for (const p of paths) {
    if (p.startsWith("projekty/")) return "projekty";
    if (p.startsWith("projects/")) projects = true;
  }
  return projects ? "projects" : "projekty";
}

// Where a new file of `kind` named `name` lands, or null when there is nothing to
// make a path from. `paths` are the folder's current file paths.
export function newFilePath(kind, name, paths = []) {
  if (kind === "plik") {
    const p = String(name == null ? "" : name).trim().replace(/^\/+/, "");
    return p || null;
  }
  const s = slugify(name);
  if (!s) return null;
  switch (kind) {
    case "asystent": return "asystenci/" + s + ".md";
    case "kontekst": return "kontekst/" + s + ".md";
    case "skill": return "skille/" + s + "/SKILL.md";
    case "projekt": return projectsFolder(paths) + "/" + s + "/README.md";
    default: return null;
  }
}

// The starting text of a new file: blocks separated by blank lines, ending with a line feed.
export function newFileContent(kind, name) {
  const title = titleOf(name);
  const slug = slugify(name);
  let blocks;
  switch (kind) {
    case "asystent":
      blocks = [
        "# " + title,
        "Jestem asystentem od ... (jednym zdaniem: czym się zajmuję).",
        "Komunikuję się po polsku, krótko i konkretnie.",
        "## Z czego korzystam",
        "- `ja.md`\n- `higiena.md`",
        "## Czego nie robię",
        "- ",
      ];
      break;
    case "kontekst":
      return "# " + title + "\n\n";
    case "skill":
      blocks = [
        "---\nname: " + slug + "\ndescription: (kiedy użyć tego skilla, jednym zdaniem)\n---",
        "# /" + slug,
        "## Kroki",
        "1. ",
      ];
      break;
    case "projekt":
      blocks = ["# " + title, "Cel projektu:", "Następny krok:"];
      break;
    default:
      return "";
  }
  return blocks.join("\n\n") + "\n";
}

export function comparePolish(a, b) {
  return polish.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);
}

// The folder tree: {dirs: [{name, path, node}], files: [{name, path, size}]} per
// level, folders first, each group in Polish order.
export function buildTree(files) {
  const root = { dirs: new Map(), files: [] };
  for (const f of files) {
    const segs = String(f.path).split("/");
    let node = root;
    let at = "";
    for (let i = 0; i < segs.length - 1; i++) {
      at = at ? at + "/" + segs[i] : segs[i];
      if (!node.dirs.has(segs[i])) node.dirs.set(segs[i], { path: at, node: { dirs: new Map(), files: [] } });
      node = node.dirs.get(segs[i]).node;
    }
    node.files.push({ name: segs[segs.length - 1], path: f.path, size: f.size });
  }
  const finish = (node) => ({
    dirs: [...node.dirs.entries()]
      .map(([name, d]) => ({ name, path: d.path, node: finish(d.node) }))
      .sort((a, b) => comparePolish(a.name, b.name)),
    files: node.files.sort((a, b) => comparePolish(a.name, b.name)),
  });
  return finish(root);
}

// A folder the user opened or closed keeps that; otherwise it is open when the
// open file lies inside it.
export function isFolderOpen(openDirs, dirPath, openFilePath) {
  const chosen = openDirs ? openDirs[dirPath] : undefined;
  if (chosen !== undefined) return Boolean(chosen);
  return Boolean(openFilePath) && openFilePath.startsWith(dirPath + "/");
}

export function statsLine(count, bytes, maxBytes, formatSize) {
  let line = count + " plików · " + formatSize(bytes);
  if (maxBytes) line += " z " + formatSize(maxBytes);
  return line;
}

export function emptyFolderText(folderAllowed) {
  return folderAllowed
    ? "Folder jest pusty. Połącz swój folder albo wgraj kopię ZIP (przycisk „Mój folder” u góry) albo poproś asystenta o nowy plik."
    : "Folder jest pusty. Poproś asystenta o nowy plik.";
}

const SHOWN_PATHS = 12;

function listed(items) {
  return items.slice(0, SHOWN_PATHS).join(", ") + (items.length > SHOWN_PATHS ? " i inne" : "");
}

// The lines shown after an import: the count, then what was overwritten and skipped.
export function importSummaryLines({ imported = 0, overwritten = [], skipped = [] } = {}) {
  const lines = ["Zaimportowano plików: " + imported + "."];
  if (overwritten.length) {
    lines.push("Nadpisano (" + overwritten.length + "): " + listed(overwritten) + ". Poprzednie wersje są w historii pliku.");
  }
  if (skipped.length) {
    lines.push("Pominięto (" + skipped.length + "): " + listed(skipped.map((s) => s.path + " (" + s.reason + ")")) + ".");
  }
  return lines;
}

// The version a restore expects to replace: the latest one, unless that is a
// deletion marker (then the file must be absent) or none is marked.
export function expectedCurrentVersion(versions) {
  const latest = (versions || []).find((v) => v.isLatest);
  if (!latest || latest.deleteMarker) return null;
  return latest.versionId;
}

export function fileQuery(path, versionId) {
  let q = "/file?path=" + encodeURIComponent(path);
  if (versionId != null) q += "&version_id=" + encodeURIComponent(versionId);
  return q;
}

export function isZipName(name) {
  return /\.zip$/i.test(String(name || ""));
}

export const MAX_ZIP_IMPORT_BYTES = 4194304;
