// The chat's page modules in the real web view, under the served content
// security policy: the classic scripts publish their globals, the on-demand
// modules import, and the features they lean on (Unicode property escapes,
// look-behind, the Polish collation, strict UTF-8 decoding) work there.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { startApp, waitForLoad, inPage } from "./lib/rig.mjs";

let app;
after(async () => app && app.stop());

test("import archives, Markdown, the agent's tools and the graph run in the page", async () => {
  app = await startApp({ name: "chatmodules" });
  await waitForLoad(app.driver);
  const result = await inPage(app.driver, async () => {
    const load = (src) => new Promise((resolve, reject) => {
      const s = document.createElement("script");
      s.src = src;
      s.onload = resolve;
      s.onerror = () => reject(new Error("not loaded: " + src));
      document.head.appendChild(s);
    });
    await load("/czat/zip-store.js");
    await load("/czat/markdown.js");
    const agent = await import("/czat/agent-core.js");
    const graph = await import("/czat/graph-core.js");

    const enc = new TextEncoder();
    const files = new Map([["kontekst/ja.md", enc.encode("Jestem.")], ["notatki/a.md", enc.encode("Zobacz kontekst/ja.md i @glos.")], ["asystenci/glos.md", enc.encode("# Głos")]]);
    const store = {
      async list() { return [...files.keys()].sort().map((path) => ({ path, size: files.get(path).length })); },
      async get(path) { const b = files.get(path); return b ? { body: b, size: b.length, etag: "e" + b.length, versionId: null } : null; },
      async put(path, text) { files.set(path, enc.encode(text)); return { versionId: "v1", etag: "e", prevVersionId: null }; },
      async listWorkspace() { return this.list(); },
      async getFile(sub, path) { const b = files.get(path); return b ? { body: b, lastModified: null } : null; },
    };
    const ctx = { store, limits: { maxFileBytes: 1e6, maxFiles: 1e9, maxWorkspaceBytes: 1e15, maxToolOutputBytes: 50000 }, writeMode: "apply" };
    const edit = await agent.executeTool(ctx, "edit_file", { path: "kontekst/ja.md", old_string: "Jestem.", new_string: "$& $1" });
    const grep = await agent.executeTool(ctx, "grep", { pattern: "gł", ignore_case: true, glob: "*.md" });
    const g = await graph.buildGraph(store, "lokalny");
    const zip = window.OrvelaZipStore.buildZip([{ path: "a.md", data: enc.encode("abc") }], new Date());
    return {
      zip: [zip.length, window.OrvelaZipStore.crc32(enc.encode("abc"))],
      markdown: window.OrvelaMarkdown.render("**żółw**_x_ <b>x</b> https://orvela.pl."),
      edit: [edit.output, new TextDecoder().decode(files.get("kontekst/ja.md"))],
      grep: grep.output,
      path: agent.normalizePath("./Zaz\u0307o\u0301\u0142c\u0301.md/"),
      edges: g.edges.map((e) => e.id),
      order: ["łódź", "lato", "zima"].sort(graph.comparePaths),
      binary: agent.asText(new Uint8Array([0xc5])),
    };
  });
  assert.deepEqual(result, {
    value: {
      zip: [109, 0x352441c2],
      markdown: '<p><strong>żółw</strong><em>x</em> &lt;b&gt;x&lt;/b&gt; <a href="https://orvela.pl" rel="noopener noreferrer" target="_blank">https://orvela.pl</a>.</p>',
      edit: ["Zmieniono kontekst/ja.md.", "$& $1"],
      grep: "asystenci/glos.md:1: # Głos",
      path: "Zażółć.md",
      edges: ["notatki/a.md->asystenci/glos.md", "notatki/a.md->kontekst/ja.md"],
      order: ["lato", "łódź", "zima"],
      binary: null,
    },
  });
});
