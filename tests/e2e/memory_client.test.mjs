// The memory client in the real window, signed in, against the memory fake:
// a commitment saved from its panel, its calendar link in the system browser and
// its calendar file in Downloads, and the lesson panel.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import ICAL from "ical.js";
import { By, until } from "selenium-webdriver";
import { startApp, inPage } from "./lib/rig.mjs";
import { startChatRig } from "./lib/chat_rig.mjs";

const PAGE = "/__test/memory.html";

let rig;
let app;
let token;

before(async () => {
  rig = await startChatRig({ name: "memory-client" });
  // The calendar's days must not follow the autumn clock change of the user's zone.
  app = await startApp({ name: "memory-client", env: { ...rig.env, TZ: "Europe/Warsaw" } });
  token = await rig.openSignedIn(app.driver, PAGE);
});

after(async () => {
  if (app) await app.stop();
  if (rig) await rig.stop();
});

const find = (css) => app.driver.wait(until.elementLocated(By.css(css)), 10000);

async function waitForText(css, pattern) {
  const element = await find(css);
  await app.driver.wait(async () => pattern.test(await element.getText()), 10000, css + " " + pattern);
  return element.getText();
}

async function setDate(css, value) {
  // The date field's own picker is the web view's; set the value as the picker would.
  await app.driver.executeScript(
    "const i = document.querySelector(arguments[0]); i.value = arguments[1]; i.dispatchEvent(new Event('input', {bubbles: true})); i.dispatchEvent(new Event('change', {bubbles: true}));",
    css, value);
}

test("a commitment saved from its panel reaches the service, then goes to the calendar", async () => {
  const { driver, control, home } = app;
  const r = await inPage(driver, async () => {
    window.OrvelaMemory.ensureCommitmentPanel(document.getElementById("wynik"), { tool: "decyzje", content: "Wynik analizy" });
    return document.querySelectorAll(".ov-mem-commitment").length;
  });
  assert.deepEqual(r, { value: 1 });

  await (await find("[data-ov-mem-save]")).click();
  assert.equal(await waitForText(".ov-mem-status", /\S/), "Wpisz jedno konkretne zobowiązanie.");
  await (await find("[data-ov-mem-what]")).sendKeys("Zadzwonić do dostawcy, potwierdzić cenę");
  await (await find("[data-ov-mem-track]")).click();
  await setDate("[data-ov-mem-due]", "2026-10-25");
  await (await find("[data-ov-mem-save]")).click();
  await waitForText(".ov-mem-status", /^Zapisano/);

  const saves = (await rig.memory.log()).filter((e) => e.method === "POST");
  assert.equal(saves.length, 1);
  assert.equal(saves[0].authorization, "Bearer " + token);
  assert.deepEqual(
    [saves[0].body.kind, saves[0].body.title, saves[0].body.due_date, saves[0].body.tracked, saves[0].body.status, saves[0].body.tool],
    ["commitment", "Zadzwonić do dostawcy, potwierdzić cenę", "2026-10-25", false, "active", "decyzje"]);
  const [item] = await rig.memory.items(rig.email);

  // Google's link leaves the application for the system browser, all day from the 25th to the 26th.
  await (await find("[data-ov-mem-cal]")).click();
  await (await find(".ov-mem-cal-menu [data-ov-cal=google]")).click();
  const line = await control.waitFor((l) => "opened" in l);
  const google = new URL(line.opened);
  assert.equal(google.hostname, "calendar.google.com");
  assert.equal(google.searchParams.get("dates"), "20261025/20261026");
  assert.equal(google.searchParams.get("text"), "Zadzwonić do dostawcy, potwierdzić cenę");
  assert.match(await driver.getCurrentUrl(), /\/__test\/memory\.html$/);

  // A choice closes the menu.
  const menuGone = () => driver.wait(async () => (await driver.findElements(By.css(".ov-mem-cal-menu"))).length === 0, 5000, "the menu closes");
  await menuGone();

  // The .ics file lands in Downloads through the application's download path.
  await (await find("[data-ov-mem-cal]")).click();
  const apple = await find(".ov-mem-cal-menu [data-ov-cal=ics]");
  assert.equal(await apple.getText(), "Apple Kalendarz (plik .ics)");
  await apple.click();
  await menuGone();
  const file = path.join(home, "Downloads", "orvela-zobowiazanie.ics");
  await driver.wait(() => fs.existsSync(file) && fs.statSync(file).size > 0, 10000, "the calendar file in Downloads");
  assert.match(await waitForText("#ov-desktop-toast", /\S/), /^Zapisano w folderze Pobrane: orvela-zobowiazanie\.ics$/);
  const event = new ICAL.Component(ICAL.parse(fs.readFileSync(file, "utf8"))).getFirstSubcomponent("vevent");
  assert.equal(event.getFirstPropertyValue("summary"), "Zadzwonić do dostawcy, potwierdzić cenę");
  assert.equal(event.getFirstPropertyValue("dtstart").toString(), "2026-10-25");
  assert.equal(event.getFirstPropertyValue("uid"), "orvela-" + item.item_id + "@orvela.pl");
});

test("the lesson panel saves the ticked lines, as edited", async () => {
  const { driver } = app;
  await rig.memory.config({ lessons: ["Jedna decyzja dziennie", "Porównuj trzy oferty", "Zapisuj powód wyboru"] });
  await inPage(driver, async () => {
    await window.OrvelaMemory.ensureLessonPanel(document.getElementById("wynik-2"), { tool: "decyzje", content: "Druga analiza." });
  });
  const ticks = await driver.findElements(By.css(".ov-mem-lessons [data-ov-mem-tick]"));
  const lines = await driver.findElements(By.css(".ov-mem-lessons [data-ov-mem-line]"));
  assert.equal(ticks.length, 3);
  await ticks[1].click();
  await lines[2].clear();
  await lines[2].sendKeys("Zapisuj powód każdego wyboru");
  const save = await find(".ov-mem-lessons .ov-mem-save");
  assert.equal(await save.getText(), "Zapisz wybrane");
  await save.click();
  assert.equal(await waitForText(".ov-mem-lessons .ov-mem-status", /\S/), "Zapisano w pamięci mentora.");
  const lessons = (await rig.memory.items(rig.email)).filter((i) => i.kind === "lesson");
  assert.deepEqual(lessons.map((i) => [i.title, i.summary, i.tool]).sort(), [
    ["Pamięć mentora", "Jedna decyzja dziennie", "decyzje"],
    ["Pamięć mentora", "Zapisuj powód każdego wyboru", "decyzje"],
  ]);
});
