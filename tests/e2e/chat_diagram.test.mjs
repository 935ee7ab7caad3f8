// The chat page's file diagram in the real window against the fake chat
// backend: an empty folder, cards and arrows, opening a file by a short press,
// dragging a card (its place survives a reload; "Ułóż od nowa" forgets it), the
// wheel, and the retries while the chat does not answer.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { By } from "selenium-webdriver";
import { BUILD_DIR } from "./lib/rig.mjs";
import { startChatApp, stopChatApp, sleep, waitFor as waitUntil } from "./lib/chat_page.mjs";
import { importModule } from "../js/lib/page-script.mjs";

const graphCore = await importModule("czat/graph-core.js");

let rig;
let app;

before(async () => ({ rig, app } = await startChatApp("chat-diagram")));
after(() => stopChatApp(app, rig));

const PLACES_KEY = "orvela:czat:positions-v1";

// A wait that times out leaves a picture of the window behind.
const waitFor = (check, what, ms = 10000) => waitUntil(check, what, ms).catch(async (e) => {
  await screenshot("czat-diagram-timeout").catch(() => {});
  throw e;
});

const js = (code, ...args) => app.driver.executeScript(code, ...args);
const textOf = (css) => js("const n = document.querySelector(arguments[0]); return n ? n.textContent : null;", css);
const waitText = (css, want, ms) => waitFor(async () => {
  const t = await textOf(css);
  return (typeof want === "string" ? t === want : want.test(t || "")) && t;
}, css + " to read " + want, ms);
// Cards are found by their node id through the page's own escaping.
const card = (id) => app.driver.findElement(By.css(`.cz-dg-node[data-cz-node-id="${id.replace(/["\\]/g, "\\$&")}"]`));
const cardPlace = (id) => js(
  "const n = document.querySelector('.cz-dg-node[data-cz-node-id=\"' + CSS.escape(arguments[0]) + '\"]');" +
  "const m = n && /translate\\(([-\\d.]+)px, ([-\\d.]+)px\\)/.exec(n.style.transform); return m ? [Number(m[1]), Number(m[2])] : null;", id);
const barButton = (label) => app.driver.findElement(By.xpath(`//div[contains(@class,'cz-dg-bar')]//button[normalize-space(.)='${label}' or @title='${label}']`));
const zoom = () => js("const m = /scale\\(([\\d.]+)\\)/.exec(document.querySelector('.cz-dg-viewport').style.transform); return m ? Number(m[1]) : null;");
const graphRequests = () => rig.chat.requests.filter((r) => r.method === "GET" && r.path === "/api/graph");

async function screenshot(name) {
  const dir = path.join(BUILD_DIR, "e2e-screens");
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, name + ".png"), Buffer.from(await app.driver.takeScreenshot(), "base64"));
}

let stamp = 0;
function seed(pathName, content) {
  const lastModified = new Date(Date.UTC(2026, 0, 5, 9, 0, ++stamp)).toISOString();
  rig.chat.state.files.set(pathName, { content, etag: '"seed-' + stamp + '"', lastModified, versions: [{ versionId: "seed-" + stamp, content, lastModified }] });
}

async function openDiagram() {
  await waitFor(() => js("return !document.getElementById('cz-app').hidden"), "the application");
  await app.driver.findElement(By.css('[data-cz-tab="diagram"]')).click();
}

// The fit eases over 300 ms of wall time; the view is still once three readings
// 250 ms apart agree (a busy machine may skip frames, not stretch the time).
async function settledView() {
  const readings = [];
  return waitFor(async () => {
    readings.push(await js("return document.querySelector('.cz-dg-viewport').style.transform"));
    await sleep(250);
    const last = readings.slice(-3);
    return last.length === 3 && last[0] && last.every((r) => r === last[0]);
  }, "the view to settle");
}

// Pointer steps dispatched in the page in one go, each {type, on, dx, dy}: `on`
// (a node id, ".cz-dg-map" or ".cz-dg-canvas") starts at that element's centre,
// dx/dy move on from there. The driver's own pointer actions share the X display
// with the other windows of a parallel test run, whose crossing events can slip
// in between a press and its release. Answers the lit cards right after.
const gesture = (steps) => js(`
  const node = (on) => on.startsWith(".") ? document.querySelector(on) : document.querySelector('.cz-dg-node[data-cz-node-id="' + CSS.escape(on) + '"]');
  let x = 0, y = 0, target = null;
  for (const s of arguments[0]) {
    if (s.on) {
      target = node(s.on);
      const r = target.getBoundingClientRect();
      x = r.left + r.width / 2;
      y = r.top + r.height / 2;
    }
    x += s.dx || 0;
    y += s.dy || 0;
    target.dispatchEvent(new PointerEvent(s.type, { bubbles: s.type !== "pointerleave", cancelable: true, pointerId: 1, pointerType: "mouse", isPrimary: true, button: 0, buttons: s.type === "pointerdown" || s.type === "pointermove" ? 1 : 0, clientX: x, clientY: y }));
  }
  return [...document.querySelectorAll(".cz-dg-lit")].map((n) => n.dataset.czNodeId).sort();
`, steps);

test("the diagram: an empty folder, cards, opening, dragging with stored places, the wheel", async () => {
  await rig.openSignedIn(app.driver, "/czat/");
  await openDiagram();
  await waitText(".cz-dg-stats", "0 plików · 0 powiązań");
  const headers = await js("return [...document.querySelectorAll('.cz-dg-header')].map((h) => [h.querySelector('.cz-dg-head-label').textContent, h.querySelector('.cz-dg-count').textContent])");
  assert.deepEqual(headers, [["Asystenci", "0"], ["Skille", "0"], ["Kontekst", "0"], ["Projekty", "0"]]);

  seed("kontekst/ja.md", "# Ja\nJestem Ola.\n");
  seed("asystenci/brain.md", "# Brain\nCzytam kontekst/ja.md przed każdą odpowiedzią.\n");
  seed("projekty/warsztat/README.md", "# Warsztat grudniowy\nZobacz @brain.\n");
  seed("projekty/warsztat/plan.md", "Plan warsztatu.\n");
  seed("notatki/<b>pomysły</b>.md", "Notatka [nie link](x).\n");
  await barButton("Odśwież").click();
  await waitText(".cz-dg-stats", "5 plików · 2 powiązań");
  assert.equal(await textOf('.cz-dg-node[data-cz-node-id="project:projekty/warsztat"] .cz-dg-project-label'), "Warsztat grudniowy");
  assert.equal(await js("return document.querySelectorAll('.cz-dg-node b').length"), 0, "a file name is shown as text");
  await settledView();
  await screenshot("czat-diagram");

  // Pressed and released 2 px further: the file opens in the editor drawer.
  await gesture([{ type: "pointerdown", on: "kontekst/ja.md" }, { type: "pointermove", dx: 2 }, { type: "pointerup" }]);
  await waitFor(() => js("return !document.getElementById('cz-editor').hidden && document.getElementById('cz-editor').textContent.includes('kontekst/ja.md')"), "the editor with the file", 20000);
  // The drawer may show the path before its request reaches the fake.
  await waitFor(() => rig.chat.requests.some((r) => r.method === "GET" && r.path === "/api/file" && r.query.get("path") === "kontekst/ja.md"), "GET /file of the card");
  assert.equal(await js("return localStorage.getItem(arguments[0])", PLACES_KEY), null, "a short press moves nothing");
  assert.equal(await js("return document.querySelector('.cz-dg-selected').dataset.czNodeId"), "kontekst/ja.md");
  await screenshot("czat-diagram-drawer");
  await settledView();

  // A drag of 40 px: every place stored in whole numbers, the card moved by 40 / k.
  const before = await cardPlace("asystenci/brain.md");
  const k = await zoom();
  await gesture([{ type: "pointerdown", on: "asystenci/brain.md" }, { type: "pointermove", dx: 20 }, { type: "pointermove", dx: 20 }, { type: "pointerup" }]);
  const stored = JSON.parse(await waitFor(() => js("return localStorage.getItem(arguments[0])", PLACES_KEY), "stored places"));
  assert.ok(Object.values(stored).every((p) => Number.isInteger(p.x) && Number.isInteger(p.y)), JSON.stringify(stored));
  assert.ok(Math.abs(stored["asystenci/brain.md"].x - (before[0] + 40 / k)) <= 1, JSON.stringify({ before, k, got: stored["asystenci/brain.md"] }));
  assert.equal(stored["asystenci/brain.md"].y, before[1]);
  assert.equal(Object.keys(stored).length, 11, "five headers, the project card and five files");

  // The places survive a reload; "Ułóż od nowa" forgets them.
  await app.driver.navigate().refresh();
  await openDiagram();
  await waitText(".cz-dg-stats", "5 plików · 2 powiązań");
  assert.deepEqual(await cardPlace("asystenci/brain.md"), [stored["asystenci/brain.md"].x, stored["asystenci/brain.md"].y]);
  await barButton("Ułóż od nowa").click();
  assert.equal(await js("return localStorage.getItem(arguments[0])", PLACES_KEY), null);
  assert.deepEqual(await cardPlace("asystenci/brain.md"), before);
  await settledView();

  // Hovering a card keeps it and its neighbours bright and raises its arrows.
  assert.deepEqual(await gesture([{ type: "pointermove", on: "asystenci/brain.md" }]), ["asystenci/brain.md", "kontekst/ja.md", "projekty/warsztat/README.md"]);
  assert.deepEqual(await js("return [...document.querySelectorAll('.cz-dg-high .cz-dg-edge')].map((e) => e.dataset.cat).sort()"), ["asystent", "projekt"]);
  await screenshot("czat-diagram-hover");
  assert.deepEqual(await gesture([{ type: "pointerleave", on: ".cz-dg-canvas" }]), [], "leaving the canvas clears the hover");

  // Enter on a card that has the keyboard focus opens its file.
  await js("document.querySelector('.cz-dg-node[data-cz-node-id=\"' + CSS.escape(arguments[0]) + '\"]').focus()", "projekty/warsztat/plan.md");
  await app.driver.actions().sendKeys("\uE007").perform();
  await waitFor(() => js("return document.getElementById('cz-editor').textContent.includes('projekty/warsztat/plan.md')"), "the editor with plan.md");

  // The wheel zooms about the pointer: 100 px down is a factor of 2^-0.2.
  const k0 = await zoom();
  const canvas = await app.driver.findElement(By.css(".cz-dg-canvas"));
  await app.driver.actions().scroll(0, 0, 0, 100, canvas).perform();
  const k1 = await waitFor(async () => { const z = await zoom(); return z !== k0 && z; }, "the zoom to change");
  assert.ok(Math.abs(k1 / k0 - 2 ** -0.2) < 0.01 || k1 === 0.2, JSON.stringify({ k0, k1 }));
  assert.equal(await js("return window.scrollY"), 0);

  // The zoom buttons work about the canvas centre; a drag on the mini map moves
  // the view the other way.
  const view = () => js("const m = /translate\\(([-\\d.]+)px, ([-\\d.]+)px\\) scale\\(([\\d.]+)\\)/.exec(document.querySelector('.cz-dg-viewport').style.transform); return m.slice(1).map(Number);");
  const [, , kz] = await view();
  await barButton("Przybliż").click();
  await waitFor(async () => Math.abs((await view())[2] - Math.min(1.8, kz * 1.2)) < 1e-3, "zoomed in by 1.2");
  const [x0, y0] = await view();
  await gesture([{ type: "pointerdown", on: ".cz-dg-map" }, { type: "pointermove", dx: 10, dy: 5 }, { type: "pointerup" }]);
  const [x1, y1] = await waitFor(async () => { const v = await view(); return v[0] !== x0 && v; }, "the mini map's pan");
  assert.ok(x1 < x0 && y1 < y0, JSON.stringify({ x0, y0, x1, y1 }));

  // The keyboard focus on a card out of sight: the browser scrolls the canvas to
  // it, which the view takes over as a pan, so the card shows and the canvas
  // itself stays unscrolled (else the mini map, the fit and the zoom point are off).
  await gesture([{ type: "pointerdown", on: ".cz-dg-canvas" }, { type: "pointermove", dx: 1500, dy: 900 }, { type: "pointerup" }]);
  await waitFor(async () => (await view())[0] > x1 + 1000 && (await view()), "the pan far off");
  await js("document.querySelector('.cz-dg-node[data-cz-node-id=\"' + CSS.escape(arguments[0]) + '\"]').focus()", "kontekst/ja.md");
  const shown = await waitFor(() => js(`
    const c = document.querySelector('.cz-dg-canvas').getBoundingClientRect();
    const n = document.querySelector('.cz-dg-node[data-cz-node-id="kontekst/ja.md"]').getBoundingClientRect();
    const canvas = document.querySelector('.cz-dg-canvas');
    return canvas.scrollLeft === 0 && canvas.scrollTop === 0 && n.left >= c.left && n.right <= c.right && n.top >= c.top && n.bottom <= c.bottom && [n.left - c.left, n.top - c.top];
  `), "the focused card in sight with the canvas unscrolled");
  assert.ok(shown, JSON.stringify(shown));

  // A column's "+" opens the new-file dialog with its kind; Escape closes it.
  await card("group:skill").findElement(By.css("button")).click();
  await waitText("#cz-new-file-title", "Nowy skill");
  await app.driver.actions().sendKeys("\uE00C").perform();
  await waitFor(() => js("return document.getElementById('cz-new-file').hidden"), "the dialog to close");
});

test("while the chat does not answer: the retry text, a new request about 3 s later, none after leaving", async () => {
  await app.driver.findElement(By.css('[data-cz-tab="czat"]')).click();
  // Every attempt is cut off before an answer while `down` holds (the client
  // and the connection layer may each try again, so the number is open).
  let down = true;
  rig.chat.script("GET", "/api/graph", ...Array.from({ length: 200 }, () => async () => (down ? { cut: true } : { json: await liveGraph() })));
  await app.driver.findElement(By.css('[data-cz-tab="diagram"]')).click();
  const failedAt = await waitFor(async () => (await textOf(".cz-dg-error-text")) === "Czat chwilowo nie odpowiada. Łączę ponownie..." && !(await js("return document.querySelector('.cz-dg-error').hidden")) && Date.now(), "the retry text", 20000);
  // Timed on the fake's own log, from the failed load's last attempt to the
  // retry's first: reading the page for the text may lag on a busy machine.
  const seen = graphRequests().length;
  await waitFor(() => graphRequests().length > seen, "the retry's request", 10000);
  const gap = graphRequests()[seen].at - graphRequests()[seen - 1].at;
  assert.ok(gap >= 2900 && gap <= 4500, "retry " + gap + " ms after the failed attempt (text seen at +" + (failedAt - graphRequests()[seen - 1].at) + " ms)");
  await screenshot("czat-diagram-retry");

  // Leave while the retry's own attempts run: once it has failed, nothing more.
  await app.driver.findElement(By.css('[data-cz-tab="czat"]')).click();
  await sleep(10000);
  const count = graphRequests().length;
  await sleep(7000);
  assert.equal(graphRequests().length, count, "no request after leaving the view");

  // Back on the view with the chat answering again: loaded at once, the bar gone.
  down = false;
  await app.driver.findElement(By.css('[data-cz-tab="diagram"]')).click();
  await waitFor(() => js("return document.querySelector('.cz-dg-error').hidden"), "the graph again", 15000);
  assert.equal(await textOf(".cz-dg-stats"), "5 plików · 2 powiązań");
});

// The graph of the fake's files, as the fake itself answers it.
async function liveGraph() {
  const files = rig.chat.state.files;
  return graphCore.buildGraph({
    listWorkspace: async () => [...files.keys()].map((p) => ({ path: p, size: Buffer.byteLength(files.get(p).content) })),
    getFile: async (sub, p) => (files.has(p) ? { body: Buffer.from(files.get(p).content), lastModified: files.get(p).lastModified } : null),
  }, "chmura");
}
