// The two plugins' page scripts: the link opener's click rules and the dialog's
// alert and confirm.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makePage } from "./lib/ipc_env.mjs";

const tick = () => new Promise((r) => setTimeout(r, 0));

test("confirm answers false at once and alert nothing; both ask the message command", async () => {
  const { window, messages } = makePage({ onMessage: () => "eCommand plugin:dialog|message not allowed for window main" });
  assert.equal(window.confirm("Usunąć?"), false);
  assert.equal(window.alert("Uwaga"), undefined);
  await tick();
  assert.deepEqual(messages.map((m) => [m.cmd, m.args]), [
    ["plugin:dialog|message", { message: "Usunąć?", buttons: "OkCancel" }],
    ["plugin:dialog|message", { message: "Uwaga" }],
  ]);
});

const CASES = [
  // [what, link attributes, click options, opened?]
  ["target _blank, https", { href: "https://example.org/a", target: "_blank" }, {}, true],
  ["plain click, no target", { href: "https://example.org/a" }, {}, false],
  ["Ctrl held", { href: "https://example.org/a" }, { ctrlKey: true }, true],
  ["Shift held", { href: "https://example.org/a" }, { shiftKey: true }, true],
  ["Meta held", { href: "https://example.org/a", target: "_blank" }, { metaKey: true }, false],
  ["Alt held", { href: "https://example.org/a", target: "_blank" }, { altKey: true }, false],
  ["middle button", { href: "https://example.org/a", target: "_blank" }, { button: 1 }, false],
  ["mailto", { href: "mailto:a@b.pl", target: "_blank" }, {}, true],
  ["tel", { href: "tel:+48123", target: "_blank" }, {}, true],
  ["ftp is left alone", { href: "ftp://example.org/", target: "_blank" }, {}, false],
  ["javascript is left alone", { href: "javascript:void 0", target: "_blank" }, {}, false],
  ["no address", { target: "_blank" }, {}, false],
];

test("the opener's click rules", async (t) => {
  for (const [what, attrs, click, opened] of CASES) {
    await t.test(what, async () => {
      const { window, messages } = makePage({ html: '<a id="l"><span id="inner">x</span></a>' });
      const link = window.document.getElementById("l");
      for (const [name, value] of Object.entries(attrs)) link.setAttribute(name, value);
      const event = new window.MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...click });
      window.document.getElementById("inner").dispatchEvent(event);
      await tick();
      const calls = messages.filter((m) => m.cmd === "plugin:opener|open_url");
      assert.equal(calls.length, opened ? 1 : 0);
      assert.equal(event.defaultPrevented, opened);
      if (opened) assert.equal(calls[0].args.url, new URL(attrs.href).href);
    });
  }
});

test("the opener follows the base element's target and leaves handled clicks alone", async () => {
  const { window, messages } = makePage({ html: '<base target="_blank"><a id="l" href="https://example.org/">x</a>' });
  const link = window.document.getElementById("l");
  link.dispatchEvent(new window.MouseEvent("click", { bubbles: true, cancelable: true }));
  link.addEventListener("click", (e) => e.preventDefault());
  link.dispatchEvent(new window.MouseEvent("click", { bubbles: true, cancelable: true }));
  await tick();
  assert.equal(messages.filter((m) => m.cmd === "plugin:opener|open_url").length, 1);
});
