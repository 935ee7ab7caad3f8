// The signed-in areas' guards, the callback page and the forwarding pages.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makePage, makeToken, nowSecs, settle, siteFile } from "./lib/page_env.mjs";

const TOKEN = { dorevarizozev_id_token: makeToken({ exp: nowSecs() + 3600, email: "a@b.pl" }) };

function visitsOf(script, url, storage = {}, setup) {
  const page = makePage(url, { storage });
  if (setup) setup(page.window);
  page.load(script);
  return { visits: page.location.visits, root: page.document.documentElement };
}

test("guards send a signed-out user away and let a signed-in one stay", () => {
  const cases = [
    // [script, address, signed in, expected visit or null]
    ["konto/guard.js", "https://localhost/konto/", false, "/zaloguj/"],
    ["konto/guard.js", "https://localhost/konto/?signup=1&email=a%40b.pl", false, "/zaloguj/?rejestracja&email=a%40b.pl"],
    ["konto/guard.js", "https://localhost/konto/?next=%2Fczat%2F&signup=10", false, "/zaloguj/?next=%2Fczat%2F&signup=10"],
    ["konto/guard.js", "https://localhost/en/account/?signup=1", false, "/en/sign-in/?rejestracja"],
    ["konto/guard.js", "https://localhost/konto/?signup=1", true, null],
    ["czat/guard.js", "https://localhost/czat/?c=1", false, "/zaloguj/?next=%2Fczat%2F"],
    ["czat/guard.js", "https://localhost/czat/", true, null],
    ["admin/guard.js", "https://localhost/admin/uzytkownicy/", false, "/zaloguj/?next=%2Fadmin%2F"],
    ["admin/guard.js", "https://localhost/admin/", true, null],
    ["baza/guard.js", "https://localhost/baza/modul-1/lekcja.html", false, "/platforma/"],
    ["baza/guard.js", "https://localhost/baza/modul-1/lekcja.html", true, null],
    ["baza/guard.js", "https://localhost/baza/", true, "/konto/#nauka"],
    ["baza/guard.js", "https://localhost/baza/index.html", false, "/konto/#nauka"],
  ];
  for (const [script, url, signedIn, visit] of cases) {
    const { visits } = visitsOf(script, url, signedIn ? TOKEN : {});
    assert.deepEqual(visits, visit ? [["replace", visit]] : [], script + " " + url);
  }
});

test("storage that cannot be read counts as signed out", () => {
  for (const script of ["konto/guard.js", "czat/guard.js", "admin/guard.js"]) {
    const { visits } = visitsOf(script, "https://localhost/x/", TOKEN, (w) => {
      Object.defineProperty(w, "localStorage", { get() { throw new Error("SecurityError"); } });
    });
    assert.equal(visits.length, 1, script);
  }
});

test("the chat guard puts the stored theme and full-window flag on the root", () => {
  const cases = [
    // [stored theme, stored full, system dark, data-theme, data-cz-full]
    ["dark", null, false, "dark", null],
    ["light", "1", true, "light", "1"],
    ["system", "0", true, "dark", null],
    [null, null, false, "light", null],
  ];
  for (const [theme, full, systemDark, wantTheme, wantFull] of cases) {
    const storage = { ...TOKEN };
    if (theme) storage["orvela:czat:theme"] = theme;
    if (full) storage["orvela:czat:full"] = full;
    const { root } = visitsOf("czat/guard.js", "https://localhost/czat/", storage, (w) => {
      w.matchMedia = (q) => ({ matches: systemDark && q === "(prefers-color-scheme: dark)" });
    });
    assert.equal(root.getAttribute("data-theme"), wantTheme, JSON.stringify([theme, full, systemDark]));
    assert.equal(root.getAttribute("data-cz-full"), wantFull);
  }
});

test("the callback page finishes the hosted sign-in", async () => {
  const html = siteFile("auth/callback/index.html");
  const run = async (query, exchangeCode) => {
    const page = makePage("https://localhost/auth/callback/" + query, { html });
    page.window.DorEvarizozevAuth = { exchangeCode };
    page.load("auth/callback/callback.js");
    await settle();
    const box = page.document.getElementById("auth-callback-status");
    return { visits: page.location.visits, text: box.textContent, box };
  };
  const never = () => { throw new Error("not called"); };

  const hostile = "<b>access_denied</b>";
  let r = await run("?error=" + encodeURIComponent(hostile), never);
  assert.equal(r.text, "Logowanie przerwane: " + hostile);
  assert.equal(r.box.querySelector("b"), null);

  r = await run("", never);
  assert.equal(r.text, "Brak kodu logowania.");

  const codes = [];
  r = await run("?code=abc123&state=x", async (code) => { codes.push(code); return {}; });
  assert.deepEqual(codes, ["abc123"]);
  assert.deepEqual(r.visits, [["replace", "/konto/"]]);

  r = await run("?code=abc", async () => { throw new Error("Nie udało się wymienić kodu logowania."); });
  assert.equal(r.text, "Nie udało się wymienić kodu logowania.");
  r = await run("?code=abc", async () => { throw new Error(""); });
  assert.equal(r.text, "Nie udało się zakończyć logowania.");
  assert.deepEqual(r.visits, []);
});

test("old sign-in addresses forward to the sign-in page", () => {
  for (const page of ["auth/verify/index.html", "auth/start/index.html"]) {
    assert.match(siteFile(page), /<script src="\/auth\/forward\.js"><\/script>/, page);
  }
  const { visits } = visitsOf("auth/forward.js", "https://localhost/auth/verify/?token=x");
  assert.deepEqual(visits, [["replace", "/zaloguj/"]]);
});
