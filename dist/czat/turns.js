// One chat turn, from the Send button to the last line of the answer: the
// checks before sending, the request to the chat function (or to the local
// mode, which runs the turn in the page), the stream of newline-delimited JSON
// events rendered as they arrive, tool lines, change cards with their undo,
// apply and reject buttons, and the end of the turn.
//
// A turn is never sent through the retrying client: a repeated request would be
// a second message and a second cost.

import { describeCall } from "./agent-core.js";
import { formatAmount } from "./formats.js";
import { isNetworkAnswer, networkMessage, readJson } from "./api-client.js";
import { PLAN_USAGE_URL } from "./models.js";
import { createStreamingBlock } from "./turn-text.js";

export const WORKING_TEXT = "Asystent pracuje...";
export const STOP_NOTE = "Zatrzymano odpowiedź. To, co asystent zdążył zapisać w plikach, zostaje.";
export const NO_ANSWER = "Brak odpowiedzi. Spróbuj ponownie.";
export const TURN_DOWN = "Czat chwilowo nie odpowiada. Wyślij wiadomość ponownie za chwilę.";
export const STREAM_CUT = "Połączenie z czatem zostało przerwane. Otwórz rozmowę ponownie, żeby zobaczyć, co zdążyło się zapisać.";
export const DEFAULT_ERROR = "Coś poszło nie tak. Spróbuj ponownie.";
export const RECONNECT_DEFAULT = "Połącz ponownie plan ChatGPT.";
export const TOO_LARGE_TO_APPLY = "Ta propozycja jest za duża, żeby zastosować ją przyciskiem. Przełącz „Zmiany w plikach” na „Zapisuj od razu” i poproś asystenta jeszcze raz.";
export const PROPOSAL_CONFLICT = "Plik zmienił się od czasu tej propozycji (albo już istnieje). Poproś asystenta o nową propozycję.";
export const STATUS_WORDS = { start: "w toku", done: "gotowe", error: "błąd" };

// The address of the plan's usage settings (the model choice links there too),
// where a banner sends the user when the backend gives none of its own.
export { PLAN_USAGE_URL };
export {
  RENDER_GAP_MS, LARGE_TAIL_CHARS, LARGE_TAIL_MS, createBlockScanner, createSplitFinder, createStreamingBlock,
} from "./turn-text.js";

// ---------------------------------------------------------------------------
// Pure pieces

// The message as sent: the chosen assistant's name in front, unless the user
// already addressed someone with "@".
export function withAssistant(text, agent) {
  if (!agent || text.startsWith("@")) return text;
  return "@" + agent + " " + text;
}

// Characters as a reader counts them (an emoji is one, not two).
export function charCount(text) {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

export function tooLongToast(text, limit) {
  if (!Number.isFinite(limit) || limit <= 0 || charCount(text) <= limit) return null;
  return "Wiadomość ma ponad " + limit + " znaków. Skróć ją albo wgraj treść jako plik.";
}

export function turnRequest({ message, model, writeMode, convId }) {
  const request = {
    message,
    provider: model.provider,
    model: model.id,
    write_mode: writeMode === "propose" ? "propose" : "apply",
  };
  if (convId) request.conversation_id = convId;
  return request;
}

// Splits a byte stream into lines. One streaming decoder for the whole stream,
// so a character whose bytes arrive in two chunks is decoded whole.
export function createLineSplitter(onLine, TextDecoderClass = TextDecoder) {
  const decoder = new TextDecoderClass("utf-8");
  let rest = "";
  const emit = (text) => {
    rest += text;
    let at;
    while ((at = rest.indexOf("\n")) >= 0) {
      const line = rest.slice(0, at);
      rest = rest.slice(at + 1);
      onLine(line);
    }
  };
  return {
    push(bytes) {
      emit(decoder.decode(bytes, { stream: true }));
    },
    // The stream's end: the decoder's last bytes and a last line without a line feed.
    end() {
      emit(decoder.decode());
      if (rest) {
        const line = rest;
        rest = "";
        onLine(line);
      }
    },
  };
}

// One line of the stream as an event, or null for an empty, unreadable or
// typeless line.
export function parseEvent(line) {
  const text = line.trim();
  if (!text) return null;
  try {
    const event = JSON.parse(text);
    return event && typeof event === "object" && !Array.isArray(event) && typeof event.type === "string" ? event : null;
  } catch (e) {
    return null;
  }
}

// Reads a response body to its end, line by line.
export async function readEvents(reader, onEvent, TextDecoderClass = TextDecoder) {
  const splitter = createLineSplitter((line) => {
    const event = parseEvent(line);
    if (event) onEvent(event);
  }, TextDecoderClass);
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (value) splitter.push(value);
  }
  splitter.end();
}

export function diffLineKind(line) {
  if (line.startsWith("@@")) return "hunk";
  if (line.startsWith("+")) return "add";
  if (line.startsWith("-")) return "del";
  return "ctx";
}

// The body of the undo of an applied change, or null when no undo is safe.
// The restore sets the file to `version_id`, where null deletes it; so only a
// new file may be restored to null. An update whose previous version is not
// known would otherwise delete a file that existed. Without the change's own
// version there is nothing to guard against a newer edit being overwritten.
export function undoRequest({ path, kind, prev_version_id, version_id }) {
  if (typeof path !== "string" || !path || !version_id) return null;
  if (kind === "create") return { path, version_id: null, expect_version_id: version_id };
  if (!prev_version_id) return null;
  return { path, version_id: prev_version_id, expect_version_id: version_id };
}

// The applied change after "Zastosuj": the ids come from the write's answer,
// the previous version from the proposal when the answer has none.
export function appliedFromPut(change, answer) {
  return {
    path: change.path,
    kind: change.kind,
    version_id: (answer && answer.version_id) || null,
    prev_version_id: (answer && answer.prev_version_id) || change.prev_version_id || null,
  };
}

// Inside the application an outside page opens in the system browser (the
// window opens no second window). The desktop bridge usually has done so
// already, on its way down to the link: then it is not opened a second time.
function openOutside(win, event, url) {
  const core = win.__ORVELA__ && win.__ORVELA__.core;
  if (event.defaultPrevented || !core || typeof core.invoke !== "function") return;
  event.preventDefault();
  Promise.resolve(core.invoke("open_external", { url })).catch(() => {});
}

export function safeHttpsUrl(value) {
  if (typeof value !== "string") return null;
  try {
    const url = new URL(value);
    return url.protocol === "https:" ? url.href : null;
  } catch (e) {
    return null;
  }
}

// How an error of a turn is shown: a banner of the plan (usage or reconnect) or
// an error note, with its text and link.
export function errorDisplay(err) {
  const code = err.code || "";
  const message = typeof err.message === "string" && err.message ? err.message : "";
  if (err.action === "manage_usage") {
    return { kind: "usage", text: message || DEFAULT_ERROR, url: safeHttpsUrl(err.url) || PLAN_USAGE_URL };
  }
  if (err.action === "reconnect" || code === "brak_polaczenia") {
    return { kind: "reconnect", text: message || RECONNECT_DEFAULT };
  }
  return { kind: "note", text: message || DEFAULT_ERROR, connect: code === "brak_klucza" };
}

// ---------------------------------------------------------------------------
// Change cards

function make(doc, tag, className, text) {
  const node = doc.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(doc, text, className, onClick) {
  const b = make(doc, "button", className, text);
  b.type = "button";
  b.addEventListener("click", onClick);
  return b;
}

// A card for one file change. `onFilesChanged(path)` runs after a successful
// apply or undo (the file list and an open file follow the change).
export function createChangeCard(ctx, change, { onFilesChanged = () => {} } = {}) {
  const doc = ctx.document;
  const path = typeof change.path === "string" ? change.path : "";
  const card = make(doc, "div", "cz-change");
  card.dataset.state = change.applied ? "applied" : "proposed";
  const head = make(doc, "div", "cz-change-head");
  const title = (change.kind === "create" ? "Nowy plik" : "Zmiana w pliku") + (change.applied ? "" : " (propozycja)");
  head.appendChild(make(doc, "span", "cz-change-title", title));
  head.appendChild(button(doc, path, "cz-change-path", () => ctx.openFile(path)));
  card.appendChild(head);

  const diff = make(doc, "pre", "cz-diff");
  const diffText = typeof change.diff === "string" ? change.diff : "";
  for (const line of diffText ? diffText.split("\n") : []) {
    diff.appendChild(make(doc, "span", "cz-diff-line cz-diff-" + diffLineKind(line), line));
  }
  if (diff.childNodes.length) card.appendChild(diff);

  const status = make(doc, "p", "cz-change-status");
  const actions = make(doc, "div", "cz-change-actions");
  card.appendChild(status);
  card.appendChild(actions);

  const say = (text, kind = "info") => {
    status.textContent = text;
    status.dataset.kind = kind;
  };
  const message = (err) => (err && typeof err.message === "string" && err.message ? err.message : DEFAULT_ERROR);
  // A write that reached the file but not its version history answers with a
  // notice (the local mode's folder): the user learns why no undo is offered.
  const noticeOf = (answer) => {
    if (!answer || typeof answer.notice !== "string" || !answer.notice) return;
    status.after(make(doc, "p", "cz-change-notice", answer.notice));
  };

  function historyButton() {
    if (actions.querySelector(".cz-change-history")) return;
    actions.appendChild(button(doc, "Otwórz historię pliku", "cz-change-history", () => ctx.openFile(path, { history: true })));
  }

  function offerUndo(applied) {
    const body = undoRequest(applied);
    if (!body) {
      historyButton();
      return;
    }
    const undo = button(doc, "Cofnij", "cz-change-undo", async () => {
      undo.disabled = true;
      say("Cofam...");
      let answer;
      try {
        answer = await ctx.api("POST", "/file/restore", body);
      } catch (err) {
        undo.disabled = false;
        say(message(err), "error");
        if (err && err.status === 409) historyButton();
        return;
      }
      undo.remove();
      card.dataset.state = "undone";
      say(body.version_id === null
        ? "Cofnięto: nowy plik usunięty (zostaje w historii wersji)."
        : "Cofnięto: plik wrócił do poprzedniej wersji.");
      noticeOf(answer);
      onFilesChanged(path);
    });
    actions.appendChild(undo);
  }

  if (change.applied) {
    say("Zapisano w pliku. Każdą zmianę możesz cofnąć.");
    offerUndo(change);
    return card;
  }

  const content = typeof change.new_content === "string" ? change.new_content : null;
  const reject = button(doc, "Odrzuć", "cz-change-reject", () => {
    actions.textContent = "";
    card.dataset.state = "rejected";
    say("Odrzucono. Plik bez zmian.");
  });
  const apply = button(doc, "Zastosuj", "cz-change-apply", async () => {
    apply.disabled = true;
    reject.disabled = true;
    say("Zapisuję...");
    let answer;
    try {
      // A missing etag counts as "the file must not exist yet": never a write without a check.
      answer = await ctx.api("PUT", "/file", { path, content, base_etag: change.base_etag ?? null });
    } catch (err) {
      reject.disabled = false;
      if (err && err.status === 409) {
        say(PROPOSAL_CONFLICT, "error");
      } else {
        apply.disabled = false;
        say(message(err), "error");
      }
      return;
    }
    actions.textContent = "";
    card.dataset.state = "applied";
    say("Zastosowano.");
    noticeOf(answer);
    offerUndo(appliedFromPut(change, answer));
    onFilesChanged(path);
  });
  actions.appendChild(reject);
  actions.appendChild(apply);
  if (content === null) {
    apply.disabled = true;
    say(TOO_LARGE_TO_APPLY);
  }
  return card;
}

// ---------------------------------------------------------------------------
// The live view of one turn: the events as they arrive, and its end.

// options: answer (from ctx.view.startAnswer), keepLabel (the answer's label
// names an assistant and so stays when the stream names its model).
export function createTurnView(ctx, { answer, keepLabel = false }) {
  const doc = ctx.document;
  const view = ctx.view;
  const st = ctx.state;
  const tools = new Map(); // tool id -> { line, label, lastEl }
  const changed = new Set();
  let marker = make(doc, "p", "cz-working", WORKING_TEXT);
  view.addElement(answer, marker);
  let block = null;
  let foot = null;
  // The conversation's cost before this turn; the running cost shown is it plus the turn's.
  let before = Number(st.convCost) || 0;
  const turn = {
    cost: 0,
    done: null,
    stopped: false,
    hadError: false,
    hadContent: false,
    changed,
  };

  function unmark() {
    if (marker) marker.remove();
    marker = null;
  }

  function closeBlock() {
    if (block) block.close();
    block = null;
  }

  function note(text, kind = "info") {
    const p = make(doc, "p", "cz-note cz-note-" + kind, text);
    view.addElement(answer, p);
    return p;
  }

  function showCost() {
    if (!foot) {
      foot = make(doc, "div", "cz-answer-foot");
      answer.el.appendChild(foot);
    }
    foot.textContent = formatAmount(turn.cost);
    st.convCost = before + turn.cost;
    ctx.renderCost();
  }

  function modelOfTurn() {
    return ctx.currentModel ? ctx.currentModel() : null;
  }

  function showError(err) {
    turn.hadError = true;
    const shown = errorDisplay(err);
    if (shown.kind === "usage") {
      const banner = make(doc, "div", "cz-banner cz-banner-error");
      banner.appendChild(make(doc, "span", "cz-banner-text", shown.text));
      const link = make(doc, "a", "cz-banner-link", "Zarządzaj użyciem");
      link.href = shown.url;
      link.target = "_blank";
      link.rel = "noopener noreferrer";
      link.addEventListener("click", (e) => openOutside(ctx.window, e, shown.url));
      banner.appendChild(link);
      view.addElement(answer, banner);
    } else if (shown.kind === "reconnect") {
      const banner = make(doc, "div", "cz-banner cz-banner-error");
      banner.appendChild(make(doc, "span", "cz-banner-text", shown.text));
      banner.appendChild(button(doc, "Połącz ponownie z ChatGPT", "cz-banner-button", () => ctx.startPlanSignIn()));
      view.addElement(answer, banner);
    } else {
      const p = note(shown.text, "error");
      if (shown.connect) {
        const model = modelOfTurn();
        p.appendChild(doc.createTextNode(" "));
        p.appendChild(button(doc, "Podłącz model AI", "cz-link", () =>
          ctx.openModelConnection(model ? model.provider : undefined, model ? model.provider + "::" + model.id : undefined)));
      }
    }
    if (err.code === "model_niedozwolony") {
      const model = modelOfTurn();
      if (model && model.provider === "chatgpt") Promise.resolve(ctx.loadPlanModels(true)).catch(() => {});
    }
  }

  function textBlock() {
    if (!block) {
      block = createStreamingBlock({
        block: view.addTextBlock(answer),
        window: ctx.window,
        markdown: ctx.window.OrvelaMarkdown,
        onRendered: () => view.scrollToBottom(false),
      });
    }
    return block;
  }

  function toolLine(event) {
    const id = event.id == null ? "" : String(event.id);
    let entry = tools.get(id);
    if (!entry) {
      const label = typeof event.label === "string" && event.label
        ? event.label
        : typeof event.name === "string" && event.name ? describeCall(event.name, event.input || {}) : "narzędzie";
      entry = { label, line: view.addToolLine(answer, { label, status: "start", title: label + " · " + STATUS_WORDS.start }), lastEl: null };
      entry.lastEl = entry.line.el;
      tools.set(id, entry);
    }
    return entry;
  }

  function onTool(event) {
    closeBlock();
    const entry = toolLine(event);
    if (event.status === "done" || event.status === "error") {
      const summary = typeof event.summary === "string" ? event.summary : "";
      const title = [entry.label, STATUS_WORDS[event.status], summary].filter(Boolean).join(" · ");
      entry.line.setStatus(event.status, event.status === "error" ? summary : "", title);
    }
  }

  function onChange(event) {
    closeBlock();
    const card = createChangeCard(ctx, event, {
      onFilesChanged: (path) => {
        ctx.loadFiles();
        ctx.refreshOpenFileAfterExternalChange([path]);
      },
    });
    const entry = event.tool_id == null ? null : tools.get(String(event.tool_id));
    view.addElement(answer, card, entry ? entry.lastEl : undefined);
    if (entry) entry.lastEl = card;
    if (event.applied && typeof event.path === "string") changed.add(event.path);
  }

  function handle(event) {
    switch (event.type) {
      case "ping":
        return;
      case "init":
        if (event.conversation_id && event.conversation_id !== st.convId) {
          st.convId = event.conversation_id;
          st.convCost = 0;
          before = 0;
        }
        if (!keepLabel && event.model && ctx.modelLabel) answer.labelEl.textContent = ctx.modelLabel(event.model);
        return;
      case "text_start":
        unmark();
        closeBlock();
        return;
      case "text":
        unmark();
        if (typeof event.text === "string" && event.text) {
          turn.hadContent = true;
          textBlock().append(event.text);
        }
        return;
      case "tool":
        unmark();
        turn.hadContent = true;
        onTool(event);
        return;
      case "change":
        unmark();
        turn.hadContent = true;
        onChange(event);
        return;
      case "usage":
        unmark();
        if (Number.isFinite(Number(event.cost_est))) turn.cost = Number(event.cost_est);
        showCost();
        return;
      case "notice":
        unmark();
        if (typeof event.text === "string" && event.text) {
          turn.hadContent = true;
          note(event.text, "info");
        }
        return;
      case "error":
        unmark();
        closeBlock();
        showError(event);
        return;
      case "done":
        unmark();
        turn.done = event;
        if (event.conversation_id) st.convId = event.conversation_id;
        if (Number.isFinite(Number(event.costUsd))) {
          turn.cost = Number(event.costUsd);
          showCost();
        }
        return;
      default:
        // An event this page does not know shows nothing.
        return;
    }
  }

  // The end of the turn in the page; the caller leaves the busy state.
  function finish() {
    closeBlock();
    unmark();
    if (turn.stopped) note(STOP_NOTE, "info");
    else if (!turn.done && !turn.hadError && !turn.hadContent) note(NO_ANSWER, "info");
    st.convCost = before + turn.cost;
    ctx.renderCost();
    view.scrollToBottom(false);
  }

  return Object.assign(turn, { handle, showError, finish, note });
}

// ---------------------------------------------------------------------------
// Sending a message and running its turn

function isAbort(err) {
  return Boolean(err) && (err.name === "AbortError" || err.code === 20);
}

export function install(ctx) {
  let running = false;
  let stopNow = null;

  const input = () => ctx.document.getElementById("cz-input");

  function setInput(value) {
    const el = input();
    if (!el) return;
    el.value = value;
    ctx.updateSend();
  }

  // The typed text goes back where the user left it, unless they have started a new one.
  function putBack(text) {
    const el = input();
    if (el && !el.value) setInput(text);
  }

  function noticeAccepted() {
    const me = ctx.state.me;
    return Boolean(me && me.notice && me.notice.acked);
  }

  function turnDownMessage() {
    return ctx.online() ? TURN_DOWN : networkMessage(false, false);
  }

  // The model to send with, after the checks; null when nothing may be sent.
  async function usableModel() {
    let model = ctx.currentModel();
    if (!model) {
      ctx.toast("Wybierz model AI.");
      return null;
    }
    if (model.connected) return model;
    // The key may have been saved in another tab since the user record was read.
    try {
      await ctx.refreshMe({ force: true, keepCards: true });
    } catch (e) {
      // The record stays as it was.
    }
    model = ctx.currentModel();
    if (!model) {
      ctx.toast("Wybierz model AI.");
      return null;
    }
    if (!model.connected) {
      ctx.openModelConnection(model.provider, model.provider + "::" + model.id);
      return null;
    }
    return model;
  }

  async function open(request, signal) {
    const st = ctx.state;
    if (st.local) return st.local.turn(request, signal);
    const headers = { Authorization: await ctx.authHeader(), "Content-Type": "application/json" };
    return ctx.window.fetch(ctx.chatEndpoint + "/turn", {
      method: "POST",
      headers,
      body: JSON.stringify(request),
      signal,
    });
  }

  async function run(turn, request, typed, controller) {
    let res;
    try {
      res = await open(request, controller.signal);
    } catch (err) {
      if (turn.stopped || isAbort(err)) {
        turn.stopped = true;
      } else if (err && typeof err.code === "string" && err.code && typeof err.message === "string" && err.message) {
        // Refused before sending (no sign-in) or by the local mode: its own text.
        turn.showError(err);
        putBack(typed);
      } else {
        turn.showError({ code: "siec", message: turnDownMessage() });
        putBack(typed);
      }
      return;
    }
    if (!res.ok) {
      const data = await readJson(res);
      const code = typeof data.error === "string" ? data.error : "";
      const message = typeof data.message === "string" ? data.message : "";
      if (isNetworkAnswer(res.status, code)) {
        turn.showError({ code: "siec", message: (code && message) || turnDownMessage() });
      } else {
        if (res.status === 401) ctx.signIn();
        if (res.status === 403 && code === "komunikat") {
          if (ctx.state.me && ctx.state.me.notice) ctx.state.me.notice.acked = false;
          ctx.showNotice();
        }
        turn.showError({
          code: code || "blad",
          message: message || "Błąd czatu (" + res.status + "). Spróbuj ponownie.",
          action: data.action,
          url: data.url,
        });
      }
      putBack(typed);
      return;
    }
    if (!res.body) return; // an answer without a body: nothing came
    const reader = res.body.getReader();
    // A local turn's stream does not end by itself on Stop: stop reading it.
    stopNow = () => reader.cancel().catch(() => {});
    try {
      await readEvents(reader, (event) => {
        if (!turn.stopped) turn.handle(event);
      }, ctx.window.TextDecoder || TextDecoder);
    } catch (err) {
      if (!turn.stopped && !isAbort(err)) turn.showError({ code: "siec", message: STREAM_CUT });
      else turn.stopped = true;
    }
  }

  async function sendMessage() {
    const st = ctx.state;
    if (running || st.busy) return;
    const el = input();
    const typed = el ? el.value.trim() : "";
    if (!typed) return;
    if (!noticeAccepted()) {
      ctx.showNotice();
      return;
    }
    running = true;
    let turn = null;
    try {
      const model = await usableModel();
      if (!model) return;
      const message = withAssistant(typed, st.agent);
      const toast = tooLongToast(message, Number(st.me && st.me.maxMessageChars));
      if (toast) {
        ctx.toast(toast);
        return;
      }
      const request = turnRequest({ message, model, writeMode: st.writeMode, convId: st.convId });
      setInput("");
      // The first message replaces the empty conversation's welcome.
      for (const welcome of ctx.view.messagesEl.querySelectorAll(".cz-empty")) welcome.remove();
      ctx.view.addUserMessage(message);
      const named = /^@([^\s@]+)/.exec(message);
      const answer = ctx.view.startAnswer(named ? "@" + named[1] : model.label || ctx.modelLabel(model.id) || "Asystent");
      ctx.view.scrollToBottom(true);
      turn = createTurnView(ctx, { answer, keepLabel: Boolean(named) });
      const controller = new ctx.window.AbortController();
      st.abort = controller;
      controller.signal.addEventListener("abort", () => {
        turn.stopped = true;
        if (stopNow) stopNow();
      });
      ctx.setBusy(true);
      await run(turn, request, typed, controller);
    } finally {
      stopNow = null;
      running = false;
      if (turn) finishTurn(turn);
    }
  }

  function finishTurn(turn) {
    const st = ctx.state;
    turn.finish();
    st.abort = null;
    ctx.setBusy(false);
    ctx.loadConversations();
    // After Stop the server may still finish the turn and change files.
    if (turn.changed.size || turn.stopped) {
      ctx.loadFiles();
      ctx.refreshOpenFileAfterExternalChange(turn.stopped ? undefined : [...turn.changed]);
    }
  }

  function stopTurn() {
    const controller = ctx.state.abort;
    if (controller) controller.abort();
  }

  ctx.sendMessage = sendMessage;
  ctx.stopTurn = stopTurn;
}
