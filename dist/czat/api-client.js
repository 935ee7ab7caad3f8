// The chat page's one way to the chat API: a fresh bearer token per attempt,
// retried reads, one error shape, and the way to the sign-in page on a 401.
// Model turns do not come through here: a repeated turn would be a second
// message and a second cost.

export const GET_RETRY_MS = [800, 2000, 4500];
export const SIGN_IN_URL = "/zaloguj/?next=%2Fczat%2F";

const OFFLINE_MESSAGE = "Brak internetu. Sprawdź połączenie i spróbuj ponownie.";
const WRITE_DOWN_MESSAGE = "Czat chwilowo nie odpowiada, zmiana nie została zapisana. Spróbuj ponownie za chwilę.";
const READ_DOWN_MESSAGE = "Czat chwilowo nie odpowiada. Spróbuj ponownie za chwilę.";
const SIGNED_OUT_MESSAGE = "Zaloguj się ponownie.";

export class ChatApiError extends Error {
  constructor(code, message, status) {
    super(message);
    this.name = "ChatApiError";
    this.code = code;
    this.status = status;
  }
}

// A configured address, trimmed and without trailing "/"; anything but a text is none.
export function cleanEndpoint(value) {
  return typeof value === "string" ? value.trim().replace(/\/+$/, "") : "";
}

export function networkMessage(isWrite, online) {
  if (!online) return OFFLINE_MESSAGE;
  return isWrite ? WRITE_DOWN_MESSAGE : READ_DOWN_MESSAGE;
}

// The wait before the attempt after `attempt` (0-based), spread by 0.75 to 1.25.
export function retryDelay(attempt, random) {
  return Math.round(GET_RETRY_MS[attempt] * (0.75 + 0.5 * random()));
}

// Errors of the local mode ({code, message, status}) and of the folder handles
// (DOMException, whose numeric `code` is no chat code) in the chat's own shape.
export function toChatApiError(err) {
  if (err instanceof ChatApiError) return err;
  const code = err && typeof err.code === "string" && err.code ? err.code : "blad";
  const message = err && typeof err.message === "string" && err.message
    ? err.message
    : "Coś poszło nie tak. Spróbuj ponownie.";
  const status = err && Number.isInteger(err.status) ? err.status : 500;
  return new ChatApiError(code, message, status);
}

// An answer's JSON object; an empty, unreadable or non-object body is {}.
export async function readJson(res) {
  try {
    const text = await res.text();
    const data = text ? JSON.parse(text) : {};
    return data && typeof data === "object" && !Array.isArray(data) ? data : {};
  } catch (e) {
    return {};
  }
}

// A failure that the gateway reports for a request that got no answer at all
// (no connection, the host unreachable) or a chat service that did not answer.
export function isNetworkAnswer(status, code) {
  if (status === 503) return !code || code === "brak_internetu";
  if (status === 502) return code === "blad_polaczenia";
  return false;
}

// options: window; apiEndpoint; online() -> boolean; local() -> the local mode
// or null; random() and sleep(ms) (tests give fixed ones); location (the page's).
export function createClient(options) {
  const win = options.window;
  const online = options.online || (() => win.navigator.onLine !== false);
  const random = options.random || Math.random;
  const sleep = options.sleep || ((ms) => new Promise((resolve) => win.setTimeout(resolve, ms)));
  const local = options.local || (() => null);
  const location = options.location || win.location;
  let leaving = false;

  function auth() {
    return win.DorEvarizozevAuth || null;
  }

  // To the sign-in page, once; a 401 of the server also drops the stored tokens
  // (they no longer work), a missing token leaves them for the sign-in page.
  function signIn(clearTokens = true) {
    if (clearTokens) {
      try { auth() && auth().clearTokens(); } catch (e) { /* nothing stored */ }
    }
    if (leaving) return;
    leaving = true;
    location.assign(SIGN_IN_URL);
  }

  async function authHeader() {
    let token = null;
    try {
      token = auth() ? await auth().getFreshIdToken() : null;
    } catch (e) {
      token = null;
    }
    if (!token) {
      signIn(false);
      throw new ChatApiError("brak_logowania", SIGNED_OUT_MESSAGE, 401);
    }
    return "Bearer " + token;
  }

  async function request(base, method, path, body, raw) {
    const isRead = method === "GET";
    for (let attempt = 0; ; attempt++) {
      const canRetry = isRead && attempt < GET_RETRY_MS.length;
      const headers = { Authorization: await authHeader() };
      const init = { method, headers };
      if (raw) {
        headers["Content-Type"] = raw.type;
        init.body = raw.body;
      } else if (body !== undefined && body !== null) {
        headers["Content-Type"] = "application/json";
        init.body = JSON.stringify(body);
      }
      let res;
      try {
        res = await win.fetch(base + path, init);
      } catch (e) {
        if (canRetry) {
          await sleep(retryDelay(attempt, random));
          continue;
        }
        throw new ChatApiError("siec", networkMessage(!isRead, online()), 0);
      }
      const data = await readJson(res);
      const code = typeof data.error === "string" ? data.error : "";
      const message = typeof data.message === "string" && data.message ? data.message : "";
      if ((res.status === 503 || (res.status === 502 && code === "blad_polaczenia")) && canRetry) {
        await sleep(retryDelay(attempt, random));
        continue;
      }
      if (isNetworkAnswer(res.status, code)) {
        const own = code ? message : "";
        throw new ChatApiError("siec", own || networkMessage(!isRead, online()), res.status);
      }
      if (res.status === 401) {
        signIn(true);
        throw new ChatApiError(code || "brak_logowania", message || SIGNED_OUT_MESSAGE, 401);
      }
      if (!res.ok) {
        throw new ChatApiError(code || "blad", message || "Błąd czatu (" + res.status + "). Spróbuj ponownie.", res.status);
      }
      return data;
    }
  }

  async function api(method, path, body, raw) {
    const mode = local();
    if (mode && mode.handles(path)) {
      try {
        return await mode.api(method, path, body);
      } catch (err) {
        throw toChatApiError(err);
      }
    }
    return request(options.apiEndpoint, method, path, body, raw);
  }

  return { request, api, authHeader, signIn };
}
