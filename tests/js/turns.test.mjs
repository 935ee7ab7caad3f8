import { test } from "node:test";
import assert from "node:assert/strict";
import { importDistModule } from "./lib/dist-modules.mjs";
import { loadPageScript } from "./lib/page-script.mjs";
import { makeChatPage, pushStream, ndjson, jsonAnswer, apiError, settle, MODEL } from "./lib/chat-page.mjs";
import { FakeCore } from "./lib/page_env.mjs";

const T = await importDistModule("czat/turns.js");
const { render, escape } = loadPageScript("czat/markdown.js").OrvelaMarkdown;

const enc = new TextEncoder();

test("lines: split characters, a last line without a line feed, empty and broken lines", () => {
  const text = '{"type":"text","text":"Zażółć 🙂 gęślą"}\n\n  \nnie json\n{"type":"done"}';
  const bytes = enc.encode(text);
  // Every place a chunk boundary can fall, including inside a multi-byte character.
  for (let cut = 1; cut < bytes.length; cut++) {
    const events = [];
    const split = T.createLineSplitter((line) => { const e = T.parseEvent(line); if (e) events.push(e); });
    split.push(bytes.subarray(0, cut));
    split.push(bytes.subarray(cut));
    split.end();
    assert.deepEqual(events, [{ type: "text", text: "Zażółć 🙂 gęślą" }, { type: "done" }], "cut at " + cut);
  }
  for (const line of ["", "   ", "[1,2]", "null", "5", '"text"', "{", '{"text":"bez typu"}', '{"type":7}']) {
    assert.equal(T.parseEvent(line), null, line);
  }
  assert.deepEqual(T.parseEvent('  {"type":"ping"}\r'), { type: "ping" });
});

test("the message as sent and its length check", () => {
  const cases = [
    ["Cześć", "brain", "@brain Cześć"],
    ["@cto Cześć", "brain", "@cto Cześć"],
    ["Cześć", null, "Cześć"],
    ["Cześć", "", "Cześć"],
  ];
  for (const [text, agent, sent] of cases) assert.equal(T.withAssistant(text, agent), sent);
  assert.equal(T.tooLongToast("ab🙂", 3), null, "an emoji counts once");
  assert.equal(T.tooLongToast("abcd", 3), "Wiadomość ma ponad 3 znaków. Skróć ją albo wgraj treść jako plik.");
  assert.equal(T.tooLongToast("x".repeat(50000), NaN), null, "no limit without one");
  assert.deepEqual(T.turnRequest({ message: "a", model: MODEL, writeMode: "propose", convId: null }),
    { message: "a", provider: "orvela", model: "orvela-1", write_mode: "propose" });
  assert.equal(T.turnRequest({ message: "a", model: MODEL, writeMode: "x", convId: "c1" }).conversation_id, "c1");
});

test("undo rules never restore an existing file to nothing", () => {
  const cases = [
    [{ path: "a.md", kind: "create", version_id: "v2", prev_version_id: null }, { path: "a.md", version_id: null, expect_version_id: "v2" }],
    [{ path: "a.md", kind: "update", version_id: "v2", prev_version_id: "v1" }, { path: "a.md", version_id: "v1", expect_version_id: "v2" }],
    [{ path: "a.md", kind: "update", version_id: "v2", prev_version_id: null }, null],
    [{ path: "a.md", kind: "update", version_id: "v2" }, null],
    [{ path: "a.md", version_id: "v2", prev_version_id: null }, null],
    [{ path: "a.md", kind: "create", prev_version_id: null }, null],
    [{ path: "a.md", kind: "update", prev_version_id: "v1" }, null],
  ];
  for (const [change, body] of cases) assert.deepEqual(T.undoRequest(change), body, JSON.stringify(change));
  // After "Zastosuj": the write's answer gives the ids, the proposal the previous version when the answer lacks it.
  assert.deepEqual(T.appliedFromPut({ path: "a.md", kind: "update", prev_version_id: "v1" }, { version_id: "v3" }),
    { path: "a.md", kind: "update", version_id: "v3", prev_version_id: "v1" });
  assert.deepEqual(T.appliedFromPut({ path: "a.md", kind: "update", prev_version_id: null }, { version_id: "v3", prev_version_id: "v2" }).prev_version_id, "v2");
  assert.deepEqual(["@@ -1 +1 @@", "+a", "-b", " c", ""].map(T.diffLineKind), ["hunk", "add", "del", "ctx", "ctx"]);
});

test("error display: banners, notes and only https links", async () => {
  const cases = [
    [{ action: "manage_usage", message: "Limit planu.", url: "https://chatgpt.com/x" }, { kind: "usage", text: "Limit planu.", url: "https://chatgpt.com/x" }],
    [{ action: "manage_usage", url: "javascript:alert(1)" }, { kind: "usage", text: T.DEFAULT_ERROR, url: T.PLAN_USAGE_URL }],
    [{ action: "manage_usage", url: "http://chatgpt.com/x" }, { kind: "usage", text: T.DEFAULT_ERROR, url: T.PLAN_USAGE_URL }],
    [{ action: "reconnect" }, { kind: "reconnect", text: "Połącz ponownie plan ChatGPT." }],
    [{ code: "brak_polaczenia", message: "Wygasło." }, { kind: "reconnect", text: "Wygasło." }],
    [{ code: "brak_klucza", message: "Brak klucza." }, { kind: "note", text: "Brak klucza.", connect: true }],
    [{ code: "blad" }, { kind: "note", text: "Coś poszło nie tak. Spróbuj ponownie.", connect: false }],
  ];
  for (const [err, shown] of cases) assert.deepEqual(T.errorDisplay(err), shown, JSON.stringify(err));
  // The banner and the model choice's own "Zarządzaj użyciem" lead to the same page.
  assert.equal(T.PLAN_USAGE_URL, (await importDistModule("czat/models.js")).PLAN_USAGE_URL);
});

// Markdown answers cut into pieces at awkward places.
const ANSWERS = [
  "Akapit pierwszy\nciąg dalszy.\n\nDrugi **akapit**.\n\n# Nagłówek\n\nTekst.\n",
  "Lista:\n\n- jeden\n- dwa\n  ```\n  nie blok kodu\n\n- trzy\n\nKoniec.",
  "```js\nconst a = 1;\n\nconst b = 2;\n```\n\nPo kodzie.\n\n```\nbez końca\n\nwciąż kod",
  "| a | b |\n|---|---|\n| 1 | 2 |\n  ```\n\nPo tabeli.\n\n> cytat\n>\n\n> drugi\n\n---\n\n1. raz\n2) dwa\n\n* gwiazdka\n",
  "a | b\n\n|---|\nnie tabela\n\n- x\r\n\r\n```\r\nkod\r\n\r\n```\r\n\rpo\u0000\n\n<b>znacznik</b> & \"cudzysłów\"\n",
  "  ```\n\n- a\n   - b\n\n```\n\n```\n\n## x ##\n\n#\n\ntekst",
];

test("a growing text splits only where the part before renders the same alone", () => {
  for (const answer of ANSWERS) {
    const push = T.createSplitFinder(escape);
    let last = 0;
    for (let n = 1; n <= answer.length; n++) {
      const text = answer.slice(0, n);
      const split = push(answer[n - 1]);
      assert.ok(split >= last, "splits only move forward");
      last = split;
      assert.equal(render(text.slice(0, split)) + render(text.slice(split)), render(text), JSON.stringify(text) + " at " + split);
    }
  }
  // Random texts of tricky lines, grown line by line and cut at each split found.
  const LINES = ["", "  ", "tekst", "```", "```js", "  ```", " ``` ", "- a", "* b", "1. c", "2) d", "  dalej", "   - e",
    "> q", ">", "a | b", "|---|---|", "| 1 | 2 |", "- a | b", "> a | b", "  | x |", "---", "# h", "## h ##", "#", "\u0000", "x\r", "\r", "<b>&\"'"];
  let seed = 7;
  const rnd = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
  for (let round = 0; round < 3000; round++) {
    const lines = Array.from({ length: 1 + rnd(14) }, () => LINES[rnd(LINES.length)]);
    const text = lines.join("\n") + (rnd(2) ? "\n" : "");
    const push = T.createSplitFinder(escape);
    for (let n = 1; n <= lines.length; n++) {
      const part = lines.slice(0, n).join("\n") + "\n";
      const split = push(lines[n - 1] + "\n");
      assert.equal(render(part.slice(0, split)) + render(text.slice(split)), render(text), JSON.stringify(text) + " at " + split);
    }
  }
  // Plain paragraphs do split, so the finished part is not rendered again.
  const push = T.createSplitFinder(escape);
  assert.equal(push("a\n\nb\n\nc"), 6);
});

test("a streaming block shows what the whole text renders to on every frame", () => {
  for (const answer of ANSWERS) {
    const env = makeChatPage();
    const answerView = env.ctx.view.startAnswer("Asystent");
    let renders = 0;
    const md = { escape, render: (t) => { renders++; return render(t); } };
    const view = env.ctx.view.addTextBlock(answerView);
    const block = T.createStreamingBlock({ block: view, window: env.window, markdown: md });
    for (let i = 0; i < answer.length; i += 3) {
      block.append(answer.slice(i, i + 3));
      if (i % 2 === 0) {
        env.clock.tick(T.RENDER_GAP_MS);
        env.frames();
        assert.equal(env.flat(view.el), env.html(render(answer.slice(0, i + 3))));
      }
    }
    block.close();
    assert.equal(view.el.innerHTML, env.html(render(answer)));
    block.append("po końcu");
    env.frames();
    assert.equal(view.el.innerHTML, env.html(render(answer)), "nothing changes after close");
  }
});

test("a long unfinished part is re-rendered less often, the end at once", () => {
  const env = makeChatPage();
  const answerView = env.ctx.view.startAnswer("Asystent");
  let renders = 0;
  const md = { escape, render: (t) => { renders++; return render(t); } };
  const view = env.ctx.view.addTextBlock(answerView);
  const block = T.createStreamingBlock({ block: view, window: env.window, markdown: md });
  block.append("x".repeat(T.LARGE_TAIL_CHARS));
  env.frames();
  assert.equal(renders, 1);
  for (let i = 0; i < 10; i++) {
    block.append("y");
    env.clock.tick(20);
    env.frames();
  }
  assert.equal(renders, 1, "no re-render within the wait");
  env.clock.tick(T.LARGE_TAIL_MS);
  env.frames();
  assert.equal(renders, 2);
  block.append("z");
  block.close();
  assert.equal(renders, 3, "the end at once");
  block.close();
  assert.equal(renders, 3);
  assert.equal(view.el.querySelector(".cz-md-live"), null);
  assert.equal(view.el.textContent, "x".repeat(T.LARGE_TAIL_CHARS) + "y".repeat(10) + "z");
});

// Runs a scripted turn through the installed module; returns the page.
async function turnWith(events, options = {}) {
  const env = makeChatPage({ turn: () => ndjson(events), ...options });
  T.install(env.ctx);
  env.input.value = options.text || "Cześć";
  await env.ctx.sendMessage();
  env.frames();
  return env;
}

test("a streamed turn: text blocks around the tool line, its status, the cost and the end", async () => {
  const env = makeChatPage({ turn: () => new Response(stream.stream) });
  const stream = pushStream();
  T.install(env.ctx);
  env.ctx.view.showEmpty();
  env.input.value = "  Cześć  ";
  const sent = env.ctx.sendMessage();
  await settle();
  assert.equal(env.document.querySelector(".cz-empty"), null, "the welcome gives way to the conversation");
  assert.deepEqual(env.log.fetches.map((f) => [f.url, f.init.method, f.init.headers.Authorization, f.body]),
    [["https://czat.orvela.pl/turn", "POST", "Bearer tok", { message: "Cześć", provider: "orvela", model: "orvela-1", write_mode: "apply" }]]);
  assert.equal(env.input.value, "");
  assert.deepEqual(env.log.busy, [true]);
  assert.deepEqual(env.text(".cz-working"), ["Asystent pracuje..."]);
  stream.lines({ type: "ping" }, { type: "init", conversation_id: "c1", model: "orvela-1" });
  await settle();
  assert.equal(env.text(".cz-working").length, 1, "ping and init keep the marker");
  assert.equal(env.ctx.state.convId, "c1");
  stream.lines({ type: "text", text: "Zaraz " }, { type: "text", text: "sprawdzę **plik**." }, { type: "mystery", text: "x" });
  await settle();
  env.frames();
  assert.equal(env.text(".cz-working").length, 0);
  stream.lines(
    { type: "tool", id: "t1", name: "read_file", label: "Czytam: a.md", status: "start" },
    { type: "tool", id: "t1", name: "read_file", status: "done", summary: "1 linia" },
    { type: "tool", id: "t2", name: "grep", status: "error", summary: "zły wzorzec" },
    { type: "text_start" },
    { type: "text", text: "Gotowe." },
    { type: "usage", cost_est: 0.005 },
  );
  await settle();
  env.frames();
  assert.equal(env.document.querySelector(".cz-answer-foot").textContent, "0,0050 USD");
  stream.lines({ type: "done", conversation_id: "c1", costUsd: 0.006 });
  stream.close();
  await sent;
  const body = [...env.document.querySelector(".cz-answer-body").children];
  assert.deepEqual(body.map((n) => n.className), ["cz-md", "cz-tool", "cz-tool", "cz-md"]);
  assert.equal(body[0].innerHTML, "<p>Zaraz sprawdzę <strong>plik</strong>.</p>");
  assert.deepEqual(body.slice(1, 3).map((n) => [n.textContent, n.title]), [
    ["Czytam: a.mdgotowe", "Czytam: a.md · gotowe · 1 linia"],
    ["Szukam tekstu: ?błąd: zły wzorzec", "Szukam tekstu: ? · błąd · zły wzorzec"],
  ]);
  assert.equal(body[3].textContent, "Gotowe.");
  assert.equal(env.document.querySelector(".cz-answer-label").textContent, "etykieta orvela-1");
  assert.equal(env.document.querySelector(".cz-answer-foot").textContent, "0,0060 USD");
  assert.equal(env.ctx.state.convCost, 0.006);
  assert.deepEqual(env.log.busy, [true, false]);
  assert.equal(env.ctx.state.abort, null);
  assert.equal(env.calls("loadConversations").length, 1);
  assert.equal(env.calls("loadFiles").length, 0, "no file changed");
  assert.deepEqual(env.text(".cz-note"), []);
});

test("text from the stream goes in as text", async () => {
  const evil = '<img src=x onerror="window.hacked=1">';
  const env = await turnWith([
    { type: "tool", id: "t1", label: evil, status: "error", summary: evil },
    { type: "change", tool_id: "t1", path: evil, kind: "update", diff: "+" + evil, applied: true, version_id: "v2", prev_version_id: "v1" },
    { type: "notice", text: evil },
    { type: "error", code: "x", message: evil },
    { type: "text", text: evil },
    { type: "done" },
  ]);
  assert.equal(env.document.querySelectorAll("img").length, 0);
  assert.ok(env.messages.textContent.includes(evil));
});

test("a turn without any answer, and a cut stream", async () => {
  let env = await turnWith([]);
  assert.deepEqual(env.text(".cz-note"), ["Brak odpowiedzi. Spróbuj ponownie."]);
  env = await turnWith([{ type: "done", conversation_id: "c9" }]);
  assert.deepEqual(env.text(".cz-note"), [], "a done turn is an answer");
  env = makeChatPage({ turn: () => new Response(null, { status: 200 }) });
  T.install(env.ctx);
  env.input.value = "Cześć";
  await env.ctx.sendMessage();
  assert.deepEqual(env.text(".cz-note"), ["Brak odpowiedzi. Spróbuj ponownie."], "an answer without a body");
  assert.deepEqual(env.log.busy, [true, false]);

  const stream = pushStream();
  env = makeChatPage({ turn: () => new Response(stream.stream) });
  T.install(env.ctx);
  env.input.value = "Cześć";
  const sent = env.ctx.sendMessage();
  await settle();
  stream.lines({ type: "text", text: "Pół" });
  await settle();
  stream.fail();
  await sent;
  env.frames();
  assert.deepEqual(env.text(".cz-note-error"), ["Połączenie z czatem zostało przerwane. Otwórz rozmowę ponownie, żeby zobaczyć, co zdążyło się zapisać."]);
  assert.equal(env.text(".cz-md")[0], "Pół");
  assert.equal(env.input.value, "", "the message may be stored: not put back");
  assert.deepEqual(env.log.busy, [true, false]);
});

test("Stop during a held stream: the stop note, the lists reloaded", async () => {
  for (const local of [false, true]) {
    const stream = pushStream();
    const turn = (request, signal) => {
      // Like fetch, an aborted request errors its body; the local mode's stream does not.
      if (!local) signal.addEventListener("abort", () => stream.fail(Object.assign(new Error("aborted"), { name: "AbortError" })));
      return new Response(stream.stream);
    };
    const env = makeChatPage({ turn, state: local ? { local: { turn } } : {} });
    T.install(env.ctx);
    env.input.value = "Cześć";
    const sent = env.ctx.sendMessage();
    await settle();
    stream.lines({ type: "text", text: "Zaczynam" });
    await settle();
    env.ctx.stopTurn();
    await sent;
    assert.deepEqual(env.text(".cz-note"), ["Zatrzymano odpowiedź. To, co asystent zdążył zapisać w plikach, zostaje."], "local " + local);
    assert.equal(env.text(".cz-md")[0], "Zaczynam");
    assert.deepEqual(env.log.busy, [true, false]);
    assert.equal(env.calls("loadFiles").length, 1);
    assert.deepEqual(env.calls("refreshOpenFile"), [[undefined]], "after Stop any open file may have changed");
    assert.equal(env.log.fetches.length, local ? 0 : 1);
  }
});

test("Stop before any answer came", async () => {
  const turn = (request, signal) => new Promise((resolve, reject) => {
    signal.addEventListener("abort", () => reject(Object.assign(new Error("aborted"), { name: "AbortError" })));
  });
  const env = makeChatPage({ turn });
  T.install(env.ctx);
  env.input.value = "Cześć";
  const sent = env.ctx.sendMessage();
  await settle();
  env.ctx.stopTurn();
  await sent;
  assert.deepEqual(env.text(".cz-note"), ["Zatrzymano odpowiedź. To, co asystent zdążył zapisać w plikach, zostaje."]);
  assert.equal(env.input.value, "", "a stopped turn may have arrived: the text is not put back");
  assert.deepEqual(env.log.busy, [true, false]);
});

test("sending: the checks before anything goes out", async () => {
  const cases = [
    { name: "busy", state: { busy: true }, toasts: [] },
    { name: "empty", text: "   ", toasts: [] },
    { name: "notice not accepted", state: { me: { notice: { acked: false } } }, calls: [["showNotice"]] },
    { name: "no model", model: null, toasts: ["Wybierz model AI."] },
    { name: "not connected", model: { ...MODEL, provider: "openrouter", id: "m", connected: false },
      calls: [["refreshMe", { force: true, keepCards: true }], ["openModelConnection", "openrouter", "openrouter::m"]] },
    { name: "too long", state: { me: { notice: { acked: true }, maxMessageChars: 5 } }, agent: "brain", text: "Cześć",
      toasts: ["Wiadomość ma ponad 5 znaków. Skróć ją albo wgraj treść jako plik."] },
  ];
  for (const c of cases) {
    const env = makeChatPage({ model: c.model === undefined ? MODEL : c.model, state: c.state, turn: () => ndjson([]) });
    T.install(env.ctx);
    if (c.agent) env.ctx.state.agent = c.agent;
    env.input.value = c.text ?? "Cześć";
    await env.ctx.sendMessage();
    assert.equal(env.log.fetches.length, 0, c.name);
    assert.deepEqual(env.log.toasts, c.toasts || [], c.name);
    assert.deepEqual(env.log.calls, c.calls || [], c.name);
    assert.equal(env.input.value, c.text ?? "Cześć", c.name + ": the text stays");
    assert.equal(env.messages.children.length, 0, c.name);
  }
  // A key saved in another tab: the second look finds the model connected and the turn goes out.
  const env = makeChatPage({ model: { ...MODEL, connected: false }, turn: () => ndjson([{ type: "done" }]) });
  env.ctx.onRefresh = (m) => ({ ...m, connected: true });
  T.install(env.ctx);
  env.ctx.state.agent = "brain";
  env.ctx.state.convId = "c7";
  env.input.value = "Cześć";
  await env.ctx.sendMessage();
  assert.deepEqual(env.log.fetches.map((f) => f.body), [{ message: "@brain Cześć", provider: "orvela", model: "orvela-1", write_mode: "apply", conversation_id: "c7" }]);
  assert.deepEqual(env.text(".cz-user-text"), ["@brain Cześć"]);
  assert.deepEqual(env.text(".cz-answer-label"), ["@brain"]);
});

test("failures before the stream: their texts, the typed text put back", async () => {
  const cases = [
    { name: "network", turn: () => { throw new TypeError("Failed to fetch"); }, note: "Czat chwilowo nie odpowiada. Wyślij wiadomość ponownie za chwilę." },
    { name: "offline", online: false, turn: () => { throw new TypeError("Failed to fetch"); }, note: "Brak internetu. Sprawdź połączenie i spróbuj ponownie." },
    { name: "gateway offline", turn: () => jsonAnswer(503, { error: "brak_internetu", message: "Brak dostępu do internetu." }), note: "Brak dostępu do internetu." },
    { name: "gateway no connection", turn: () => jsonAnswer(502, { error: "blad_polaczenia", message: "Nie udało się połączyć." }), note: "Nie udało się połączyć." },
    { name: "503 without code", turn: () => jsonAnswer(503, {}), note: "Czat chwilowo nie odpowiada. Wyślij wiadomość ponownie za chwilę." },
    { name: "401", turn: () => jsonAnswer(401, { error: "brak_logowania", message: "Zaloguj się ponownie." }), note: "Zaloguj się ponownie.", calls: [["signIn"]] },
    { name: "403 notice", turn: () => jsonAnswer(403, { error: "komunikat", message: "Najpierw potwierdź komunikat." }), note: "Najpierw potwierdź komunikat.", calls: [["showNotice"]], unacked: true },
    { name: "500 without body", turn: () => new Response("oops", { status: 500 }), note: "Błąd czatu (500). Spróbuj ponownie." },
    { name: "429 own text", turn: () => jsonAnswer(429, { error: "limit", message: "Za dużo wiadomości." }), note: "Za dużo wiadomości." },
  ];
  for (const c of cases) {
    const env = makeChatPage({ turn: c.turn, online: c.online !== false });
    T.install(env.ctx);
    env.input.value = "Cześć";
    await env.ctx.sendMessage();
    assert.deepEqual(env.text(".cz-note-error"), [c.note], c.name);
    assert.equal(env.input.value, "Cześć", c.name);
    assert.deepEqual(env.log.calls.filter((x) => !["loadConversations"].includes(x[0])), c.calls || [], c.name);
    assert.equal(env.ctx.state.me.notice.acked, !c.unacked, c.name);
    assert.deepEqual(env.log.busy, [true, false], c.name);
    assert.deepEqual(env.text(".cz-note-info"), [], c.name + ": no 'no answer' note");
  }
  // A new text typed meanwhile is not overwritten.
  let release;
  const env = makeChatPage({ turn: () => new Promise((r) => { release = r; }) });
  T.install(env.ctx);
  env.input.value = "Cześć";
  const sent = env.ctx.sendMessage();
  await settle();
  env.input.value = "Nowa";
  release(jsonAnswer(500, {}));
  await sent;
  assert.equal(env.input.value, "Nowa");
});

test("errors in the stream: banners, the connect link, the plan's models", async () => {
  const env = await turnWith([
    { type: "error", code: "limit", action: "manage_usage", message: "Limit planu.", url: "javascript:alert(1)" },
    { type: "error", code: "brak_polaczenia" },
    { type: "error", code: "brak_klucza", message: "Podłącz klucz." },
    { type: "done" },
  ]);
  const banners = [...env.document.querySelectorAll(".cz-banner")];
  assert.equal(banners[0].querySelector("a").href, T.PLAN_USAGE_URL);
  assert.equal(banners[0].querySelector("a").textContent, "Zarządzaj użyciem");
  assert.equal(banners[1].querySelector(".cz-banner-text").textContent, "Połącz ponownie plan ChatGPT.");
  banners[1].querySelector("button").click();
  assert.equal(env.calls("startPlanSignIn").length, 1);
  const note = env.document.querySelector(".cz-note-error");
  assert.equal(note.textContent, "Podłącz klucz. Podłącz model AI");
  note.querySelector("button").click();
  assert.deepEqual(env.calls("openModelConnection"), [["orvela", "orvela::orvela-1"]]);

  const plan = makeChatPage({ model: { provider: "chatgpt", id: "gpt", label: "GPT", connected: true }, turn: () => ndjson([{ type: "error", code: "model_niedozwolony", message: "Nie w tym planie." }]) });
  T.install(plan.ctx);
  plan.input.value = "x";
  await plan.ctx.sendMessage();
  assert.deepEqual(plan.calls("loadPlanModels"), [[true]]);
  assert.deepEqual(plan.text(".cz-note"), ["Nie w tym planie."]);
});

test("in the application the plan's usage link opens the system browser once", async () => {
  const core = new FakeCore();
  const env = makeChatPage({ core, turn: () => ndjson([{ type: "error", code: "limit", action: "manage_usage", message: "Limit planu.", url: "https://chatgpt.com/u" }]) });
  T.install(env.ctx);
  env.input.value = "Cześć";
  await env.ctx.sendMessage();
  const link = env.document.querySelector(".cz-banner a");
  const click = new env.window.MouseEvent("click", { bubbles: true, cancelable: true, button: 0 });
  link.dispatchEvent(click);
  await settle();
  assert.equal(click.defaultPrevented, true, "the window itself opens nothing");
  assert.deepEqual(core.calls.filter((c) => c.cmd === "open_external").map((c) => c.args), [{ url: "https://chatgpt.com/u" }]);
});

const APPLIED = { type: "change", tool_id: "t1", path: "notatki/a.md", kind: "update", diff: "@@ -1 +1 @@\n-stare\n+nowe\n kontekst", applied: true, prev_version_id: "v1", version_id: "v2" };
const PROPOSED = { type: "change", tool_id: "t1", path: "notatki/a.md", kind: "update", diff: "@@ -1 +1 @@\n-stare\n+nowe", applied: false, prev_version_id: "v1", base_etag: '"e1"', new_content: "nowe\n" };
const TOOL = { type: "tool", id: "t1", name: "edit_file", label: "Edytuję: notatki/a.md", status: "start" };

test("an applied change: its card after its tool line, undo and its failures", async () => {
  let answer = {};
  const env = await turnWith([TOOL, { type: "tool", id: "t2", label: "Inne", status: "start" }, APPLIED, { ...APPLIED, path: "b.md", kind: "create", prev_version_id: null, version_id: "v9" }, { type: "done" }], {
    api: (method, path, body) => { if (answer instanceof Error) throw answer; return answer; },
  });
  const body = [...env.document.querySelector(".cz-answer-body").children];
  assert.deepEqual(body.map((n) => n.className), ["cz-tool", "cz-change", "cz-change", "cz-tool"], "cards follow their tool line in order");
  const [card, second] = env.document.querySelectorAll(".cz-change");
  assert.equal(card.querySelector(".cz-change-title").textContent, "Zmiana w pliku");
  assert.equal(second.querySelector(".cz-change-title").textContent, "Nowy plik");
  assert.deepEqual([...card.querySelectorAll(".cz-diff-line")].map((n) => n.className.split(" ")[1]), ["cz-diff-hunk", "cz-diff-del", "cz-diff-add", "cz-diff-ctx"]);
  assert.equal(card.querySelector(".cz-change-status").textContent, "Zapisano w pliku. Każdą zmianę możesz cofnąć.");
  assert.deepEqual(env.calls("loadFiles").length, 1, "files changed in the turn");
  assert.deepEqual(env.calls("refreshOpenFile"), [[["notatki/a.md", "b.md"]]]);
  card.querySelector(".cz-change-path").click();
  assert.deepEqual(env.calls("openFile"), [["notatki/a.md"]]);

  const undo = card.querySelector(".cz-change-undo");
  answer = apiError(409, "konflikt", "Plik zmienił się po tej zmianie.");
  undo.click();
  assert.equal(card.querySelector(".cz-change-status").textContent, "Cofam...");
  await settle();
  assert.equal(card.querySelector(".cz-change-status").textContent, "Plik zmienił się po tej zmianie.");
  card.querySelector(".cz-change-history").click();
  assert.deepEqual(env.calls("openFile")[1], ["notatki/a.md", { history: true }]);
  answer = { path: "notatki/a.md", version_id: "v3", restored: "v1" };
  undo.click();
  await settle();
  assert.equal(card.querySelector(".cz-change-status").textContent, "Cofnięto: plik wrócił do poprzedniej wersji.");
  assert.equal(card.querySelector(".cz-change-undo"), null);
  second.querySelector(".cz-change-undo").click();
  await settle();
  assert.equal(second.querySelector(".cz-change-status").textContent, "Cofnięto: nowy plik usunięty (zostaje w historii wersji).");
  assert.deepEqual(env.log.api.map((a) => [a.method, a.path, a.body]), [
    ["POST", "/file/restore", { path: "notatki/a.md", version_id: "v1", expect_version_id: "v2" }],
    ["POST", "/file/restore", { path: "notatki/a.md", version_id: "v1", expect_version_id: "v2" }],
    ["POST", "/file/restore", { path: "b.md", version_id: null, expect_version_id: "v9" }],
  ]);
  assert.deepEqual(env.calls("refreshOpenFile").slice(1), [[["notatki/a.md"]], [["b.md"]]]);

  // An update whose previous version is unknown offers the history, never an undo.
  const blind = await turnWith([{ ...APPLIED, prev_version_id: null }, { type: "done" }]);
  assert.equal(blind.document.querySelector(".cz-change-undo"), null);
  assert.ok(blind.document.querySelector(".cz-change-history"));
});

test("a proposal: reject sends nothing, apply writes and can be undone", async () => {
  let answer = {};
  const api = () => { if (answer instanceof Error) throw answer; return answer; };
  const env = await turnWith([TOOL, PROPOSED, { ...PROPOSED, path: "duzy.md", new_content: null }, { ...PROPOSED, path: "n.md", kind: "create", base_etag: undefined, prev_version_id: null }, { type: "done" }], { api });
  const [card, big, fresh] = env.document.querySelectorAll(".cz-change");
  assert.equal(card.querySelector(".cz-change-title").textContent, "Zmiana w pliku (propozycja)");
  assert.equal(fresh.querySelector(".cz-change-title").textContent, "Nowy plik (propozycja)");
  assert.equal(env.calls("loadFiles").length, 0, "a proposal changes no file");
  assert.ok(big.querySelector(".cz-change-apply").disabled);
  assert.equal(big.querySelector(".cz-change-status").textContent, T.TOO_LARGE_TO_APPLY);
  big.querySelector(".cz-change-reject").click();
  assert.equal(big.querySelector(".cz-change-status").textContent, "Odrzucono. Plik bez zmian.");
  assert.equal(big.querySelectorAll("button.cz-change-apply, button.cz-change-reject").length, 0);
  assert.deepEqual(env.log.api, [], "rejecting sends nothing");

  answer = apiError(409, "konflikt", "Plik zmienił się.");
  card.querySelector(".cz-change-apply").click();
  assert.equal(card.querySelector(".cz-change-status").textContent, "Zapisuję...");
  await settle();
  assert.equal(card.querySelector(".cz-change-status").textContent, "Plik zmienił się od czasu tej propozycji (albo już istnieje). Poproś asystenta o nową propozycję.");
  assert.ok(card.querySelector(".cz-change-apply").disabled);
  assert.ok(!card.querySelector(".cz-change-reject").disabled);

  answer = { path: "n.md", etag: '"e2"', version_id: "v5", prev_version_id: null };
  fresh.querySelector(".cz-change-apply").click();
  await settle();
  assert.equal(fresh.querySelector(".cz-change-status").textContent, "Zastosowano.");
  assert.deepEqual(env.calls("refreshOpenFile").at(-1), [["n.md"]]);
  answer = { path: "n.md", version_id: "v6", restored: null };
  fresh.querySelector(".cz-change-undo").click();
  await settle();
  assert.deepEqual(env.log.api.map((a) => [a.method, a.path, a.body]), [
    ["PUT", "/file", { path: "notatki/a.md", content: "nowe\n", base_etag: '"e1"' }],
    ["PUT", "/file", { path: "n.md", content: "nowe\n", base_etag: null }],
    ["POST", "/file/restore", { path: "n.md", version_id: null, expect_version_id: "v5" }],
  ]);
});

test("a write whose version the folder could not keep says so on its card", async () => {
  const kept = "Plik zapisano, ale nie udało się zapisać jego wersji w historii: brak miejsca";
  let answer = { path: "notatki/a.md", etag: '"e2"', version_id: null, prev_version_id: "v1", notice: kept };
  const env = await turnWith([TOOL, PROPOSED, APPLIED, { type: "done" }], { api: () => answer });
  const [proposal, applied] = env.document.querySelectorAll(".cz-change");
  proposal.querySelector(".cz-change-apply").click();
  await settle();
  assert.equal(proposal.querySelector(".cz-change-status").textContent, "Zastosowano.");
  assert.deepEqual([...proposal.querySelectorAll(".cz-change-notice")].map((n) => n.textContent), [kept]);
  assert.equal(proposal.querySelector(".cz-change-undo"), null, "no version to undo to");
  assert.ok(proposal.querySelector(".cz-change-history"));

  const restored = "Plik przywrócono, ale nie udało się zapisać tego w historii wersji: brak miejsca";
  answer = { path: "notatki/a.md", version_id: null, restored: "v1", notice: restored };
  applied.querySelector(".cz-change-undo").click();
  await settle();
  assert.equal(applied.querySelector(".cz-change-status").textContent, "Cofnięto: plik wrócił do poprzedniej wersji.");
  assert.deepEqual([...applied.querySelectorAll(".cz-change-notice")].map((n) => n.textContent), [restored]);
});

test("a local turn streams through the local mode, never through fetch", async () => {
  const requests = [];
  const local = { turn: async (request, signal) => { requests.push([request, typeof signal.aborted === "boolean"]); return ndjson([{ type: "text", text: "Lokalnie." }, { type: "done", costUsd: 0.25 }]); } };
  const env = makeChatPage({ state: { local, convCost: 1 } });
  T.install(env.ctx);
  env.input.value = "Cześć";
  await env.ctx.sendMessage();
  assert.deepEqual(requests, [[{ message: "Cześć", provider: "orvela", model: "orvela-1", write_mode: "apply" }, true]]);
  assert.equal(env.log.fetches.length, 0);
  assert.equal(env.text(".cz-md")[0], "Lokalnie.");
  assert.equal(env.ctx.state.convCost, 1.25);
  assert.equal(env.document.querySelector(".cz-answer-foot").textContent, "0,25 USD");
});
