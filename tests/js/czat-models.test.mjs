// The chat's model list: entries from the user record, the choice order, the
// option groups and texts, the plan's models (one fetch, kept per e-mail), and
// choosing a model that is not connected. Also the page's formats.
import { test } from "node:test";
import assert from "node:assert/strict";
import { importDistModule } from "./lib/dist-modules.mjs";
import { startChatBackend } from "../fakes/chat_backend.mjs";
import { openCzat, until } from "./lib/czat-page.mjs";

const models = await importDistModule("czat/models.js");
const { formatDate, formatSize, formatAmount } = await importDistModule("czat/formats.js");
const { buildEntries, chooseKey, groupEntries, optionText, planState, emptyListText, modelKey } = models;

const providers = [
  { id: "openrouter", label: "OpenRouter", auth: "key", enabled: true, available: true, connected: true },
  { id: "xai", label: "xAI", auth: "key", enabled: true, available: true, connected: false },
  { id: "groq", auth: "key", enabled: false, available: true, connected: true },
];
const record = {
  providers,
  models: [
    { provider: "orvela", id: "h1", label: "Dom", house: true, group: "decyzyjne" },
    { provider: "openrouter", id: "n1", label: "Norm", group: "normalne" },
    { provider: "openrouter", id: "d1", label: "Decy", group: "decyzyjne" },
    { provider: "openrouter", id: "x1", group: "dziwna" },
    { provider: "xai", id: "g1", label: "Grok", group: "openai" },
    { provider: "groq", id: "q1", label: "Q" },
  ],
  default_model: { provider: "openrouter", id: "n1" },
};

test("entries: provider labels, groups only for outside models, connected by provider state", () => {
  const e = buildEntries(record, [], { testModel: true });
  assert.deepEqual(e.map((m) => [modelKey(m), m.label, m.providerLabel, m.group, m.connected]), [
    ["orvela::h1", "Dom", "Modele orveli", "", true],
    ["openrouter::n1", "Norm", "OpenRouter", "normalne", true],
    ["openrouter::d1", "Decy", "OpenRouter", "decyzyjne", true],
    ["openrouter::x1", "x1", "OpenRouter", "", true],
    ["xai::g1", "Grok", "xAI", "openai", false],
    ["groq::q1", "Q", "groq", "", false], // connected but not enabled
    ["atrapa::atrapa", "Atrapa (test lokalny)", "Test lokalny", "", true],
  ]);
  assert.equal(buildEntries(record, [], {}).some((m) => m.provider === "atrapa"), false);
});

test("the choice order", () => {
  const e = buildEntries(record, []);
  const cases = [
    [{ previous: "openrouter::d1", stored: "orvela::h1", defaultKey: "openrouter::n1" }, "openrouter::d1"],
    [{ previous: "", stored: "orvela::h1", defaultKey: "openrouter::n1" }, "orvela::h1"],
    // a stored choice no longer connected is passed over for the default
    [{ stored: "xai::g1", defaultKey: "openrouter::n1" }, "openrouter::n1"],
    [{ stored: "gone::m", defaultKey: "xai::g1" }, "orvela::h1"], // first connected
    [{ previous: "xai::g1", defaultKey: "xai::g1", selectProvider: "openrouter" }, "openrouter::n1"],
    [{ defaultKey: "openrouter::n1", selectProvider: "openrouter" }, "openrouter::n1"],
    [{ defaultKey: "orvela::h1", selectProvider: "openrouter" }, "openrouter::n1"], // that provider's first connected
  ];
  for (const [keys, expected] of cases) assert.equal(chooseKey(e, keys), expected, JSON.stringify(keys));
  const none = buildEntries({ providers: [providers[1]], models: [{ provider: "xai", id: "a" }, { provider: "xai", id: "b" }], default_model: { provider: "xai", id: "b" } }, []);
  assert.equal(chooseKey(none, { defaultKey: "xai::b" }), "xai::b");
  assert.equal(chooseKey(none, { defaultKey: "zz::z" }), "xai::a");
  assert.equal(chooseKey([], {}), "");
});

test("groups by provider order and rank; option texts", () => {
  const e = buildEntries(record, []);
  assert.deepEqual(groupEntries(e).map((g) => [g.title, g.models.map(optionText)]), [
    ["Modele orveli", ["Dom"]],
    ["OpenRouter: Decyzyjne", ["Decy · decyzyjny"]],
    ["OpenRouter: Normalne (płatne)", ["Norm"]],
    ["OpenRouter", ["x1"]],
    ["xAI: OpenAI (płatne)", ["Grok (podłącz klucz)"]],
    ["groq", ["Q (podłącz klucz)"]],
  ]);
});

test("plan states and the text of an empty list", () => {
  const plan = (p) => ({ providers: p ? [{ id: "chatgpt", ...p }] : [] });
  const cases = [
    [plan(null), "unavailable", "Plan ChatGPT czeka na akceptację OpenAI"],
    [plan({ available: true, enabled: false }), "disabled", "Brak modeli (plan ChatGPT wyłączony)"],
    [plan({ available: true, enabled: true, connected: true, meta: { expired: true } }), "expired", "Najpierw połącz plan ChatGPT"],
    [plan({ available: true, enabled: true, connected: true }), "connected", "Wczytuję modele planu ChatGPT..."],
    [plan({ available: true, enabled: true }), "disconnected", "Najpierw połącz plan ChatGPT"],
  ];
  for (const [me, state, text] of cases) {
    assert.equal(planState(me), state);
    assert.equal(emptyListText(me), text);
    assert.equal(emptyListText({ ...me, admin: true }), "Brak modeli (administrator nie włączył żadnego)");
  }
});

test("formats: dates, sizes, amounts", () => {
  assert.equal(formatDate(new Date(2026, 0, 5, 9, 7).toISOString()), "05.01.2026, 09:07");
  assert.equal(formatDate("2026-01-05Tbad-time-here"), "2026-01-05 bad-t");
  assert.equal(formatDate(""), "");
  const sizes = [[0, "0 B"], [1023, "1023 B"], [1024, "1,0 KB"], [10239, "10,0 KB"], [10240, "10 KB"], [1048575, "1024 KB"], [1048576, "1,0 MB"], [5 * 1048576 + 524288, "5,5 MB"]];
  for (const [n, text] of sizes) assert.equal(formatSize(n), text, String(n));
  const amounts = [[0, "0,00 USD"], [0.004, "0,0040 USD"], [0.01, "0,01 USD"], [1.5, "1,50 USD"], [undefined, "0,00 USD"], [12345.678, "12 345,68 USD"]];
  for (const [n, text] of amounts) assert.equal(formatAmount(n).replace(/\u00a0/g, " "), text, String(n));
});

const planRecord = (email) => ({
  providers: [{ id: "chatgpt", label: "ChatGPT", enabled: true, available: true, connected: true, meta: { email } }],
  models: [],
  default_model: null,
});

test("plan models: one fetch shared by callers, kept per e-mail in the tab's session", async () => {
  const backend = await startChatBackend({ token: "t" });
  try {
    Object.assign(backend.state.me, planRecord("plan@example.com"));
    backend.state.chatgptModels = { email: "plan@example.com", models: [{ id: "gpt-a", label: "GPT A" }, { id: "gpt-b" }] };
    backend.script("POST", "/chat/chatgpt-models", { delayMs: 100, json: backend.state.chatgptModels });
    const page = await openCzat({
      backend,
      // kept for another e-mail: fetched anew
      session: { "orvela:czat:chatgpt-models": JSON.stringify({ email: "old@example.com", models: [{ id: "stale" }] }) },
    });
    assert.equal(page.$("#cz-model").textContent, "Wczytuję modele planu ChatGPT...");
    page.ctx.setupModels();
    page.ctx.loadPlanModels();
    await until(() => page.$("#cz-model option[value='chatgpt::gpt-a']"));
    assert.equal(backend.requestsTo("POST", "/chat/chatgpt-models").length, 1);
    assert.deepEqual(backend.requestsTo("POST", "/chat/chatgpt-models")[0].json, { refresh: false });
    assert.deepEqual([...page.$$("#cz-model option")].map((o) => o.textContent), ["GPT A", "gpt-b"]);
    assert.equal(page.$("#cz-model optgroup").label, "Plan ChatGPT");
    assert.deepEqual(JSON.parse(page.window.sessionStorage.getItem("orvela:czat:chatgpt-models")),
      { email: "plan@example.com", models: [{ id: "gpt-a", label: "GPT A" }, { id: "gpt-b", label: "gpt-b" }] });
    assert.match(page.$("#cz-model-plan").textContent, /Korzystasz z planu ChatGPT · Zarządzaj użyciem/);

    // the next page of the same tab takes them from the session
    const again = await openCzat({ backend, session: { "orvela:czat:chatgpt-models": page.window.sessionStorage.getItem("orvela:czat:chatgpt-models") } });
    assert.equal(again.$("#cz-model").value, "chatgpt::gpt-a");
    assert.equal(backend.requestsTo("POST", "/chat/chatgpt-models").length, 1);
  } finally {
    await backend.close();
  }
});

test("a stored plan model is chosen once the plan's models arrive, not the model picked while they load", async () => {
  const backend = await startChatBackend({ token: "t" });
  try {
    const plan = planRecord("plan@example.com");
    Object.assign(backend.state.me, {
      ...plan,
      models: [{ provider: "orvela", id: "h1", label: "Dom", house: true }],
      default_model: { provider: "orvela", id: "h1" },
    });
    backend.script("POST", "/chat/chatgpt-models", { delayMs: 100, json: { email: "plan@example.com", models: [{ id: "gpt-a" }, { id: "gpt-b" }] } });
    const page = await openCzat({ backend, storage: { "orvela:czat:model": "chatgpt::gpt-b" } });
    assert.equal(page.$("#cz-model").value, "orvela::h1", "the house model while the plan's list loads");
    await until(() => page.$("#cz-model option[value='chatgpt::gpt-b']"));
    assert.equal(page.ctx.state.modelKey, "chatgpt::gpt-b");
    assert.equal(page.$("#cz-model").value, "chatgpt::gpt-b");
    assert.equal(page.$("#cz-model-plan").hidden, false);

    // a choice the user makes while the list loads is theirs and stays
    backend.script("POST", "/chat/chatgpt-models", { delayMs: 100, json: { email: "plan@example.com", models: [{ id: "gpt-a" }] } });
    const other = await openCzat({ backend, storage: { "orvela:czat:model": "chatgpt::gpt-a" } });
    other.ctx.chooseModel("orvela::h1");
    await until(() => other.$("#cz-model option[value='chatgpt::gpt-a']"));
    assert.equal(other.ctx.state.modelKey, "orvela::h1");
  } finally {
    await backend.close();
  }
});

test("a plan connected anew under another e-mail gets its own models, not those known for the old one", async () => {
  const backend = await startChatBackend({ token: "t" });
  try {
    Object.assign(backend.state.me, planRecord("stara@example.com"));
    const page = await openCzat({
      backend,
      session: { "orvela:czat:chatgpt-models": JSON.stringify({ email: "stara@example.com", models: [{ id: "gpt-old", label: "Old" }] }) },
    });
    assert.ok(page.$("#cz-model option[value='chatgpt::gpt-old']"));
    assert.equal(backend.requestsTo("POST", "/chat/chatgpt-models").length, 0);
    // the plan was connected again elsewhere, with another account
    backend.state.me.providers[0].meta = { email: "nowa@example.com" };
    backend.script("POST", "/chat/chatgpt-models", { json: { email: "nowa@example.com", models: [{ id: "gpt-new", label: "New" }] } });
    await page.ctx.refreshMe({ force: true });
    await until(() => page.$("#cz-model option[value='chatgpt::gpt-new']"));
    assert.equal(page.$("#cz-model option[value='chatgpt::gpt-old']"), null);
    assert.equal(backend.requestsTo("POST", "/chat/chatgpt-models").length, 1);
    // later records of the same plan use what is known: no fetch per refresh
    await page.ctx.refreshMe({ force: true });
    await page.ctx.refreshMe({ force: true });
    assert.equal(backend.requestsTo("POST", "/chat/chatgpt-models").length, 1);
  } finally {
    await backend.close();
  }
});

test("plan models that fail: a toast, or a forced refresh of the record for a lost connection", async () => {
  const backend = await startChatBackend({ token: "t" });
  try {
    Object.assign(backend.state.me, planRecord("p@example.com"));
    backend.script("POST", "/chat/chatgpt-models", { status: 400, json: { error: "zly", message: "Coś nie tak." } });
    const page = await openCzat({ backend });
    await until(() => !page.$("#cz-toast").hidden);
    assert.equal(page.$("#cz-toast").textContent, "Nie udało się pobrać modeli planu ChatGPT. Coś nie tak.");

    backend.script("POST", "/chat/chatgpt-models", { status: 409, json: { error: "chatgpt_polacz_ponownie", message: "Połącz ponownie." } });
    const before = backend.requestsTo("GET", "/api/me").length;
    const other = await openCzat({ backend });
    await until(() => backend.requestsTo("GET", "/api/me").length === before + 2);
    assert.equal(other.$("#cz-toast").hidden, true);
  } finally {
    await backend.close();
  }
});

test("choosing: a connected model is stored; one that is not puts the previous back and asks for the connection", async () => {
  const backend = await startChatBackend({ token: "t" });
  try {
    Object.assign(backend.state.me, record);
    const asked = [];
    const page = await openCzat({
      backend,
      storage: { "orvela:czat:model": "xai::g1" },
      modules: [{ install(ctx) { ctx.openModelConnection = (provider, key) => asked.push([provider, key]); } }],
    });
    const select = page.$("#cz-model");
    assert.equal(select.value, "openrouter::n1", "the stored, unconnected model is passed over");
    assert.equal(page.$("#cz-model-note").hidden, false);
    const choose = (key) => { select.value = key; select.dispatchEvent(new page.window.Event("change", { bubbles: true })); };
    choose("xai::g1");
    assert.equal(select.value, "openrouter::n1");
    assert.equal(page.ctx.state.modelKey, "openrouter::n1");
    assert.deepEqual(asked, [["xai", "xai::g1"]]);
    choose("openrouter::d1");
    assert.equal(page.ctx.currentModel().id, "d1");
    assert.equal(page.window.localStorage.getItem("orvela:czat:model"), "openrouter::d1");
    assert.equal(page.ctx.modelLabel("d1"), "Decy");
    assert.equal(page.ctx.modelLabel("unknown-id"), "unknown-id");

    // without the model-accounts module the frame's default answers with a toast
    const bare = await openCzat({ backend });
    bare.$("#cz-model").value = "xai::g1";
    bare.$("#cz-model").dispatchEvent(new bare.window.Event("change", { bubbles: true }));
    assert.equal(bare.$("#cz-toast").textContent, "Wybierz model AI.");
  } finally {
    await backend.close();
  }
});

test("the test model shows only on an http page of the local machine", async () => {
  const backend = await startChatBackend({ token: "t" });
  try {
    for (const [url, shown] of [["http://localhost:8080/czat/", true], ["http://127.0.0.1/czat/", true], ["https://localhost/czat/", false], ["http://orvela.pl/czat/", false]]) {
      const page = await openCzat({ backend, url });
      assert.equal(Boolean(page.$("#cz-model option[value='atrapa::atrapa']")), shown, url);
    }
  } finally {
    await backend.close();
  }
});
