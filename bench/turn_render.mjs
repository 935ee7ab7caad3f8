// A streamed answer of 200 KB in 2,000 text events, 20 ms apart, with the
// frames they ask for: the time the page spends rendering it, against
// rendering the final text once. For comparison, the whole text re-rendered as
// it grows, as a plain streaming view would (on every 20th event only), an
// answer that is one long code block, whose unfinished part cannot be cut,
// and one crafted line.
// Prints ratios.
// Run: node bench/turn_render.mjs
import { importDistModule } from "../tests/js/lib/dist-modules.mjs";
import { makeChatPage } from "../tests/js/lib/chat-page.mjs";

const T = await importDistModule("czat/turns.js");

function markdownAnswer(size) {
  const parts = [];
  let n = 0;
  for (let i = 0; n < size; i++) {
    let piece;
    switch (i % 6) {
      case 0: piece = "## Sekcja " + i + "\n\n"; break;
      case 1: piece = "Akapit " + i + " z **wyróżnieniem**, `kodem` i adresem https://orvela.pl/a/" + i + ". " + "Zdanie o plikach w folderze. ".repeat(8) + "\n\n"; break;
      case 2: piece = Array.from({ length: 6 }, (_, k) => "- punkt " + k + " listy _numer_ " + i).join("\n") + "\n\n"; break;
      case 3: piece = "```js\n" + Array.from({ length: 8 }, (_, k) => "const x" + k + " = " + i + " * " + k + ";").join("\n") + "\n```\n\n"; break;
      case 4: piece = "| plik | rozmiar |\n|---|---|\n" + Array.from({ length: 5 }, (_, k) => "| a" + k + ".md | " + k * i + " B |").join("\n") + "\n\n"; break;
      default: piece = "> Cytat " + i + ": " + "tekst cytatu ".repeat(6) + "\n\n"; break;
    }
    parts.push(piece);
    n += piece.length;
  }
  return parts.join("").slice(0, size);
}

function codeAnswer(size) {
  return "```\n" + Array.from({ length: Math.ceil(size / 40) }, (_, k) => "linia " + k + " bloku kodu bez końca ......").join("\n").slice(0, size - 4);
}

const ms = () => Number(process.hrtime.bigint()) / 1e6;

function once(answer) {
  const env = makeChatPage();
  const block = env.ctx.view.addTextBlock(env.ctx.view.startAnswer("A"));
  const t = ms();
  block.setMarkdown(answer);
  return ms() - t;
}

function streamed(answer, events, { naive = false } = {}) {
  const env = makeChatPage();
  const view = env.ctx.view;
  const block = view.addTextBlock(view.startAnswer("A"));
  const live = naive ? null : T.createStreamingBlock({ block, window: env.window, markdown: env.window.OrvelaMarkdown });
  let text = "";
  let spent = 0;
  const step = Math.ceil(answer.length / events);
  for (let i = 0; i < answer.length; i += step) {
    const piece = answer.slice(i, i + step);
    const t = ms();
    if (live) {
      live.append(piece);
      env.clock.tick(20);
      env.frames();
    } else {
      text += piece;
      block.setMarkdown(text);
    }
    spent += ms() - t;
  }
  const t = ms();
  if (live) live.close();
  spent += ms() - t;
  return [spent, block.el.innerHTML];
}

const SIZE = 200 * 1024;
const EVENTS = 2000;
const best = (fn, runs = 3) => Math.min(...Array.from({ length: runs }, fn));

// A crafted line: a heading of blanks, which a backtracking trim takes seconds over.
const hostileLine = () => ("# " + " ".repeat(SIZE - 4) + "x\n");

for (const [name, answer] of [["Markdown answer", markdownAnswer(SIZE)], ["one code block", codeAnswer(SIZE)], ["a heading of blanks", hostileLine()]]) {
  const single = best(() => once(answer));
  const [spent, html] = streamed(answer, EVENTS);
  const env = makeChatPage();
  const check = env.ctx.view.addTextBlock(env.ctx.view.startAnswer("A"));
  check.setMarkdown(answer);
  if (html !== check.el.innerHTML) throw new Error(name + ": the streamed block differs from the final text rendered once");
  console.log(name + ":", answer.length, "characters in", EVENTS, "events");
  console.log("  streamed / final rendered once:", (spent / single).toFixed(2));
  if (name === "Markdown answer") {
    // Every 20th event only, or this comparison alone would run for minutes.
    const [naive] = streamed(answer, EVENTS / 20, { naive: true });
    console.log("  whole text re-rendered every 20th event / final once:", (naive / single).toFixed(1));
  }
}
