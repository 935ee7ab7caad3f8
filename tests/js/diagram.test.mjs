// The chat page's file diagram: its layout rules as values, and the view module
// in a jsdom page with a fake frame context (loading, retries, gestures, places).
import { test } from "node:test";
import assert from "node:assert/strict";
import { importDistModule } from "./lib/dist-modules.mjs";
import { FakeClock, makePage, settle } from "./lib/page_env.mjs";

const L = await importDistModule("czat/diagram-layout.js");
const D = await importDistModule("czat/diagram.js");

const file = (path, category, extra = {}) => ({ path, category, label: path.split("/").pop(), title: "", mtimeMs: 0, size: 1, ...extra });
const graphOf = (files, edges = []) => ({
  root: "Twój folder w czacie", files,
  edges: edges.map(([s, t]) => ({ id: s + "->" + t, source: s, target: t })),
  truncated: false, skipped: 0, limits: { maxFileBytes: 200000, maxFiles: 1000 },
});
const at = (layout) => Object.fromEntries(layout.nodes.map((n) => [n.id, [n.x, n.y]]));

test("columns: the four creatable ones always, the others only with files, in order", () => {
  const cases = [
    { name: "empty folder", files: [], want: { "group:asystent": [0, 0], "group:skill": [300, 0], "group:kontekst": [600, 0], "group:projekt": [900, 0] } },
    {
      name: "optional columns slot in by order",
      files: [file("CLAUDE.md", "instrukcja"), file("notatki/a.md", "notatka"), file("x.md", "inne")],
      want: {
        "group:instrukcja": [0, 0], "CLAUDE.md": [0, 70], "group:asystent": [300, 0], "group:skill": [600, 0],
        "group:kontekst": [900, 0], "group:projekt": [1200, 0], "group:notatka": [1500, 0], "notatki/a.md": [1500, 70],
        "group:inne": [1800, 0], "x.md": [1800, 70],
      },
    },
    {
      name: "rows of 96 in the order received; an unknown category counts as other",
      files: [file("kontekst/b.md", "kontekst"), file("kontekst/a.md", "kontekst"), file("dziwne.md", "???")],
      want: {
        "group:asystent": [0, 0], "group:skill": [300, 0], "group:kontekst": [600, 0], "kontekst/b.md": [600, 70],
        "kontekst/a.md": [600, 166], "group:projekt": [900, 0], "group:inne": [1200, 0], "dziwne.md": [1200, 70],
      },
    },
  ];
  for (const c of cases) {
    const layout = L.buildLayout(graphOf(c.files));
    assert.deepEqual(at(layout), c.want, c.name);
  }
  const headers = L.buildLayout(graphOf([file("asystenci/a.md", "asystent")])).nodes.filter((n) => n.type === "header");
  assert.deepEqual(headers.map((h) => [h.label, h.count, h.kind]), [
    ["Asystenci", 1, "asystent"], ["Skille", 0, "skill"], ["Kontekst", 0, "kontekst"], ["Projekty", 0, "projekt"],
  ]);
});

test("projects: loose files first, then a card per folder in Polish order, its card file first", () => {
  const layout = L.buildLayout(graphOf([
    file("projekty/plan.md", "projekt"),
    file("projekty/warsztat-grudzien/zz.md", "projekt"),
    file("projekty/warsztat-grudzien/a/b.md", "projekt"),
    file("projekty/warsztat-grudzien/B.md", "projekt"),
    file("projekty/warsztat-grudzien/README.md", "projekt", { title: "Warsztat w grudniu" }),
    file("projekty/łódź/o-projekcie.md", "projekt"),
    file("projekty/moj_projekt--x/notatka.md", "projekt"),
    file("projekty/lato/README.md", "projekt"),
    file("projekty/lato/O-projekcie.md", "projekt", { title: "Nie ten" }),
  ]));
  const col = layout.nodes.filter((n) => n.category === "projekt").map((n) => [n.type, n.id, n.label, n.y, n.count]);
  assert.deepEqual(col, [
    ["header", "group:projekt", "Projekty", 0, 9],
    ["file", "projekty/plan.md", "plan.md", 70, undefined],
    // README.md wins over o-projekcie.md; without a title the folder name is used.
    ["project", "project:projekty/lato", "Lato", 166, 2],
    ["file", "projekty/lato/README.md", "README.md", 206, undefined],
    ["file", "projekty/lato/O-projekcie.md", "O-projekcie.md", 302, undefined],
    ["project", "project:projekty/łódź", "Łódź", 398, 1],
    ["file", "projekty/łódź/o-projekcie.md", "o-projekcie.md", 438, undefined],
    ["project", "project:projekty/moj_projekt--x", "Moj projekt x", 534, 1],
    ["file", "projekty/moj_projekt--x/notatka.md", "notatka.md", 574, undefined],
    ["project", "project:projekty/warsztat-grudzien", "Warsztat w grudniu", 670, 4],
    ["file", "projekty/warsztat-grudzien/README.md", "README.md", 710, undefined],
    // Then by depth, then by code units (upper case first).
    ["file", "projekty/warsztat-grudzien/B.md", "B.md", 806, undefined],
    ["file", "projekty/warsztat-grudzien/zz.md", "zz.md", 902, undefined],
    ["file", "projekty/warsztat-grudzien/a/b.md", "b.md", 998, undefined],
  ]);
  assert.ok(layout.nodes.every((n) => n.category !== "projekt" || n.x === 900));
});

test("stored places: kept ones win, unknown ids are ignored, unreadable storage counts as none", () => {
  const files = [file("kontekst/a.md", "kontekst"), file("kontekst/b.md", "kontekst")];
  const stored = L.parsePlaces(JSON.stringify({ "kontekst/a.md": { x: 5, y: -7 }, "group:skill": { x: 1, y: 2 }, "gone.md": { x: 9, y: 9 }, "kontekst/b.md": { x: "1", y: 2 } }));
  assert.deepEqual(at(L.buildLayout(graphOf(files), stored)), {
    "group:asystent": [0, 0], "group:skill": [1, 2], "group:kontekst": [600, 0], "kontekst/a.md": [5, -7], "kontekst/b.md": [600, 166], "group:projekt": [900, 0],
  });
  for (const text of [null, "", "{", "[1,2]", "7", "null", '{"a":null}']) assert.equal(L.parsePlaces(text).size, 0, String(text));
  assert.deepEqual(JSON.parse(L.serializePlaces([{ id: "a", x: 1.6, y: -2.5 }, { id: "__proto__", x: 0.4, y: 3 }])), { a: { x: 2, y: -2 }, ["__proto__"]: { x: 0, y: 3 } });
});

test("arrows: counts per file, only between nodes, control offsets bow out leftwards", () => {
  const layout = L.buildLayout(graphOf(
    [file("asystenci/a.md", "asystent"), file("kontekst/k.md", "kontekst"), file("kontekst/l.md", "kontekst")],
    [["asystenci/a.md", "kontekst/k.md"], ["kontekst/l.md", "kontekst/k.md"], ["kontekst/k.md", "asystenci/a.md"], ["kontekst/k.md", "nie-ma.md"]],
  ));
  assert.equal(layout.edges.length, 3);
  const k = layout.nodes.find((n) => n.id === "kontekst/k.md");
  assert.deepEqual([k.incoming, k.outgoing], [2, 1]);
  assert.equal(L.fileTooltip(k), "kontekst/k.md\nCzyta go: 2 · Wskazuje: 1\nKliknij, żeby edytować.");

  for (const [d, o] of [[0, 0], [300, 150], [-100, 62.5], [-400, 125], [-1, 6.25]]) assert.equal(L.controlOffset(d), o, "d=" + d);
  const src = { x: 300, y: 70, w: 240, h: 50 };
  assert.equal(L.arrowPath(src, { x: 600, y: 166, w: 240, h: 60 }), "M542 95C692 95 448 196 598 196");
  // Target left of its source: the first control point goes right of the start
  // and the second left of the end, so the curve loops out instead of folding.
  assert.equal(L.arrowPath(src, { x: 200, y: 70, w: 240, h: 50 }), "M542 95C604.5 95 135.5 95 198 95");
});

test("arrowheads: a closed chevron with its tip on the end, along the last tangent", () => {
  const parse = (d) => [...d.matchAll(/-?[\d.]+/g)].map(Number);
  const cases = [
    // Control points off the ends: the curve arrives horizontally from the left.
    { s: { x: 0, y: 0, w: 100, h: 40 }, t: { x: 300, y: 200, w: 100, h: 40 }, want: [286, 214, 298, 220, 286, 226, 289, 220] },
    // A target to the left still arrives from the left (the control point sits before the end).
    { s: { x: 300, y: 0, w: 100, h: 40 }, t: { x: 0, y: 0, w: 100, h: 40 }, want: [-14, 14, -2, 20, -14, 26, -11, 20] },
  ];
  for (const c of cases) assert.deepEqual(parse(L.arrowHead(c.s, c.t)), c.want, JSON.stringify(c.t));
  // Same column: no control offset, so the head follows the straight line
  // from the source's right edge back to the target's left edge.
  const [bx, by, tx, ty] = parse(L.arrowHead({ x: 0, y: 0, w: 96, h: 40 }, { x: 0, y: 300, w: 96, h: 40 })).slice(0, 4);
  assert.deepEqual([tx, ty], [-2, 320]);
  const dir = [(-2 - 98) / Math.hypot(100, 300), 300 / Math.hypot(100, 300)];
  // The back corner lies 12 behind the tip along that line and 6 to its side.
  const back = [tx - bx, ty - by];
  assert.ok(Math.abs(back[0] * dir[0] + back[1] * dir[1] - 12) < 0.2 && Math.abs(Math.abs(back[0] * -dir[1] + back[1] * dir[0]) - 6) < 0.2, JSON.stringify(back));
});

test("fit: scale inside the padding, centred, then pushed off short margins", () => {
  const cases = [
    // Small graph: k capped at 1.8 and centred with room to spare.
    { b: { x: 0, y: 0, w: 100, h: 50 }, W: 1000, H: 800, want: { x: 410, y: 355, k: 1.8 } },
    // Height decides; centred, the bottom margin (96) is 8 short of its padding.
    { b: { x: 0, y: 0, w: 936, h: 300 }, W: 1000, H: 400, want: { x: (1000 - 936 * 208 / 300) / 2, y: 88, k: 208 / 300 } },
    { b: { x: -300, y: 0, w: 1200, h: 608 }, W: 1264, H: 800, want: { x: 332, y: 88, k: 1 } },
    // Too large even at the smallest zoom: the scale stops at 0.2, the equal
    // shortfalls left and right cancel, top and bottom leave 16 up.
    { b: { x: 0, y: 0, w: 100000, h: 100 }, W: 1000, H: 800, want: { x: -9500, y: 390, k: 0.2 } },
    { b: { x: 0, y: 0, w: 100, h: 100000 }, W: 1000, H: 800, want: { x: 490, y: -9616, k: 0.2 } },
  ];
  for (const c of cases) {
    const v = L.fitView(c.b, c.W, c.H);
    for (const key of ["x", "y", "k"]) assert.ok(Math.abs(v[key] - c.want[key]) < 1e-9, JSON.stringify({ c, v }));
  }
  assert.deepEqual(L.nodeBounds([]), { x: 0, y: 0, w: 1, h: 1 });
  assert.deepEqual(L.nodeBounds([{ x: 10, y: 20, w: 0, h: 0 }]), { x: 10, y: 20, w: 1, h: 1 });
  assert.deepEqual([0, 0.25, 0.5, 0.75, 1].map(L.easeInOutCubic), [0, 0.0625, 0.5, 0.9375, 1]);
});

test("zoom keeps the point under the pointer, within 0.2 to 1.8; the wheel's factor by unit", () => {
  const v = { x: 100, y: 50, k: 1 };
  const z = L.zoomAt(v, 400, 300, 1.5);
  // The graph point under (400, 300) stays there.
  assert.equal((400 - z.x) / z.k, (400 - v.x) / v.k);
  assert.equal((300 - z.y) / z.k, (300 - v.y) / v.k);
  assert.equal(L.zoomAt(v, 0, 0, 9).k, 1.8);
  assert.equal(L.zoomAt(v, 0, 0, 0.01).k, 0.2);
  for (const [dy, mode, ctrl, want] of [[100, 0, false, 2 ** -0.2], [3, 1, false, 2 ** -0.15], [-1, 2, false, 2], [10, 0, true, 2 ** -0.2], [0, 0, false, 1]]) {
    assert.ok(Math.abs(L.wheelFactor(dy, mode, ctrl) - want) < 1e-12, `${dy} ${mode} ${ctrl}`);
  }
});

test("mini map: the union of nodes and the visible area fits inside its margin", () => {
  for (const [bounds, visible] of [
    [{ x: 0, y: 0, w: 2000, h: 500 }, { x: 100, y: 100, w: 800, h: 600 }],
    [{ x: 0, y: 0, w: 100, h: 100 }, { x: -5000, y: 3000, w: 1000, h: 500 }],
  ]) {
    const f = L.miniMapFrame(bounds, visible);
    for (const r of [bounds, visible]) {
      const [x0, y0, x1, y1] = [(r.x - f.ox) * f.scale, (r.y - f.oy) * f.scale, (r.x + r.w - f.ox) * f.scale, (r.y + r.h - f.oy) * f.scale];
      assert.ok(x0 >= 5 - 1e-9 && y0 >= 5 - 1e-9 && x1 <= 195 + 1e-9 && y1 <= 145 + 1e-9, JSON.stringify({ r, f }));
    }
  }
});

test("statistics line", () => {
  const cases = [
    [0, 0, {}, "0 plików · 0 powiązań"],
    [3, 2, { truncated: true }, "3 plików · 2 powiązań (pokazuję część)"],
    [3, 2, { skipped: 4, limits: { maxFileBytes: 150400 } }, "3 plików · 2 powiązań · pominięte: 4 (ponad 150 KB)"],
    [3, 2, { truncated: true, skipped: 1, limits: {} }, "3 plików · 2 powiązań (pokazuję część) · pominięte: 1 (ponad 200 KB)"],
  ];
  for (const [files, arrows, graph, want] of cases) assert.equal(L.statsText(files, arrows, graph), want);
});

// ---- the view module with a fake frame ----

function makeDiagram({ answers = [], online = true, storage, openNewFile = true, before } = {}) {
  const clock = new FakeClock();
  const page = makePage("https://orvela.pl/czat/", {
    html: '<!doctype html><html><body><div id="cz-diagram"></div><div id="cz-editor" hidden></div></body></html>',
    clock, storage,
  });
  const hub = new Map();
  const requests = [];
  const opened = [];
  const newFiles = [];
  const views = [];
  const escapes = new Map();
  const state = { view: "czat", file: null };
  const ctx = {
    window: page.window, document: page.document, state,
    api(method, path) {
      requests.push({ method, path, at: clock.now });
      const next = answers.length ? answers.shift() : { error: { status: 0, code: "siec", message: "x" } };
      if (typeof next === "function") return next();
      return next.error ? Promise.reject(next.error) : Promise.resolve(next.value);
    },
    online: () => online,
    on(event, fn) {
      if (!hub.has(event)) hub.set(event, []);
      hub.get(event).push(fn);
    },
    emit(event, ...args) {
      for (const fn of hub.get(event) || []) fn(...args);
    },
    setView(name) {
      const previous = state.view;
      state.view = name;
      views.push(name);
      ctx.emit("view", name, previous);
    },
    openFile(path) {
      opened.push(path);
    },
    onEscape(name, isOpen, close) {
      escapes.set(name, { isOpen, close });
    },
  };
  if (openNewFile) ctx.openNewFile = (kind) => newFiles.push(kind);
  if (before) before(page.window);
  D.install(ctx);
  const root = page.document.getElementById("cz-diagram");
  const button = (text) => [...root.querySelectorAll("button")].find((b) => b.textContent === text || b.title === text);
  const card = (id) => [...root.querySelectorAll(".cz-dg-node")].find((n) => n.dataset.czNodeId === id);
  const pointer = (target, type, x, y, extra = {}) =>
    target.dispatchEvent(new page.window.PointerEvent(type, { bubbles: true, cancelable: true, pointerId: 1, pointerType: "mouse", button: 0, clientX: x, clientY: y, ...extra }));
  return { page, clock, ctx, requests, opened, newFiles, views, escapes, root, button, card, pointer, state };
}

// Moves the clock on in steps, letting the answers of the fake API arrive in between.
async function advance(clock, ms, step = 500) {
  for (let t = 0; t < ms; t += step) {
    await settle();
    clock.tick(Math.min(step, ms - t));
  }
  await settle();
}
const nextFrame = () => new Promise((r) => setTimeout(r, 40));

const GRAPH = graphOf(
  [file("asystenci/a.md", "asystent", { label: "@a", title: "Asystent <b>A</b>" }), file("kontekst/k.md", "kontekst"), file("kontekst/l.md", "kontekst"), file("notatki/n.md", "notatka")],
  [["asystenci/a.md", "kontekst/k.md"], ["kontekst/l.md", "kontekst/k.md"]],
);

test("a network failure retries after 3, 6, 12, 24 and then every 30 s, only while the view is shown", async () => {
  const d = makeDiagram();
  await settle();
  assert.equal(d.requests.length, 0, "nothing is loaded before the view is shown");
  d.ctx.setView("diagram");
  await settle();
  await advance(d.clock, 135000);
  assert.deepEqual(d.requests.map((r) => r.at), [0, 3000, 9000, 21000, 45000, 75000, 105000, 135000]);
  assert.deepEqual(d.requests[0], { method: "GET", path: "/graph", at: 0 });

  // "Spróbuj ponownie" starts the schedule over.
  await advance(d.clock, 10000);
  d.button("Spróbuj ponownie").click();
  await advance(d.clock, 3000);
  assert.deepEqual(d.requests.slice(-2).map((r) => r.at), [145000, 148000]);

  d.ctx.setView("czat");
  await advance(d.clock, 600000);
  assert.equal(d.requests.length, 10, "no request after leaving the view");
});

test("a load that fails after the view was left schedules no retry", async () => {
  let fail;
  const d = makeDiagram({ answers: [() => new Promise((_, reject) => { fail = reject; })] });
  d.ctx.setView("diagram");
  d.ctx.setView("pliki");
  fail({ status: 0, code: "siec", message: "x" });
  await settle();
  d.clock.tick(120000);
  await settle();
  assert.equal(d.requests.length, 1);
  assert.equal(d.root.querySelector(".cz-dg-error").hidden, false, "the failure is still shown");
});

test("failure texts follow the error and the online state", async () => {
  const cases = [
    [{ status: 0, code: "siec", message: "m" }, true, "Czat chwilowo nie odpowiada. Łączę ponownie...", 2],
    [{ status: 503, code: "siec", message: "Brak dostępu do internetu." }, false, "Brak internetu. Połączę się ponownie, gdy wróci.", 2],
    [{ status: 500, code: "blad", message: "Błąd czatu (500). Spróbuj ponownie." }, true, "Nie udało się wczytać plików: Błąd czatu (500). Spróbuj ponownie.", 1],
    [{ status: 401, code: "brak_logowania", message: "Zaloguj się ponownie." }, true, null, 1],
  ];
  for (const [error, online, text, requests] of cases) {
    const d = makeDiagram({ answers: [{ error }, { error }], online });
    d.ctx.setView("diagram");
    await settle();
    const bar = d.root.querySelector(".cz-dg-error");
    assert.equal(bar.hidden ? null : bar.querySelector(".cz-dg-error-text").textContent, text, error.code);
    d.clock.tick(3000);
    await settle();
    assert.equal(d.requests.length, requests, "retries only after a network failure: " + error.code);
  }
});

test("an answer of an older request is dropped; success hides the error bar", async () => {
  let first;
  const d = makeDiagram({ answers: [() => new Promise((r) => { first = r; }), { value: GRAPH }] });
  d.ctx.setView("diagram");
  d.button("Odśwież").click();
  await settle();
  first(graphOf([file("stare.md", "inne")]));
  await settle();
  assert.equal(d.root.querySelector(".cz-dg-stats").textContent, "4 plików · 2 powiązań");
  assert.equal(d.card("stare.md"), undefined);
  assert.equal(d.root.querySelector(".cz-dg-error").hidden, true);
  // Files changed while shown: loaded again.
  d.ctx.emit("files");
  await settle();
  assert.equal(d.requests.length, 3);
});

test("cards: text from the folder stays text; headers and legend", async () => {
  const g = graphOf([file("kontekst/<img src=x onerror=alert(1)>.md", "kontekst", { label: "<b>x</b>", title: "<i>t</i>" })]);
  const d = makeDiagram({ answers: [{ value: g }] });
  d.ctx.setView("diagram");
  await settle();
  const c = d.card("kontekst/<img src=x onerror=alert(1)>.md");
  assert.equal(d.root.querySelector("img, b, i"), null);
  assert.deepEqual([...c.children].map((e) => e.textContent), ["<b>x</b>", "<i>t</i>", "kontekst/<img src=x onerror=alert(1)>.md"]);
  assert.equal(c.title, "kontekst/<img src=x onerror=alert(1)>.md\nCzyta go: 0 · Wskazuje: 0\nKliknij, żeby edytować.");
  assert.equal(c.tabIndex, 0);
  const headers = [...d.root.querySelectorAll(".cz-dg-header")].map((h) => [h.querySelector(".cz-dg-head-label").textContent, h.querySelector(".cz-dg-count").textContent, h.querySelector("button")?.title]);
  assert.deepEqual(headers, [["Asystenci", "0", "Dodaj: asystenci"], ["Skille", "0", "Dodaj: skille"], ["Kontekst", "1", "Dodaj: kontekst"], ["Projekty", "0", "Dodaj: projekty"]]);
  assert.deepEqual([...d.root.querySelectorAll(".cz-dg-legend-item")].map((e) => e.textContent), ["Kontekst"]);
});

test("pointer gestures: under 3 px opens the file, a drag stores whole places, a cancel only saves", async () => {
  const d = makeDiagram({ answers: [{ value: GRAPH }] });
  d.ctx.setView("diagram");
  await settle();
  const k = d.card("kontekst/k.md");
  const stored = () => d.page.window.localStorage.getItem(L.PLACES_KEY);

  d.pointer(k, "pointerdown", 100, 100);
  d.pointer(k, "pointermove", 102, 100);
  d.pointer(k, "pointerup", 102, 100);
  assert.deepEqual(d.opened, ["kontekst/k.md"]);
  assert.equal(stored(), null);

  d.pointer(k, "pointerdown", 100, 100);
  d.pointer(k, "pointermove", 120.4, 100);
  d.pointer(k, "pointermove", 140.4, 110.6);
  d.pointer(k, "pointerup", 140.4, 110.6);
  assert.deepEqual(d.opened, ["kontekst/k.md"], "a moved card does not open");
  const places = JSON.parse(stored());
  assert.deepEqual(places["kontekst/k.md"], { x: 640, y: 81 });
  assert.deepEqual(places["group:kontekst"], { x: 600, y: 0 }, "every node is stored");

  // Cancelled after moving: saved, not opened; cancelled unmoved: nothing.
  const l = d.card("kontekst/l.md");
  d.pointer(l, "pointerdown", 0, 0);
  d.pointer(l, "pointermove", 0, 10);
  d.pointer(l, "pointercancel", 0, 10);
  assert.deepEqual(JSON.parse(stored())["kontekst/l.md"], { x: 600, y: 176 });
  d.pointer(l, "pointerdown", 0, 0);
  d.pointer(l, "pointercancel", 0, 0);
  // Not the primary button, a header and the "+" button open nothing.
  d.pointer(l, "pointerdown", 0, 0, { button: 2 });
  d.pointer(l, "pointerup", 0, 0, { button: 2 });
  const header = d.card("group:kontekst");
  d.pointer(header, "pointerdown", 0, 0);
  d.pointer(header, "pointerup", 0, 0);
  assert.deepEqual(d.opened, ["kontekst/k.md"]);

  // The places survive a new build and "Ułóż od nowa" forgets them.
  d.ctx.setView("czat");
  d.ctx.setView("diagram");
  await settle();
  d.ctx.api = () => Promise.resolve(GRAPH);
  d.button("Odśwież").click();
  await settle();
  assert.equal(d.card("kontekst/k.md").style.transform, "translate(640px, 81px)");
  d.button("Ułóż od nowa").click();
  assert.equal(stored(), null);
  assert.equal(d.card("kontekst/k.md").style.transform, "translate(600px, 70px)");
});

test("a new graph during a drag keeps the moved card where it was let go; a lost mouse release is forgotten", async () => {
  const d = makeDiagram({ answers: [{ value: GRAPH }, { value: GRAPH }] });
  d.ctx.setView("diagram");
  await settle();
  d.pointer(d.card("kontekst/k.md"), "pointerdown", 0, 0);
  d.pointer(d.card("kontekst/k.md"), "pointermove", 30, 0);
  d.ctx.emit("files");
  await settle();
  assert.equal(d.card("kontekst/k.md").style.transform, "translate(630px, 70px)");
  d.pointer(d.card("kontekst/k.md"), "pointerup", 30, 0);
  assert.deepEqual(d.opened, [], "the ended drag opens nothing");
  // A press whose release went elsewhere, then a click: the click opens the file.
  d.pointer(d.card("kontekst/l.md"), "pointerdown", 0, 0, { pointerId: 5 });
  d.pointer(d.card("kontekst/l.md"), "pointerdown", 0, 0, { pointerId: 6 });
  d.pointer(d.card("kontekst/l.md"), "pointerup", 0, 0, { pointerId: 6 });
  assert.deepEqual(d.opened, ["kontekst/l.md"]);
});

test("a second pointer turns a moved drag into a pinch, saving the places first", async () => {
  const d = makeDiagram({ answers: [{ value: GRAPH }] });
  d.ctx.setView("diagram");
  await settle();
  const k = d.card("kontekst/k.md");
  d.pointer(k, "pointerdown", 0, 0, { pointerType: "touch" });
  d.pointer(k, "pointermove", 0, 30, { pointerType: "touch" });
  d.pointer(k, "pointerdown", 100, 30, { pointerType: "touch", pointerId: 2 });
  assert.deepEqual(JSON.parse(d.page.window.localStorage.getItem(L.PLACES_KEY))["kontekst/k.md"], { x: 600, y: 100 });
  // Spreading the fingers scales; the card stays where the pinch began.
  d.pointer(k, "pointermove", 200, 30, { pointerType: "touch", pointerId: 2 });
  d.pointer(k, "pointermove", 200, 40, { pointerType: "touch" });
  d.pointer(k, "pointerup", 200, 30, { pointerType: "touch", pointerId: 2 });
  d.pointer(k, "pointerup", 200, 40, { pointerType: "touch" });
  await nextFrame();
  assert.equal(k.style.transform, "translate(600px, 100px)");
  assert.deepEqual(d.opened, []);
});

test("keyboard and focus: Enter or Space opens a focused card, focus highlights its neighbours", async () => {
  const d = makeDiagram({ answers: [{ value: GRAPH }] });
  d.ctx.setView("diagram");
  await settle();
  const canvas = d.root.querySelector(".cz-dg-canvas");
  const a = d.card("asystenci/a.md");
  a.focus();
  assert.ok(canvas.classList.contains("cz-dg-has-focus"));
  const lit = [...d.root.querySelectorAll(".cz-dg-lit")].map((e) => e.dataset.czNodeId);
  assert.deepEqual(lit.sort(), ["asystenci/a.md", "kontekst/k.md"]);
  const high = d.root.querySelectorAll(".cz-dg-high .cz-dg-edge");
  assert.equal(high.length, 1);
  assert.equal(high[0].getAttribute("marker-end"), "url(#cz-dg-arrow-asystent)");
  assert.equal(high[0].getAttribute("data-cat"), "asystent", "in the colour of its source's category");
  for (const key of ["Enter", " ", "a"]) a.dispatchEvent(new d.page.window.KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  assert.deepEqual(d.opened, ["asystenci/a.md", "asystenci/a.md"]);
  a.blur();
  assert.equal(canvas.classList.contains("cz-dg-has-focus"), false);
  assert.equal(d.root.querySelectorAll(".cz-dg-high .cz-dg-edge").length, 0);

  // The file open in the shown drawer is the focus when nothing is hovered.
  d.state.file = { path: "kontekst/l.md" };
  d.page.document.getElementById("cz-editor").hidden = false;
  await settle();
  assert.ok(d.card("kontekst/l.md").classList.contains("cz-dg-selected"));
  assert.deepEqual([...d.root.querySelectorAll(".cz-dg-lit")].map((e) => e.dataset.czNodeId).sort(), ["kontekst/k.md", "kontekst/l.md"]);
  d.page.document.getElementById("cz-editor").hidden = true;
  await settle();
  assert.equal(d.root.querySelector(".cz-dg-selected, .cz-dg-lit"), null, "a closed drawer highlights nothing");
});

test("adding: the header's + and the Dodaj menu open the new-file dialog, without it the Files tab", async () => {
  const d = makeDiagram({ answers: [{ value: GRAPH }] });
  d.ctx.setView("diagram");
  await settle();
  d.card("group:skill").querySelector("button").click();
  const menu = d.root.querySelector(".cz-dg-menu");
  d.button("Dodaj").click();
  assert.equal(menu.hidden, false);
  assert.deepEqual([...menu.children].map((b) => b.textContent), ["asystent", "kontekst", "skill", "projekt", "inny plik"]);
  assert.equal(d.escapes.get("diagram-add").isOpen(), true);
  d.escapes.get("diagram-add").close();
  assert.equal(menu.hidden, true);
  d.button("Dodaj").click();
  d.root.querySelector(".cz-dg-canvas").dispatchEvent(new d.page.window.PointerEvent("pointerdown", { bubbles: true }));
  assert.equal(menu.hidden, true, "a click elsewhere closes it");
  d.button("Dodaj").click();
  d.button("inny plik").click();
  assert.equal(menu.hidden, true);
  d.button("Dodaj").click();
  d.ctx.setView("czat");
  assert.equal(menu.hidden, true, "leaving the view closes it");
  assert.deepEqual(d.newFiles, ["skill", "plik"]);

  const without = makeDiagram({ answers: [{ value: GRAPH }], openNewFile: false });
  without.ctx.setView("diagram");
  await settle();
  without.card("group:projekt").querySelector("button").click();
  assert.deepEqual(without.views, ["diagram", "pliki"]);
});

test("fit: on entering and after Ułóż od nowa once the canvas has a size; a jump under reduced motion", async () => {
  const d = makeDiagram({ answers: [{ value: GRAPH }, { value: GRAPH }] });
  const w = d.page.window;
  // jsdom lays nothing out: cards of 240 × 60 in a canvas of 1000 × 700.
  Object.defineProperty(w.HTMLElement.prototype, "offsetWidth", { get() { return this.classList.contains("cz-dg-node") ? 240 : 0; } });
  Object.defineProperty(w.HTMLElement.prototype, "offsetHeight", { get() { return this.classList.contains("cz-dg-node") ? 60 : 0; } });
  const canvas = d.root.querySelector(".cz-dg-canvas");
  let size = [0, 0];
  Object.defineProperty(canvas, "clientWidth", { get: () => size[0] });
  Object.defineProperty(canvas, "clientHeight", { get: () => size[1] });
  let reduced = true;
  w.matchMedia = (q) => ({ matches: reduced && q.includes("reduced-motion"), media: q });
  const transform = () => d.root.querySelector(".cz-dg-viewport").style.transform;
  const frames = () => new Promise((r) => setTimeout(r, 60));

  d.ctx.setView("diagram");
  await settle();
  await frames();
  assert.equal(transform(), "translate(0px, 0px) scale(1)", "no fit without a size");
  size = [1000, 700];
  w.dispatchEvent(new w.Event("resize"));
  await frames();
  // Columns at 0..900 with 240-wide cards, rows to 70 + 96 + 60.
  const want = L.fitView({ x: 0, y: 0, w: 1440, h: 226 }, 1000, 700);
  assert.equal(transform(), `translate(${want.x}px, ${want.y}px) scale(${want.k})`);

  // A pan stays through a reload of the graph; "Ułóż od nowa" fits again, animated.
  d.pointer(canvas, "pointerdown", 500, 500);
  d.pointer(canvas, "pointermove", 400, 450);
  d.pointer(canvas, "pointerup", 400, 450);
  await frames();
  const panned = `translate(${want.x - 100}px, ${want.y - 50}px) scale(${want.k})`;
  assert.equal(transform(), panned);
  d.button("Odśwież").click();
  await settle();
  await frames();
  assert.equal(transform(), panned);
  reduced = false;
  d.button("Ułóż od nowa").click();
  const fitted = `translate(${want.x}px, ${want.y}px) scale(${want.k})`;
  const seen = new Set([transform()]);
  for (const end = Date.now() + 3000; transform() !== fitted && Date.now() < end;) {
    await new Promise((r) => setTimeout(r, 4));
    seen.add(transform());
  }
  assert.equal(transform(), fitted);
  assert.ok(seen.size >= 3, "eased through views between: " + seen.size);
});

// A page whose fonts announce loading when the test says, with card heights and
// the canvas's size the test sets; `arrows(h)` is the lower layer for cards of
// height h in the test graph.
function measuredPage() {
  const page = { fontListeners: [], cardHeight: 40, canvas: [1000, 700] };
  page.before = (w) => {
    w.document.fonts = { ready: new Promise(() => {}), addEventListener: (type, fn) => type === "loadingdone" && page.fontListeners.push(fn) };
    Object.defineProperty(w.HTMLElement.prototype, "offsetWidth", { get() { return this.classList.contains("cz-dg-node") ? 240 : 0; } });
    Object.defineProperty(w.HTMLElement.prototype, "offsetHeight", { get() { return this.classList.contains("cz-dg-node") ? page.cardHeight : 0; } });
    for (const [prop, i] of [["clientWidth", 0], ["clientHeight", 1]]) {
      Object.defineProperty(w.HTMLDivElement.prototype, prop, { get() { return this.classList.contains("cz-dg-canvas") ? page.canvas[i] : 0; } });
    }
  };
  page.fontsLoaded = () => { for (const fn of page.fontListeners) fn(); };
  page.arrows = (h) => {
    const a = { x: 0, y: 70, w: 240, h };
    const k = { x: 600, y: 70, w: 240, h };
    const l = { x: 600, y: 166, w: 240, h };
    return L.arrowPath(a, k) + L.arrowPath(l, k);
  };
  return page;
}

test("cards are measured again when the page's fonts have loaded, and their arrows follow", async () => {
  const page = measuredPage();
  const d = makeDiagram({ answers: [{ value: GRAPH }], before: page.before });
  d.ctx.setView("diagram");
  await settle();
  const lines = () => d.root.querySelector(".cz-dg-edge-all").getAttribute("d");
  assert.equal(lines(), page.arrows(40));
  page.cardHeight = 56;
  page.fontsLoaded();
  assert.equal(lines(), page.arrows(56));
});

test("fonts that load while the view is hidden are measured when it is shown again", async () => {
  const page = measuredPage();
  // One graph, then every load fails: showing the view again builds nothing new.
  const d = makeDiagram({ answers: [{ value: GRAPH }], before: page.before });
  d.ctx.setView("diagram");
  await settle();
  const lines = () => d.root.querySelector(".cz-dg-edge-all").getAttribute("d");
  assert.equal(lines(), page.arrows(40));
  d.ctx.setView("pliki");
  page.canvas = [0, 0];
  page.cardHeight = 56;
  page.fontsLoaded();
  page.canvas = [1000, 700];
  d.ctx.setView("diagram");
  await settle();
  assert.equal(d.root.querySelector(".cz-dg-error").hidden, false, "the reload failed");
  assert.equal(lines(), page.arrows(56));
  d.ctx.setView("czat");
});

test("unreadable stored places count as none", async () => {
  const d = makeDiagram({ answers: [{ value: GRAPH }], storage: { [L.PLACES_KEY]: "{nie json" } });
  d.ctx.setView("diagram");
  await settle();
  assert.equal(d.card("kontekst/k.md").style.transform, "translate(600px, 70px)");
});
