/* orvela desktop: the page side of the native core.
 *
 * Loaded first in every page. Inside the application it
 *  - sends fetch calls to the backend hosts through the core's gateway and hands
 *    the page a streaming Response, loads the product site's own addresses from
 *    the application's copy, and leaves everything else to the web view;
 *  - mirrors the login token into the core (session_update);
 *  - shows the status badge, the offline bar and short notices;
 *  - opens outside links in the system browser and saves blob:/data: downloads.
 * In an ordinary browser (no __ORVELA__ page interface) it does nothing at all.
 */
(function () {
  "use strict";

  var api = window.__ORVELA__;
  if (!api || !api.core || typeof api.core.invoke !== "function") return;
  var core = api.core;

  var DEPLOYMENT = /*@deployment*/{};

  var TOKEN_KEY = "dorevarizozev_id_token";
  var AWS_EXACT = [DEPLOYMENT.api_host].concat(DEPLOYMENT.public_hosts || []).filter(Boolean);
  var AWS_SUFFIX = [].concat(DEPLOYMENT.public_host_suffixes || [], DEPLOYMENT.login_host_suffixes || []);
  var OWN_SITE = siteHosts(DEPLOYMENT.site_origin);
  var OFFLINE_TEXT = "Brak dostępu do internetu. Połączę się sam, gdy internet wróci.";
  var STATUS_REFRESH_MS = 30000;
  var TOAST_MS = 5000;
  var B64_SLICE = 0x8000;
  var NULL_BODY_STATUSES = [101, 204, 205, 304];
  var NOTHING_SENT = {};

  var status = { online: true, logged_in: false, email: null };
  var lastToken = NOTHING_SENT;
  var nextId = 1;
  var badge = null;
  var banner = null;
  var toastEl = null;
  var toastTimer = null;

  var nativeFetch = window.fetch ? window.fetch.bind(window) : null;

  function siteHosts(origin) {
    var host = "";
    try { host = new URL(origin).hostname.toLowerCase(); } catch (e) { return []; }
    if (host.indexOf("www.") === 0) host = host.slice(4);
    return [host, "www." + host];
  }

  function invoke(cmd, args) {
    try {
      return Promise.resolve(core.invoke(cmd, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // ---------------------------------------------------------------- addresses

  function isAws(u) {
    if (u.protocol !== "https:") return false;
    if (u.port !== "" && u.port !== "443") return false;
    var host = u.hostname.toLowerCase();
    if (AWS_EXACT.indexOf(host) !== -1) return true;
    for (var i = 0; i < AWS_SUFFIX.length; i++) {
      var s = AWS_SUFFIX[i];
      if (host.length > s.length && host.slice(host.length - s.length) === s) return true;
    }
    return false;
  }

  function isOwnSite(u) {
    return u.protocol === "https:" && OWN_SITE.indexOf(u.hostname.toLowerCase()) !== -1;
  }

  function localPath(u) {
    return u.pathname + u.search + u.hash;
  }

  // ------------------------------------------------------------------- base64

  function bytesToB64(bytes) {
    var parts = [];
    for (var i = 0; i < bytes.length; i += B64_SLICE) {
      parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + B64_SLICE)));
    }
    return btoa(parts.join(""));
  }

  function b64ToBytes(b64) {
    var text = atob(b64 || "");
    var out = new Uint8Array(text.length);
    for (var i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
    return out;
  }

  // ------------------------------------------------------------------- errors

  function abortError() {
    try {
      return new DOMException("Przerwano", "AbortError");
    } catch (e) {
      var err = new Error("Przerwano");
      err.name = "AbortError";
      return err;
    }
  }

  function appError(text) {
    return new TypeError("Błąd aplikacji: " + text);
  }

  // ------------------------------------------------------------ backend fetch

  function makeBodyStream(onCancel) {
    var controller = null;
    var source = {
      start: function (c) { controller = c; },
      cancel: function () { onCancel(); }
    };
    var stream;
    try {
      stream = new ReadableStream(Object.assign({ type: "bytes" }, source));
    } catch (e) {
      stream = new ReadableStream(source);
    }
    return { stream: stream, controller: controller };
  }

  function awsFetch(request, url) {
    var signal = request.signal;
    if (signal && signal.aborted) return Promise.reject(abortError());

    var method = String(request.method || "GET").toUpperCase();
    var headers = [];
    request.headers.forEach(function (value, name) { headers.push([name, value]); });

    var body = method === "GET" || method === "HEAD"
      ? Promise.resolve(null)
      : request.arrayBuffer().then(function (buf) {
          return buf.byteLength ? bytesToB64(new Uint8Array(buf)) : null;
        });

    return Promise.all([body, syncSession()]).then(function (ready) {
      var bodyB64 = ready[0];
      if (signal && signal.aborted) throw abortError();

      var id = nextId;
      nextId += 1;
      var cancel = function () { invoke("aws_cancel", { streamId: id }).catch(function () {}); };
      var pipe = makeBodyStream(cancel);
      var controller = pipe.controller;
      var settled = false;

      return new Promise(function (resolve, reject) {
        function fail(err) {
          if (settled) return false;
          settled = true;
          reject(err);
          return true;
        }

        function onHead(msg) {
          if (settled) return;
          var code = Number(msg.status);
          var noBody = method === "HEAD" || NULL_BODY_STATUSES.indexOf(code) !== -1;
          var response;
          try {
            response = new Response(noBody ? null : pipe.stream, {
              status: code,
              statusText: msg.status_text || "",
              headers: msg.headers || []
            });
          } catch (e) {
            // A status or header the page's Response cannot carry: fail like a
            // broken connection instead of leaving the fetch pending.
            fail(appError("nieprawidłowa odpowiedź serwera (status " + msg.status + ")"));
            cancel();
            return;
          }
          settled = true;
          resolve(response);
        }

        var channel = new core.Channel();
        channel.onmessage = function (msg) {
          if (!msg || typeof msg !== "object") return;
          switch (msg.type) {
            case "head":
              onHead(msg);
              break;
            case "chunk":
              try { controller.enqueue(b64ToBytes(msg.b64)); } catch (e) { /* page stopped reading */ }
              break;
            case "end":
              try { controller.close(); } catch (e) { /* already closed */ }
              break;
            case "error":
              // The body broke off after the head: the stream must not look complete.
              var err = appError(msg.message || "połączenie przerwane");
              if (!fail(err)) {
                try { controller.error(err); } catch (e) { /* already finished */ }
              }
              break;
          }
        };

        if (signal) {
          signal.addEventListener("abort", function () {
            cancel();
            if (!fail(abortError())) {
              try { controller.error(abortError()); } catch (e) { /* already finished */ }
            }
          }, { once: true });
        }

        invoke("aws_fetch", {
          req: { url: url.href, method: method, headers: headers, body_b64: bodyB64 },
          streamId: id,
          onEvent: channel
        }).catch(function (text) {
          fail(appError(text && text.message ? text.message : String(text)));
        });
      });
    });
  }

  function routingFetch(input, init) {
    var request;
    var url;
    try {
      request = new Request(input, init);
      url = new URL(request.url, location.href);
    } catch (e) {
      return nativeFetch(input, init);
    }
    if (isOwnSite(url)) return nativeFetch(localPath(url), init);
    if (isAws(url)) return awsFetch(request, url);
    // Building the request above took the body of a Request given as input; the
    // web view then gets the copy, which still has it.
    if (input instanceof Request) return nativeFetch(request);
    return nativeFetch(input, init);
  }

  // ------------------------------------------------------------------ session

  function readToken() {
    try {
      return window.localStorage.getItem(TOKEN_KEY);
    } catch (e) {
      return null;
    }
  }

  function syncSession() {
    var t = readToken();
    if (t === lastToken) return Promise.resolve();
    lastToken = t;
    return invoke("session_update", { token: t }).then(function (state) {
      status.logged_in = Boolean(state && state.logged_in);
      status.email = (state && state.email) || null;
      render();
    }, function () {});
  }

  function refreshStatus() {
    return invoke("app_status", {}).then(function (s) {
      status.online = Boolean(s && s.online);
      status.logged_in = Boolean(s && s.logged_in);
      status.email = (s && s.email) || null;
      render();
    }, function () {});
  }

  // ------------------------------------------------------------ status display

  function ensureUi() {
    if (badge && banner && toastEl) return true;
    if (!document.body) return false;
    banner = document.createElement("div");
    banner.id = "ov-desktop-offline";
    banner.setAttribute("role", "alert");
    banner.hidden = true;
    banner.textContent = OFFLINE_TEXT;

    badge = document.createElement("div");
    badge.id = "ov-desktop-status";
    badge.setAttribute("role", "status");
    badge.setAttribute("aria-live", "polite");

    toastEl = document.createElement("div");
    toastEl.id = "ov-desktop-toast";
    toastEl.setAttribute("role", "status");
    toastEl.hidden = true;

    document.body.appendChild(banner);
    document.body.appendChild(badge);
    document.body.appendChild(toastEl);
    return true;
  }

  function render() {
    if (!ensureUi()) return;
    var state = !status.online ? "offline" : status.logged_in ? "online" : "guest";
    badge.setAttribute("data-state", state);
    if (state === "online") {
      badge.textContent = "Online · zalogowany";
      badge.title = status.email ? "Zalogowany: " + status.email : "";
    } else {
      badge.textContent = state === "guest" ? "Online · niezalogowany" : "Offline";
      badge.title = "";
    }
    banner.hidden = status.online;
    document.documentElement.classList.toggle("ov-desktop-offline", !status.online);
    placeBelowBanner();
  }

  // The page's content starts below the offline bar, whose height follows the
  // window's width (its text may wrap).
  function placeBelowBanner() {
    var root = document.documentElement;
    if (banner.hidden) root.style.removeProperty("--ov-desktop-offline-height");
    else root.style.setProperty("--ov-desktop-offline-height", banner.offsetHeight + "px");
  }

  function toast(text) {
    if (!ensureUi()) return;
    toastEl.textContent = text;
    toastEl.hidden = false;
    if (toastTimer) clearTimeout(toastTimer);
    toastTimer = setTimeout(function () {
      toastTimer = null;
      toastEl.hidden = true;
    }, TOAST_MS);
  }

  // -------------------------------------------------------- links and downloads

  function openExternal(url) {
    invoke("open_external", { url: url }).catch(function () {});
  }

  function routeUrl(address, newWindow) {
    var u;
    try { u = new URL(address, location.href); } catch (e) { return false; }
    if (u.protocol === "mailto:" || u.protocol === "tel:") {
      openExternal(u.href);
      return true;
    }
    if (u.protocol === location.protocol && u.host === location.host) {
      if (!newWindow) return false;
      location.assign(u.href);
      return true;
    }
    if (isOwnSite(u)) {
      location.assign(localPath(u));
      return true;
    }
    if (u.protocol === "http:" || u.protocol === "https:") {
      openExternal(u.href);
      return true;
    }
    return false;
  }

  function resolvedHref(anchor) {
    try {
      return new URL(anchor.getAttribute("href"), document.baseURI).href;
    } catch (e) {
      return null;
    }
  }

  function saveDownload(anchor, href) {
    var name = anchor.getAttribute("download") || "plik";
    nativeFetch(href)
      .then(function (res) { return res.arrayBuffer(); })
      .then(function (buf) {
        return invoke("save_download", { name: name, b64: bytesToB64(new Uint8Array(buf)) });
      })
      .then(function (saved) {
        toast("Zapisano w folderze Pobrane: " + saved);
      }, function () {
        toast("Nie udało się zapisać pliku " + name + ".");
      });
  }

  function handleAnchor(anchor, event) {
    var raw = (anchor.getAttribute("href") || "").trim();
    if (!raw || raw.charAt(0) === "#" || /^javascript:/i.test(raw)) return false;
    var href = resolvedHref(anchor);
    if (href === null) return false;
    if (anchor.hasAttribute("download") && /^(blob|data):/i.test(href)) {
      if (event) event.preventDefault();
      saveDownload(anchor, href);
      return true;
    }
    var target = anchor.getAttribute("target");
    if (routeUrl(href, target === "_blank")) {
      if (event) event.preventDefault();
      return true;
    }
    return false;
  }

  function onDocumentClick(event) {
    if (event.defaultPrevented || event.button !== 0) return;
    var el = event.target;
    if (el && el.nodeType !== 1) el = el.parentElement;
    var anchor = el && el.closest ? el.closest("a[href]") : null;
    if (anchor) handleAnchor(anchor, event);
  }

  // ----------------------------------------------------------------- start-up

  function wrapStorage() {
    try {
      var proto = window.Storage.prototype;
      ["setItem", "removeItem", "clear"].forEach(function (op) {
        var original = proto[op];
        proto[op] = function (key) {
          var result = original.apply(this, arguments);
          if (op === "clear" || String(key) === TOKEN_KEY) syncSession();
          return result;
        };
      });
    } catch (e) {
      // Without the wrapper the token is still read before every backend request.
    }
  }

  function wrapLinks() {
    document.addEventListener("click", onDocumentClick, true);

    var anchorProto = window.HTMLAnchorElement && window.HTMLAnchorElement.prototype;
    if (anchorProto) {
      var nativeClick = anchorProto.click;
      anchorProto.click = function () {
        // A detached anchor's click never reaches the document's listener.
        if (!this.isConnected && this.hasAttribute("href") && handleAnchor(this, null)) return;
        return nativeClick.apply(this, arguments);
      };
    }

    var nativeOpen = window.open;
    window.open = function (address) {
      if (address !== undefined && address !== null && String(address) !== "" &&
          routeUrl(String(address), true)) {
        return null;
      }
      return nativeOpen.apply(window, arguments);
    };
  }

  function listenNetStatus() {
    var events = api.event;
    if (!events || typeof events.listen !== "function") return;
    try {
      Promise.resolve(events.listen("net-status", function (event) {
        var payload = event ? event.payload : null;
        status.online = Boolean(payload && payload.online);
        render();
      })).catch(function () {});
    } catch (e) {
      // no event listening: the periodic status refresh still runs
    }
  }

  wrapStorage();
  if (nativeFetch) window.fetch = routingFetch;
  wrapLinks();
  listenNetStatus();
  window.addEventListener("online", function () { invoke("net_recheck", {}).catch(function () {}); });
  window.addEventListener("offline", function () { invoke("net_recheck", {}).catch(function () {}); });
  window.addEventListener("resize", function () { if (banner) placeBelowBanner(); });
  setInterval(refreshStatus, STATUS_REFRESH_MS);
  syncSession().then(refreshStatus);
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", render, { once: true });
  } else {
    render();
  }

  var desktop = window.OrvelaDesktop || {};
  desktop.status = function () {
    return { online: status.online, logged_in: status.logged_in, email: status.email };
  };
  window.OrvelaDesktop = desktop;
})();
