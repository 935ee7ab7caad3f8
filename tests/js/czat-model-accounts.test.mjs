// Connecting model accounts on the chat page: the card and its plan section by
// plan state, the administrators' key section with every answer of the provider
// test, the plan's start and disconnection, the sign-in's result back on the
// page, and the return page /czat/oauth/ with its return-path rule.
import { test } from "node:test";
import assert from "node:assert/strict";
import { importDistModule } from "./lib/dist-modules.mjs";
import { startChatBackend } from "../fakes/chat_backend.mjs";
import { openCzat, until, click, key, type } from "./lib/czat-page.mjs";
import { makePage, settle } from "./lib/page_env.mjs";

const accounts = await importDistModule("czat/model-accounts.js");
const oauth = await importDistModule("czat/oauth/oauth.js");

const backend = await startChatBackend({ token: "t" });
test.after(() => backend.close());

const plan = (over = {}) => ({ id: "chatgpt", label: "ChatGPT", auth: "oauth", enabled: true, available: true, connected: false, meta: {}, ...over });
const keyProvider = (id, over = {}) => ({ id, label: id === "openrouter" ? "OpenRouter" : id, auth: "key", enabled: true, available: true, connected: false, ...over });

// A record with nothing usable: the card shows in the conversation column.
function nothingUsable(over = {}) {
  return {
    providers: [plan(), keyProvider("openrouter"), keyProvider("vertex", { label: "Vertex AI" })],
    models: [{ provider: "openrouter", id: "or-1", label: "OR jeden" }],
    default_model: { provider: "openrouter", id: "or-1" },
    ...over,
  };
}

async function open(me, { prepare, ...options } = {}) {
  backend.reset();
  Object.assign(backend.state.me, me);
  if (prepare) prepare(backend);
  const page = await openCzat({ backend, token: "t", modules: [accounts], ...options });
  page.card = () => page.$("#cz-model-cards .cz-connect");
  page.toasts = [];
  const toast = page.ctx.toast;
  page.ctx.toast = (text) => { page.toasts.push(text); toast(text); };
  return page;
}

test("the plan section in each of its states", async () => {
  const cases = [
    { p: null, text: accounts.TEXTS.planInvite, caption: "Kontynuuj z ChatGPT", disabled: true, why: accounts.TEXTS.planUnavailable },
    { p: plan({ available: false }), text: accounts.TEXTS.planInvite, caption: "Kontynuuj z ChatGPT", disabled: true, why: accounts.TEXTS.planUnavailable },
    { p: plan({ enabled: false }), text: accounts.TEXTS.planInvite, caption: "Kontynuuj z ChatGPT", disabled: true, why: accounts.TEXTS.planDisabled },
    { p: plan({ connected: true, meta: { expired: true } }), text: accounts.TEXTS.planExpired, caption: "Połącz ponownie z ChatGPT", disabled: false, why: null },
    { p: plan(), text: accounts.TEXTS.planInvite, caption: "Kontynuuj z ChatGPT", disabled: false, why: null },
  ];
  for (const c of cases) {
    const page = await open(nothingUsable({ providers: c.p ? [c.p] : [] }));
    const section = page.$("#cz-model-cards .cz-plan");
    assert.ok(section, JSON.stringify(c.p));
    const b = section.querySelector("[data-oai-siwc-button]");
    assert.equal(section.querySelector(".cz-plan-text").textContent, c.text);
    assert.equal(b.textContent, c.caption);
    assert.equal(b.disabled, c.disabled);
    assert.ok(b.querySelector(".cz-chatgpt-logo"));
    assert.equal(section.querySelector(".cz-plan-why")?.textContent ?? null, c.why);
  }
  // Connected (with a house model, so the card comes from the dialog).
  const page = await open({ providers: [plan({ connected: true, meta: { email: "ola@chat.example" } })] });
  assert.equal(page.card(), null, "a house model is usable: no card");
  page.ctx.openModelConnection("chatgpt", "");
  const section = page.$("#cz-models-dialog .cz-plan");
  assert.equal(section.querySelector(".cz-plan-text").textContent,
    "Połączono z Twoim planem ChatGPT (ola@chat.example). Czat korzysta z modeli Twojego planu, a użycie liczy się w ChatGPT.");
  assert.equal(section.querySelector("[data-oai-siwc-button]"), null);
  assert.equal(section.querySelector("a").textContent, "Zarządzaj użyciem");
  assert.equal([...section.querySelectorAll("button")].map((b) => b.textContent).join(), "Odłącz plan ChatGPT");
  assert.equal(page.$("#cz-models-dialog .cz-keys"), null, "the dialog for the plan holds only the plan");
  key(page.document.body, "Escape");
  assert.equal(page.$("#cz-models-dialog").childElementCount, 0, "Escape closes and empties the dialog");
});

test("the card: who sees keys, and an existing card is kept over a refresh", async () => {
  const user = await open(nothingUsable());
  assert.ok(user.card());
  assert.equal(user.$("#cz-model-cards .cz-keys"), null);
  assert.ok(user.card().textContent.includes(accounts.TEXTS.othersLater));

  const admin = await open(nothingUsable({ admin: true }));
  const keys = admin.$("#cz-model-cards .cz-keys");
  assert.ok(keys);
  assert.equal(keys.querySelector("h3").textContent, "Klucze API (tylko administrator)");
  assert.deepEqual([...keys.querySelectorAll(".cz-key-steps li")].map((li) => li.textContent), [
    "Klucz bierzesz ze swojego konta u dostawcy AI. Dla OpenRouter: openrouter.ai, zakładka Keys, przycisk tworzenia nowego klucza.",
    "Wklej go tutaj i kliknij „Zapisz i sprawdź”.",
    "Gotowe. Klucz jest szyfrowany i nikt go nie zobaczy, także my.",
  ]);
  assert.equal(keys.querySelector(".cz-key-status").textContent, "OpenRouter: Niepodłączony.");
  assert.equal(keys.querySelector("label").textContent, "Klucz API (OpenRouter)");
  assert.equal(keys.querySelector("input").type, "password");
  assert.equal(keys.querySelector(".cz-key-foot").textContent, "Klucz zmienisz albo usuniesz też w ustawieniach konta.");

  // Typing in the card survives a refresh of the record.
  keys.querySelector("input").value = "sk-typing";
  await admin.ctx.refreshMe({ force: true });
  assert.equal(admin.$("#cz-model-cards .cz-keys input").value, "sk-typing");

  // The vertex chip: no field, no save button, the note with its link.
  click(keys.querySelector('[data-cz-key-provider="vertex"]'));
  const body = admin.$("#cz-model-cards .cz-keys");
  assert.equal(body.querySelector("input"), null);
  assert.equal([...body.querySelectorAll(".cz-connect-actions button")].length, 0);
  assert.equal(body.querySelector(".cz-key-note").textContent,
    "Vertex AI podłączasz plikiem JSON konta usługi Google Cloud. Zrób to w ustawieniach konta: przejdź do ustawień konta");
  assert.equal(body.querySelector(".cz-key-note a").getAttribute("href"), "/konto/#ustawienia");
  assert.equal(body.querySelectorAll(".cz-key-steps li")[1].textContent, "Wgraj plik konta usługi w ustawieniach konta.");

  // A connected provider can be tested again without a new key.
  const connected = await open(nothingUsable({ admin: true, providers: [keyProvider("openrouter", { connected: true, saved_at: "2026-01-02T10:00:00Z" })] }), {
    prepare: (b) => { b.state.keys.add("openrouter"); b.state.providerTest = "fail"; },
  });
  connected.ctx.openModelConnection("openrouter", "");
  const check = [...connected.$$("#cz-models-dialog .cz-keys button")].find((b) => b.textContent === "Sprawdź połączenie");
  click(check);
  await until(() => connected.$("#cz-models-dialog .cz-key-result").textContent.startsWith("Klucz nieprawidłowy."));
  assert.equal(backend.requestsTo("PUT", "/api/keys/openrouter").length, 0);
  await until(() => connected.card(), 3000);

  const none = await open(nothingUsable({ admin: true, providers: [plan()] }));
  assert.equal(none.$("#cz-model-cards .cz-keys p").textContent, "Żaden dostawca z kluczem API nie jest włączony w konfiguracji czatu.");
});

test("the status line of a key provider", () => {
  const fmt = (iso) => "[" + iso + "]";
  const cases = [
    [{ connected: false }, "OpenRouter: Niepodłączony."],
    [{ connected: true }, "OpenRouter: Podłączony."],
    [{ connected: true, saved_at: "s" }, "OpenRouter: Podłączony · klucz zapisany [s]."],
    [{ connected: true, saved_at: "s", test_at: "t", test_ok: true }, "OpenRouter: Podłączony · klucz zapisany [s] · test udany [t]."],
    [{ connected: true, saved_at: "s", test_at: "t", test_ok: false }, "OpenRouter: Podłączony · klucz zapisany [s] · ostatni test nieudany [t]."],
  ];
  for (const [p, text] of cases) assert.equal(accounts.keyStatusText({ id: "openrouter", label: "OpenRouter", ...p }, fmt), text);
});

test("saving a key: the requests, every answer of the test, and the field always emptied", async () => {
  const cases = [
    { name: "ok with a model", test: "ok", text: "Działa (model test-model). Możesz pisać.", toast: true, card: false },
    { name: "ok without a model", test: { ok: true, model: "" }, text: "Działa. Możesz pisać.", toast: true, card: false },
    { name: "refused with a message", test: { ok: false, message: "Zły klucz." }, text: "Zły klucz. Sprawdź, czy skopiowałeś cały klucz, i wklej go jeszcze raz.", card: true },
    { name: "refused without one", test: { ok: false }, text: "Dostawca odrzucił klucz. Sprawdź, czy skopiowałeś cały klucz, i wklej go jeszcze raz.", card: true },
    { name: "no key saved", script: { status: 412, json: { error: "brak_klucza", message: "x" } }, text: "Najpierw zapisz klucz.", card: true },
    { name: "notice not accepted", script: { status: 403, json: { error: "komunikat", message: "x" } }, text: "Najpierw potwierdź komunikat o prywatności.", notice: true, card: true },
    { name: "another failure", script: { status: 500, json: { error: "blad", message: "Dostawca milczy." } }, text: "Dostawca milczy.", card: true },
  ];
  for (const c of cases) {
    const page = await open(nothingUsable({ admin: true }));
    backend.state.providerTest = c.test || "ok";
    if (c.script) backend.script("POST", "/chat/provider-test", c.script);
    const input = page.$("#cz-model-cards .cz-keys input");
    input.value = "  sk-secret-1234 ";
    key(input, "Enter");
    assert.equal(input.value, "", c.name + ": emptied at once");
    const result = () => page.$("#cz-model-cards .cz-key-result")?.textContent;
    if (c.card) await until(() => result() === c.text);
    else await until(() => page.toasts.includes(accounts.TEXTS.connectedToast));
    const puts = backend.requestsTo("PUT", "/api/keys/openrouter");
    assert.deepEqual(puts.map((r) => r.json), [{ apiKey: "sk-secret-1234" }], c.name);
    assert.deepEqual(backend.requestsTo("POST", "/chat/provider-test").map((r) => r.json), [{ provider: "openrouter" }], c.name);
    assert.equal(Boolean(page.card()), c.card, c.name + ": card");
    assert.equal(page.$("#cz-notice").hidden, !c.notice, c.name + ": notice");
    if (!c.card) assert.equal(page.ctx.state.modelKey, "openrouter::or-1", c.name + ": the provider's model chosen");
    assert.ok(!page.document.body.innerHTML.includes("sk-secret"), c.name + ": the key is nowhere in the page");
  }
});

test("an empty key sends nothing; a refused save still empties the field; odd provider names are encoded", async () => {
  const page = await open(nothingUsable({ admin: true, providers: [keyProvider("a/b c?")] }));
  const input = page.$("#cz-model-cards .cz-keys input");
  input.value = "   ";
  click(page.$("#cz-model-cards .cz-keys .cz-connect-actions button"));
  assert.equal(page.$("#cz-model-cards .cz-key-result").textContent, "Wklej klucz API.");
  assert.equal(backend.requests.filter((r) => r.method === "PUT").length, 0);

  backend.script("PUT", "/api/keys/a%2Fb%20c%3F", { status: 500, json: { error: "blad", message: "Nie zapisano." } });
  input.value = "sk-zzz";
  click(page.$("#cz-model-cards .cz-keys .cz-connect-actions button"));
  assert.equal(input.value, "");
  await until(() => page.$("#cz-model-cards .cz-key-result").textContent === "Nie zapisano.");
  assert.equal(backend.requests.filter((r) => r.method === "PUT")[0].target, "/api/keys/a%2Fb%20c%3F");
  assert.equal(backend.requestsTo("POST", "/chat/provider-test").length, 0);
});

test("a model waiting for its key opens the dialog; a working key chooses it and the dialog closes", async () => {
  const page = await open({
    admin: true,
    providers: [keyProvider("openrouter")],
    models: [{ provider: "orvela", id: "h", label: "Dom", house: true }, { provider: "openrouter", id: "or-2", label: "OR dwa" }],
    default_model: { provider: "orvela", id: "h" },
  }, { env: { sleep: async () => {} } });
  const select = page.$("#cz-model");
  select.value = "openrouter::or-2";
  select.dispatchEvent(new page.window.Event("change", { bubbles: true }));
  assert.equal(page.ctx.state.modelKey, "orvela::h");
  assert.equal(select.value, "orvela::h");
  const dialog = page.$("#cz-models-dialog .cz-dialog");
  assert.ok(dialog);
  assert.equal(dialog.querySelector(".cz-plan"), null, "only the asked provider");
  type(dialog.querySelector("input"), "sk-1");
  click(dialog.querySelector(".cz-connect-actions button"));
  await until(() => page.ctx.state.modelKey === "openrouter::or-2");
  await until(() => page.$("#cz-models-dialog").childElementCount === 0, 3000);
  assert.equal(page.window.localStorage.getItem("orvela:czat:model"), "openrouter::or-2");
});

test("the plan's start stores the return path and follows only an https address", async () => {
  const page = await open(nothingUsable(), {
    prepare: (b) => b.script("POST", "/api/oauth/chatgpt/start", { json: { url: "https://auth.openai.example/authorize?state=S" } }),
  });
  click(page.$("[data-oai-siwc-button]"));
  assert.equal(page.$("#cz-model-cards .cz-plan .cz-status").textContent, "Przechodzę do logowania ChatGPT...");
  await until(() => page.location.visits.length);
  assert.deepEqual(page.location.visits, [["assign", "https://auth.openai.example/authorize?state=S"]]);
  assert.equal(page.window.sessionStorage.getItem("orvela:czat:oauth-return"), "/czat/");

  for (const bad of ["javascript:alert(1)", "http://evil.example/", "data:text/html,x"]) {
    const p = await open(nothingUsable());
    backend.script("POST", "/api/oauth/chatgpt/start", { json: { url: bad } });
    click(p.$("[data-oai-siwc-button]"));
    await until(() => p.$("#cz-model-cards .cz-plan .cz-status").textContent === accounts.TEXTS.planStartRefused);
    assert.deepEqual(p.location.visits, [], bad);
  }
  const refused = await open(nothingUsable());
  backend.script("POST", "/api/oauth/chatgpt/start", { status: 409, json: { error: "x", message: "Plan jest wyłączony." } });
  click(refused.$("[data-oai-siwc-button]"));
  await until(() => refused.$("#cz-model-cards .cz-plan .cz-status").textContent === "Plan jest wyłączony.");

  // Started again from a turn's banner, where no plan section is on screen:
  // the same texts come as toasts.
  const again = await open({ providers: [plan({ connected: true, meta: { expired: true } })] }, {
    prepare: (b) => b.script("POST", "/api/oauth/chatgpt/start",
      { json: { url: "https://auth.openai.example/authorize?state=T" }, delayMs: 50 },
      { status: 409, json: { error: "x", message: "Plan jest wyłączony." } }),
  });
  const started = again.ctx.startPlanSignIn();
  assert.deepEqual(again.toasts, [accounts.TEXTS.planStarting]);
  await started;
  assert.deepEqual(again.location.visits, [["assign", "https://auth.openai.example/authorize?state=T"]]);
  await again.ctx.startPlanSignIn();
  assert.deepEqual(again.toasts, [accounts.TEXTS.planStarting, accounts.TEXTS.planStarting, "Plan jest wyłączony."]);
});

test("disconnecting the plan: success, and a failure that keeps everything", async () => {
  const connected = { providers: [plan({ connected: true, meta: { email: "ola@example.com" } })] };
  const kept = JSON.stringify({ email: "ola@example.com", models: [{ id: "gpt-x", label: "GPT X" }] });

  const failing = await open(connected, { session: { "orvela:czat:chatgpt-models": kept } });
  backend.script("DELETE", "/api/oauth/chatgpt", { status: 500, json: { error: "blad", message: "Nie udało się odłączyć." } });
  failing.ctx.openModelConnection("chatgpt", "");
  click([...failing.$$("#cz-models-dialog button")].find((b) => b.textContent === "Odłącz plan ChatGPT"));
  await until(() => failing.$("#cz-models-dialog .cz-plan .cz-status").textContent === "Nie udało się odłączyć.");
  assert.deepEqual(failing.toasts, []);
  assert.ok(failing.ctx.state.models.some((m) => m.id === "gpt-x"));
  assert.equal(failing.window.sessionStorage.getItem("orvela:czat:chatgpt-models"), kept);
  assert.equal(backend.requestsTo("POST", "/chat/chatgpt-disconnect").length, 1);

  const page = await open(connected, { session: { "orvela:czat:chatgpt-models": kept } });
  page.ctx.openModelConnection("chatgpt", "");
  click([...page.$$("#cz-models-dialog button")].find((b) => b.textContent === "Odłącz plan ChatGPT"));
  await until(() => page.toasts.includes("Plan ChatGPT odłączony."));
  await until(() => page.$("#cz-models-dialog [data-oai-siwc-button]"));
  assert.equal(page.window.sessionStorage.getItem("orvela:czat:chatgpt-models"), null);
  assert.ok(!page.ctx.state.models.some((m) => m.id === "gpt-x"));
});

test("the sign-in's result is read once at start", async () => {
  const result = (r) => ({ "orvela:czat:oauth-result": JSON.stringify(r) });
  const failed = await open({ providers: [plan()] }, { session: result({ ok: false, message: "<b>Nie</b> wyszło." }) });
  assert.deepEqual(failed.toasts, []); // the toast came before the stand-in was put in
  assert.equal(failed.$("#cz-toast").textContent, "<b>Nie</b> wyszło.");
  assert.ok(failed.$("#cz-models-dialog [data-oai-siwc-button]"), "the dialog for the plan");
  assert.equal(failed.window.sessionStorage.getItem("orvela:czat:oauth-result"), null);

  const bare = await open({ providers: [plan()] }, { session: { "orvela:czat:oauth-result": "{not json" } });
  assert.equal(bare.$("#cz-toast").textContent, "Nie udało się połączyć planu ChatGPT.");

  const ok = await open({ providers: [plan({ connected: true, meta: { email: "ola@example.com" } })] }, {
    prepare: (b) => { b.state.chatgptModels = { email: "ola@example.com", models: [{ id: "gpt-a", label: "GPT A" }, { id: "gpt-b" }] }; },
    session: { ...result({ ok: true, message: "Połączono plan ChatGPT." }), "orvela:czat:chatgpt-models": JSON.stringify({ email: "ola@example.com", models: [{ id: "stary" }] }) } });
  await until(() => ok.ctx.state.modelKey === "chatgpt::gpt-a");
  assert.equal(ok.$("#cz-toast").textContent, "Połączono plan ChatGPT. Wybierz model z listy planu.");
  assert.ok(backend.requestsTo("POST", "/chat/chatgpt-models").some((r) => r.json.refresh === true));
  assert.equal(ok.window.localStorage.getItem("orvela:czat:model"), "chatgpt::gpt-a");
  assert.ok(ok.$("#cz-plan-notice"), "the plan notice, not yet acknowledged");
  click(ok.$("#cz-plan-notice button"));
  assert.equal(ok.window.localStorage.getItem("orvela:czat:chatgpt-ack"), "1");
  assert.equal(ok.$("#cz-plan-notice"), null);

  // Without models kept in the session the start's own fetch is under way; the
  // refresh still goes out after it.
  const fresh = await open({ providers: [plan({ connected: true, meta: { email: "ola@example.com" } })] }, {
    prepare: (b) => { b.state.chatgptModels = { email: "ola@example.com", models: [{ id: "gpt-a" }] }; },
    session: result({ ok: true, message: "" }),
  });
  await until(() => fresh.ctx.state.modelKey === "chatgpt::gpt-a");
  await until(() => backend.requestsTo("POST", "/chat/chatgpt-models").some((r) => r.json.refresh === true));
});

test("the return path rule", () => {
  const cases = [
    ["/czat/", "/czat/"],
    ["/konto/#ustawienia", "/konto/#ustawienia"],
    ["/en/account/", "/en/account/"],
    ["/czat/sub/x_y-z", "/czat/sub/x_y-z"],
    ["https://evil.example/czat/", "/czat/"],
    ["//evil.example/czat/", "/czat/"],
    ["/czat", "/czat/"],
    ["/czatx/", "/czat/"],
    ["/admin/", "/czat/"],
    ["/czat/../admin/", "/czat/"],
    ["/czat/?next=x", "/czat/"],
    ["/czat/\n", "/czat/"],
    ["", "/czat/"],
    [null, "/czat/"],
  ];
  for (const [stored, want] of cases) assert.equal(oauth.returnPath(stored), want, String(stored));
  assert.equal(oauth.backLinkText("/czat/"), "Wróć do czatu");
  assert.equal(oauth.backLinkText("/konto/#ustawienia"), "Wróć do ustawień konta");
});

// The return page in jsdom against the fake: returns the stored result and where the page went.
async function returnPage(query, { stored = null, token = "t", issue = false } = {}) {
  let state = null;
  if (issue) {
    const res = await fetch(backend.apiUrl + "/oauth/chatgpt/start", { method: "POST", headers: { Authorization: "Bearer t" } });
    state = (await res.json()).state;
    query = query.replace("STATE", state);
  }
  const { siteFile } = await import("./lib/page_env.mjs");
  const page = makePage("https://orvela.test/czat/oauth/" + query, { html: siteFile("czat/oauth/index.html").replace(/<script[^>]*><\/script>/g, "") });
  const win = page.window;
  if (stored !== null) win.sessionStorage.setItem("orvela:czat:oauth-return", stored);
  win.ORVELA_CZAT_API_ENDPOINT = backend.apiUrl;
  const cleared = [];
  win.DorEvarizozevAuth = { getFreshIdToken: async () => token, clearTokens: () => cleared.push(1) };
  win.fetch = (url, init) => fetch(url, init);
  const outcome = await oauth.runReturnPage({ window: win, location: page.location });
  await settle();
  const $ = (id) => win.document.getElementById(id);
  return {
    outcome, cleared, state,
    visits: page.location.visits,
    href: win.location.href,
    stored: JSON.parse(win.sessionStorage.getItem("orvela:czat:oauth-result")),
    returnLeft: win.sessionStorage.getItem("orvela:czat:oauth-return"),
    title: $("cz-oauth-title").hidden ? null : $("cz-oauth-title").textContent,
    text: $("cz-oauth-text").textContent,
    link: $("cz-oauth-back").hidden ? null : [$("cz-oauth-back").textContent, $("cz-oauth-back").getAttribute("href")],
    html: win.document.body.innerHTML,
  };
}

test("the return page: success, the state check, the address's errors, the way back", async () => {
  backend.reset();
  const ok = await returnPage("?code=c&state=STATE", { issue: true, stored: "/konto/#ustawienia" });
  assert.deepEqual(ok.stored, { ok: true, message: "Połączono plan ChatGPT (ola@example.com)." });
  assert.deepEqual(ok.visits, [["replace", "/konto/#ustawienia"]]);
  assert.equal(ok.href, "https://orvela.test/czat/oauth/", "the query left the address");
  assert.equal(ok.returnLeft, null);
  assert.deepEqual(backend.requestsTo("POST", "/api/oauth/chatgpt/callback").map((r) => r.json), [{ code: "c", state: ok.state }]);

  // The same state again, and one the fake never issued: refused by the chat API.
  for (const q of ["?code=c&state=" + ok.state, "?code=c&state=zmyslony"]) {
    const bad = await returnPage(q, { stored: "https://evil.example/" });
    assert.equal(bad.title, "Nie udało się połączyć planu ChatGPT", q);
    assert.equal(bad.text, "Logowanie ChatGPT nie pochodzi z tej sesji. Zacznij logowanie jeszcze raz.");
    assert.deepEqual(bad.link, ["Wróć do czatu", "/czat/"]);
    assert.equal(bad.stored.ok, false);
    assert.deepEqual(bad.visits, []);
  }

  const markup = '<img src=x onerror="alert(1)">';
  const cases = [
    ["?error=access_denied", "Anulowano logowanie w ChatGPT. Możesz spróbować ponownie w każdej chwili."],
    ["?error=" + encodeURIComponent(markup), "OpenAI nie dokończyło logowania (" + markup + "). Spróbuj ponownie."],
    ["?error=" + "x".repeat(80), "OpenAI nie dokończyło logowania (" + "x".repeat(60) + "). Spróbuj ponownie."],
    ["?code=c", "Brak danych logowania z OpenAI. Zacznij logowanie jeszcze raz."],
    ["", "Brak danych logowania z OpenAI. Zacznij logowanie jeszcze raz."],
  ];
  const before = backend.requestsTo("POST", "/api/oauth/chatgpt/callback").length;
  for (const [q, text] of cases) {
    const r = await returnPage(q, { stored: "/konto/" });
    assert.equal(r.text, text, q);
    assert.deepEqual(r.stored, { ok: false, message: text });
    assert.deepEqual(r.link, ["Wróć do ustawień konta", "/konto/"]);
    assert.ok(!r.html.includes("<img"), q + ": shown as text");
  }
  assert.equal(backend.requestsTo("POST", "/api/oauth/chatgpt/callback").length, before, "nothing sent for those");

  const signedOut = await returnPage("?code=c&state=s", { token: null });
  assert.equal(signedOut.outcome, "signin");
  assert.deepEqual(signedOut.visits, [["replace", "/zaloguj/?next=%2Fczat%2F"]]);

  backend.script("POST", "/api/oauth/chatgpt/callback", { status: 401, json: {} }, { status: 500, json: {} }, { status: 503, json: { error: "brak_internetu", message: "Brak dostępu do internetu." } }, { cut: true });
  const expired = await returnPage("?code=c&state=s");
  assert.deepEqual([expired.visits, expired.cleared.length], [[["replace", "/zaloguj/?next=%2Fczat%2F"]], 1]);
  assert.equal((await returnPage("?code=c&state=s")).text, "Nie udało się połączyć planu ChatGPT (500). Spróbuj ponownie.");
  assert.equal((await returnPage("?code=c&state=s")).text, oauth.TEXTS.network);
  assert.equal((await returnPage("?code=c&state=s")).text, oauth.TEXTS.network);
});
