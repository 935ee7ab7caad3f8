// The memory service client (/memory-client.js) in jsdom, against the memory
// fake on the loopback HTTPS fixture (the page's fetch is carried there over TLS).
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import ICAL from "ical.js";
import { DEPLOYMENT, makePage, settle } from "./lib/page_env.mjs";
import { startBackend } from "../fakes/backend_fixture.mjs";

process.env.TZ = "Europe/Warsaw"; // the calendar's day arithmetic must not follow local clock changes

const ENDPOINT = DEPLOYMENT.memory_endpoint;
const USER = "ala@example.com";
const MEMBERS = [
  "saveItem", "suggestLessons", "loadLessons", "loadProfile", "loadProfileContext", "saveContextFile",
  "listContextFiles", "loadContextFiles", "saveProfile", "saveCommitment", "listCommitments",
  "completeCommitment", "updateCommitment", "currentLocale", "downloadIcs", "buildCalendarLinks",
  "openCalendarMenu", "ensureLessonPanel", "ensureCommitmentPanel", "firstUsefulLine",
];

let backend;
let idToken;
const windows = [];

before(async () => {
  backend = await startBackend("memory-client");
  idToken = (await backend.fake.tokens(USER)).IdToken;
});
after(() => {
  // A closed window drops its timers (the file offer's pending revoke would hold the run for a minute).
  for (const w of windows) w.close();
  return backend && backend.stop();
});
beforeEach(() => backend.fake.memory.reset());

// A page with the sign-in module (signed in unless token is null), the memory
// configuration and the client. options: url, token, session (entries), before(window).
function memoryPage({ url = "https://orvela.test/decyzje/", token, session = {}, before: prepare } = {}) {
  const stored = token === undefined ? idToken : token;
  const page = makePage(url, { storage: stored ? { dorevarizozev_id_token: stored } : {} });
  const win = page.window;
  windows.push(win);
  for (const [k, v] of Object.entries(session)) win.sessionStorage.setItem(k, v);
  const calls = [];
  win.fetch = async (address, init = {}) => {
    calls.push({ url: String(address), method: init.method || "GET", headers: { ...(init.headers || {}) }, body: init.body });
    const r = await backend.request(String(address), { method: init.method || "GET", headers: init.headers, body: init.body });
    return new Response(r.text, { status: r.status, headers: { "content-type": r.headers["content-type"] || "" } });
  };
  const offered = [];
  win.URL.createObjectURL = (blob) => { offered.push({ blob }); return "blob:https://orvela.test/" + offered.length; };
  win.URL.revokeObjectURL = () => {};
  win.HTMLAnchorElement.prototype.click = function () {
    const last = offered[offered.length - 1];
    if (last && this.href === "blob:https://orvela.test/" + offered.length) Object.assign(last, { name: this.download });
  };
  if (prepare) prepare(win);
  page.load("auth.js");
  page.load("memory-config.js");
  page.load("memory-client.js");
  return { ...page, memory: win.OrvelaMemory, calls, offered };
}

const posted = (page) => page.calls.filter((c) => c.method === "POST").map((c) => JSON.parse(c.body));
const stored = () => backend.fake.memory.items(USER);

test("members in order, and the service address from the deployment", () => {
  const page = memoryPage();
  assert.deepEqual(Object.keys(page.memory), MEMBERS);
  assert.equal(page.window.ORVELA_MEMORY_ENDPOINT, ENDPOINT);
});

test("without an address or a token nothing is sent: writes skip, reads answer empty", async () => {
  const writes = (m) => [
    m.saveItem({ content: "treść wyniku" }), m.saveContextFile("ja", "o mnie"), m.saveProfile({ role: "CEO" }),
    m.saveCommitment({ title: "Zrobić" }), m.completeCommitment("mem-1"), m.updateCommitment("mem-1", { tracked: false }),
  ];
  const reads = (m) => [
    m.loadLessons(), m.loadProfile(), m.loadProfileContext(), m.listContextFiles(), m.loadContextFiles(),
    m.listCommitments(), m.suggestLessons({ content: "x" }),
  ];
  const emptyReads = [[], null, null, [], null, [], []];
  for (const [what, options, reason] of [
    ["no address", { before: (w) => { w.__noEndpoint = true; } }, "no_endpoint"],
    ["no token", { token: null }, "no_token"],
    ["expired token, no refresh token", { token: "a." + Buffer.from(JSON.stringify({ exp: 1 })).toString("base64url") + ".c" }, "no_token"],
  ]) {
    const page = memoryPage(options);
    if (page.window.__noEndpoint) page.window.ORVELA_MEMORY_ENDPOINT = "";
    const answers = await Promise.all(writes(page.memory));
    assert.deepEqual(JSON.parse(JSON.stringify(answers)), answers.map(() => ({ ok: false, skipped: reason })), what);
    assert.deepEqual(JSON.parse(JSON.stringify(await Promise.all(reads(page.memory)))), emptyReads, what);
    assert.equal(page.calls.length, 0, what);
  }
  // Input that cannot be saved is refused before the token is asked for.
  const page = memoryPage({ token: null });
  const cases = [
    [() => page.memory.saveItem({ content: "   " }), "no_content"],
    [() => page.memory.saveContextFile("Ja!", "x"), "bad_slot"],
    [() => page.memory.saveContextFile("a".repeat(41), "x"), "bad_slot"],
    [() => page.memory.saveContextFile("adresat", " \n "), "empty"],
    [() => page.memory.saveProfile({}), "no_content"],
  ];
  for (const [call, reason] of cases) assert.deepEqual({ ...(await call()) }, { ok: false, skipped: reason });
  assert.equal(page.calls.length, 0);
});

test("the token rule and the headers", async () => {
  const fresh = (await backend.fake.tokens(USER)).IdToken;
  const cases = [
    // [what, before(window), expected bearer or null]
    ["the sign-in module's fresh token", (w) => { w.__auth = { getFreshIdToken: async () => fresh }; }, fresh],
    ["the sign-in module failing", (w) => { w.__auth = { getFreshIdToken: async () => { throw new Error("x"); } }; }, null],
    ["no sign-in module: the stored token", (w) => { w.__auth = null; }, idToken],
  ];
  for (const [what, prepare, bearer] of cases) {
    const page = memoryPage({ before: prepare });
    page.window.DorEvarizozevAuth = page.window.__auth === null ? undefined : page.window.__auth;
    const answer = await page.memory.saveItem({ content: "wynik" });
    if (bearer === null) {
      assert.deepEqual({ ...answer }, { ok: false, skipped: "no_token" }, what);
      continue;
    }
    assert.equal(answer.ok, true, what);
    assert.deepEqual(page.calls[0].headers, { Authorization: "Bearer " + bearer, "Content-Type": "application/json" }, what);
  }
  const page = memoryPage();
  await page.memory.saveItem({ content: "x" });
  await page.window.OrvelaMemory.listCommitments();
  const get = page.calls.find((c) => c.method === "GET");
  assert.deepEqual(get.headers, { Authorization: "Bearer " + idToken });
  assert.equal(get.url, ENDPOINT + "?kind=commitment");
});

test("failed requests: writes throw the service's code or memory_http_STATUS, reads answer empty", async () => {
  const page = memoryPage();
  await backend.fake.memory.config({ commitment_limit: 0 });
  await assert.rejects(page.memory.saveCommitment({ title: "Jedno" }), { message: "commitment_limit" });
  await assert.rejects(page.memory.completeCommitment("nie-ma"), { message: "not_found" });
  await backend.fake.memory.config({ broken: true });
  await assert.rejects(page.memory.saveItem({ content: "x" }), { message: "memory_http_500" });
  await assert.rejects(page.memory.suggestLessons({ content: "x" }), { message: "memory_http_500" });
  assert.deepEqual([...await page.memory.loadLessons()], []);
  assert.deepEqual([...await page.memory.listCommitments()], []);
  assert.equal(await page.memory.loadProfile(), null);
});

test("firstUsefulLine", () => {
  const { memory } = memoryPage();
  const cases = [
    ["# Tytuł\n\n## Krótki\n**Decyzja:** wybrać dostawcę B", "Decyzja: wybrać dostawcę B"],
    ["- **Punkt pierwszy na liście**", "Punkt pierwszy na liście"],
    ["* gwiazdka jako punkt listy", "gwiazdka jako punkt listy"],
    ["dwanaście zn\ntrzynaście zna", "trzynaście zna"], // exactly 12 is not enough
    ["#\n**\n- \nkrótko", ""],
    ["", ""],
  ];
  for (const [markdown, line] of cases) assert.equal(memory.firstUsefulLine(markdown), line, markdown);
});

test("saveItem's defaults, cuts and optional fields", async () => {
  const long = "ą".repeat(800);
  const cases = [
    [{ content: "# Wynik\nTo jest pierwsza użyteczna linia", tool: "decyzje" },
      { tool: "decyzje", kind: "activity", title: "Analiza orvela", summary: "To jest pierwsza użyteczna linia", status: "done", locale: "pl", content: "# Wynik\nTo jest pierwsza użyteczna linia" }],
    [{ content: "krótko", title: "  T  ", summary: " S ", kind: "lesson", status: "active", locale: "en", due_date: "2027-01-02", tracked: 0 },
      { tool: "mentor", kind: "lesson", title: "T", summary: "S", status: "active", locale: "en", content: "krótko", due_date: "2027-01-02", tracked: false }],
    [{ content: "krótko", title: long, summary: long },
      { tool: "mentor", kind: "activity", title: "ą".repeat(160), summary: "ą".repeat(700), status: "done", locale: "pl", content: "krótko" }],
    [{ content: "krótko" },
      { tool: "mentor", kind: "activity", title: "Analiza orvela", summary: "Zapisana analiza z narzędzia orvela.", status: "done", locale: "pl", content: "krótko" }],
  ];
  for (const [input, item] of cases) {
    const page = memoryPage();
    const answer = await page.memory.saveItem(input);
    assert.deepEqual(posted(page)[0], item);
    assert.equal(answer.ok, true);
    assert.match(answer.item.item_id, /^mem-/);
  }
  // English pages write their own texts.
  const en = memoryPage({ url: "https://orvela.test/en/decisions/" });
  await en.memory.saveItem({ content: "krótko" });
  assert.deepEqual([posted(en)[0].title, posted(en)[0].summary, posted(en)[0].locale], ["orvela analysis", "An analysis saved from an orvela tool.", "en"]);
});

test("the locale: the language switch, else the path", () => {
  const cases = [
    ["https://orvela.test/en/decisions/", null, "en"],
    ["https://orvela.test/en", null, "en"],
    ["https://orvela.test/english/", null, "pl"],
    ["https://orvela.test/decyzje/", null, "pl"],
    ["https://orvela.test/decyzje/", "en", "en"],
    ["https://orvela.test/en/decisions/", "pl", "pl"],
    ["https://orvela.test/en/decisions/", "de", "en"], // not a language of the site: the path decides
  ];
  for (const [url, detected, locale] of cases) {
    const { memory } = memoryPage({ url, before: (w) => { if (detected) w.OrvelaLanguageSwitch = { detectLocale: () => detected }; } });
    assert.equal(memory.currentLocale(), locale, url + " " + detected);
  }
});

test("lessons: suggested ones as texts, saved ones read back", async () => {
  const page = memoryPage();
  await backend.fake.memory.config({ lessons: ["  Tekst  ", { summary: "", content: "Z treści" }, { text: "Z tekstu" }, { lesson: "Z lekcji" }, { title: "Z tytułu" }, {}, 7, "x".repeat(300)] });
  assert.deepEqual([...await page.memory.suggestLessons({ tool: "decyzje", content: "wynik" })],
    ["Tekst", "Z treści", "Z tekstu", "Z lekcji", "Z tytułu", "x".repeat(220)]);
  assert.deepEqual(posted(page)[0], { action: "suggest_lessons", tool: "decyzje", locale: "pl", content: "wynik" });

  for (let i = 1; i <= 10; i++) await backend.fake.memory.add(USER, { kind: "lesson", title: "tytuł " + i, summary: i === 9 ? "" : "lekcja " + i, content: "c" });
  await backend.fake.memory.add(USER, { kind: "lesson", title: "", summary: "", content: "c" });
  assert.deepEqual([...await page.memory.loadLessons()], ["lekcja 10", "tytuł 9", "lekcja 8", "lekcja 7", "lekcja 6", "lekcja 5", "lekcja 4"]);
  assert.deepEqual([...await page.memory.loadLessons(2)], ["lekcja 10"]);
});

test("commitments: defaults, listing, completing and updating", async () => {
  const page = memoryPage();
  const cases = [
    [{}, { title: "Zobowiązanie", summary: "Zobowiązanie", content: "Zobowiązanie", due_date: "", tracked: false, status: "active", tool: "mentor" }],
    [{ title: "Zadzwonić", content: "Do klienta", tracked: "tak" }, { title: "Zadzwonić", summary: "Do klienta", content: "Do klienta", due_date: "", tracked: false, status: "active", tool: "mentor" }],
    [{ title: "Zadzwonić", summary: "Krótko", due_date: "2027-03-01", tracked: true, tool: "decyzje" }, { title: "Zadzwonić", summary: "Krótko", content: "Krótko", due_date: "2027-03-01", tracked: true, status: "active", tool: "decyzje" }],
  ];
  for (const [input, expected] of cases) {
    page.calls.length = 0;
    await page.memory.saveCommitment(input);
    const body = posted(page)[0];
    assert.deepEqual({ ...body, kind: undefined, locale: undefined }, { ...expected, kind: undefined, locale: undefined });
    assert.equal(body.kind, "commitment");
  }
  const [newest] = await page.memory.listCommitments();
  assert.equal(newest.title, "Zadzwonić");
  page.calls.length = 0;
  assert.equal((await page.memory.updateCommitment(newest.item_id, { due_date: "2027-04-01", tracked: false })).item.due_date, "2027-04-01");
  assert.equal((await page.memory.completeCommitment(newest.item_id)).item.status, "done");
  assert.deepEqual(posted(page), [
    { action: "update_commitment", item_id: newest.item_id, due_date: "2027-04-01", tracked: false },
    { action: "complete_commitment", item_id: newest.item_id },
  ]);
  assert.deepEqual({ ...(await page.memory.completeCommitment("  ")) }, { ok: false, skipped: "no_content" });
});

test("item ids go into the query encoded", async () => {
  const page = memoryPage();
  await backend.fake.memory.add(USER, { kind: "profile", title: "p", content: "{}" });
  const items = await backend.fake.memory.items(USER);
  // An id the service might hand out with characters of a query in it.
  items[0].item_id = "a&kind=lesson #1";
  await backend.fake.memory.reset();
  await backend.fake.memory.add(USER, { kind: "profile", title: "p", content: '{"role":"R"}' });
  page.window.fetch = ((inner) => async (address, init) => {
    if (String(address).includes("kind=profile")) {
      return new Response(JSON.stringify({ items: [{ item_id: "a&kind=lesson #1", title: "p" }] }), { status: 200 });
    }
    return inner(address, init);
  })(page.window.fetch);
  await page.memory.loadProfile();
  const byId = page.calls.find((c) => c.url.includes("item_id="));
  assert.equal(new URL(byId.url).searchParams.get("item_id"), "a&kind=lesson #1");
  assert.equal(new URL(byId.url).searchParams.has("kind"), false);
});

test("the profile: saved from a form, read back as context", async () => {
  const page = memoryPage();
  const form = page.document.createElement("form");
  form.innerHTML = '<input name="f-name" value="Ala Kowalska"><input name="f-role" value=" Dyrektorka sprzedaży ">' +
    '<input name="f-company" value="Firma X"><input name="f-focus" value="nowy rynek"><textarea name="f-bio">Lubię liczby.</textarea>';
  await page.memory.saveProfile(form);
  const body = posted(page)[0];
  assert.deepEqual({ ...body, content: JSON.parse(body.content) }, {
    tool: "mentor", kind: "profile", title: "Ala Kowalska", summary: "Dyrektorka sprzedaży", status: "done", locale: "pl",
    content: { name: "Ala Kowalska", role: "Dyrektorka sprzedaży", company: "Firma X", focus: "nowy rynek", bio: "Lubię liczby." },
  });
  assert.deepEqual({ ...(await page.memory.loadProfileContext()) }, {
    role: "Dyrektorka sprzedaży",
    bio: "Firma: Firma X. Aktualny obszar pracy: nowy rynek. Lubię liczby.",
  });

  const cases = [
    // [stored profile content, expected context]
    [JSON.stringify({ role: "r".repeat(200), bio: "b".repeat(900) }), { role: "r".repeat(160), bio: "b".repeat(700) }],
    [JSON.stringify({ "f-company": "c".repeat(300) }), { role: "", bio: ("Firma: " + "c".repeat(300) + ".").slice(0, 220) }],
    [JSON.stringify({ name: "Tylko imię" }), null],
    ["to nie JSON", null],
    [JSON.stringify(["lista"]), null],
  ];
  for (const [content, context] of cases) {
    await backend.fake.memory.add(USER, { kind: "profile", title: "p", content });
    const got = await page.memory.loadProfileContext();
    assert.deepEqual(got && { ...got }, context, content.slice(0, 40));
  }
  await page.memory.saveProfile({ name: "", bio: "O sobie" });
  assert.deepEqual([posted(page).at(-1).title, posted(page).at(-1).summary], ["Profil użytkownika", "O sobie"]);
});

test("context files: the slots and their aliases, the cut, the shared limit and the cache", async () => {
  const page = memoryPage({ url: "https://orvela.test/konto/" });
  await page.memory.saveContextFile("me", "x".repeat(10050));
  const [saved] = posted(page);
  assert.deepEqual({ ...saved, content: saved.content.length }, {
    tool: "mentor", kind: "context_file", title: "ja", summary: "Plik kontekstowy ja.md", status: "done", locale: "pl", content: 10000,
  });
  await backend.fake.memory.reset();
  // Older items first: the newest of each slot counts, whatever its alias.
  await backend.fake.memory.add(USER, { kind: "context_file", title: "ja", content: "stare ja" });
  await backend.fake.memory.add(USER, { kind: "context_file", title: "me", content: "nowe ja " + "j".repeat(20) });
  await backend.fake.memory.add(USER, { kind: "context_file", title: "audience", content: "adresat " + "a".repeat(40) });
  await backend.fake.memory.add(USER, { kind: "context_file", title: "inne", content: "nie liczy się" });
  const files = await page.memory.loadContextFiles(40);
  assert.deepEqual({ ...files }, { ja: "nowe ja " + "j".repeat(20), adresat: "adresat " + "a".repeat(4) });
  assert.equal((await page.memory.listContextFiles()).length, 4);

  // Computed once per page; a save empties the cache.
  page.calls.length = 0;
  await page.memory.loadContextFiles(40);
  assert.equal(page.calls.length, 0);
  await page.memory.saveContextFile("adresat", "nowy adresat");
  assert.equal((await page.memory.loadContextFiles()).adresat, "nowy adresat");

  // A reading that was under way while a file was saved is not kept as the answer.
  const racing = memoryPage({ url: "https://orvela.test/konto/" });
  let listed, release;
  const read = new Promise((r) => { listed = r; });
  const held = new Promise((r) => { release = r; });
  racing.window.fetch = ((inner) => async (address, init = {}) => {
    const answer = await inner(address, init);
    if (String(address).includes("kind=context_file")) {
      listed(); // the list was read before the save...
      await held; // ...and reaches the page after it
    }
    return answer;
  })(racing.window.fetch);
  const during = racing.memory.loadContextFiles();
  await read;
  assert.equal((await racing.memory.saveContextFile("adresat", "jeszcze nowszy adresat")).ok, true);
  release();
  assert.equal((await during).adresat, "nowy adresat");
  assert.equal((await racing.memory.loadContextFiles()).adresat, "jeszcze nowszy adresat");
  await racing.memory.saveContextFile("adresat", "nowy adresat");

  // A failure is not kept: the next call asks again (one file that could not be
  // read, or the whole service).
  const flaky = memoryPage({ url: "https://orvela.test/konto/" });
  let failOnce = true;
  flaky.window.fetch = ((inner) => async (address, init) => {
    if (failOnce && String(address).includes("item_id=")) {
      failOnce = false;
      return new Response("<html>", { status: 502 });
    }
    return inner(address, init);
  })(flaky.window.fetch);
  assert.deepEqual({ ...(await flaky.memory.loadContextFiles()) }, { adresat: "nowy adresat" });
  assert.deepEqual({ ...(await flaky.memory.loadContextFiles()) }, { ja: "nowe ja " + "j".repeat(20), adresat: "nowy adresat" });
  const other = memoryPage({ url: "https://orvela.test/konto/" });
  await backend.fake.memory.config({ broken: true });
  assert.equal(await other.memory.loadContextFiles(), null);
  await backend.fake.memory.config({ broken: false });
  assert.equal((await other.memory.loadContextFiles()).adresat, "nowy adresat");
});

test("the mentor's hand-over joins the context on its own tool's page only, once", async () => {
  await backend.fake.memory.add(USER, { kind: "context_file", title: "ja", content: "O mnie." });
  const handoff = (tool, inMs) => JSON.stringify({ tool, summary: "Wybór dostawcy, " + "s".repeat(1000), expires_at: Date.now() + inMs });
  const KEY = "orvela:mentor-handoff";
  const cases = [
    // [page, stored hand-over, expected start of ja, hand-over left afterwards]
    ["https://orvela.test/decyzje/", handoff("decyzje", 60000), "[BIEŻĄCY TEMAT Z ROZMOWY MENTORA]\n\nWybór dostawcy, ", false],
    ["https://orvela.test/en/decisions/", handoff("decyzje", 60000), "[CURRENT TOPIC FROM THE MENTOR CONVERSATION]\n\nWybór", false],
    ["https://orvela.test/walidator/", handoff("decyzje", 60000), "O mnie.", true],
    ["https://orvela.test/konto/", handoff("decyzje", 60000), "O mnie.", true],
    ["https://orvela.test/decyzje/", handoff("decyzje", -1), "O mnie.", false],
    ["https://orvela.test/decyzje/", "{nie json", "O mnie.", false],
    ["https://orvela.test/decyzje/", JSON.stringify({ tool: "decyzje", summary: "x", expires_at: "jutro" }), "O mnie.", false],
  ];
  for (const [url, stored, start, left] of cases) {
    const page = memoryPage({ url, session: { [KEY]: stored } });
    const { ja } = await page.memory.loadContextFiles(5000);
    assert.ok(ja.startsWith(start), url + ": " + ja.slice(0, 60));
    assert.equal(page.window.sessionStorage.getItem(KEY) !== null, left, url);
    if (start.startsWith("[")) {
      const [, summary, own] = ja.split("\n\n");
      assert.equal(summary.length, 900);
      assert.equal(own, "O mnie.");
    }
  }
  // Without a token nothing is read, and the hand-over waits for a page that can use it.
  const signedOut = memoryPage({ url: "https://orvela.test/decyzje/", token: null, session: { [KEY]: handoff("decyzje", 60000) } });
  assert.equal(await signedOut.memory.loadContextFiles(), null);
  assert.notEqual(signedOut.window.sessionStorage.getItem(KEY), null);
});

// ---------------------------------------------------------------- calendar

function parseIcs(textBody) {
  const component = new ICAL.Component(ICAL.parse(textBody));
  return { calendar: component, event: component.getFirstSubcomponent("vevent") };
}

test("the .ics file: lines, escapes, folding, file name and type", async () => {
  const page = memoryPage();
  const title = "Spotkanie, budżet; plan\\B";
  const description = "Pierwsza linia\nDruga: zażółć gęślą jaźń " + "ż".repeat(120) + " 😀 koniec";
  assert.equal(page.memory.downloadIcs({ item_id: "mem-0007", title, description, due_date: "2026-10-25" }), true);
  const [file] = page.offered;
  assert.equal(file.name, "orvela-zobowiazanie.ics");
  assert.equal(file.blob.type, "text/calendar;charset=utf-8");
  const body = Buffer.from(await file.blob.arrayBuffer());
  const textBody = body.toString("utf8");
  assert.ok(textBody.endsWith("\r\n") && !/[^\r]\n/.test(textBody), "CRLF line ends only");
  for (const line of textBody.split("\r\n")) assert.ok(Buffer.byteLength(line) <= 75, line);
  assert.ok(!textBody.includes("\ufffd"), "no character was split by a fold");
  const lines = textBody.split("\r\n");
  assert.deepEqual(lines.slice(0, 4), ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//orvela.pl//Duzerido DI//PL", "BEGIN:VEVENT"]);
  assert.equal(lines[4], "UID:orvela-mem-0007@orvela.pl");
  assert.match(lines[5], /^DTSTAMP:\d{8}T\d{6}Z$/);
  assert.equal(lines[6], "DTSTART;VALUE=DATE:20261025");
  assert.equal(lines[7], "SUMMARY:Spotkanie\\, budżet\\; plan\\\\B");
  assert.deepEqual(lines.slice(-3), ["END:VEVENT", "END:VCALENDAR", ""]);

  const { calendar, event } = parseIcs(textBody);
  assert.equal(calendar.getFirstPropertyValue("version"), "2.0");
  assert.equal(event.getFirstPropertyValue("summary"), title);
  assert.equal(event.getFirstPropertyValue("description"), description);
  const start = event.getFirstPropertyValue("dtstart");
  assert.equal(start.isDate, true);
  assert.equal(start.toString(), "2026-10-25");
});

test("the .ics file's defaults, cuts, the unsafe id and the English name", async () => {
  const cases = [
    // [page, input, summary, description, uid pattern]
    ["https://orvela.test/decyzje/", { due_date: "2027-01-05" }, "Zobowiązanie orvela", "Zobowiązanie zapisane w Duzerido DI.", /^orvela-\d{13}@orvela\.pl$/],
    ["https://orvela.test/decyzje/", { summary: "Z podsumowania", content: "Treść", due_date: "2027-01-05" }, "Z podsumowania", "Treść", /^orvela-\d{13}@/],
    ["https://orvela.test/decyzje/", { item_id: "x\r\nATTENDEE:mailto:zly@example.com", title: "T", due_date: "2027-01-05" }, "T", "Zobowiązanie zapisane w Duzerido DI.", /^orvela-\d{13}@orvela\.pl$/],
    ["https://orvela.test/decyzje/", { title: "😀".repeat(130), description: "d".repeat(600), due_date: "2027-01-05" }, "😀".repeat(120), "d".repeat(500), /^orvela-\d{13}@/],
  ];
  for (const [url, input, summary, description, uid] of cases) {
    const page = memoryPage({ url });
    page.memory.downloadIcs(input);
    const textBody = Buffer.from(await page.offered[0].blob.arrayBuffer()).toString("utf8");
    const { event } = parseIcs(textBody);
    assert.equal(event.getFirstPropertyValue("summary"), summary);
    assert.equal(event.getFirstPropertyValue("description"), description);
    assert.match(event.getFirstPropertyValue("uid"), uid);
    assert.equal(event.getAllProperties("attendee").length, 0);
  }
  const en = memoryPage({ url: "https://orvela.test/en/decisions/" });
  en.memory.downloadIcs({ title: "T", due_date: "2027-01-05" });
  assert.equal(en.offered[0].name, "orvela-commitment.ics");
  assert.match(Buffer.from(await en.offered[0].blob.arrayBuffer()).toString(), /PRODID:-\/\/orvela\.pl\/\/Duzerido DI\/\/EN/);

  const page = memoryPage();
  for (const due of [undefined, "", "2027-02-30", "jutro", "2027-1-5"]) {
    assert.equal(page.memory.downloadIcs({ title: "T", due_date: due }), false, String(due));
    assert.equal(page.memory.buildCalendarLinks({ title: "T", due_date: due }), null, String(due));
  }
  assert.equal(page.offered.length, 0);
});

test("calendar links: all-day from the day to the next, across the clock change, encoded", () => {
  const { memory } = memoryPage();
  const cases = [
    ["2026-10-25", "20261025/20261026", "2026-10-25", "2026-10-26"], // the autumn clock change in Warsaw
    ["2026-03-29", "20260329/20260330", "2026-03-29", "2026-03-30"], // the spring one
    ["2026-12-31", "20261231/20270101", "2026-12-31", "2027-01-01"],
    ["2028-02-28", "20280228/20280229", "2028-02-28", "2028-02-29"],
  ];
  for (const [due, dates, start, end] of cases) {
    const links = memory.buildCalendarLinks({ title: "A & B #1", description: "Opis?x=1", due_date: due });
    const google = new URL(links.google);
    assert.equal(google.origin + google.pathname, "https://calendar.google.com/calendar/render");
    assert.equal(google.searchParams.get("action"), "TEMPLATE");
    assert.equal(google.searchParams.get("dates"), dates);
    assert.equal(google.searchParams.get("text"), "A & B #1");
    assert.equal(google.searchParams.get("details"), "Opis?x=1\n\nZapisane w Duzerido DI (orvela.pl).");
    assert.equal(google.hash, "");
    const outlook = new URL(links.outlook);
    assert.equal(outlook.hostname, "outlook.live.com");
    assert.deepEqual(["subject", "startdt", "enddt", "allday", "body"].map((k) => outlook.searchParams.get(k)),
      ["A & B #1", start, end, "true", "Opis?x=1\n\nZapisane w Duzerido DI (orvela.pl)."]);
  }
});

test("the calendar menu: two links and the file, closed by a click elsewhere", async () => {
  const page = memoryPage();
  const { document } = page;
  const button = document.createElement("button");
  const elsewhere = document.createElement("p");
  document.body.append(button, elsewhere);
  assert.equal(page.memory.openCalendarMenu(button, { title: "T" }), null);
  const menu = page.memory.openCalendarMenu(button, { title: "T", due_date: "2027-05-01" });
  assert.equal(button.nextSibling, menu);
  const items = [...menu.querySelectorAll("[role=menuitem]")];
  assert.deepEqual(items.map((i) => i.textContent), ["Google Kalendarz", "Outlook", "Apple Kalendarz (plik .ics)"]);
  assert.match(items[0].href, /dates=20270501%2F20270502|dates=20270501\/20270502/);
  assert.equal(items[0].target, "_blank");
  items[2].click();
  assert.equal(page.offered[0].name, "orvela-zobowiazanie.ics");
  assert.equal(document.querySelector(".ov-mem-cal-menu"), null, "closed after the file was offered");

  page.memory.openCalendarMenu(button, { title: "T", due_date: "2027-05-01" });
  elsewhere.dispatchEvent(new page.window.MouseEvent("click", { bubbles: true }));
  assert.equal(document.querySelector(".ov-mem-cal-menu"), null);
  // The same button again closes an open menu instead of stacking a second one.
  page.memory.openCalendarMenu(button, { title: "T", due_date: "2027-05-01" });
  page.memory.openCalendarMenu(button, { title: "T", due_date: "2027-05-01" });
  assert.equal(document.querySelectorAll(".ov-mem-cal-menu").length, 0);
});

// ------------------------------------------------------------------ panels

async function waitFor(fn, what) {
  for (let i = 0; i < 200; i++) {
    const v = fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 5));
  }
  throw new Error("timed out: " + what);
}

test("the lesson panel: once per anchor, saves the ticked lines, vanishes without lessons", async () => {
  await backend.fake.memory.config({ lessons: ["Pierwsza lekcja", "Druga lekcja", "Trzecia lekcja"] });
  const page = memoryPage();
  const anchor = page.document.createElement("div");
  page.document.body.append(anchor);
  const [panel, again] = await Promise.all([
    page.memory.ensureLessonPanel(anchor, { tool: "decyzje", content: "wynik" }),
    page.memory.ensureLessonPanel(anchor, { tool: "decyzje", content: "wynik" }),
  ]);
  assert.equal(again, null);
  assert.equal(page.document.querySelectorAll(".ov-mem-lessons").length, 1);
  assert.equal(anchor.nextSibling, panel);
  const ticks = [...panel.querySelectorAll("[data-ov-mem-tick]")];
  const lines = [...panel.querySelectorAll("[data-ov-mem-line]")];
  assert.deepEqual(lines.map((l) => [l.value, l.maxLength]), [["Pierwsza lekcja", 220], ["Druga lekcja", 220], ["Trzecia lekcja", 220]]);
  assert.ok(ticks.every((t) => t.checked));
  ticks[1].checked = false;
  lines[2].value = "  Trzecia, poprawiona  ";
  const save = panel.querySelector("button");
  assert.equal(save.textContent, "Zapisz wybrane");
  save.click();
  await waitFor(() => panel.querySelector(".ov-mem-status").textContent, "the saved status");
  assert.equal(panel.querySelector(".ov-mem-status").textContent, "Zapisano w pamięci mentora.");
  const lessons = (await stored()).filter((i) => i.kind === "lesson");
  assert.deepEqual(lessons.map((i) => [i.title, i.summary, i.tool]).sort(),
    [["Pamięć mentora", "Pierwsza lekcja", "decyzje"], ["Pamięć mentora", "Trzecia, poprawiona", "decyzje"]]);

  // A second attempt after a partly failed save sends only the lessons still missing.
  await backend.fake.memory.reset();
  await backend.fake.memory.config({ lessons: ["Pierwsza lekcja", "Druga lekcja"] });
  const retryAnchor = page.document.createElement("div");
  page.document.body.append(retryAnchor);
  const retry = await page.memory.ensureLessonPanel(retryAnchor, { tool: "decyzje", content: "wynik" });
  const reach = page.window.fetch;
  let posts = 0;
  page.window.fetch = async (address, init = {}) =>
    init.method === "POST" && ++posts === 2 ? new Response("", { status: 502 }) : reach(address, init);
  const retryStatus = () => retry.querySelector(".ov-mem-status").textContent;
  retry.querySelector("button").click();
  await waitFor(() => retryStatus(), "the first attempt");
  assert.equal(retryStatus(), "Nie udało się zapisać. Spróbuj ponownie.");
  retry.querySelector(".ov-mem-status").textContent = "";
  retry.querySelector("button").click();
  await waitFor(() => retryStatus(), "the second attempt");
  assert.equal(retryStatus(), "Zapisano w pamięci mentora.");
  assert.deepEqual((await stored()).filter((i) => i.kind === "lesson").map((i) => i.summary).sort(), ["Druga lekcja", "Pierwsza lekcja"]);
  page.window.fetch = reach;

  for (const setup of [{ lessons: [] }, { lessons: null, broken: true }]) {
    await backend.fake.memory.config(setup);
    const other = page.document.createElement("div");
    page.document.body.append(other);
    assert.equal(await page.memory.ensureLessonPanel(other, { content: "wynik" }), null);
    assert.equal(other.nextSibling, null, JSON.stringify(setup));
  }
});

test("the commitment panel: signed out, the checks, the limit and a save", async () => {
  const out = memoryPage({ token: null });
  const anchorOut = out.document.createElement("div");
  out.document.body.append(anchorOut);
  const card = out.memory.ensureCommitmentPanel(anchorOut, {});
  assert.equal(out.memory.ensureCommitmentPanel(anchorOut, {}), null);
  assert.deepEqual([...card.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href")]),
    [["Załóż konto", "/zaloguj/?next=%2Fdecyzje%2F"], ["Mam już konto", "/zaloguj/?next=%2Fdecyzje%2F"]]);
  assert.equal(card.querySelector("input"), null);

  const page = memoryPage();
  const anchor = page.document.createElement("div");
  page.document.body.append(anchor);
  const panel = page.memory.ensureCommitmentPanel(anchor, { tool: "decyzje", content: "Wynik analizy" });
  const $ = (sel) => panel.querySelector(sel);
  assert.equal($("[data-ov-mem-track]").checked, true);
  assert.equal($("[data-ov-mem-what]").maxLength, 220);
  assert.equal($("[data-ov-mem-save]").textContent, "Zapisz zobowiązanie");
  assert.equal($("[data-ov-mem-cal]").textContent, "Dodaj do kalendarza ▾");
  const status = () => $(".ov-mem-status").textContent;

  $("[data-ov-mem-save]").click();
  assert.equal(status(), "Wpisz jedno konkretne zobowiązanie.");
  $("[data-ov-mem-what]").value = "Zadzwonić do dostawcy";
  $("[data-ov-mem-cal]").click();
  assert.equal(status(), "Najpierw wybierz termin.");
  $("[data-ov-mem-due]").value = "2027-06-01";
  $("[data-ov-mem-cal]").click();
  assert.ok(panel.querySelector(".ov-mem-cal-menu"));

  await backend.fake.memory.config({ commitment_limit: 0 });
  $("[data-ov-mem-save]").click();
  await waitFor(() => status().startsWith("Darmowe"), "the limit");
  assert.deepEqual([...$(".ov-mem-status").querySelectorAll("a")].map((a) => a.getAttribute("href")), ["/konto/", "/platnosc/"]);

  await backend.fake.memory.config({ commitment_limit: null });
  $("[data-ov-mem-track]").checked = false;
  $("[data-ov-mem-save]").click();
  await waitFor(() => status().startsWith("Zapisano"), "the save");
  assert.equal($(".ov-mem-status a").getAttribute("href"), "/konto/");
  const [item] = (await stored()).filter((i) => i.kind === "commitment");
  assert.deepEqual([item.title, item.due_date, item.tracked, item.status, item.tool, item.content],
    ["Zadzwonić do dostawcy", "2027-06-01", false, "active", "decyzje", "Wynik analizy"]);
  // Saved once: pressing the button again does not make a second commitment.
  $("[data-ov-mem-save]").click();
  await settle();
  assert.equal((await stored()).filter((i) => i.kind === "commitment").length, 1);
  await settle();
});
