// A streaming Markdown text block of a chat turn: the text grows piece by
// piece, the part that is finished (every block closed) is rendered once and
// kept, only the rest is rendered again, and less often as it grows.

// A text block's unfinished part is re-rendered on an animation frame at most
// every RENDER_GAP_MS; past LARGE_TAIL_CHARS the gap grows with it, from
// LARGE_TAIL_MS on (and is at least eight times as long as the last rendering
// took): rendering grows with the text, and a long answer re-rendered whole on
// every frame would freeze the page.
export const RENDER_GAP_MS = 50;
export const LARGE_TAIL_CHARS = 20000;
export const LARGE_TAIL_MS = 250;

// The scanner of a growing Markdown text: it follows the renderer's blocks line
// by line and reports the blank lines that end every open block. The text up
// to such a line renders the same alone as as part of the whole, so a
// streaming block can keep that part rendered once and re-render only the rest.
// Lines are given as the renderer sees them (escaped, without U+0000).
const FENCE = /^ *``` *[A-Za-z0-9_+.\-]* *$/;
const FENCE_END = /^ *``` *$/;
const BLANK = /^\s*$/;
const HEADING = /^(#{1,6})[ \t]+(.*)$/;
const RULE = /^ *([-*_])(?: *\1){2,} *$/;
const QUOTE = /^&gt; ?(.*)$/;
const BULLET = /^ *[-*+] (.*)$/;
const NUMBERED = /^ *\d+[.)] (.*)$/;
const CONTINUATION = /^ {2,}\S/;

function listKind(line) {
  if (RULE.test(line)) return null;
  if (BULLET.test(line)) return "ul";
  if (NUMBERED.test(line)) return "ol";
  return null;
}

function isSeparator(line) {
  if (!line.includes("-")) return false;
  let t = line.trim();
  if (t.startsWith("|")) t = t.slice(1);
  if (t.endsWith("|")) t = t.slice(0, -1);
  const cells = t.split("|").map((c) => c.trim());
  return cells.length > 0 && cells.every((c) => /^:?-{3,}:?$/.test(c));
}

function headingTitle(line) {
  const m = HEADING.exec(line);
  if (!m) return "";
  return m[2].trimEnd().replace(/(^|\s)#+$/, "").trimEnd();
}

export function createBlockScanner() {
  let state = "top"; // "top", "fence", "quote", "table", "ul", "ol"
  let pending = null; // a line with "|" that a separator on the next line makes a table head

  function top(line) {
    if (FENCE.test(line)) { state = "fence"; return false; }
    if (BLANK.test(line)) return true;
    if (headingTitle(line)) return false;
    if (RULE.test(line)) return false;
    if (QUOTE.test(line)) { state = "quote"; return false; }
    if (line.includes("|")) { pending = line; return false; }
    afterTableCheck(line);
    return false;
  }

  function afterTableCheck(line) {
    const kind = listKind(line);
    if (kind) state = kind;
  }

  // Feeds one line; answers whether every block is closed after it.
  return function feed(line) {
    if (pending !== null) {
      const head = pending;
      pending = null;
      if (isSeparator(line)) { state = "table"; return false; }
      afterTableCheck(head);
    }
    for (;;) {
      switch (state) {
        case "fence":
          if (FENCE_END.test(line)) state = "top";
          return false;
        case "quote":
          if (QUOTE.test(line)) return false;
          state = "top";
          continue;
        case "table":
          if (line.includes("|") && !BLANK.test(line)) return false;
          state = "top";
          continue;
        case "ul":
        case "ol": {
          const kind = listKind(line);
          if (kind === state || (!kind && CONTINUATION.test(line))) return false;
          state = "top";
          continue;
        }
        default:
          return top(line);
      }
    }
  };
}

// Follows a text that grows piece by piece and answers, after each piece, the
// last offset up to which the text renders the same alone (see
// createBlockScanner). Only whole lines count; each character is looked at
// once, however the text arrives.
export function createSplitFinder(escape) {
  const feed = createBlockScanner();
  let partial = ""; // the unfinished last line
  let total = 0;
  let split = 0;
  return function push(piece) {
    let from = 0;
    let at;
    while ((at = piece.indexOf("\n", from)) >= 0) {
      const raw = partial + piece.slice(from, at);
      partial = "";
      // CRLF ends one line; a lone carriage return also ends a line for the renderer.
      const lines = escape(raw.replace(/\u0000/g, "").replace(/\r$/, "")).split(/\r\n?/);
      let closed = false;
      for (const line of lines) closed = feed(line);
      if (closed) split = total + at + 1;
      from = at + 1;
    }
    if (from < piece.length) partial += piece.slice(from);
    total += piece.length;
    return split;
  };
}

// ---------------------------------------------------------------------------
// A streaming text block

// Keeps the finished part of a growing Markdown text rendered once and
// re-renders only the rest, on the next animation frame (less often once the
// rest is large). After `close()` the block holds what the whole text renders to.
export function createStreamingBlock({ block, window: win, markdown, onRendered, now = () => win.performance.now() }) {
  const el = block.el;
  const pushSplit = createSplitFinder(markdown.escape);
  const frozenParts = []; // the text before `frozen`, rendered once
  let frozen = 0;
  let tail = ""; // the text after `frozen`
  let split = 0;
  let live = null; // the unfinished part, re-rendered as it grows
  let scheduled = null;
  let lastRenderAt = -Infinity;
  let lastRenderMs = 0;
  let closed = false;

  const frame = win.requestAnimationFrame
    ? (fn) => ({ cancel: ((id) => () => win.cancelAnimationFrame(id))(win.requestAnimationFrame(fn)) })
    : (fn) => ({ cancel: ((id) => () => win.clearTimeout(id))(win.setTimeout(fn, 16)) });
  const later = (fn, ms) => ({ cancel: ((id) => () => win.clearTimeout(id))(win.setTimeout(fn, ms)) });

  function render() {
    scheduled = null;
    if (closed) return;
    const started = now();
    if (!live) {
      // Laid out as if its content stood in the block itself (display: contents).
      live = win.document.createElement("div");
      live.className = "cz-md-live";
      el.appendChild(live);
    }
    if (split > frozen) {
      const done = tail.slice(0, split - frozen);
      tail = tail.slice(split - frozen);
      live.insertAdjacentHTML("beforebegin", markdown.render(done));
      frozenParts.push(done);
      frozen = split;
    }
    live.innerHTML = markdown.render(tail);
    lastRenderAt = now();
    lastRenderMs = lastRenderAt - started;
    if (onRendered) onRendered();
  }

  function schedule() {
    if (scheduled || closed) return;
    const gap = tail.length < LARGE_TAIL_CHARS ? RENDER_GAP_MS : LARGE_TAIL_MS * (tail.length / LARGE_TAIL_CHARS);
    const wait = Math.max(gap, 8 * lastRenderMs) - (now() - lastRenderAt);
    // After the wait, the frame's callback finds `closed` if the block ended meanwhile.
    scheduled = wait > 0 ? later(() => frame(render), wait) : frame(render);
  }

  return {
    el,
    get text() { return frozenParts.join("") + tail; },
    append(piece) {
      if (closed || !piece) return;
      tail += piece;
      split = pushSplit(piece);
      schedule();
    },
    // The rest is rendered once more if it changed since the last frame; the
    // parts before it already stand as the whole text would render them.
    close() {
      if (closed) return;
      if (scheduled) {
        scheduled.cancel();
        render();
      }
      closed = true;
      if (live) {
        live.replaceWith(...live.childNodes);
        live = null;
      }
    },
  };
}
