// The chat's file diagram in the real window: a graph of 2,000 files and 6,000
// arrows, its full layout and draw and one pan frame, each against a page of
// the same number of empty boxes and plain SVG lines that only moves one
// transform. Prints ratios (this machine is noisy; times only for reference).
// Needs the test build (build/orvela-test) and an X display.
// Run: DISPLAY=:N node bench/diagram_draw.mjs
// Knobs: DG_FILES, DG_EDGES, DG_FRAMES (pan frames), DG_ROUNDS (best of), DG_CSS
// (a style sheet added to the diagram's page, to try what a rule costs).
import fs from "node:fs";
import path from "node:path";
import { BUILD_DIR, inPage, startApp, waitForLoad, APP_ORIGIN } from "../tests/e2e/lib/rig.mjs";

if (!process.env.DISPLAY || !fs.existsSync(path.join(BUILD_DIR, "orvela-test"))) {
  console.log("skipped: needs an X display (DISPLAY) and the test build");
  process.exit(0);
}

const FILES = Number(process.env.DG_FILES || 2000);
const EDGES = Number(process.env.DG_EDGES || 6000);
const FRAMES = Number(process.env.DG_FRAMES || 60);
const ROUNDS = Number(process.env.DG_ROUNDS || 3);

const app = await startApp({ name: "bench-diagram" });
try {
  await app.driver.manage().setTimeouts({ script: 300000 });
  await app.driver.get(APP_ORIGIN + "/__test/plain.html");
  await waitForLoad(app.driver);
  const r = await inPage(app.driver, async (FILES, EDGES, FRAMES, HIDE, ROUNDS) => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    const forceLayout = (el) => el.getBoundingClientRect().width + document.body.offsetHeight;
    // The clock is coarse (1 ms): means over many frames, not medians.
    const median = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
    const stage = () => {
      document.body.replaceChildren();
      document.body.style.margin = "0";
      const box = document.createElement("div");
      box.style.cssText = "position:relative;width:1400px;height:900px;overflow:hidden";
      document.body.append(box);
      return box;
    };
    // Pans continuously, one pointer step per frame. `sync`: from the start of
    // the frame through the redraw to a forced style and layout; `interval`:
    // frame to frame, which includes the paint.
    const pan = async (move, probe) => {
      const sync = [];
      const interval = [];
      let last = await frame();
      for (let i = 1; i <= FRAMES; i++) {
        let start = 0;
        requestAnimationFrame(() => { start = performance.now(); });
        move(i);
        await new Promise((resolve) => requestAnimationFrame(() => {
          forceLayout(probe);
          sync.push(performance.now() - start);
          resolve();
        }));
        const now = await frame();
        interval.push(now - last);
        last = now;
      }
      return { sync: median(sync), interval: median(interval) };
    };

    // A graph over all columns, with mentions spread among the files.
    let seed = 7;
    const rnd = (n) => {
      seed = (seed + 0x6d2b79f5) | 0;
      let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
      t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
      return ((t ^ (t >>> 14)) >>> 0) % n;
    };
    const folders = ["asystenci", "skille/x", "kontekst", "firma", "projekty/p" , "notatki", "magazyn-tresci", "inne"];
    const cats = ["asystent", "skill", "kontekst", "firma", "projekt", "notatka", "magazyn", "inne"];
    const files = Array.from({ length: FILES }, (_, i) => {
      const c = i % folders.length;
      const folder = c === 4 ? "projekty/p" + (i % 40) : folders[c];
      return { path: `${folder}/plik-${i}.md`, category: cats[c], label: `plik-${i}.md`, title: "Plik numer " + i, mtimeMs: 0, size: 100 };
    });
    const seen = new Set();
    const edges = [];
    while (edges.length < EDGES) {
      const s = files[rnd(FILES)].path;
      const t = files[rnd(FILES)].path;
      if (s === t || seen.has(s + "->" + t)) continue;
      seen.add(s + "->" + t);
      edges.push({ id: s + "->" + t, source: s, target: t });
    }
    const graph = { root: "x", files, edges, truncated: false, skipped: 0, limits: { maxFileBytes: 200000, maxFiles: 1000 } };

    // The page of empty boxes and plain lines.
    const baseline = async () => {
      const box = stage();
      await frame();
      const t0 = performance.now();
      const viewport = document.createElement("div");
      viewport.style.cssText = "position:absolute;left:0;top:0;transform-origin:0 0";
      const pos = files.map((_, i) => [(i % 9) * 300, Math.floor(i / 9) * 96]);
      for (const [x, y] of pos) {
        const b = document.createElement("div");
        b.style.cssText = "position:absolute;left:0;top:0;width:240px;height:60px;border:1px solid #ccc";
        b.style.transform = `translate(${x}px, ${y}px)`;
        viewport.append(b);
      }
      const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
      svg.style.cssText = "position:absolute;inset:0;width:100%;height:100%;overflow:visible";
      const g = document.createElementNS("http://www.w3.org/2000/svg", "g");
      for (let i = 0; i < EDGES; i++) {
        const [x1, y1] = pos[rnd(FILES)];
        const [x2, y2] = pos[rnd(FILES)];
        const l = document.createElementNS("http://www.w3.org/2000/svg", "line");
        l.setAttribute("x1", x1 + 240); l.setAttribute("y1", y1 + 30); l.setAttribute("x2", x2); l.setAttribute("y2", y2 + 30);
        l.setAttribute("stroke", "#999");
        g.append(l);
      }
      svg.append(g);
      box.append(svg, viewport);
      forceLayout(viewport.lastChild);
      const draw = performance.now() - t0;
      const move = (i) => {
        viewport.style.transform = `translate(${-i * 4}px, ${-i * 3}px) scale(0.5)`;
        g.setAttribute("transform", `translate(${-i * 4} ${-i * 3}) scale(0.5)`);
      };
      move(0);
      await frame();
      await frame();
      return { draw, ...(await pan(move, viewport.lastChild)) };
    };

    const diagram = async () => {
      const box = stage();
      const link = document.createElement("link");
      link.rel = "stylesheet";
      link.href = "/czat/diagram.css";
      await new Promise((resolve, reject) => { link.onload = resolve; link.onerror = reject; document.head.append(link); });
      const mod = await import("/czat/diagram.js");
      const host = document.createElement("div");
      host.id = "cz-diagram";
      host.style.cssText = "position:absolute;inset:0";
      box.append(host);
      const hub = new Map();
      let answer = new Promise(() => {});
      const ctx = {
        window, document, state: { view: "czat", file: null },
        api: () => answer,
        online: () => true,
        on: (e, fn) => hub.set(e, [...(hub.get(e) || []), fn]),
        openFile() {}, setView() {}, onEscape() {},
      };
      mod.install(ctx);
      if (HIDE && !document.getElementById("bench-css")) {
        const st = document.createElement("style");
        st.id = "bench-css";
        st.textContent = HIDE;
        document.head.append(st);
      }
      for (const fn of hub.get("view")) fn("diagram", "czat");
      await frame();
      answer = Promise.resolve(graph);
      const t0 = performance.now();
      await ctx.diagram.reload();
      const canvas = host.querySelector(".cz-dg-canvas");
      const last = host.querySelector(".cz-dg-viewport").lastChild;
      forceLayout(last);
      const draw = performance.now() - t0;
      // Let the fit finish, then pan from an empty spot of the canvas.
      for (let i = 0; i < 30; i++) await frame();
      const ev = (type, x, y) => canvas.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, pointerId: 1, pointerType: "mouse", button: 0, clientX: x, clientY: y }));
      ev("pointerdown", 700, 880);
      const result = await pan((i) => ev("pointermove", 700 - i * 4, 880 - i * 3), last);
      ev("pointerup", 700 - FRAMES * 4, 880 - FRAMES * 3);
      const counts = [host.querySelectorAll(".cz-dg-file").length, (host.querySelector(".cz-dg-edge-all").getAttribute("d") || "").split("M").length - 1];
      return { draw, ...result, counts };
    };

    // Rounds in turn, each side's best kept: the machine's load comes and goes.
    const runs = { b: [], d: [] };
    for (let i = 0; i < ROUNDS; i++) {
      runs.b.push(await baseline());
      runs.d.push(await diagram());
    }
    const best = (list) => ({
      ...list[0],
      draw: Math.min(...list.map((x) => x.draw)),
      sync: Math.min(...list.map((x) => x.sync)),
      interval: Math.min(...list.map((x) => x.interval)),
    });
    return { b: best(runs.b), d: best(runs.d) };
  }, FILES, EDGES, FRAMES, process.env.DG_CSS || "", ROUNDS);
  if (r.error) throw new Error(r.error);
  const { b, d } = r.value;
  const f = (x) => x.toFixed(1);
  console.log(`diagram: ${d.counts[0]} file cards, ${d.counts[1]} arrows (WebKitGTK window, Xvfb)`);
  console.log(`full layout and draw: diagram ${f(d.draw)} ms, boxes and lines ${f(b.draw)} ms, ratio ${(d.draw / b.draw).toFixed(2)} (goal at most 3)`);
  // The page's clock counts whole milliseconds: a ratio to a time below one means little.
  const syncRatio = b.sync >= 1 ? `ratio ${(d.sync / b.sync).toFixed(2)}` : "the plain page's below the clock's 1 ms resolution";
  console.log(`pan frame, script to layout: diagram ${f(d.sync)} ms, plain ${f(b.sync)} ms, ${syncRatio}`);
  console.log(`pan frame, frame to frame: diagram ${f(d.interval)} ms, plain ${f(b.interval)} ms, ratio ${(d.interval / b.interval).toFixed(2)} (goal at most 1.5)`);
} finally {
  await app.stop();
}
