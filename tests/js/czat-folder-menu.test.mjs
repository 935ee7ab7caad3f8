// The Files tab's "Mój folder" menu on the chat page: who gets which item, the
// administrator's way to try the local mode, Escape and clicks outside.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { startChatBackend } from "../fakes/chat_backend.mjs";
import { openCzat, until, click, key } from "./lib/czat-page.mjs";
import { importDistModule } from "./lib/dist-modules.mjs";

const menu = await importDistModule("czat/folder-menu.js");
let backend;
before(async () => { backend = await startChatBackend({ token: "t" }); });
after(async () => backend.close());
beforeEach(() => backend.reset());

test("the items follow the record: import where allowed, the storage switch for administrators", () => {
  const cases = [
    [{ folder_allowed: true, admin: false }, ["Importuj ZIP", "Importuj folder", "Eksportuj ZIP"]],
    [{ folder_allowed: false, admin: false }, ["Eksportuj ZIP"]],
    [{ folder_allowed: true, admin: true }, ["Importuj ZIP", "Importuj folder", "Eksportuj ZIP", "Próba: tylko na komputerze"]],
    [null, ["Eksportuj ZIP"]],
  ];
  for (const [me, texts] of cases) assert.deepEqual(menu.menuItems(me).map((i) => i.text), texts, JSON.stringify(me));
});

test("an administrator tries the local mode from the menu; Escape and a click outside close it", async () => {
  backend.state.me.admin = true;
  const page = await openCzat({ backend, modules: [menu] });
  const open = page.$("#cz-folder-menu-open");
  assert.equal(open.textContent, "Mój folder");
  assert.equal(open.closest(".cz-folder-menu").hidden, false);
  const list = page.$(".cz-folder-menu-list");

  click(open);
  assert.equal(list.hidden, false);
  key(page.document.body, "Escape");
  assert.equal(list.hidden, true);
  click(open);
  click(page.$("#cz-input"));
  assert.equal(list.hidden, true);

  click(open);
  const tryLocal = [...list.querySelectorAll("button")].find((b) => b.textContent === "Próba: tylko na komputerze");
  click(tryLocal);
  await until(() => backend.requestsTo("PUT", "/api/me/settings").length === 1);
  assert.deepEqual(backend.requestsTo("PUT", "/api/me/settings")[0].json, { storage: "local" });
  await until(() => page.location.visits.some((v) => v[0] === "reload"));
});

test("in the local mode the folder bar takes the menu's place", async () => {
  const page = await openCzat({ backend, modules: [menu] });
  assert.equal(page.$(".cz-folder-menu").hidden, false);
  page.ctx.state.local = {};
  page.ctx.emit("me", page.ctx.state.me);
  assert.equal(page.$(".cz-folder-menu").hidden, true);
});
