// The message list of the conversation: user messages, answers made of
// Markdown blocks and tool lines, and the rule of following the bottom.
// The frame renders stored conversations with it; the turns render live ones.

export const FOLLOW_GAP_PX = 140;
export const TOOL_WORDS = { start: "w toku", done: "gotowe", error: "błąd" };

// options: document, messagesEl, markdown (an object with render(text) -> safe markup).
export function createConversationView({ document, messagesEl, markdown }) {
  let following = true;

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function distanceFromBottom() {
    return messagesEl.scrollHeight - messagesEl.scrollTop - messagesEl.clientHeight;
  }

  messagesEl.addEventListener("scroll", () => {
    following = distanceFromBottom() < FOLLOW_GAP_PX;
  });

  function scrollToBottom(force) {
    if (force) following = true;
    if (following) messagesEl.scrollTop = messagesEl.scrollHeight;
  }

  function append(node) {
    messagesEl.appendChild(node);
    scrollToBottom(false);
    return node;
  }

  function clear() {
    messagesEl.textContent = "";
    following = true;
  }

  function showEmpty() {
    clear();
    const box = el("div", "cz-empty");
    box.appendChild(el("h2", "cz-empty-title", "Asystent AI w Twoim folderze"));
    box.appendChild(el("p", null, "Czyta pliki z Twojego folderu sam (zakładka Pliki). Każdą zmianę w pliku pokazuje tutaj i każdą możesz cofnąć."));
    box.appendChild(el("p", null, "Wybierz asystenta nad polem wiadomości albo zacznij zwykłą rozmowę."));
    messagesEl.appendChild(box);
  }

  // One line of text in the list (loading, a failure): kind "info" or "error".
  function showNote(text, kind = "info") {
    return append(el("p", "cz-note cz-note-" + kind, text));
  }

  function addUserMessage(text) {
    const box = el("div", "cz-user");
    box.appendChild(el("div", "cz-user-text", text));
    return append(box);
  }

  function startAnswer(label) {
    const box = el("article", "cz-answer");
    const head = el("div", "cz-answer-label", label || "Asystent");
    const body = el("div", "cz-answer-body");
    box.appendChild(head);
    box.appendChild(body);
    append(box);
    return { el: box, labelEl: head, body };
  }

  function addElement(answer, node, after) {
    if (after && after.parentNode === answer.body) after.after(node);
    else answer.body.appendChild(node);
    scrollToBottom(false);
    return node;
  }

  function addTextBlock(answer) {
    const node = el("div", "cz-md");
    addElement(answer, node);
    return {
      el: node,
      setMarkdown(text) {
        // The renderer escapes everything it does not build itself.
        node.innerHTML = markdown.render(String(text ?? ""));
        scrollToBottom(false);
      },
    };
  }

  function addToolLine(answer, { label, status = "start", detail = "", title = "" } = {}) {
    const line = el("div", "cz-tool");
    const name = el("span", "cz-tool-label", label || "narzędzie");
    const word = el("span", "cz-tool-status");
    line.appendChild(name);
    line.appendChild(word);
    function setStatus(next, nextDetail = "", nextTitle = "") {
      const s = TOOL_WORDS[next] ? next : "start";
      line.dataset.status = s;
      word.textContent = s === "error" && nextDetail ? TOOL_WORDS.error + ": " + nextDetail : TOOL_WORDS[s];
      line.title = nextTitle || [name.textContent, TOOL_WORDS[s], nextDetail].filter(Boolean).join(" · ");
    }
    setStatus(status, detail, title);
    addElement(answer, line);
    return { el: line, setStatus };
  }

  return { messagesEl, clear, showEmpty, showNote, addUserMessage, startAnswer, addTextBlock, addToolLine, addElement, scrollToBottom };
}

// The text a user typed: the last text part (earlier ones are added context).
export function typedText(message) {
  const texts = (message.parts || []).filter((p) => p && p.type === "text" && typeof p.text === "string");
  return texts.length ? texts[texts.length - 1].text : "";
}

// The assistant named at the start of a message ("@cto ..." -> "cto"), or null.
export function assistantOf(text) {
  const m = /^@([^\s@]+)/.exec(text || "");
  return m ? m[1] : null;
}

function firstLine(output) {
  const text = typeof output === "string" ? output : output === undefined || output === null ? "" : JSON.stringify(output);
  return text.split("\n")[0].slice(0, 200);
}

// A stored conversation (messages as the chat API shows them) into the view.
// helpers: modelLabel(id) -> text, describeCall(name, input) -> text.
export function renderConversation(view, messages, { modelLabel, describeCall }) {
  if (!Array.isArray(messages) || messages.length === 0) {
    view.showEmpty();
    return;
  }
  view.clear();
  let named = null;
  let answer = null;
  let calls = new Map();
  for (const m of messages) {
    if (!m || typeof m !== "object") continue;
    if (m.role === "user") {
      const text = typedText(m);
      view.addUserMessage(text);
      named = assistantOf(text);
      answer = null;
      continue;
    }
    if (m.role !== "assistant" && m.role !== "tool") continue;
    if (!answer) {
      const label = named ? "@" + named : m.model ? modelLabel(m.model) : "Asystent";
      answer = view.startAnswer(label);
    }
    if (m.role === "assistant") {
      calls = new Map();
      for (const part of m.parts || []) {
        if (!part) continue;
        if (part.type === "text" && typeof part.text === "string") {
          view.addTextBlock(answer).setMarkdown(part.text);
        } else if (part.type === "tool_call") {
          const label = part.name ? describeCall(part.name, part.input) : "narzędzie";
          calls.set(part.id, view.addToolLine(answer, { label, status: "start" }));
        }
      }
    } else {
      for (const part of m.parts || []) {
        if (!part || part.type !== "tool_result") continue;
        const line = calls.get(part.call_id);
        if (line) line.setStatus(part.is_error || part.isError ? "error" : "done", firstLine(part.output));
      }
    }
  }
  view.scrollToBottom(true);
}
