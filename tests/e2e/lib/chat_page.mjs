// The chat page in end-to-end tests: the fake chat backend with the app on it,
// and waiting for what the page shows.
//
//   let rig; let app;
//   before(async () => ({ rig, app } = await startChatApp("czat")));
//   after(() => stopChatApp(app, rig));
//   await waitInPage(app.driver, "!document.getElementById('cz-app').hidden", "the chat");
import { startApp } from "./rig.mjs";
import { startChatRig } from "./chat_rig.mjs";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The fake chat backend and the app started on it, both under `name`; when the
// app does not start, the backend is stopped again.
export async function startChatApp(name) {
  const rig = await startChatRig({ name });
  try {
    return { rig, app: await startApp({ name, env: rig.env }) };
  } catch (e) {
    await rig.stop();
    throw e;
  }
}

export async function stopChatApp(app, rig) {
  if (app) await app.stop();
  if (rig) await rig.stop();
}

// Polls check() until it answers something truthy and answers that; a throw
// counts as not yet.
export async function waitFor(check, what, ms = 10000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error("timed out waiting for " + what + " (last: " + (last && last.message ? last.message : JSON.stringify(last)) + ")");
    await sleep(50);
  }
}

// Polls an expression of the page until it is truthy; answers its value.
export async function waitInPage(driver, expression, what, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await driver.executeScript("return (" + expression + ")");
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > end) throw new Error("waiting for " + what + ": " + JSON.stringify(last));
    await sleep(100);
  }
}

// Whether the element with this id is there and not hidden.
export const shown = (driver, id) => driver.executeScript("const n = document.getElementById(arguments[0]); return Boolean(n && !n.hidden);", id);
