// The chat page's frame in jsdom against the fake chat backend: the start and
// its screens, the local mode's start, the conversation list and a stored
// conversation, the notice, the write mode, the keyboard, the drawer, the
// refresh of the user record and the deletion of all chat data.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { startChatBackend } from "../fakes/chat_backend.mjs";
import { openCzat, until, click, key, type } from "./lib/czat-page.mjs";

let backend;
before(async () => { backend = await startChatBackend({ token: "t" }); });
after(async () => backend.close());
beforeEach(() => backend.reset());

const NOT_RUNNING = "Czat jeszcze nie jest uruchomiony. Wróć tu, gdy administrator go włączy.";
const at = (min) => new Date(Date.UTC(2026, 0, 2, 10, min)).toISOString();

function conversation(id, { title = "Rozmowa " + id, turns = 1, cost = 0, messages = [], updated = at(1) } = {}) {
  backend.state.conversations.set(id, { meta: { conv: id, title, created_at: at(0), updated_at: updated, turns, cost_est: cost }, messages });
}

test("the start ends on the message screen with the right text", async () => {
  const cases = [
    ["no service addresses", { backend: null }, NOT_RUNNING],
    ["no Markdown renderer", { markdown: false }, "Nie udało się wczytać strony czatu. Odśwież ją."],
    ["the chat does not answer", { script: Array(4).fill({ status: 503 }) }, "Czat chwilowo nie odpowiada. Spróbuj ponownie za chwilę."],
    ["the gateway is offline", { script: Array(4).fill({ status: 503, json: { error: "brak_internetu", message: "Brak dostępu do internetu." } }) }, "Brak dostępu do internetu."],
    ["the host is unreachable", { script: Array(4).fill({ status: 502, json: { error: "blad_polaczenia", message: "Nie można połączyć się z serwerem." } }) }, "Nie udało się połączyć z czatem. Nie można połączyć się z serwerem."],
    ["a failure of the service", { script: [{ status: 500, json: { error: "blad", message: "Awaria <b>bazy</b>." } }] }, "Nie udało się połączyć z czatem. Awaria <b>bazy</b>."],
    ["no answer at all, the core online", { script: Array(4).fill({ cut: true }), desktop: { status: () => ({ online: true }) } }, "Nie udało się połączyć z czatem. Czat chwilowo nie odpowiada. Spróbuj ponownie za chwilę."],
    ["no answer at all, the core offline", { script: Array(4).fill({ cut: true }), desktop: { status: () => ({ online: false }) } }, "Nie udało się połączyć z czatem. Brak internetu. Sprawdź połączenie i spróbuj ponownie."],
    ["no access", { me: { access: false } }, "Nie masz jeszcze dostępu do czatu. Poproś administratora o włączenie."],
    ["an empty record", { script: [{ status: 200, json: {} }] }, "Nie masz jeszcze dostępu do czatu. Poproś administratora o włączenie."],
    ["the local mode without any folder access", { me: { storage: "local" } }, "Ten czat trzyma Twoje pliki i rozmowy tylko na Twoim komputerze, dlatego działa w Chrome albo Edge na komputerze (także w aplikacji zainstalowanej przyciskiem „Zainstaluj w Chrome”). Otwórz czat w jednej z tych przeglądarek."],
    ["the local mode's module fails to load", { me: { storage: "local" }, desktop: { folder: {} }, env: { importLocalMode: async () => { throw new Error("404"); } } }, "Nie udało się wczytać czatu. Odśwież stronę."],
    ["the local mode's module lacks its function", { me: { storage: "local" }, desktop: { folder: {} }, env: { importLocalMode: async () => ({}) } }, "Nie udało się wczytać czatu. Odśwież stronę."],
  ];
  for (const [name, c, text] of cases) {
    backend.reset();
    if (c.script) backend.script("GET", "/api/me", ...c.script);
    Object.assign(backend.state.me, c.me || {});
    const page = await openCzat({ backend: c.backend === null ? null : backend, markdown: c.markdown, desktop: c.desktop, env: c.env });
    assert.deepEqual(page.shown(), ["cz-message"], name);
    assert.equal(page.messageText(), text, name);
    // nothing beyond the user record was asked for (no folder, no lists)
    assert.deepEqual([...new Set(backend.requests.map((r) => r.path))], c.backend === null || c.markdown === false ? [] : ["/api/me"], name);
  }
});

test("a 401 at the start leaves the gate for the sign-in page; a signed-out page asks nothing", async () => {
  backend.script("GET", "/api/me", { status: 401, json: { error: "brak_logowania", message: "Zaloguj się ponownie." } });
  const page = await openCzat({ backend });
  assert.equal(page.outcome, "signin");
  assert.deepEqual(page.shown(), ["cz-gate"]);
  assert.deepEqual(page.location.visits, [["assign", "/zaloguj/?next=%2Fczat%2F"]]);
  assert.equal(page.cleared.length, 1);

  backend.reset();
  const out = await openCzat({ backend, token: null });
  assert.deepEqual(out.shown(), ["cz-gate"]);
  assert.equal(out.cleared.length, 0);
  assert.equal(backend.requests.length, 0);
});

test("the application: write mode, top line, lists and the empty conversation", async () => {
  Object.assign(backend.state.me, { write_mode: "propose", admin: true, last_admin_view: at(5), email: "<i>ola</i>@example.com" });
  const page = await openCzat({ backend });
  assert.deepEqual(page.shown(), ["cz-app"]);
  assert.equal(page.$("[data-cz-write-mode='propose']").getAttribute("aria-pressed"), "true");
  assert.match(page.$("#cz-admin-view").textContent, /^Ostatni wgląd administratora: 02\.01\.2026, \d\d:05$/);
  assert.equal(page.$("#cz-admin-link").hidden, false);
  assert.equal(page.$("#cz-email").textContent, "<i>ola</i>@example.com");
  assert.equal(page.$("#cz-email").children.length, 0);
  assert.equal(page.$(".cz-empty-title").textContent, "Asystent AI w Twoim folderze");
  assert.equal(page.$("#cz-cost").textContent, "Koszt rozmowy: 0,00 USD");
  assert.equal(page.$("#cz-conversations").textContent, "Nie masz jeszcze rozmów. Napisz pierwszą wiadomość.");
  assert.equal(page.$("#cz-app").dataset.czImport, "1");
  assert.deepEqual(backend.requests.map((r) => r.method + " " + r.path).sort(), ["GET /api/conversations", "GET /api/files", "GET /api/me"]);

  backend.reset();
  Object.assign(backend.state.me, { folder_allowed: false });
  const plain = await openCzat({ backend });
  assert.equal(plain.$("#cz-admin-view").hidden, true);
  assert.equal(plain.$("#cz-admin-link").hidden, true);
  assert.equal(plain.$("#cz-app").dataset.czImport, "0");
});

test("the conversation list: titles as text, dates, turn counts, the open one marked", async () => {
  conversation("a", { title: "<b>Plan</b>", turns: 1, updated: at(3) });
  conversation("b", { title: "", turns: 3, updated: at(2) });
  conversation("c", { turns: 0, updated: "" });
  const page = await openCzat({ backend });
  const items = page.$$("#cz-conversations .cz-conv");
  assert.deepEqual(items.map((li) => li.querySelector(".cz-conv-title").textContent), ["<b>Plan</b>", "Rozmowa bez tytułu", "Rozmowa c"]);
  const meta = items.map((li) => li.querySelector(".cz-conv-meta").textContent);
  assert.match(meta[0], /^02\.01\.2026, \d\d:03 · 1 wiadomość$/);
  assert.match(meta[1], /^02\.01\.2026, \d\d:02 · 3 wiad\.$/);
  assert.match(meta[2], /^02\.01\.2026, \d\d:00$/, "created_at without updated_at, no count for none");
  assert.deepEqual(items.map((li) => li.querySelector(".cz-conv-delete").getAttribute("aria-label")), ["Usuń rozmowę: <b>Plan</b>", "Usuń rozmowę: bez tytułu", "Usuń rozmowę: Rozmowa c"]);
  assert.equal(page.$("#cz-conversations b"), null);

  backend.script("GET", "/api/conversations", { status: 500, json: { error: "blad", message: "Baza nie odpowiada." } });
  await page.ctx.loadConversations();
  assert.equal(page.$("#cz-conversations").textContent, "Nie udało się wczytać rozmów. Baza nie odpowiada.");
});

test("opening A and at once B shows B, though A's answer comes last; ids are percent-encoded", async () => {
  conversation("a/1?x", { messages: [{ role: "user", parts: [{ type: "text", text: "pytanie A" }] }], cost: 0.5, updated: at(5) });
  conversation("b#2", { messages: [{ role: "user", parts: [{ type: "text", text: "pytanie B" }] }], cost: 0.25, updated: at(4) });
  backend.script("GET", "/api/conversations/" + encodeURIComponent("a/1?x"), async (req, b) => {
    await new Promise((r) => setTimeout(r, 200));
    const c = b.state.conversations.get("a/1?x");
    return { json: { ...c.meta, messages: c.messages } };
  });
  const page = await openCzat({ backend });
  const [a, b] = page.$$(".cz-conv-open");
  click(a);
  assert.equal(page.$("#cz-messages").textContent, "Ładuję rozmowę...");
  click(b);
  await until(() => backend.requests.filter((r) => r.path.startsWith("/api/conversations/")).length === 2);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(page.$("#cz-messages .cz-user-text").textContent, "pytanie B");
  assert.equal(page.$$("#cz-messages .cz-user").length, 1);
  assert.equal(page.ctx.state.convId, "b#2");
  assert.equal(page.$("#cz-cost").textContent, "Koszt rozmowy: 0,25 USD");
  assert.equal(page.$("#cz-conversations [aria-current] .cz-conv-title").textContent, "Rozmowa b#2");
  assert.deepEqual(backend.requests.filter((r) => r.path.startsWith("/api/conversations/")).map((r) => r.target.split("/").pop()), ["a%2F1%3Fx", "b%232"]);

  backend.script("GET", "/api/conversations/b%232", { status: 404, json: { error: "zla_rozmowa", message: "Nie ma takiej rozmowy." } });
  await page.ctx.openConversation("b#2");
  assert.equal(page.$("#cz-messages").textContent, "Nie udało się otworzyć rozmowy. Nie ma takiej rozmowy.");

  // no switching while a turn runs
  page.ctx.setBusy(true);
  await page.ctx.openConversation("a/1?x");
  assert.equal(page.$("#cz-toast").textContent, "Poczekaj, aż asystent skończy, albo kliknij Stop.");
  assert.equal(page.ctx.newConversation(), false);
  assert.equal(page.ctx.state.convId, "b#2");
});

test("a stored conversation: the typed text, @-labels, Markdown as safe markup, tool lines", async () => {
  conversation("s", {
    messages: [
      { role: "user", parts: [{ type: "text", text: "<instrukcje folderu>" }, { type: "text", text: "Dziś 2 stycznia" }, { type: "text", text: "@cto sprawdź <b>x</b>" }] },
      { role: "assistant", model: "orvela-1", parts: [{ type: "text", text: "Czytam **plik**." }, { type: "tool_call", id: "t1", name: "read_file", input: { path: "kontekst/ja.md" } }, { type: "tool_call", id: "t2", input: {} }] },
      { role: "tool", parts: [{ type: "tool_result", call_id: "t1", output: "# Ja\nreszta", is_error: false }, { type: "tool_result", call_id: "t2", output: "x".repeat(300) + "\nmore", is_error: true }] },
      { role: "assistant", model: "orvela-1", parts: [{ type: "text", text: "<b>x</b>" }] },
      { role: "user", parts: [{ type: "text", text: "dzięki" }] },
      { role: "assistant", model: "orvela-1", parts: [{ type: "text", text: "Proszę." }] },
      { role: "user", parts: [{ type: "text", text: "@ nie" }] },
      { role: "tool", parts: [] },
    ],
  });
  const page = await openCzat({ backend });
  await page.ctx.openConversation("s");
  const users = page.$$(".cz-user-text").map((e) => e.textContent);
  assert.deepEqual(users, ["@cto sprawdź <b>x</b>", "dzięki", "@ nie"]);
  const answers = page.$$(".cz-answer");
  assert.deepEqual(answers.map((a) => a.querySelector(".cz-answer-label").textContent), ["@cto", "Model orveli", "Asystent"]);
  const first = answers[0];
  assert.equal(first.querySelector(".cz-md strong").textContent, "plik");
  const tools = [...first.querySelectorAll(".cz-tool")];
  assert.deepEqual(tools.map((t) => [t.querySelector(".cz-tool-label").textContent, t.dataset.status]), [["Czytam: kontekst/ja.md", "done"], ["narzędzie", "error"]]);
  assert.equal(tools[0].querySelector(".cz-tool-status").textContent, "gotowe");
  assert.equal(tools[1].querySelector(".cz-tool-status").textContent, "błąd: " + "x".repeat(200));
  assert.equal(tools[0].title, "Czytam: kontekst/ja.md · gotowe · # Ja");
  const blocks = [...first.querySelectorAll(".cz-md")];
  assert.equal(blocks[1].textContent, "<b>x</b>", "stored markup shows as text");
  assert.equal(first.querySelector(".cz-md b"), null);
  assert.equal(page.$$("#cz-messages b").length, 0);

  conversation("empty", { messages: [] });
  await page.ctx.openConversation("empty");
  assert.equal(page.$(".cz-empty-title").textContent, "Asystent AI w Twoim folderze");
});

test("late answers: a conversation still loading when a turn starts, an older list after a newer one", async () => {
  conversation("slow", { messages: [{ role: "user", parts: [{ type: "text", text: "stare pytanie" }] }] });
  backend.script("GET", "/api/conversations/slow", { delayMs: 200, json: { conv: "slow", cost_est: 0, messages: backend.state.conversations.get("slow").messages } });
  const page = await openCzat({ backend });
  const opening = page.ctx.openConversation("slow");
  // the user sends while "Ładuję rozmowę..." shows: the turn owns the view from now on
  page.ctx.setBusy(true);
  page.ctx.view.addUserMessage("nowe pytanie");
  page.ctx.view.startAnswer("Asystent");
  await opening;
  assert.deepEqual(page.$$("#cz-messages .cz-user-text").map((e) => e.textContent), ["nowe pytanie"]);
  assert.equal(page.$$("#cz-messages .cz-answer").length, 1);
  assert.equal(page.$("#cz-messages .cz-note"), null, "no loading line left above the turn");
  page.ctx.setBusy(false);

  // two loads of the list: the first one's answer comes last and is dropped
  conversation("old", { title: "Stara" });
  backend.script("GET", "/api/conversations", async (req, b) => {
    await new Promise((r) => setTimeout(r, 200));
    return { json: { conversations: [{ conv: "old", title: "Stara" }, { conv: "gone", title: "Usunięta" }] } };
  });
  const first = page.ctx.loadConversations();
  await until(() => backend.requestsTo("GET", "/api/conversations").length === 2);
  await page.ctx.loadConversations();
  await first;
  assert.deepEqual(page.$$(".cz-conv-title").map((e) => e.textContent).sort(), ["Rozmowa slow", "Stara"], "the newer list stays");
  assert.equal(page.$$(".cz-conv-title").some((e) => e.textContent === "Usunięta"), false);
});

test("deleting a conversation through the inline confirmation", async () => {
  conversation("x 1", { title: "Pierwsza", updated: at(5) });
  conversation("y", { title: "Druga", updated: at(4) });
  const page = await openCzat({ backend });
  await page.ctx.openConversation("x 1");
  const item = page.$$(".cz-conv")[0];
  click(item.querySelector(".cz-conv-delete"));
  const confirm = item.querySelector(".cz-conv-confirm");
  assert.equal(confirm.hidden, false);
  assert.equal(confirm.querySelector("p").textContent, "Usunąć tę rozmowę? Pliki zostają.");
  const [cancel, yes] = confirm.querySelectorAll("button");
  click(cancel);
  assert.equal(confirm.hidden, true);
  assert.equal(backend.requestsTo("DELETE", "/api/conversations/x%201").length, 0);

  backend.script("DELETE", "/api/conversations/x%201", { status: 500, json: { error: "blad", message: "Nie udało się usunąć." } });
  click(item.querySelector(".cz-conv-delete"));
  click(yes);
  await until(() => !confirm.querySelector(".cz-error").hidden);
  assert.equal(confirm.querySelector(".cz-error").textContent, "Nie udało się usunąć.");
  assert.equal(yes.disabled, false);

  click(yes);
  await until(() => page.$$(".cz-conv").length === 1);
  assert.equal(backend.requests.filter((r) => r.method === "DELETE").at(-1).target.split("/").pop(), "x%201");
  assert.equal(page.ctx.state.convId, null, "the open one was deleted: a new conversation");
  assert.equal(page.$(".cz-conv-title").textContent, "Druga");
  assert.equal(page.$(".cz-empty-title").textContent, "Asystent AI w Twoim folderze");
});

test("the privacy notice: shown without acceptance, not closed by Escape, its button sends the version", async () => {
  backend.state.me.notice = { version: 7, acked: false };
  const page = await openCzat({ backend });
  const notice = page.$("#cz-notice");
  assert.equal(notice.hidden, false);
  assert.match(notice.querySelector("[data-cz-notice-text]").textContent, /Polityce prywatności\.$/);
  key(page.document.body, "Escape");
  assert.equal(notice.hidden, false);

  backend.script("POST", "/api/me/notice-ack", { status: 500, json: { error: "blad", message: "Spróbuj jeszcze raz." } });
  click(page.$("#cz-notice-ack"));
  assert.equal(page.$("#cz-notice-ack").textContent, "Zapisuję...");
  await until(() => !notice.querySelector("[data-cz-notice-error]").hidden);
  assert.equal(notice.querySelector("[data-cz-notice-error]").textContent, "Spróbuj jeszcze raz.");
  assert.equal(page.$("#cz-notice-ack").disabled, false);
  assert.equal(page.$("#cz-notice-ack").textContent, "Rozumiem");

  click(page.$("#cz-notice-ack"));
  await until(() => notice.hidden);
  assert.deepEqual(backend.requestsTo("POST", "/api/me/notice-ack").map((r) => r.json), [{ version: 7 }, { version: 7 }]);
  assert.equal(page.document.activeElement, page.$("#cz-input"));

  // a refresh that still says "not accepted" leaves it accepted on this page
  backend.script("GET", "/api/me", { json: { ...backend.state.me, notice: { version: 7, acked: false } } });
  await page.ctx.refreshMe({ force: true });
  assert.equal(page.ctx.state.me.notice.acked, true);
  assert.equal(notice.hidden, true);
});

test("a request refused for the privacy notice shows it again, whichever part of the page asked", async () => {
  const refusal = { status: 403, json: { error: "komunikat", message: "Najpierw potwierdź komunikat o prywatności." } };
  const calls = [
    ["list", (page) => page.ctx.loadConversations(), () => backend.script("GET", "/api/conversations", refusal)],
    ["api", (page) => page.ctx.api("PUT", "/file", { path: "a.md", content: "x", base_etag: null }).catch(() => {}), () => backend.script("PUT", "/api/file", refusal)],
    ["chat function", (page) => page.ctx.chatApi("POST", "/provider-test", { provider: "xai" }).catch(() => {}), () => backend.script("POST", "/chat/provider-test", refusal)],
  ];
  for (const [name, call, arrange] of calls) {
    backend.reset();
    const page = await openCzat({ backend });
    assert.equal(page.$("#cz-notice").hidden, true, name);
    arrange();
    await call(page);
    assert.equal(page.$("#cz-notice").hidden, false, name);
    assert.equal(page.ctx.state.me.notice.acked, false, name);
  }
});

test("the write mode: at once on the screen, then as the answer says; a failure puts the old one back", async () => {
  const page = await openCzat({ backend });
  const apply = page.$("[data-cz-write-mode='apply']");
  const propose = page.$("[data-cz-write-mode='propose']");
  backend.script("PUT", "/api/me/settings", { delayMs: 50, json: { write_mode: "propose" } });
  click(propose);
  assert.equal(propose.getAttribute("aria-pressed"), "true");
  await until(() => !page.$("#cz-toast").hidden);
  assert.equal(page.$("#cz-toast").textContent, "Asystent będzie tylko proponował zmiany w plikach.");
  assert.deepEqual(backend.requestsTo("PUT", "/api/me/settings")[0].json, { write_mode: "propose" });

  backend.script("PUT", "/api/me/settings", { status: 500, json: { error: "blad", message: "Awaria." } });
  click(apply);
  await until(() => page.$("#cz-toast").textContent.startsWith("Nie udało"));
  assert.equal(page.$("#cz-toast").textContent, "Nie udało się zmienić trybu zapisu. Awaria.");
  assert.equal(page.ctx.state.writeMode, "propose");
  assert.equal(propose.getAttribute("aria-pressed"), "true");

  click(apply);
  await until(() => page.ctx.state.writeMode === "apply" && page.$("#cz-toast").textContent.startsWith("Asystent zapisze"));
  assert.equal(page.$("#cz-toast").textContent, "Asystent zapisze zmiany od razu (każdą możesz cofnąć).");

  page.ctx.setBusy(true);
  assert.equal(apply.disabled, true);
  assert.equal(page.$("#cz-send").hidden, true);
  assert.equal(page.$("#cz-stop").hidden, false);
  assert.equal(page.$("#cz-new").disabled, true);
  assert.equal(page.$("#cz-model").disabled, true);
  click(propose);
  assert.equal(page.ctx.state.writeMode, "apply");
});

test("Escape closes only the first open thing by precedence, then leaves the full window", async () => {
  const open = { models: true, drop: false, "folder-menu": true };
  const closed = [];
  const module = {
    install(ctx) {
      for (const name of ["folder-menu", "models", "drop"]) ctx.onEscape(name, () => open[name], () => { open[name] = false; closed.push(name); });
    },
  };
  const page = await openCzat({ backend, modules: [module] });
  click(page.$("#cz-full"));
  assert.equal(page.document.documentElement.getAttribute("data-cz-full"), "1");
  assert.equal(page.$("#cz-full").textContent, "Zmniejsz");
  assert.equal(page.$("#cz-full").title, "Zmniejsz (Esc)");
  key(page.document.body, "Escape");
  key(page.document.body, "Escape");
  assert.deepEqual(closed, ["models", "folder-menu"]);
  assert.equal(page.window.localStorage.getItem("orvela:czat:full"), "1");
  // the deletion dialog comes before the models dialog
  open.models = true;
  click(page.$("#cz-delete-open"));
  key(page.document.body, "Escape");
  assert.equal(page.$("#cz-delete").hidden, true);
  assert.equal(open.models, true);
  key(page.document.body, "Escape");
  key(page.document.body, "Escape");
  assert.equal(page.document.documentElement.hasAttribute("data-cz-full"), false);
  assert.equal(page.window.localStorage.getItem("orvela:czat:full"), null);
  assert.equal(page.$("#cz-full").textContent, "Pełny ekran");
});

test("Enter sends, Shift+Enter and a composing input method do not", async () => {
  let sent = 0;
  const page = await openCzat({ backend, modules: [{ install(ctx) { ctx.sendMessage = () => { sent++; }; } }] });
  const input = page.$("#cz-input");
  type(input, "hej");
  assert.equal(page.$("#cz-send").disabled, false);
  key(input, "Enter", { shiftKey: true });
  key(input, "Enter", { isComposing: true });
  assert.equal(sent, 0);
  key(input, "Enter");
  click(page.$("#cz-send"));
  assert.equal(sent, 2);
  type(input, "  ");
  assert.equal(page.$("#cz-send").disabled, true);
});

test("views and the drawer: docked from 900 px, sliding below", async () => {
  const events = [];
  let wide = false;
  const page = await openCzat({
    backend,
    matchMedia: (q) => (q.includes("900px") ? wide : false),
    modules: [{ install(ctx) { ctx.on("view", (v, p) => events.push([v, p])); } }],
  });
  const drawer = page.$("#cz-drawer");
  const tab = (name) => page.$(`[data-cz-tab='${name}']`);
  click(tab("pliki"));
  assert.equal(page.$("[data-cz-pane='pliki']").hidden, false);
  assert.equal(page.$("[data-cz-pane='czat']").hidden, true);
  assert.equal(tab("pliki").getAttribute("aria-selected"), "true");
  assert.equal(page.$("#cz-main").dataset.czView, "pliki");
  click(tab("rozmowy"));
  assert.equal(page.ctx.state.view, "czat");
  assert.equal(drawer.classList.contains("cz-drawer-open"), true);
  assert.equal(page.$("#cz-backdrop").hidden, false);
  key(page.document.body, "Escape");
  assert.equal(drawer.classList.contains("cz-drawer-open"), false);
  click(tab("rozmowy"));
  click(page.$("#cz-backdrop"));
  assert.equal(drawer.classList.contains("cz-drawer-open"), false);
  page.ctx.setView("nieznany");
  assert.equal(page.ctx.state.view, "czat");
  click(tab("diagram"));
  assert.deepEqual(events, [["pliki", "czat"], ["czat", "pliki"], ["diagram", "czat"]]);

  wide = true;
  page.window.dispatchEvent(new page.window.Event("resize"));
  assert.equal(page.$("#cz-app").hasAttribute("data-cz-docked"), true);
  click(tab("rozmowy"));
  assert.equal(drawer.classList.contains("cz-drawer-open"), false);
  assert.equal(page.$("#cz-backdrop").hidden, true);
  assert.equal(page.ctx.state.view, "czat");
});

test("refreshing the user record: at most every 5 s, not during a turn, unless forced", async () => {
  let clock = 100000;
  const page = await openCzat({ backend, env: { now: () => clock } });
  const mes = () => backend.requestsTo("GET", "/api/me").length;
  page.window.dispatchEvent(new page.window.Event("focus"));
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(mes(), 1, "within 5 s of the start");
  clock += 5001;
  backend.state.me.write_mode = "propose";
  backend.state.me.last_admin_view = at(9);
  page.window.dispatchEvent(new page.window.Event("focus"));
  await until(() => page.ctx.state.writeMode === "propose");
  assert.equal(mes(), 2);
  assert.equal(page.$("#cz-admin-view").hidden, false);
  clock += 6000;
  page.ctx.setBusy(true);
  await page.ctx.refreshMe();
  assert.equal(mes(), 2, "not during a turn");
  backend.state.me.write_mode = "apply";
  await page.ctx.refreshMe({ force: true });
  assert.equal(mes(), 3);
  assert.equal(page.ctx.state.writeMode, "propose", "the mode stays while a turn runs");
  page.ctx.setBusy(false);
  backend.script("GET", "/api/me", { json: { access: false } });
  await page.ctx.refreshMe({ force: true });
  assert.equal(page.ctx.state.me.access, true, "a record without access changes nothing");
  backend.script("GET", "/api/me", ...Array(4).fill({ status: 503 }));
  await page.ctx.refreshMe({ force: true });
  assert.equal(page.ctx.state.me.access, true);
});

test("deleting all chat data: only with USUN, the theme stays, then the page reloads", async () => {
  backend.state.me.providers = [{ id: "chatgpt", enabled: true, available: true, connected: true, meta: { email: "p@x" } }];
  backend.state.chatgptModels = { email: "p@x", models: [] };
  const storage = {
    "orvela:czat:theme": "dark", "orvela:czat:model": "orvela::orvela-1", "orvela:czat:agent": "cto",
    "orvela:czat:positions-v1": "{}", "orvela:czat:chatgpt-ack": "1", "orvela:czat:full": "1",
  };
  const page = await openCzat({ backend, storage });
  click(page.$("#cz-delete-open"));
  const input = page.$("#cz-delete-input");
  const submit = page.$("#cz-delete-submit");
  type(input, "usun");
  assert.equal(submit.disabled, true);
  page.$("#cz-delete-form").dispatchEvent(new page.window.Event("submit", { cancelable: true }));
  assert.equal(page.$("#cz-delete-status").textContent, "Wpisz słowo USUN wielkimi literami.");
  type(input, " USUN ");
  assert.equal(submit.disabled, false);
  page.ctx.setBusy(true);
  click(submit);
  assert.equal(page.$("#cz-delete-status").textContent, "Asystent jeszcze odpowiada. Zatrzymaj odpowiedź albo poczekaj, aż skończy, i spróbuj ponownie.");
  page.ctx.setBusy(false);

  backend.script("DELETE", "/api/me", { status: 500, json: { error: "blad", message: "Nie teraz." } });
  click(submit);
  await until(() => page.$("#cz-delete-status").textContent === "Nie teraz.");
  assert.equal(submit.disabled, false);
  assert.equal(page.$("#cz-delete-cancel").disabled, false);

  backend.script("DELETE", "/api/me", { delayMs: 100, json: { deleted: true } });
  click(submit);
  assert.equal(page.$("#cz-delete-status").textContent, "Usuwam dane czatu...");
  key(page.document.body, "Escape");
  assert.equal(page.$("#cz-delete").hidden, false, "no closing while it runs");
  await until(() => page.$("#cz-delete-status").textContent === "Dane czatu usunięte. Odświeżam stronę...");
  assert.equal(page.$("#cz-toast").textContent, "Dane czatu usunięte.");
  const order = backend.requests.filter((r) => r.method !== "GET").map((r) => r.method + " " + r.path);
  assert.deepEqual(order.slice(-3), ["DELETE /api/me", "POST /chat/chatgpt-disconnect", "DELETE /api/me"]);
  assert.deepEqual(backend.requestsTo("DELETE", "/api/me").at(-1).json, { confirm: "USUN" });
  const left = Object.keys(storage).filter((k) => page.window.localStorage.getItem(k) !== null);
  assert.deepEqual(left, ["orvela:czat:theme", "orvela:czat:full"]);
  assert.equal(page.window.sessionStorage.getItem("orvela:czat:chatgpt-models"), null);
  assert.deepEqual(page.location.visits, []);
  await until(() => page.location.visits.length === 1, 3000);
  assert.deepEqual(page.location.visits, [["reload"]]);
});

test("the theme: stored light or dark, else the system's; the buttons show the mode", async () => {
  let dark = true;
  const page = await openCzat({ backend, matchMedia: (q) => q.includes("dark") && dark });
  const root = page.document.documentElement;
  assert.equal(root.getAttribute("data-theme"), "dark");
  assert.equal(page.$("[data-cz-theme='system']").getAttribute("aria-pressed"), "true");
  click(page.$("[data-cz-theme='light']"));
  assert.equal(root.getAttribute("data-theme"), "light");
  assert.equal(page.window.localStorage.getItem("orvela:czat:theme"), "light");
  assert.deepEqual(page.$$("[data-cz-theme]").map((b) => b.getAttribute("aria-pressed")), ["true", "false", "false"]);
  click(page.$("[data-cz-theme='system']"));
  assert.equal(page.window.localStorage.getItem("orvela:czat:theme"), null);
  assert.equal(root.getAttribute("data-theme"), "dark");
  dark = false;
  const light = await openCzat({ backend, matchMedia: () => false, storage: { "orvela:czat:theme": "blue" } });
  assert.equal(light.document.documentElement.getAttribute("data-theme"), "light");
});

test("assistant chips from asystenci/*.md replace the defaults; the choice is stored", async () => {
  const page = await openCzat({ backend, storage: { "orvela:czat:agent": "cto" } });
  const chips = () => page.$$("#cz-agents .cz-chip").map((b) => b.textContent);
  assert.deepEqual(chips(), ["Zwykła rozmowa", "@brain", "@cto", "@glos", "@operacyjny", "@producent"]);
  assert.equal(page.$("#cz-input").placeholder, "Napisz do @cto...");
  page.ctx.updateAssistants([{ path: "asystenci/README.md" }, { path: "notatki/x.md" }]);
  assert.equal(chips().length, 6, "README alone keeps the defaults");
  page.ctx.updateAssistants([{ path: "asystenci/Łucja.md" }, { path: "Asystenci/lena.MD" }, { path: "asystenci/ma spacje.md" }, { path: "asystenci/a/b.md" }, { path: "asystenci/zenon.md" }]);
  assert.deepEqual(chips(), ["Zwykła rozmowa", "@lena", "@Łucja", "@zenon"]);
  assert.equal(page.ctx.state.agent, "", "cto is gone: unchosen");
  assert.equal(page.$("#cz-input").placeholder, "Napisz wiadomość...");
  click(page.$$("#cz-agents .cz-chip")[2]);
  assert.equal(page.window.localStorage.getItem("orvela:czat:agent"), "Łucja");
  assert.equal(page.$$("#cz-agents .cz-chip")[2].title, "Asystent z pliku asystenci/Łucja.md");
});

test("the chosen assistant comes back with the page, also one of the folder's own; one the folder lacks is unchosen", async () => {
  const files = (...names) => ({ json: { files: names.map((n) => ({ path: "asystenci/" + n + ".md", size: 1 })), bytes: names.length, limits: {} } });
  const cases = [
    // stored choice, the folder's assistants, the choice after the start
    ["sprzedawca", ["sprzedawca", "lena"], "sprzedawca"],
    ["cto", [], "cto"],
    ["zniknal", ["lena"], ""],
    ["zniknal", [], ""],
  ];
  for (const [stored, names, chosen] of cases) {
    backend.reset();
    backend.script("GET", "/api/files", files(...names));
    const page = await openCzat({ backend, storage: { "orvela:czat:agent": stored } });
    await until(() => backend.requestsTo("GET", "/api/files").length === 1);
    await until(() => page.$$("#cz-agents .cz-chip").length > 1);
    assert.equal(page.ctx.state.agent, chosen, stored + " in " + names);
    assert.equal(page.$("#cz-input").placeholder, chosen ? "Napisz do @" + chosen + "..." : "Napisz wiadomość...");
    const pressed = page.$$("#cz-agents .cz-chip").filter((b) => b.getAttribute("aria-pressed") === "true").map((b) => b.textContent);
    assert.deepEqual(pressed, [chosen ? "@" + chosen : "Zwykła rozmowa"]);
    assert.equal(page.window.localStorage.getItem("orvela:czat:agent"), chosen || null);
  }
});

test("the local mode: the module by its address, its options, the local texts, requests answered from the folder", async () => {
  Object.assign(backend.state.me, { storage: "local", admin: true, email: "Ola@Example.com" });
  let options = null;
  let url = null;
  const localCalls = [];
  const mode = {
    init: async () => { options.gate.hidden = false; },
    handles: (path) => /^\/(files|conversations)(\/|$|\?)/.test(path),
    api: async (method, path) => {
      localCalls.push(method + " " + path);
      if (path === "/files") return { files: [{ path: "asystenci/lokalny.md", size: 3 }], bytes: 3, limits: {} };
      return { conversations: [{ conv: "l1", title: "Lokalna", created_at: at(0), turns: 2 }] };
    },
  };
  const page = await openCzat({
    backend,
    desktop: { folder: {} },
    env: { importLocalMode: async (u) => { url = u; return { createLocalMode: (o) => { options = o; return mode; } }; } },
  });
  assert.match(url, /\/czat\/local-mode\.js\?v=[^&]+$/);
  assert.deepEqual(page.shown(), ["cz-app"]);
  assert.equal(options.email, "Ola@Example.com");
  assert.equal(options.chatUrl, backend.chatUrl);
  assert.equal(options.gate, page.$("#cz-sync-gate"));
  assert.equal(options.box, page.$("#cz-folder-bar"));
  assert.equal(await options.authHeader(), "Bearer t");
  assert.equal((await options.serverApi("GET", "/files")).files.length, 0, "serverApi never goes to the folder");
  assert.equal(page.$("[data-cz-sync-gate-title]").textContent, "Twój folder na komputerze");
  assert.equal(page.$("#cz-sync-gate").hidden, false);
  assert.match(page.$("[data-cz-notice-text]").textContent, /ukrytym podfolderze \.orvela.*Polityce prywatności\.$/);
  assert.equal(page.$("#cz-delete-text").textContent, "Usuwamy zapisane klucze AI, połączenie z planem ChatGPT (odwołujemy je też w OpenAI) i liczniki użycia. Twoje pliki i rozmowy są w folderze na Twoim komputerze i tam zostają (możesz je usunąć z dysku). Konta orvela to nie usuwa.");
  assert.equal(page.$("#cz-app").dataset.czImport, "0");
  assert.deepEqual(localCalls.sort(), ["GET /conversations", "GET /files"]);
  assert.equal(page.$(".cz-conv-title").textContent, "Lokalna");
  assert.deepEqual(page.$$("#cz-agents .cz-chip").map((b) => b.textContent), ["Zwykła rozmowa", "@lokalny"]);

  // the folder changed: a new conversation and fresh lists
  await page.ctx.openConversation("l1");
  options.onFolderChanged();
  assert.equal(page.ctx.state.convId, null);
  await until(() => localCalls.length === 5);

  // a refusal for the notice shows it again
  options.onNotice();
  assert.equal(page.$("#cz-notice").hidden, false);
  assert.equal(page.ctx.state.me.notice.acked, false);

  // the administrator's way back to the cloud
  const bar = page.document.createElement("div");
  const button = options.extraActions(bar);
  assert.equal(button.textContent, "Wróć do plików w chmurze");
  click(button);
  await until(() => page.location.visits.length === 1);
  assert.deepEqual(backend.requestsTo("PUT", "/api/me/settings").map((r) => r.json), [{ storage: "cloud" }]);
  assert.deepEqual(page.location.visits, [["reload"]]);

  options.onUnauthorized();
  assert.deepEqual(page.location.visits.at(-1), ["assign", "/zaloguj/?next=%2Fczat%2F"]);
  assert.equal(page.cleared.length, 1);

  Object.assign(backend.state.me, { admin: false, storage: "local" });
  options = null;
  const user = await openCzat({ backend, desktop: { folder: {} }, env: { importLocalMode: async () => ({ createLocalMode: (o) => { options = o; return mode; } }) } });
  assert.equal(options.extraActions, undefined);
  assert.deepEqual(user.shown(), ["cz-app"]);
});

test("a failed switch of the storage is a toast", async () => {
  const page = await openCzat({ backend });
  backend.script("PUT", "/api/me/settings", { status: 403, json: { error: "tylko_admin", message: "Tylko administrator." } });
  await page.ctx.switchStorage("local");
  assert.equal(page.$("#cz-toast").textContent, "Nie udało się przełączyć: Tylko administrator.");
  assert.deepEqual(page.location.visits, []);
});

test("leaving is questioned during a turn or with unsaved changes; the install event opens the Chrome steps", async () => {
  const page = await openCzat({ backend });
  const leave = () => {
    const e = new page.window.Event("beforeunload", { cancelable: true });
    page.window.dispatchEvent(e);
    return e.defaultPrevented;
  };
  assert.equal(leave(), false);
  page.ctx.setBusy(true);
  assert.equal(leave(), true);
  page.ctx.setBusy(false);
  page.ctx.state.file = { path: "a.md", dirty: true };
  assert.equal(leave(), true);
  page.ctx.state.file.dirty = false;
  assert.equal(leave(), false);

  const install = new page.window.Event("ov:pwa-help", { cancelable: true });
  page.window.dispatchEvent(install);
  assert.equal(install.defaultPrevented, true, "no install prompt of the browser");
  assert.equal(page.$("#cz-pwa-help").hidden, false);
  assert.match(page.$("[data-cz-pwa-steps]").textContent, /Chrome albo Edge/);
  key(page.document.body, "Escape");
  assert.equal(page.$("#cz-pwa-help").hidden, true);
});

test("a forced refresh asked for while one runs comes after it; others share the running one", async () => {
  const page = await openCzat({ backend });
  const mes = () => backend.requestsTo("GET", "/api/me").length;
  backend.script("GET", "/api/me", { delayMs: 150, json: { ...backend.state.me } });
  backend.state.me.write_mode = "propose";
  const first = page.ctx.refreshMe({ force: true });
  const shared = page.ctx.refreshMe({ force: false });
  const forced = page.ctx.refreshMe({ force: true });
  await Promise.all([first, shared, forced]);
  assert.equal(mes(), 3, "the start's, the first and the forced one");
  assert.equal(page.ctx.state.writeMode, "propose", "the forced refresh saw the newer record");
  assert.equal(page.ctx.state.meRefreshing, false);
});
