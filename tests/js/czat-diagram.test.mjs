// The diagram inside the real chat page (frame, Files tab, client) in jsdom
// against the fake chat backend: the tab loads the folder's graph, a new file
// list reloads it while shown, a read that the chat keeps refusing ends in the
// retry text; in the local mode the graph comes from the folder, not the server.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { startChatBackend } from "../fakes/chat_backend.mjs";
import { importDistModule } from "./lib/dist-modules.mjs";
import { openCzat, until, click } from "./lib/czat-page.mjs";

const diagram = await importDistModule("czat/diagram.js");
const files = await importDistModule("czat/files.js");

let backend;
before(async () => { backend = await startChatBackend({ token: "t" }); });
after(async () => backend.close());
beforeEach(() => backend.reset());

function seed(path, content) {
  const lastModified = new Date(Date.UTC(2026, 0, 5, 9, 0, 0)).toISOString();
  backend.state.files.set(path, { content, etag: '"e"', lastModified, versions: [{ versionId: "v", content, lastModified }] });
}
const graphReads = () => backend.requestsTo("GET", "/api/graph").length;

test("the Diagram tab shows the folder's graph and follows new file lists while shown", async () => {
  seed("kontekst/ja.md", "# Ja\n");
  seed("asystenci/brain.md", "Czytam kontekst/ja.md.\n");
  const page = await openCzat({ backend, modules: [files, diagram] });
  assert.equal(graphReads(), 0, "nothing before the view is shown");
  click(page.$('[data-cz-tab="diagram"]'));
  await until(() => page.$(".cz-dg-stats").textContent === "2 plików · 1 powiązań");
  assert.equal(page.$('[data-cz-tab="diagram"]').getAttribute("aria-selected"), "true");

  seed("notatki/a.md", "Zobacz @brain.\n");
  await page.ctx.loadFiles();
  await until(() => page.$(".cz-dg-stats").textContent === "3 plików · 2 powiązań");
  const reads = graphReads();
  click(page.$('[data-cz-tab="pliki"]'));
  await page.ctx.loadFiles();
  assert.equal(graphReads(), reads, "a new list while the view is hidden loads nothing");

  // A read the chat keeps refusing with 503: the client's own retries, then the retry text.
  backend.script("GET", "/api/graph", ...Array(4).fill({ status: 503 }));
  click(page.$('[data-cz-tab="diagram"]'));
  await until(() => !page.$(".cz-dg-error").hidden, 20000);
  assert.equal(page.$(".cz-dg-error-text").textContent, "Czat chwilowo nie odpowiada. Łączę ponownie...");
  assert.equal(page.$(".cz-dg-stats").textContent, "3 plików · 2 powiązań", "the last graph stays");
  // Leaving the view ends the retries (and lets this process end).
  const failed = graphReads();
  click(page.$('[data-cz-tab="czat"]'));
  await new Promise((r) => setTimeout(r, 3500));
  assert.equal(graphReads(), failed);
});

test("in the local mode the graph is read from the folder", async () => {
  Object.assign(backend.state.me, { storage: "local" });
  const local = [];
  const mode = {
    init: async () => {},
    handles: (path) => /^\/(files|graph|conversations)(\/|$|\?)/.test(path),
    api: async (method, path) => {
      local.push(method + " " + path);
      if (path === "/graph") return { root: "Folder", files: [{ path: "kontekst/x.md", category: "kontekst", label: "x.md", title: "", mtimeMs: 0, size: 1 }], edges: [], truncated: false, skipped: 0, limits: {} };
      if (path === "/files") return { files: [{ path: "kontekst/x.md", size: 1 }], bytes: 1, limits: {} };
      return { conversations: [] };
    },
  };
  const page = await openCzat({
    backend, modules: [files, diagram], desktop: { folder: {} },
    env: { importLocalMode: async () => ({ createLocalMode: () => mode }) },
  });
  click(page.$('[data-cz-tab="diagram"]'));
  await until(() => page.$(".cz-dg-stats").textContent === "1 plików · 0 powiązań");
  assert.ok(local.includes("GET /graph"));
  assert.equal(graphReads(), 0, "nothing asked of the server");
});
