// The chat's local mode in the real window, against the fake chat backend: a
// folder picked on the chat page's gate (an empty one gets the template), the
// folder remembered across restarts and asked for again when it was moved, and
// turns that run their tools on the folder and keep the conversation there.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import { startApp, makeHome } from "./lib/rig.mjs";
import { startChatRig } from "./lib/chat_rig.mjs";
import { stopChatApp, sleep } from "./lib/chat_page.mjs";

const quoted = (name) => "\u201E" + name + "\u201D";

let rig;
let app;
let home;

before(async () => {
  rig = await startChatRig({ name: "local-mode" });
  rig.chat.state.me.storage = "local";
  home = makeHome("local-mode");
});

after(() => stopChatApp(app, rig));

async function until(what, fn, ms = 15000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await sleep(100);
  }
}

// What the chat page shows of the folder gate and the folder bar.
function screen() {
  return app.driver.executeScript(`
    const gate = document.getElementById("cz-sync-gate");
    const bar = document.getElementById("cz-folder-bar");
    const pick = gate.querySelector("[data-cz-sync-gate-pick]");
    return {
      gate: gate.hidden ? null : [...gate.querySelectorAll("[data-cz-sync-gate-body] p")].map((p) => p.textContent),
      button: pick.textContent,
      bar: bar && !bar.hidden ? bar.textContent : null,
      toast: (document.getElementById("cz-toast") || {}).textContent || "",
      app: !document.getElementById("cz-app").hidden,
    };`);
}

async function openChat() {
  await rig.openSignedIn(app.driver, "/czat/");
  return until("the chat page", async () => {
    const s = await screen().catch(() => null);
    return s && s.app && (s.gate || s.bar && s.bar.startsWith("Pliki")) ? s : null;
  });
}

async function restart() {
  if (app) await app.stop();
  app = await startApp({ home, env: rig.env });
}

test("an empty folder picked on the gate gets the template; it is remembered, and asked for again when moved", async () => {
  const folder = path.join(home, "Moj folder AI");
  fs.mkdirSync(folder);
  await restart();
  const first = await openChat();
  assert.deepEqual(first.gate, [
    "Twoje pliki i rozmowy zostają na Twoim komputerze, nie w chmurze orveli. Wskaż swój folder AI albo pusty folder (wtedy wgram do niego szablon folderu AI).",
    "Asystent czyta i zapisuje pliki tekstowe w tym folderze, a rozmowy trzyma w ukrytym podfolderze .orvela. Działa, gdy czat w aplikacji orvela jest otwarty. Kopię folderu zrób samodzielnie, np. trzymając go na Dysku Google.",
  ]);

  await app.control.pickPath(folder);
  await app.driver.findElement({ css: "#cz-sync-gate [data-cz-sync-gate-pick]" }).click();
  const picked = await until("the folder in use", async () => {
    const s = await screen();
    return s.gate === null && s.toast ? s : null;
  });
  assert.equal(picked.toast, "Folder " + quoted("Moj folder AI") + " był pusty: wgrałem do niego szablon folderu AI (3 plików).");
  for (const { path: p, content } of rig.chat.state.template) {
    assert.equal(fs.readFileSync(path.join(folder, p), "utf8"), content, p);
  }
  assert.equal(rig.chat.requestsTo("GET", "/api/template").length, 1);
  assert.ok(rig.chat.requestsTo("GET", "/api/template")[0].headers.authorization.startsWith("Bearer "));

  // A restart on the same home opens the folder without the gate.
  await restart();
  const again = await openChat();
  assert.equal(again.gate, null);
  assert.match(again.bar, /Pliki i rozmowy: folder „Moj folder AI” na tym komputerze\. Nic z niego nie zostaje w chmurze orveli\./);

  // The folder moved away: the gate asks for it again, with the application's text.
  fs.renameSync(folder, path.join(home, "Gdzie indziej"));
  await restart();
  const moved = await openChat();
  assert.deepEqual(moved.gate, [
    "Twoje pliki i rozmowy są w folderze " + quoted("Moj folder AI") + " na tym komputerze, ale aplikacja go teraz nie widzi: mógł zostać przeniesiony albo dysk jest odłączony. Podłącz go i spróbuj ponownie albo wskaż inny folder.",
    "Wskaż inny folder",
  ]);
  assert.equal(moved.button, "Otwórz folder " + quoted("Moj folder AI"));
  await app.driver.findElement({ css: "#cz-sync-gate [data-cz-sync-gate-pick]" }).click();
  const failed = await until("the button's error", async () => {
    const s = await screen();
    return s.gate && s.gate.length === 3 ? s : null;
  });
  assert.equal(failed.gate[2], "Nie udało się otworzyć folderu: Nie widzę folderu " + quoted("Moj folder AI") + ": mógł zostać przeniesiony, usunięty albo dysk jest odłączony.");
});

// ---------------------------------------------------------------------------
// Turns typed on the chat page, run on the folder

// One model step as the chat function streams it: the text live, then the step.
const stepOf = (parts, stop) => ({
  lines: [
    ...parts.filter((p) => p.type === "text").flatMap((p) => [{ type: "text_start" }, { type: "text", text: p.text }]),
    { type: "step", ok: true, stop, message: { role: "assistant", parts }, tokens_in: 5, tokens_out: 7, cache_read: 0, cost_est: 0.01, served_by: "model-1" },
  ],
});
const $ = (css) => app.driver.findElement(By.css(css));
const lastAnswer = (css) => app.driver.executeScript(
  "const a = [...document.querySelectorAll('.cz-answer')].pop(); return a ? [...a.querySelectorAll(arguments[0])].map((n) => n.textContent) : [];", css);
const idle = () => until("the end of the turn", () => app.driver.executeScript("return !document.getElementById('cz-send').hidden"));
const answers = () => app.driver.executeScript("return document.querySelectorAll('.cz-answer').length");
async function send(text) {
  const before = await answers();
  await $("#cz-input").sendKeys(text, Key.ENTER);
  await until("the turn to start", async () => (await answers()) > before);
}
const stored = (folder, id) => JSON.parse(fs.readFileSync(path.join(folder, ".orvela", "rozmowy", id + ".json"), "utf8")).messages;

test("turns on the folder: a file read and an answer, Stop during a slow search and during a step, a stream cut off", async () => {
  const folder = path.join(home, "Turowy");
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, "notatki.md"), "Spotkanie we wtorek.\n");
  // The engine gives up on each of these lines after about half a second, so
  // the whole search outlasts its 2 s limit.
  fs.writeFileSync(path.join(folder, "dlugi.md"), ("a".repeat(60) + "\n").repeat(10));

  // The remembered folder was moved away above: the gate offers another one.
  const gate = await openChat();
  assert.equal(gate.gate[1], "Wskaż inny folder");
  await app.control.pickPath(folder);
  await app.driver.findElement(By.xpath("//*[@id='cz-sync-gate']//button[normalize-space(.)='Wskaż inny folder']")).click();
  await until("the folder in use", async () => (await screen()).gate === null);

  rig.chat.reset();
  rig.chat.state.me.storage = "local";
  rig.chat.script("POST", "/chat/step",
    // The search runs in the page's worker and finds its line.
    stepOf([{ type: "text", text: "Sprawdzam." }, { type: "tool_call", id: "r1", name: "read_file", input: { path: "notatki.md" } },
      { type: "tool_call", id: "g0", name: "grep", input: { pattern: "wt.rek", regex: true, ignore_case: true, glob: "notatki.md" } }], "tool_calls"),
    stepOf([{ type: "text", text: "We **wtorek**." }], "end"));
  await send("Kiedy spotkanie?");
  await idle();
  assert.deepEqual(await lastAnswer(".cz-tool"), ["Czytam: notatki.mdgotowe", "Szukam tekstu: wt.rekgotowe"]);
  assert.deepEqual(await lastAnswer(".cz-md"), ["Sprawdzam.", "We wtorek."]);
  const steps = rig.chat.requestsTo("POST", "/chat/step");
  assert.equal(steps.length, 2);
  assert.ok(steps.every((s) => s.headers.authorization.startsWith("Bearer ")));
  assert.deepEqual(steps[1].json.history.at(-1), {
    role: "tool",
    parts: [
      { type: "tool_result", call_id: "r1", output: "     1\tSpotkanie we wtorek.\n     2\t", is_error: false },
      { type: "tool_result", call_id: "g0", output: "notatki.md:1: Spotkanie we wtorek.", is_error: false },
    ],
  });
  const rozmowy = path.join(folder, ".orvela", "rozmowy");
  const [metaFile] = fs.readdirSync(rozmowy).filter((n) => n.endsWith(".meta.json"));
  const id = metaFile.slice(0, -".meta.json".length);
  const meta = JSON.parse(fs.readFileSync(path.join(rozmowy, metaFile), "utf8"));
  assert.deepEqual([meta.conv, meta.turns, meta.title, meta.provider, meta.model, meta.cost_est], [id, 1, "Kiedy spotkanie?", "orvela", "orvela-1", 0.02]);
  assert.equal(meta.bytes, fs.statSync(path.join(rozmowy, id + ".json")).size);
  assert.deepEqual(stored(folder, id).map((m) => m.role), ["user", "assistant", "tool", "assistant"]);
  // The conversation list is read from the folder.
  await until("the conversation in the list", async () =>
    (await app.driver.executeScript("return document.getElementById('cz-conversations').textContent")).includes("Kiedy spotkanie?"));

  // Stop while the first of three calls, a runaway search, is running.
  rig.chat.script("POST", "/chat/step", stepOf([
    { type: "tool_call", id: "g1", name: "grep", input: { pattern: "(a+)+b", regex: true } },
    { type: "tool_call", id: "r2", name: "read_file", input: { path: "notatki.md" } },
    { type: "tool_call", id: "l3", name: "list_files", input: {} },
  ], "tool_calls"));
  await send("Szukaj");
  await until("the running search", async () => (await lastAnswer(".cz-tool-status")).join() === "w toku");
  await $("#cz-stop").click();
  await idle();
  assert.deepEqual(await lastAnswer(".cz-note"), ["Zatrzymano odpowiedź. To, co asystent zdążył zapisać w plikach, zostaje."]);
  assert.equal(rig.chat.requestsTo("POST", "/chat/step").length, 3);
  // The search ends at its limit; the calls after it are answered as interrupted.
  await until("the stopped turn to be saved", async () => JSON.parse(fs.readFileSync(path.join(rozmowy, metaFile), "utf8")).turns === 2);
  assert.deepEqual(stored(folder, id).at(-1).parts.map((p) => [p.call_id, p.output, p.is_error]), [
    ["g1", "Błąd: wyrażenie regularne działa za długo (limit 2 s).", true],
    ["r2", "Przerwano przed wykonaniem.", true],
    ["l3", "Przerwano przed wykonaniem.", true],
  ]);

  // Stop while the model is still answering: the step's request is dropped
  // through the gateway, and the connection to the backend closes.
  rig.chat.script("POST", "/chat/step", { lines: [{ type: "text_start" }, { type: "text", text: "Piszę i piszę" }], hold: true });
  await send("Długo");
  await until("the live text", async () => (await lastAnswer(".cz-md")).join() === "Piszę i piszę");
  await $("#cz-stop").click();
  await idle();
  const held = rig.chat.requestsTo("POST", "/chat/step").at(-1);
  await until("the step's connection to close", async () => held.closedAt);
  assert.equal(held.answered, false);

  // The backend's stream breaks off in the middle: a cut connection.
  rig.chat.script("POST", "/chat/step", { lines: [{ type: "text", text: "Zaczynam" }, stepOf([], "end").lines.at(-1)], cutAfter: 1, lineDelayMs: 100 });
  await send("Przerwij");
  await idle();
  assert.deepEqual(await lastAnswer(".cz-note"), ["Połączenie z czatem zostało przerwane. Spróbuj ponownie."]);
  await until("the last turn to be saved", async () => JSON.parse(fs.readFileSync(path.join(rozmowy, metaFile), "utf8")).turns === 4);
  assert.equal(stored(folder, id).at(-1).role, "user");
});
