// The conversation view: following the bottom as content arrives only while
// the user stays near it, tool lines and their statuses, Markdown blocks.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makePage } from "./lib/page_env.mjs";
import { importDistModule } from "./lib/dist-modules.mjs";

const { createConversationView } = await importDistModule("czat/conversation-view.js");

// A list whose heights the test sets (jsdom lays nothing out).
function setup() {
  const page = makePage("https://orvela.test/czat/", { html: "<!doctype html><div id='m'></div>" });
  page.load("czat/markdown.js");
  const el = page.document.getElementById("m");
  const box = { scrollHeight: 1000, clientHeight: 400 };
  Object.defineProperty(el, "scrollHeight", { get: () => box.scrollHeight });
  Object.defineProperty(el, "clientHeight", { get: () => box.clientHeight });
  const view = createConversationView({ document: page.document, messagesEl: el, markdown: page.window.OrvelaMarkdown });
  const scrollTo = (top) => { el.scrollTop = top; el.dispatchEvent(new page.window.Event("scroll")); };
  return { page, el, box, view, scrollTo };
}

test("new content follows the bottom only while the user is less than 140 px from it", async () => {
  const { el, box, view, scrollTo } = setup();
  const answer = view.startAnswer("Asystent");
  const block = view.addTextBlock(answer);
  const cases = [
    // where the user scrolled to (bottom at 600), whether the next content follows
    [600, true],
    [461, true],   // 139 px away
    [460, false],  // 140 px away
    [0, false],
  ];
  for (const [top, follows] of cases) {
    box.scrollHeight = 1000;
    scrollTo(top);
    box.scrollHeight = 1200;
    block.setMarkdown("więcej tekstu");
    assert.equal(el.scrollTop, follows ? 1200 : top, "scrolled to " + top);
  }
  // a forced scroll (opening a conversation) resumes following
  scrollTo(0);
  view.scrollToBottom(true);
  assert.equal(el.scrollTop, 1200);
  box.scrollHeight = 1500;
  view.addToolLine(answer, { label: "Czytam: a.md" });
  assert.equal(el.scrollTop, 1500);
});

test("tool lines: status words, an error's summary, the tooltip; Markdown as safe markup; elements after a line", () => {
  const { el, view } = setup();
  const answer = view.startAnswer("@cto");
  const line = view.addToolLine(answer, { label: "Szukam tekstu: <b>", status: "start" });
  assert.equal(line.el.textContent, "Szukam tekstu: <b>w toku");
  assert.equal(line.el.title, "Szukam tekstu: <b> · w toku");
  const cases = [
    ["done", "3 trafienia", "", "gotowe", "Szukam tekstu: <b> · gotowe · 3 trafienia"],
    ["error", "Zły wzorzec", "", "błąd: Zły wzorzec", "Szukam tekstu: <b> · błąd · Zły wzorzec"],
    ["error", "", "", "błąd", "Szukam tekstu: <b> · błąd"],
    ["done", "x", "własny opis", "gotowe", "własny opis"],
    ["nonsense", "", "", "w toku", "Szukam tekstu: <b> · w toku"],
  ];
  for (const [status, detail, title, shown, tip] of cases) {
    line.setStatus(status, detail, title);
    assert.equal(line.el.querySelector(".cz-tool-status").textContent, shown);
    assert.equal(line.el.title, tip);
  }
  const card = el.ownerDocument.createElement("section");
  const later = view.addTextBlock(answer);
  view.addElement(answer, card, line.el);
  assert.deepEqual([...answer.body.children].map((c) => c.className || c.tagName), ["cz-tool", "SECTION", "cz-md"]);
  later.setMarkdown("**a** <script>x</script>");
  assert.equal(later.el.querySelector("strong").textContent, "a");
  assert.equal(later.el.querySelector("script"), null);
  assert.equal(answer.labelEl.textContent, "@cto");
  view.addUserMessage("<i>typed</i>");
  assert.equal(el.querySelector(".cz-user-text").textContent, "<i>typed</i>");
  assert.equal(el.querySelector(".cz-user-text i"), null);
});
