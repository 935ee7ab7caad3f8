// The local mode's turn: the page runs the agent itself. It sends the
// conversation to the chat function's /step address (one model step, nothing
// stored there), runs the step's tool calls on the picked folder, appends the
// results and repeats until the model stops. The chat reads the turn as the
// same stream of TurnEvent lines that a cloud turn answers.
import {
  executeTool, describeCall, firstMessageParts, dateMessagePart, userMessage, toolMessage,
} from './agent-core.js';

export const NDJSON_TYPE = 'application/x-ndjson; charset=utf-8';
// A model that keeps asking for tools would otherwise loop and spend without end.
export const MAX_STEPS = 100;
export const REGEX_LIMIT_MS = 2000;
// Text handed to one regular-expression search: the tool may read up to a
// thousand files of 2 MB, and all of it would be copied into the worker.
export const REGEX_TEXT_BUDGET = 50000000;
export const LONG_CONVERSATION_BYTES = 1500000;
export const TURN_LOCK_PREFIX = 'orvela-lokalny:tura:';

export const TEXTS = {
  cut: 'Połączenie z czatem zostało przerwane. Spróbuj ponownie.',
  noModel: 'Model nie odpowiedział.',
  unknownConversation: 'Nie ma tej rozmowy w folderze na komputerze. Zacznij nową.',
  interrupted: 'Przerwano przed wykonaniem.',
  stopped: 'Przerwano odpowiedź.',
  failed: 'Coś poszło nie tak: ',
  toolFailed: 'Błąd narzędzia na komputerze: ',
  tooLong: 'Rozmowa jest bardzo długa. Następną zacznij od nowa (pliki zostają).',
  notSaved: 'Nie udało się zapisać rozmowy w folderze: ',
  regexTimeout: 'wyrażenie regularne działa za długo (limit 2 s)',
  regexInvalid: 'niepoprawne wyrażenie regularne',
  regexBroken: 'wyrażenie regularne nie zadziałało',
  regexCut: '[ucięte: przeszukano tylko część plików, limit 50 MB tekstu na jedno wyszukiwanie]',
  tooManySteps: 'Asystent zrobił już 100 kroków w tej odpowiedzi, więc go zatrzymałem. Napisz, czy ma pracować dalej.',
  busyConversation: 'Ta rozmowa trwa już w innym oknie albo karcie. Poczekaj, aż się skończy, albo zacznij nową rozmowę.',
  deletedConversation: 'Rozmowę usunięto w czasie odpowiedzi, więc jej dalszy ciąg nie został zapisany. Pliki zostają.',
};

const cut = (text, max) => String(text).slice(0, max);
const messageOf = (err) => (err && typeof err.message === 'string' ? err.message : String(err));
const roundCost = (x) => Math.round(x * 1e6) / 1e6;

function abortError() {
  try {
    return new DOMException('Przerwano', 'AbortError');
  } catch {
    return Object.assign(new Error('Przerwano'), { name: 'AbortError' });
  }
}

// ---------------------------------------------------------------------------
// One step

function stepError(from, fallbackCode, fallbackMessage) {
  const error = {
    code: from && typeof from.code === 'string' && from.code ? from.code : fallbackCode,
    message: from && typeof from.message === 'string' && from.message ? from.message : fallbackMessage,
  };
  if (from && from.action != null) error.action = from.action;
  if (from && from.url != null) error.url = from.url;
  return error;
}

function isGatewayFailure(status, code) {
  return (status === 503 && code === 'brak_internetu') || (status === 502 && code === 'blad_polaczenia');
}

async function readJson(response) {
  try {
    const body = await response.json();
    return body && typeof body === 'object' && !Array.isArray(body) ? body : {};
  } catch {
    return {};
  }
}

// Sends one StepRequest and reads its answer. Resolves {ok: true, step},
// {ok: false, error, step?} (the step of an ok-false answer still has usage),
// or rejects with an AbortError when the turn was stopped. Live text lines of
// the model go to `onLine` as they come.
export async function postStep(env, body, signal, onLine) {
  let headers;
  try {
    headers = { Authorization: await env.authHeader(), 'Content-Type': 'application/json' };
  } catch (err) {
    // The chat page's sign-in path has already started.
    return { ok: false, error: stepError({ code: err && err.code, message: err && err.message }, 'brak_logowania', 'Zaloguj się ponownie.') };
  }
  if (signal && signal.aborted) throw abortError();
  const doFetch = env.fetch || globalThis.fetch;
  let response;
  try {
    response = await doFetch(env.chatUrl + '/step', { method: 'POST', headers, body: JSON.stringify(body), signal });
  } catch (err) {
    if ((signal && signal.aborted) || (err && err.name === 'AbortError')) throw abortError();
    // A connection that breaks before the head (the desktop bridge answers a
    // TypeError, as a browser does) is the same cut as one after it.
    if (err instanceof TypeError || (err && err.name === 'TypeError')) return { ok: false, error: { code: 'siec', message: TEXTS.cut } };
    throw err;
  }

  if (!response.ok) {
    const answer = await readJson(response);
    // The gateway's answer for a request that got no answer at all.
    if (isGatewayFailure(response.status, answer.error)) {
      return { ok: false, error: { code: 'siec', message: typeof answer.message === 'string' && answer.message ? answer.message : TEXTS.cut } };
    }
    if (response.status === 401 && env.onUnauthorized) env.onUnauthorized();
    if (response.status === 403 && answer.error === 'komunikat' && env.onNotice) env.onNotice();
    return {
      ok: false,
      error: stepError({ code: answer.error, message: answer.message, action: answer.action, url: answer.url },
        'blad', 'Błąd czatu (' + response.status + '). Spróbuj ponownie.'),
    };
  }

  let step = null;
  let lineError = null;
  const handle = (raw) => {
    const line = raw.trim();
    if (!line) return;
    let event;
    try {
      event = JSON.parse(line);
    } catch {
      return;
    }
    if (!event || typeof event !== 'object') return;
    if (event.type === 'step') step = event;
    else if (event.type === 'error') lineError = event;
    else if (event.type === 'usage' || event.type === 'ping') return;
    else onLine(event);
  };

  if (response.body) {
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    for (;;) {
      let chunk;
      try {
        chunk = await reader.read();
      } catch (err) {
        if ((signal && signal.aborted) || (err && err.name === 'AbortError')) throw abortError();
        // The stream broke off while it was read: a cut connection, whatever
        // came before it.
        return { ok: false, error: { code: 'siec', message: TEXTS.cut } };
      }
      if (chunk.done) break;
      buffer += decoder.decode(chunk.value, { stream: true });
      let at;
      while ((at = buffer.indexOf('\n')) >= 0) {
        handle(buffer.slice(0, at));
        buffer = buffer.slice(at + 1);
      }
    }
    buffer += decoder.decode();
    if (buffer) handle(buffer);
  }
  if (signal && signal.aborted) throw abortError();

  if (!step) return { ok: false, error: lineError ? stepError(lineError, 'blad', TEXTS.cut) : { code: 'siec', message: TEXTS.cut } };
  if (step.ok === false) return { ok: false, step, error: stepError(lineError, 'blad', TEXTS.noModel) };
  return { ok: true, step };
}

// ---------------------------------------------------------------------------
// History helpers

// The calls of the last assistant message that no later tool message answers.
export function openToolCalls(messages) {
  let last = -1;
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i] && messages[i].role === 'assistant') { last = i; break; }
  }
  if (last < 0) return [];
  const calls = (messages[last].parts || []).filter((p) => p && p.type === 'tool_call');
  if (!calls.length) return [];
  const answered = new Set();
  for (const m of messages.slice(last + 1)) {
    if (m && m.role === 'tool') for (const p of m.parts || []) if (p && p.type === 'tool_result') answered.add(p.call_id);
  }
  return calls.filter((c) => !answered.has(c.id));
}

function interruptedResults(calls) {
  return calls.map((c) => ({ call_id: c.id, output: TEXTS.interrupted, isError: true }));
}

// The history as /step takes it: no time stamps.
function stepHistory(messages) {
  return messages.map((m) => {
    const out = { role: m.role, parts: m.parts };
    if (m.provider != null) out.provider = m.provider;
    if (m.model != null) out.model = m.model;
    return out;
  });
}

export function conversationTitle(message) {
  const flat = String(message).replace(/\s+/g, ' ');
  if (flat.length <= 60) return flat;
  // Never leave half of a surrogate pair at the end.
  return /[\ud800-\udbff]/.test(flat[59]) ? flat.slice(0, 59) : flat.slice(0, 60);
}

// ---------------------------------------------------------------------------
// The turn lock: one turn per conversation, across the tabs of the origin.

const heldInPage = new Set();

// Runs fn(true) holding the lock, or fn(false) when another turn holds it.
export async function withTurnLock(id, fn) {
  const locks = globalThis.navigator && globalThis.navigator.locks;
  const name = TURN_LOCK_PREFIX + id;
  if (locks && typeof locks.request === 'function') {
    return locks.request(name, { ifAvailable: true }, (lock) => fn(Boolean(lock)));
  }
  if (heldInPage.has(name)) return fn(false);
  heldInPage.add(name);
  try {
    return await fn(true);
  } finally {
    heldInPage.delete(name);
  }
}

// ---------------------------------------------------------------------------
// A whole turn

// env: {chatUrl, authHeader, onUnauthorized, onNotice, fetch?, folder, limits,
// regexSearch, now?}. `folder` is the conversation side of the folder store:
// {store, newConversationId(), loadConversation(id) -> {meta, messages} | null,
// saveConversation(meta, messages, {isNew}) -> bytes}; a save of a conversation
// that is gone throws an error with `gone` true.
export async function runTurn(env, request, signal, emit) {
  const req = request && typeof request === 'object' ? request : {};
  const message = String(req.message ?? '').trim();
  const writeMode = req.write_mode === 'propose' ? 'propose' : 'apply';
  const provider = req.provider;
  const model = req.model;
  const now = env.now || (() => new Date());
  const { folder } = env;
  const wanted = req.conversation_id ? String(req.conversation_id) : null;
  const id = wanted || folder.newConversationId();

  return withTurnLock(id, async (held) => {
    if (!held) {
      emit({ type: 'error', code: 'rozmowa_zajeta', message: TEXTS.busyConversation });
      emit({ type: 'done', conversation_id: id, ok: false });
      return;
    }
    let meta;
    let messages;
    if (wanted) {
      let loaded;
      try {
        loaded = await folder.loadConversation(wanted);
      } catch (err) {
        // A conversation file that cannot be read is never overwritten.
        emit({ type: 'error', code: (err && err.code) || 'blad', message: err && err.code ? messageOf(err) : TEXTS.failed + cut(messageOf(err), 200) });
        emit({ type: 'done', ok: false });
        return;
      }
      if (!loaded) {
        emit({ type: 'error', code: 'zla_rozmowa', message: TEXTS.unknownConversation });
        emit({ type: 'done', ok: false });
        return;
      }
      meta = { ...loaded.meta, conv: wanted };
      messages = Array.isArray(loaded.messages) ? loaded.messages.slice() : [];
      // A page closed during a tool round left calls without results; no
      // provider takes such a history, so answer them before going on.
      const open = openToolCalls(messages);
      if (open.length) messages.push(toolMessage(interruptedResults(open)));
    } else {
      const created = now().toISOString();
      meta = { conv: id, title: conversationTitle(message), created_at: created, updated_at: created, turns: 0, tokens_in: 0, tokens_out: 0, cost_est: 0 };
      messages = [];
    }

    let isNew = !wanted;
    let gone = false;
    const notices = new Set();
    const notice = (text) => {
      if (notices.has(text)) return;
      notices.add(text);
      emit({ type: 'notice', text });
    };
    let lastBytes = 0;
    // A failed save never ends the turn; a conversation deleted meanwhile is
    // never written again.
    const save = async () => {
      if (gone) return;
      try {
        lastBytes = await folder.saveConversation(meta, messages, { isNew });
        isNew = false;
      } catch (err) {
        if (err && err.gone) {
          gone = true;
          return;
        }
        notice(TEXTS.notSaved + cut(messageOf(err), 120));
      }
    };

    const extra = messages.length === 0 ? await firstMessageParts(folder.store) : [];
    messages.push(userMessage(message, [...extra, dateMessagePart(now())]));
    emit({ type: 'init', conversation_id: id, provider, model, write_mode: writeMode });
    await save();

    const totals = { tokens_in: 0, tokens_out: 0, cache_read: 0, cost_est: 0 };
    let servedBy = null;
    let toolCalls = 0;
    let error = null;
    let steps = 0;
    const toolCtx = { store: folder.store, limits: env.limits, writeMode, regexSearch: env.regexSearch };

    try {
      for (;;) {
        if (signal && signal.aborted) throw abortError();
        if (gone) {
          error = { code: 'zla_rozmowa', message: TEXTS.deletedConversation };
          break;
        }
        if (steps >= MAX_STEPS) {
          error = { code: 'za_duzo_krokow', message: TEXTS.tooManySteps };
          break;
        }
        steps += 1;
        const result = await postStep(env, { provider, model, history: stepHistory(messages) }, signal, emit);
        if (result.step) {
          const s = result.step;
          totals.tokens_in += Number(s.tokens_in) || 0;
          totals.tokens_out += Number(s.tokens_out) || 0;
          totals.cache_read += Number(s.cache_read) || 0;
          totals.cost_est = roundCost(totals.cost_est + (Number(s.cost_est) || 0));
          if (s.served_by != null) servedBy = s.served_by;
          emit({ type: 'usage', ...totals });
        }
        if (!result.ok) {
          error = result.error;
          break;
        }
        const step = result.step;
        const assistant = { provider, model, ...(step.message || {}), role: 'assistant', ts: now().toISOString() };
        if (!Array.isArray(assistant.parts)) assistant.parts = [];
        messages.push(assistant);
        await save();
        if (step.stop === 'pause') continue;
        if (step.stop !== 'tool_calls') break;
        const calls = assistant.parts.filter((p) => p && p.type === 'tool_call');
        if (!calls.length) break;

        const results = [];
        for (const call of calls) {
          if (signal && signal.aborted) {
            results.push({ call_id: call.id, output: TEXTS.interrupted, isError: true });
            continue;
          }
          emit({ type: 'tool', id: call.id, name: call.name, label: describeCall(call.name, call.input), status: 'start' });
          let out;
          try {
            out = await executeTool(toolCtx, call.name, call.input);
          } catch (err) {
            out = { output: TEXTS.toolFailed + cut(messageOf(err), 200) + '. Spróbuj ponownie.', isError: true };
          }
          toolCalls += 1;
          results.push({ call_id: call.id, output: out.output, isError: out.isError });
          emit({ type: 'tool', id: call.id, name: call.name, status: out.isError ? 'error' : 'done', summary: String(out.output).split('\n')[0].slice(0, 200) });
          if (out.change) {
            const { notice: changeNotice, ...change } = out.change;
            emit({ type: 'change', tool_id: call.id, ...change });
            if (changeNotice) notice(changeNotice);
          }
        }
        messages.push(toolMessage(results));
        await save();
        if (signal && signal.aborted) throw abortError();
      }
    } catch (err) {
      const aborted = (signal && signal.aborted) || (err && err.name === 'AbortError');
      error = aborted ? { code: 'przerwano', message: TEXTS.stopped } : { code: 'blad', message: TEXTS.failed + cut(messageOf(err), 200) };
      const open = openToolCalls(messages);
      if (open.length) messages.push(toolMessage(interruptedResults(open)));
    }

    meta = {
      ...meta,
      provider,
      model,
      updated_at: now().toISOString(),
      turns: (Number(meta.turns) || 0) + 1,
      tokens_in: (Number(meta.tokens_in) || 0) + totals.tokens_in,
      tokens_out: (Number(meta.tokens_out) || 0) + totals.tokens_out,
      cost_est: roundCost((Number(meta.cost_est) || 0) + totals.cost_est),
    };
    await save();
    if (gone && !error) error = { code: 'zla_rozmowa', message: TEXTS.deletedConversation };
    if (!gone && lastBytes > LONG_CONVERSATION_BYTES) notice(TEXTS.tooLong);

    if (error) emit({ type: 'error', ...error });
    emit({
      type: 'done',
      conversation_id: id,
      costUsd: totals.cost_est,
      tokens_in: totals.tokens_in,
      tokens_out: totals.tokens_out,
      served_by: servedBy,
      ok: !error,
      tool_calls: toolCalls,
    });
  });
}

// Answers at once with a stream of the turn's TurnEvent lines; the turn runs on
// by itself. A chat that stops reading only stops the lines; the turn itself
// stops through the abort signal.
export function turnResponse(env, request, signal, hooks = {}) {
  const encoder = new TextEncoder();
  let controller = null;
  let open = true;
  const body = new ReadableStream({
    start(c) { controller = c; },
    cancel() { open = false; },
  });
  const emit = (event) => {
    if (!open) return;
    try {
      controller.enqueue(encoder.encode(JSON.stringify(event) + '\n'));
    } catch {
      open = false;
    }
  };
  (async () => {
    try {
      await runTurn(env, request, signal, emit);
    } catch (err) {
      emit({ type: 'error', code: 'blad', message: TEXTS.failed + cut(messageOf(err), 200) });
      emit({ type: 'done', ok: false });
    } finally {
      if (hooks.onEnd) hooks.onEnd();
      if (open) {
        open = false;
        try { controller.close(); } catch { /* the chat cancelled it */ }
      }
    }
  })();
  return new Response(body, { status: 200, headers: { 'Content-Type': NDJSON_TYPE } });
}

// ---------------------------------------------------------------------------
// The regular-expression search of the grep tool, in a worker of its own.

export function regexSearchIn(workerUrl) {
  return function regexSearch(pattern, flags, files, max) {
    let total = 0;
    let taken = 0;
    for (; taken < files.length; taken++) {
      const file = files[taken];
      const size = file && typeof file.text === 'string' ? file.text.length : 0;
      if (total + size > REGEX_TEXT_BUDGET) break;
      total += size;
    }
    const budgetCut = taken < files.length;
    const sent = budgetCut ? files.slice(0, taken) : files;
    return new Promise((resolve, reject) => {
      const WorkerClass = globalThis.Worker;
      let worker;
      try {
        worker = new WorkerClass(workerUrl);
      } catch {
        reject(new Error(TEXTS.regexBroken));
        return;
      }
      let finished = false;
      const finish = (fn) => {
        if (finished) return;
        finished = true;
        clearTimeout(timer);
        try { worker.terminate(); } catch { /* already gone */ }
        fn();
      };
      const timer = setTimeout(() => finish(() => reject(new Error(TEXTS.regexTimeout))), REGEX_LIMIT_MS);
      worker.onmessage = (event) => {
        const reply = event && event.data;
        if (reply && reply.ok) {
          const hits = Array.isArray(reply.hits) ? reply.hits.slice() : [];
          if (budgetCut) hits.push(TEXTS.regexCut);
          finish(() => resolve(hits));
        } else {
          finish(() => reject(new Error(TEXTS.regexInvalid)));
        }
      };
      worker.onerror = (event) => {
        if (event && typeof event.preventDefault === 'function') event.preventDefault();
        finish(() => reject(new Error(TEXTS.regexBroken)));
      };
      worker.postMessage({ pattern, flags: flags === 'i' ? 'i' : '', files: sent, max });
    });
  };
}
