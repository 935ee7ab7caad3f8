// The privacy notice: shown until the user accepts it (its button sends the
// notice's version) and again whenever a request is refused for it; Escape
// does not close it.
const PRIVACY_URL = "https://orvela.pl/privacy.html";

export const NOTICE_TEXTS = {
  cloud: "Asystent czyta i zapisuje pliki w Twoim folderze w chmurze orveli, a rozmowy są tam zapisywane. To, o co pytasz, razem z potrzebnymi fragmentami plików przechodzi przez serwer orveli do dostawcy AI, także poza Unią Europejską. Więcej w ",
  local: "Asystent pracuje na plikach w folderze, który wybierzesz na swoim komputerze. Pliki i rozmowy zostają w tym folderze (rozmowy w ukrytym podfolderze .orvela): nie trzymamy ich na serwerach orveli i administrator ich nie widzi. To, o co pytasz, przechodzi przez serwer orveli, bez zapisywania, do dostawcy AI, także poza Unią Europejską. Zapisujemy tylko liczniki użycia i zaszyfrowane połączenie albo klucz. Kopie zapasowe folderu robisz samodzielnie. Więcej w ",
};

// Puts showNotice into the context; answers {setText(localMode), isOpen(),
// acceptedHere()} for the frame.
export function installNotice(ctx) {
  const win = ctx.window;
  const doc = ctx.document;
  const state = ctx.state;
  const $ = (id) => doc.getElementById(id);
  let noticeAckedHere = false;

  function noticeText(localMode) {
    const slot = doc.querySelector("#cz-notice [data-cz-notice-text]");
    if (!slot) return;
    slot.textContent = localMode ? NOTICE_TEXTS.local : NOTICE_TEXTS.cloud;
    slot.append(privacyLink(), ".");
  }

  // The policy: in a browser the site's page in a new window; the application's
  // bundle has no such page, and its link handling would keep an address of
  // the site inside the window, so there the system browser opens it.
  function privacyLink() {
    const core = win.__ORVELA__ && win.__ORVELA__.core;
    if (!core) {
      const link = doc.createElement("a");
      link.textContent = "Polityce prywatności";
      link.href = "/privacy.html";
      link.target = "_blank";
      link.rel = "noopener";
      return link;
    }
    const b = doc.createElement("button");
    b.type = "button";
    b.className = "cz-link";
    b.textContent = "Polityce prywatności";
    b.addEventListener("click", () => { core.invoke("open_external", { url: PRIVACY_URL }).catch(() => {}); });
    return b;
  }

  function noticeOpen() {
    const n = $("cz-notice");
    return Boolean(n && !n.hidden);
  }

  // Also for a request refused because the notice is not accepted: the
  // server's word then holds over an acceptance made on this page.
  function showNotice() {
    const n = $("cz-notice");
    if (!n) return;
    noticeAckedHere = false;
    if (state.me) state.me.notice = { ...(state.me.notice || {}), acked: false };
    const err = n.querySelector("[data-cz-notice-error]");
    if (err) err.hidden = true;
    n.hidden = false;
    const b = $("cz-notice-ack");
    if (b) b.focus();
  }

  async function ackNotice() {
    const b = $("cz-notice-ack");
    const err = doc.querySelector("#cz-notice [data-cz-notice-error]");
    const label = b.textContent;
    b.disabled = true;
    b.textContent = "Zapisuję...";
    if (err) err.hidden = true;
    try {
      const version = state.me && state.me.notice ? state.me.notice.version : undefined;
      await ctx.api("POST", "/me/notice-ack", { version });
      if (state.me) state.me.notice = { ...(state.me.notice || {}), acked: true };
      noticeAckedHere = true;
      $("cz-notice").hidden = true;
      const input = $("cz-input");
      if (input) input.focus();
    } catch (e) {
      if (err) {
        err.textContent = e.message;
        err.hidden = false;
      }
    } finally {
      b.disabled = false;
      b.textContent = label === "Zapisuję..." ? "Rozumiem" : label;
    }
  }

  const ack = $("cz-notice-ack");
  if (ack) ack.addEventListener("click", ackNotice);
  ctx.showNotice = showNotice;
  return { setText: noticeText, isOpen: noticeOpen, acceptedHere: () => noticeAckedHere };
}
