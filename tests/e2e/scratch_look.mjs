import { startApp, inPage } from "./lib/rig.mjs";
import { startChatRig } from "./lib/chat_rig.mjs";
import fs from "node:fs";
const rig = await startChatRig({ name: "look" });
const app = await startApp({ name: "look", env: rig.env });
try {
  const now = new Date().toISOString();
  rig.chat.state.conversations.set("c1", { meta: { conv: "c1", title: "Plan <b>tygodnia</b>", created_at: now, updated_at: now, turns: 3, cost_est: 0.0123 }, messages: [
    { role: "user", parts: [{ type: "text", text: "ctx" }, { type: "text", text: "@cto Jak wygląda plan?" }] },
    { role: "assistant", model: "orvela-1", parts: [{ type: "text", text: "Sprawdzam **pliki**." }, { type: "tool_call", id: "t1", name: "read_file", input: { path: "kontekst/ja.md" } }] },
    { role: "tool", parts: [{ type: "tool_result", call_id: "t1", output: "# Ja\nreszta", is_error: false }] },
    { role: "assistant", model: "orvela-1", parts: [{ type: "text", text: "<b>x</b> Gotowe:\n\n- punkt 1\n- punkt 2" }] },
  ] });
  rig.chat.state.conversations.set("c2", { meta: { conv: "c2", title: "", created_at: now, updated_at: now, turns: 1, cost_est: 0 }, messages: [] });
  await rig.openSignedIn(app.driver, "/czat/");
  await new Promise((r) => setTimeout(r, 1500));
  fs.writeFileSync("/tmp/cf/look1.png", await app.driver.takeScreenshot(), "base64");
  await inPage(app.driver, async () => { document.querySelector(".cz-conv-open").click(); });
  await new Promise((r) => setTimeout(r, 1000));
  fs.writeFileSync("/tmp/cf/look2.png", await app.driver.takeScreenshot(), "base64");
  console.log(JSON.stringify(await inPage(app.driver, async () => [document.documentElement.outerHTML.length, document.querySelector("#cz-message").hidden, document.querySelector("[data-cz-message-text]").textContent])));
} finally { await app.stop(); await rig.stop(); }
