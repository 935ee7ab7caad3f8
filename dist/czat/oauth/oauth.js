// The return page of the ChatGPT plan's sign-in: hands the code and state from
// the address to the chat API unchanged (the API checks that it issued the
// state), stores the result for the page that started the sign-in and goes back
// there. The address's query leaves the history at once.

export const RETURN_KEY = "orvela:czat:oauth-return";
export const RESULT_KEY = "orvela:czat:oauth-result";
export const SIGN_IN_URL = "/zaloguj/?next=%2Fczat%2F";
const RETURN_RULE = /^\/(czat|konto|en\/account)\/[A-Za-z0-9/#_-]*$/;

export const TEXTS = {
  denied: "Anulowano logowanie w ChatGPT. Możesz spróbować ponownie w każdej chwili.",
  noData: "Brak danych logowania z OpenAI. Zacznij logowanie jeszcze raz.",
  notRunning: "Czat nie jest jeszcze uruchomiony.",
  network: "Brak połączenia z czatem. Sprawdź internet i zacznij logowanie jeszcze raz.",
  title: "Nie udało się połączyć planu ChatGPT",
};

// Where to go back: a stored path of the chat or the account, else the chat.
export function returnPath(stored) {
  return typeof stored === "string" && RETURN_RULE.test(stored) ? stored : "/czat/";
}

export function backLinkText(path) {
  return path.startsWith("/czat/") ? "Wróć do czatu" : "Wróć do ustawień konta";
}

// The failure that the address alone shows, or "" when it carries a code and a state.
export function addressFailure({ code, state, error }) {
  if (error === "access_denied") return TEXTS.denied;
  if (error) return "OpenAI nie dokończyło logowania (" + error.slice(0, 60) + "). Spróbuj ponownie.";
  if (!code || !state) return TEXTS.noData;
  return "";
}

function storage(win) {
  try { return win.sessionStorage; } catch (e) { return null; }
}

async function readJson(res) {
  try {
    const data = JSON.parse(await res.text());
    return data && typeof data === "object" ? data : {};
  } catch (e) {
    return {};
  }
}

// Runs the page. env: window, location (the page's by default). Resolves to
// {ok, message} as stored, or "signin" when the page went to sign in.
export async function runReturnPage(env = {}) {
  const win = env.window || window;
  const doc = win.document;
  const location = env.location || win.location;
  const params = new URLSearchParams(location.search || "");
  const sent = { code: params.get("code") || "", state: params.get("state") || "", error: params.get("error") || "" };
  try {
    win.history.replaceState(null, "", location.pathname + (location.hash || ""));
  } catch (e) { /* the address keeps its query; nothing reads it again */ }

  const store = storage(win);
  let stored = null;
  try {
    stored = store ? store.getItem(RETURN_KEY) : null;
    if (store) store.removeItem(RETURN_KEY);
  } catch (e) { stored = null; }
  const back = returnPath(stored);

  const finish = (ok, message) => {
    const result = { ok, message };
    try { if (store) store.setItem(RESULT_KEY, JSON.stringify(result)); } catch (e) { /* the chat page shows nothing then */ }
    if (ok) {
      location.replace(back);
      return result;
    }
    const title = doc.getElementById("cz-oauth-title");
    const text = doc.getElementById("cz-oauth-text");
    const link = doc.getElementById("cz-oauth-back");
    if (title) title.hidden = false;
    if (text) text.textContent = message;
    if (link) {
      link.href = back;
      link.textContent = backLinkText(back);
      link.hidden = false;
    }
    doc.title = TEXTS.title + " · orvela";
    return result;
  };

  const failure = addressFailure(sent);
  if (failure) return finish(false, failure);
  const base = typeof win.ORVELA_CZAT_API_ENDPOINT === "string" ? win.ORVELA_CZAT_API_ENDPOINT.trim().replace(/\/+$/, "") : "";
  if (!base) return finish(false, TEXTS.notRunning);

  const auth = win.DorEvarizozevAuth;
  let token = null;
  try { token = auth ? await auth.getFreshIdToken() : null; } catch (e) { token = null; }
  if (!token) {
    location.replace(SIGN_IN_URL);
    return "signin";
  }
  let res;
  try {
    res = await win.fetch(base + "/oauth/chatgpt/callback", {
      method: "POST",
      headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
      body: JSON.stringify({ code: sent.code, state: sent.state }),
    });
  } catch (e) {
    return finish(false, TEXTS.network);
  }
  const data = await readJson(res);
  // The application's gateway answers these when the request got no answer at all.
  if ((res.status === 503 && (!data.error || data.error === "brak_internetu")) || (res.status === 502 && data.error === "blad_polaczenia")) {
    return finish(false, TEXTS.network);
  }
  if (res.status === 401) {
    try { if (auth) auth.clearTokens(); } catch (e) { /* nothing stored */ }
    location.replace(SIGN_IN_URL);
    return "signin";
  }
  if (!res.ok) {
    const message = typeof data.message === "string" && data.message ? data.message : "Nie udało się połączyć planu ChatGPT (" + res.status + "). Spróbuj ponownie.";
    return finish(false, message);
  }
  const email = data.meta && typeof data.meta.email === "string" ? data.meta.email : "";
  return finish(true, "Połączono plan ChatGPT" + (email ? " (" + email + ")" : "") + ".");
}

if (typeof window !== "undefined" && window.document) runReturnPage();
