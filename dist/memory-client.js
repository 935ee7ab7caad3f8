/* orvela memory: OrvelaMemory, the pages' client of the memory service.
 *
 * Keeps what the platform remembers about a signed-in user as items: saved tool
 * results, lessons, commitments, the profile and context files. Every request
 * carries a fresh id token of the sign-in module. Without a service address or a
 * token, reading calls answer nothing and writing calls answer a skip, so a
 * signed-out page keeps working. Also builds calendar entries for a commitment
 * and the two small panels the tools place under a result.
 */
(function () {
  "use strict";

  var DEPLOYMENT = /*@deployment*/{};

  var TOKEN_KEY = "dorevarizozev_id_token";
  var HANDOFF_KEY = "orvela:mentor-handoff";
  var SLOT_RE = /^[a-z0-9_-]{1,40}$/;
  var SLOT_ALIASES = { me: "ja", audience: "adresat" };
  var SAFE_ID_RE = /^[A-Za-z0-9._-]+$/;
  var DATE_RE = /^(\d{4})-(\d{2})-(\d{2})$/;
  var CONTEXT_FILE_CHARS = 10000;
  var LESSON_CHARS = 220;
  var PRODUCT = "Duzerido DI";
  var DOMAIN = siteDomain(DEPLOYMENT.site_origin);
  var ICS_FOLD_OCTETS = 75;
  // First path segment of each tool's page (Polish and English) -> the tool's identifier.
  var TOOL_PATHS = {
    walidator: "walidator", validator: "walidator",
    decyzje: "decyzje", decisions: "decyzje",
    priorytety: "priorytety", priorities: "priorytety",
    konferencje: "konferencje", conferences: "konferencje",
    procesy: "procesy", processes: "procesy"
  };

  var TEXTS = {
    pl: {
      itemTitle: "Analiza orvela", itemSummary: "Zapisana analiza z narzędzia orvela.",
      commitmentTitle: "Zobowiązanie", profileTitle: "Profil użytkownika",
      calendarTitle: "Zobowiązanie orvela", calendarDescription: "Zobowiązanie zapisane w " + PRODUCT + ".",
      calendarFooter: "Zapisane w " + PRODUCT + " (" + DOMAIN + ").", icsName: "orvela-zobowiazanie.ics",
      topic: "[BIEŻĄCY TEMAT Z ROZMOWY MENTORA]", google: "Google Kalendarz",
      outlook: "Outlook", apple: "Apple Kalendarz (plik .ics)",
      lessonsHeading: "Lekcje do zapamiętania", lessonTitle: "Pamięć mentora",
      saveLessons: "Zapisz wybrane", lessonsSaved: "Zapisano w pamięci mentora.",
      lessonsNone: "Zaznacz co najmniej jedną lekcję.", saveFailed: "Nie udało się zapisać. Spróbuj ponownie.",
      commitmentHeading: "Twoje zobowiązanie", commitmentLabel: "Jedno konkretne zobowiązanie",
      dueLabel: "Termin", track: "Pilnuj aktywnie",
      saveCommitment: "Zapisz zobowiązanie", addToCalendar: "Dodaj do kalendarza ▾",
      pickDate: "Najpierw wybierz termin.", emptyCommitment: "Wpisz jedno konkretne zobowiązanie.",
      commitmentSaved: "Zapisano. Zobowiązanie znajdziesz w koncie: ", accountLink: "przejdź do konta",
      limit: "Darmowe konto pilnuje jednego aktywnego zobowiązania. Zakończ je w koncie albo wybierz pełny dostęp.",
      limitAccount: "Moje konto", limitOffer: "Pełny dostęp",
      signInAgain: "Zaloguj się ponownie, żeby zapisać zobowiązanie.",
      signedOutText: "Załóż darmowe konto, a orvela przypilnuje Twojego zobowiązania i terminu.",
      createAccount: "Załóż konto", haveAccount: "Mam już konto",
      accountPath: "/konto/", offerPath: "/platnosc/",
      signInPath: "/zaloguj/"
    },
    en: {
      itemTitle: "orvela analysis", itemSummary: "An analysis saved from an orvela tool.",
      commitmentTitle: "Commitment", profileTitle: "User profile",
      calendarTitle: "orvela commitment", calendarDescription: "A commitment saved in " + PRODUCT + ".",
      calendarFooter: "Saved in " + PRODUCT + " (" + DOMAIN + ").", icsName: "orvela-commitment.ics",
      topic: "[CURRENT TOPIC FROM THE MENTOR CONVERSATION]", google: "Google Calendar",
      outlook: "Outlook", apple: "Apple Calendar (.ics file)",
      lessonsHeading: "Lessons worth keeping", lessonTitle: "Mentor memory",
      saveLessons: "Save selected", lessonsSaved: "Saved to the mentor's memory.",
      lessonsNone: "Tick at least one lesson.", saveFailed: "Saving failed. Please try again.",
      commitmentHeading: "Your commitment", commitmentLabel: "One concrete commitment",
      dueLabel: "Deadline", track: "Keep an eye on it",
      saveCommitment: "Save commitment", addToCalendar: "Add to calendar ▾",
      pickDate: "Pick a deadline first.", emptyCommitment: "Write one concrete commitment.",
      commitmentSaved: "Saved. You will find the commitment in your account: ", accountLink: "go to your account",
      limit: "A free account keeps one active commitment. Finish it in your account or choose full access.",
      limitAccount: "My account", limitOffer: "Full access",
      signInAgain: "Sign in again to save the commitment.",
      signedOutText: "Create a free account and orvela will keep an eye on your commitment and its deadline.",
      createAccount: "Create an account", haveAccount: "I already have an account",
      accountPath: "/en/account/", offerPath: "/en/payment/",
      signInPath: "/en/sign-in/"
    }
  };

  var contextCache = null;
  var contextGeneration = 0; // counts saves of context files, so a reading under way during one is not kept
  var lessonAnchors = new WeakSet();
  var commitmentAnchors = new WeakSet();
  var openMenu = null;

  // ------------------------------------------------------------------ helpers

  function siteDomain(origin) {
    try { return new URL(origin).hostname.replace(/^www\./, ""); } catch (e) { return "orvela.pl"; }
  }

  function text(value) {
    return value === undefined || value === null ? "" : String(value).trim();
  }

  // Trims and cuts to `max` characters (code points: never half a surrogate pair).
  function cut(value, max) {
    var s = text(value);
    if (s.length <= max) return s;
    var chars = Array.from(s);
    return chars.length <= max ? s : chars.slice(0, Math.max(0, max)).join("").trim();
  }

  var charCount = function (s) { return Array.from(s).length; };
  function texts() { return TEXTS[currentLocale()] || TEXTS.pl; }

  function endpoint() { return text(window.ORVELA_MEMORY_ENDPOINT); }

  function storedToken() {
    try {
      return window.localStorage.getItem(TOKEN_KEY);
    } catch (e) {
      return null;
    }
  }

  function token() {
    var auth = window.DorEvarizozevAuth;
    if (auth && typeof auth.getFreshIdToken === "function") {
      return Promise.resolve().then(function () { return auth.getFreshIdToken(); })
        .then(function (t) { return t || null; }, function () { return null; });
    }
    return Promise.resolve(storedToken() || null);
  }

  function memoryError(data, status) {
    var code = data && typeof data.error === "string" && data.error ? data.error : "memory_http_" + status;
    var err = new Error(code);
    err.code = code;
    err.status = status;
    return err;
  }

  function readJson(res) {
    return res.text().then(function (body) {
      try {
        var data = JSON.parse(body);
        return data && typeof data === "object" ? data : {};
      } catch (e) {
        return {};
      }
    }, function () { return {}; });
  }

  // One request to the service with a token already in hand: GET with a query,
  // POST with a JSON body. Resolves to the answer's JSON; a failed status throws.
  function send(address, bearer, method, payload) {
    var init = { method: method, headers: { Authorization: "Bearer " + bearer } };
    var url = address;
    if (method === "GET") {
      var query = new URLSearchParams();
      Object.keys(payload || {}).forEach(function (key) { query.set(key, String(payload[key])); });
      url = address + (address.indexOf("?") === -1 ? "?" : "&") + query.toString();
    } else {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(payload);
    }
    return window.fetch(url, init).then(function (res) {
      return readJson(res).then(function (data) {
        if (!res.ok) throw memoryError(data, res.status);
        return data;
      });
    });
  }

  // A reading call: null when there is no address or token (nothing is sent).
  function read(query) {
    var address = endpoint();
    if (!address) return Promise.resolve(null);
    return token().then(function (bearer) {
      return bearer ? send(address, bearer, "GET", query) : null;
    });
  }

  function readItems(query) {
    return read(query).then(function (data) {
      return data && Array.isArray(data.items) ? data.items : [];
    });
  }

  function readOne(itemId) {
    return read({ item_id: itemId }).then(function (data) {
      return data && data.item && typeof data.item === "object" ? data.item : null;
    });
  }

  // Reading calls answer their empty value on any failure.
  function quietly(promise, fallback) {
    return promise.then(null, function () { return fallback; });
  }

  // A POST: `check` (may be null) answers a skip reason or nothing; the body
  // (or the function making it) is sent only after it and with a token.
  // Resolves to {skipped: reason} or {data}.
  function post(body, check) {
    var address = endpoint();
    if (!address) return Promise.resolve({ skipped: "no_endpoint" });
    var problem = check ? check() : null;
    if (problem) return Promise.resolve({ skipped: problem });
    return token().then(function (bearer) {
      if (!bearer) return { skipped: "no_token" };
      return send(address, bearer, "POST", typeof body === "function" ? body() : body).then(function (data) {
        return { data: data };
      });
    });
  }

  function write(body, check) {
    return post(body, check).then(function (r) {
      return r.skipped ? { ok: false, skipped: r.skipped } : { ok: true, item: r.data.item };
    });
  }

  function validDate(value) {
    var m = DATE_RE.exec(text(value));
    if (!m) return null;
    var y = Number(m[1]), mo = Number(m[2]), d = Number(m[3]);
    var day = new Date(Date.UTC(y, mo - 1, d));
    if (day.getUTCFullYear() !== y || day.getUTCMonth() !== mo - 1 || day.getUTCDate() !== d) return null;
    return day;
  }

  // The calendar day after `day`, counted in UTC (a local day may last 23 or 25 hours).
  function nextDay(day) {
    return new Date(Date.UTC(day.getUTCFullYear(), day.getUTCMonth(), day.getUTCDate() + 1));
  }

  function pad(n, width) {
    return String(n).padStart(width || 2, "0");
  }

  function basicDate(day) {
    return pad(day.getUTCFullYear(), 4) + pad(day.getUTCMonth() + 1) + pad(day.getUTCDate());
  }

  function isoDate(day) {
    return pad(day.getUTCFullYear(), 4) + "-" + pad(day.getUTCMonth() + 1) + "-" + pad(day.getUTCDate());
  }

  function el(tag, attrs, content) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (key) {
      if (key === "className") node.className = attrs[key];
      else node.setAttribute(key, attrs[key]);
    });
    if (content !== undefined && content !== null) node.textContent = content;
    return node;
  }

  function placeAfter(anchor, node) {
    if (anchor.parentNode) anchor.parentNode.insertBefore(node, anchor.nextSibling);
    else anchor.appendChild(node);
  }

  function signedIn() {
    var auth = window.DorEvarizozevAuth;
    if (auth && typeof auth.getUser === "function") {
      try { return Boolean(auth.getUser()); } catch (e) { return false; }
    }
    return Boolean(storedToken());
  }

  // ------------------------------------------------------------- the members

  function firstUsefulLine(markdown) {
    var lines = text(markdown).split(/\r\n|\r|\n/);
    for (var i = 0; i < lines.length; i++) {
      var line = lines[i].trim().replace(/^#+\s*/, "").replace(/\*\*/g, "").trim().replace(/^[-*]\s+/, "").trim();
      if (charCount(line) > 12) return line;
    }
    return "";
  }

  function currentLocale() {
    var sw = window.OrvelaLanguageSwitch;
    if (sw && typeof sw.detectLocale === "function") {
      try {
        var found = String(sw.detectLocale() || "").toLowerCase();
        if (found === "pl" || found === "en") return found;
      } catch (e) { /* fall back to the path */ }
    }
    var path = (window.location && window.location.pathname) || "/";
    return path === "/en" || path.indexOf("/en/") === 0 ? "en" : "pl";
  }

  function saveItem(input) {
    input = input || {};
    var content = text(input.content);
    return write(function () {
      var t = texts();
      var item = {
        tool: cut(input.tool, 80) || "mentor",
        kind: text(input.kind) || "activity",
        title: cut(input.title, 160) || cut(t.itemTitle, 160),
        summary: cut(input.summary, 700) || cut(firstUsefulLine(content), 700) || t.itemSummary,
        status: text(input.status) || "done",
        locale: text(input.locale) || currentLocale(),
        content: content
      };
      if (text(input.due_date)) item.due_date = text(input.due_date);
      if (input.tracked !== undefined && input.tracked !== null) item.tracked = Boolean(input.tracked);
      return item;
    }, function () { return content ? null : "no_content"; });
  }

  function lessonText(entry) {
    if (typeof entry === "string") return cut(entry, LESSON_CHARS);
    if (!entry || typeof entry !== "object") return "";
    var fields = ["summary", "content", "text", "lesson", "title"];
    for (var i = 0; i < fields.length; i++) {
      var value = cut(entry[fields[i]], LESSON_CHARS);
      if (value) return value;
    }
    return "";
  }

  // The lessons the service suggests for a result: texts of at most 220
  // characters. Nothing to ask (no address, token or content): an empty list.
  // A failed request throws.
  function suggestLessons(input) {
    input = input || {};
    var content = text(input.content);
    return post({
      action: "suggest_lessons",
      tool: text(input.tool) || "mentor",
      locale: text(input.locale) || currentLocale(),
      content: content
    }, function () { return content ? null : "no_content"; }).then(function (r) {
      var lessons = r.data && Array.isArray(r.data.lessons) ? r.data.lessons : [];
      return lessons.map(lessonText).filter(Boolean);
    });
  }

  function loadLessons(max) {
    var limit = max === undefined ? 8 : Math.max(0, Number(max) || 0);
    return quietly(readItems({ kind: "lesson" }).then(function (items) {
      return items.slice(0, limit).map(function (item) {
        return cut((item && (text(item.summary) || text(item.title))) || "", LESSON_CHARS);
      }).filter(Boolean);
    }), []);
  }

  function profileField(profile, name) {
    return text(profile["f-" + name]) || text(profile[name]);
  }

  function loadProfile() {
    return quietly(readItems({ kind: "profile" }).then(function (items) {
      var newest = items[0];
      if (!newest || !newest.item_id) return null;
      return readOne(newest.item_id).then(function (item) {
        if (!item || typeof item.content !== "string") return null;
        var profile = JSON.parse(item.content);
        return profile && typeof profile === "object" && !Array.isArray(profile) ? profile : null;
      });
    }), null);
  }

  function loadProfileContext() {
    return loadProfile().then(function (profile) {
      if (!profile) return null;
      var role = cut(profileField(profile, "role"), 160);
      var company = profileField(profile, "company");
      var focus = profileField(profile, "focus");
      var parts = [];
      if (company) parts.push(cut("Firma: " + company + ".", 220));
      if (focus) parts.push(cut("Aktualny obszar pracy: " + focus + ".", 300));
      if (profileField(profile, "bio")) parts.push(cut(profileField(profile, "bio"), 700));
      var bio = cut(parts.join(" "), 700);
      return role || bio ? { role: role, bio: bio } : null;
    });
  }

  function formFields(form) {
    if (form && typeof window.HTMLFormElement === "function" && form instanceof window.HTMLFormElement) {
      var out = {};
      new window.FormData(form).forEach(function (value, key) {
        if (typeof value === "string") out[key] = value;
      });
      return out;
    }
    return form && typeof form === "object" ? form : {};
  }

  function saveProfile(form) {
    var fields = formFields(form);
    var profile = {};
    ["name", "role", "company", "focus", "bio"].forEach(function (name) {
      profile[name] = profileField(fields, name);
    });
    var filled = Object.keys(profile).some(function (k) { return profile[k]; });
    return write(function () {
      return {
        tool: "mentor",
        kind: "profile",
        title: cut(profile.name, 160) || texts().profileTitle,
        summary: cut(profile.role || profile.bio, 700),
        status: "done",
        locale: currentLocale(),
        content: JSON.stringify(profile)
      };
    }, function () { return filled ? null : "no_content"; });
  }

  function slotOf(name) {
    var slot = text(name).toLowerCase();
    return SLOT_ALIASES[slot] || slot;
  }

  function saveContextFile(slot, body) {
    var raw = text(slot);
    var name = SLOT_ALIASES[raw] || raw;
    var content = cut(body, CONTEXT_FILE_CHARS);
    var forget = function () { contextCache = null; contextGeneration++; };
    return write(function () {
      forget();
      return {
        tool: "mentor",
        kind: "context_file",
        title: name,
        summary: "Plik kontekstowy " + name + ".md",
        status: "done",
        locale: currentLocale(),
        content: content
      };
    }, function () {
      if (!SLOT_RE.test(raw)) return "bad_slot";
      return content ? null : "empty";
    }).then(function (answer) { forget(); return answer; }, function (err) { forget(); throw err; });
  }

  function listContextFiles() { return quietly(readItems({ kind: "context_file" }), []); }

  function currentTool() {
    var path = ((window.location && window.location.pathname) || "/").split("/").filter(Boolean);
    if (path[0] === "en") path.shift();
    return (path[0] && TOOL_PATHS[path[0]]) || null;
  }

  // The mentor's hand-over for this page, used once: its summary, or "" when
  // there is none for this tool. An expired or unreadable hand-over is removed.
  function takeHandoff() {
    var storage;
    try { storage = window.sessionStorage; } catch (e) { return ""; }
    var raw;
    try { raw = storage && storage.getItem(HANDOFF_KEY); } catch (e) { return ""; }
    if (!raw) return "";
    var remove = function () { try { storage.removeItem(HANDOFF_KEY); } catch (e) { /* nothing to do */ } };
    var handoff = null;
    try { handoff = JSON.parse(raw); } catch (e) { handoff = null; }
    if (!handoff || typeof handoff !== "object" || typeof handoff.expires_at !== "number" || !isFinite(handoff.expires_at)) {
      remove();
      return "";
    }
    if (handoff.expires_at <= Date.now()) {
      remove();
      return "";
    }
    var tool = currentTool();
    if (!tool || TOOL_PATHS[text(handoff.tool).toLowerCase()] !== tool) return "";
    remove();
    return cut(handoff.summary, 900);
  }

  function loadContextFiles(max) {
    var limit = max === undefined ? 2000 : Math.max(0, Number(max) || 0);
    if (contextCache) return Promise.resolve(contextCache.value);
    var generation = contextGeneration;
    var failed = false;
    var content = function (item) {
      if (!item) return Promise.resolve("");
      return readOne(item.item_id).then(function (full) {
        return full ? text(full.content) : "";
      }, function () { failed = true; return ""; });
    };
    var skipped = false;
    return read({ kind: "context_file" }).then(function (data) {
      if (data === null) skipped = true;
      var items = data && Array.isArray(data.items) ? data.items : [];
      var newest = {};
      items.forEach(function (item) {
        var slot = item && slotOf(item.title);
        if ((slot === "ja" || slot === "adresat") && !newest[slot]) newest[slot] = item;
      });
      return Promise.all([content(newest.ja), content(newest.adresat)]);
    }).then(function (found) {
      if (skipped) return null; // nothing was read (no address or token): the hand-over waits too
      var ja = cut(found[0], limit);
      var topic = takeHandoff();
      if (topic) ja = [texts().topic, topic, ja].filter(Boolean).join("\n\n");
      ja = cut(ja, limit);
      var adresat = cut(found[1], Math.max(0, limit - charCount(ja)));
      var value = null;
      if (ja || adresat) {
        value = {};
        if (ja) value.ja = ja;
        if (adresat) value.adresat = adresat;
      }
      // Only a complete answer is kept: a failure is asked again next time.
      if (!failed && generation === contextGeneration) contextCache = { value: value };
      return value;
    }, function () { return null; });
  }

  function saveCommitment(input) {
    input = input || {};
    return write(function () {
      var title = cut(input.title, 160) || texts().commitmentTitle;
      var summary = cut(input.summary, 700) || cut(input.content, 700) || cut(title, 700);
      return {
        tool: text(input.tool) || "mentor",
        kind: "commitment",
        title: title,
        summary: summary,
        status: text(input.status) || "active",
        locale: text(input.locale) || currentLocale(),
        content: text(input.content) || text(input.summary) || title,
        due_date: text(input.due_date),
        tracked: input.tracked === true
      };
    }, null);
  }

  function listCommitments() { return quietly(readItems({ kind: "commitment" }), []); }

  function completeCommitment(id) {
    return write(function () {
      return { action: "complete_commitment", item_id: text(id) };
    }, function () { return text(id) ? null : "no_content"; });
  }

  function updateCommitment(id, changes) {
    changes = changes || {};
    return write(function () {
      var body = { action: "update_commitment", item_id: text(id) };
      if (changes.due_date !== undefined) body.due_date = text(changes.due_date);
      if (changes.tracked !== undefined) body.tracked = Boolean(changes.tracked);
      return body;
    }, function () { return text(id) ? null : "no_content"; });
  }

  // ---------------------------------------------------------------- calendar

  function calendarEntry(input) {
    input = input || {};
    var day = validDate(input.due_date);
    if (!day) return null;
    var t = texts();
    return {
      day: day,
      title: cut(input.title, 120) || cut(input.summary, 120) || t.calendarTitle,
      description: cut(input.description, 500) || cut(input.content, 500) || cut(input.summary, 500) || t.calendarDescription
    };
  }

  function icsEscape(value) {
    return value.replace(/\\/g, "\\\\").replace(/\r\n|\r|\n/g, "\\n").replace(/,/g, "\\,").replace(/;/g, "\\;");
  }

  function utf8Length(ch) {
    var c = ch.codePointAt(0);
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }

  // Folds a content line into pieces of at most 75 octets, each following piece
  // starting with a blank, never inside a character.
  function fold(line) {
    var out = [];
    var current = "";
    var size = 0;
    Array.from(line).forEach(function (ch) {
      var n = utf8Length(ch);
      if (size + n > ICS_FOLD_OCTETS) {
        out.push(current);
        current = " ";
        size = 1;
      }
      current += ch;
      size += n;
    });
    out.push(current);
    return out.join("\r\n");
  }

  function icsText(input, now) {
    var entry = calendarEntry(input);
    if (!entry) return null;
    var id = text(input.item_id);
    var uid = "orvela-" + (SAFE_ID_RE.test(id) ? id : String(now.getTime())) + "@" + DOMAIN;
    var lines = [
      "BEGIN:VCALENDAR",
      "VERSION:2.0",
      "PRODID:-//" + DOMAIN + "//" + PRODUCT + "//" + currentLocale().toUpperCase(),
      "BEGIN:VEVENT",
      "UID:" + uid,
      "DTSTAMP:" + basicDate(now) + "T" + pad(now.getUTCHours()) + pad(now.getUTCMinutes()) + pad(now.getUTCSeconds()) + "Z",
      "DTSTART;VALUE=DATE:" + basicDate(entry.day),
      "SUMMARY:" + icsEscape(entry.title),
      "DESCRIPTION:" + icsEscape(entry.description),
      "END:VEVENT",
      "END:VCALENDAR"
    ];
    return lines.map(fold).join("\r\n") + "\r\n";
  }

  // Offers a file for download; inside the application the page bridge saves
  // it into Downloads.
  function offerFile(name, type, body) {
    var blob = new Blob([body], { type: type });
    var url = URL.createObjectURL(blob);
    var a = document.createElement("a");
    a.href = url;
    a.download = name;
    a.rel = "noopener";
    a.click();
    // The download reads the address after this call returns.
    setTimeout(function () { URL.revokeObjectURL(url); }, 60000);
  }

  function downloadIcs(input) {
    var body = icsText(input || {}, new Date());
    if (!body) return false;
    offerFile(texts().icsName, "text/calendar;charset=utf-8", body);
    return true;
  }

  function buildCalendarLinks(input) {
    var entry = calendarEntry(input);
    if (!entry) return null;
    var end = nextDay(entry.day);
    var details = entry.description + "\n\n" + texts().calendarFooter;
    var enc = encodeURIComponent;
    return {
      google: "https://calendar.google.com/calendar/render?action=TEMPLATE" +
        "&text=" + enc(entry.title) +
        "&dates=" + basicDate(entry.day) + "/" + basicDate(end) +
        "&details=" + enc(details),
      outlook: "https://outlook.live.com/calendar/0/deeplink/compose?path=" + enc("/calendar/action/compose") +
        "&rru=addevent" +
        "&subject=" + enc(entry.title) +
        "&startdt=" + isoDate(entry.day) +
        "&enddt=" + isoDate(end) +
        "&allday=true" +
        "&body=" + enc(details)
    };
  }

  function closeCalendarMenu() {
    if (!openMenu) return;
    var menu = openMenu;
    openMenu = null;
    document.removeEventListener("click", menu.onOutside, true);
    document.removeEventListener("keydown", menu.onKey, true);
    if (menu.node.parentNode) menu.node.parentNode.removeChild(menu.node);
  }

  // A small menu beside the button: the Google and Outlook links and the .ics
  // file. A click elsewhere (or Escape) closes it; a second click on the same
  // button too. Answers the menu element, or null without a date.
  function openCalendarMenu(button, input) {
    var sameButton = openMenu && openMenu.button === button;
    closeCalendarMenu();
    if (sameButton) return null;
    var links = buildCalendarLinks(input);
    if (!links || !button) return null;
    var t = texts();
    var node = el("div", { className: "ov-mem-cal-menu", role: "menu" });
    node.style.cssText = "position:absolute;z-index:1000;display:flex;flex-direction:column;gap:4px;" +
      "padding:8px;background:#fff;color:#1f2a44;border:1px solid rgba(31,42,68,.2);border-radius:8px;" +
      "box-shadow:0 4px 12px rgba(0,0,0,.15)";
    var google = el("a", { role: "menuitem", href: links.google, target: "_blank", rel: "noopener", "data-ov-cal": "google" }, t.google);
    var outlook = el("a", { role: "menuitem", href: links.outlook, target: "_blank", rel: "noopener", "data-ov-cal": "outlook" }, t.outlook);
    var apple = el("button", { type: "button", role: "menuitem", "data-ov-cal": "ics" }, t.apple);
    apple.addEventListener("click", function () {
      downloadIcs(input);
      closeCalendarMenu();
    });
    [google, outlook].forEach(function (a) {
      a.addEventListener("click", function () { setTimeout(closeCalendarMenu, 0); });
    });
    node.appendChild(google);
    node.appendChild(outlook);
    node.appendChild(apple);
    placeAfter(button, node);
    var menu = {
      node: node,
      button: button,
      onOutside: function (event) {
        if (!node.contains(event.target) && event.target !== button && !button.contains(event.target)) closeCalendarMenu();
      },
      onKey: function (event) {
        if (event.key === "Escape") closeCalendarMenu();
      }
    };
    openMenu = menu;
    document.addEventListener("click", menu.onOutside, true);
    document.addEventListener("keydown", menu.onKey, true);
    return node;
  }

  // ------------------------------------------------------------------ panels

  function once(set, anchor) {
    if (!anchor || set.has(anchor)) return false;
    set.add(anchor);
    return true;
  }

  function ensureLessonPanel(anchor, input) {
    if (!once(lessonAnchors, anchor)) return Promise.resolve(null);
    input = input || {};
    var t = texts();
    var panel = el("section", { className: "ov-mem-lessons", "aria-busy": "true" });
    placeAfter(anchor, panel);
    var drop = function () {
      if (panel.parentNode) panel.parentNode.removeChild(panel);
      return null;
    };
    return suggestLessons(input).then(function (lessons) {
      if (!lessons.length) return drop();
      panel.removeAttribute("aria-busy");
      panel.appendChild(el("h3", { className: "ov-mem-title" }, t.lessonsHeading));
      var list = el("ul", { className: "ov-mem-lesson-list" });
      var rows = lessons.map(function (lesson) {
        var item = el("li", { className: "ov-mem-lesson" });
        var tick = el("input", { type: "checkbox", "data-ov-mem-tick": "" });
        tick.checked = true;
        var line = el("input", { type: "text", maxlength: String(LESSON_CHARS), "data-ov-mem-line": "" });
        line.value = lesson;
        item.appendChild(tick);
        item.appendChild(line);
        list.appendChild(item);
        return { tick: tick, line: line, saved: false };
      });
      var save = el("button", { type: "button", className: "ov-mem-save" }, t.saveLessons);
      var status = el("p", { className: "ov-mem-status", role: "status" });
      save.addEventListener("click", function () {
        // Lines saved by an earlier, partly failed attempt are not sent again.
        var chosen = rows.filter(function (r) { return r.tick.checked && !r.saved && cut(r.line.value, LESSON_CHARS); });
        if (!chosen.length) {
          status.textContent = t.lessonsNone;
          return;
        }
        save.disabled = true;
        var saving = chosen.map(function (r) {
          var lesson = cut(r.line.value, LESSON_CHARS);
          return saveItem({ tool: input.tool, kind: "lesson", title: t.lessonTitle, summary: lesson, content: lesson, locale: input.locale })
            .then(function (a) { return Boolean(a && a.ok); }, function () { return false; })
            .then(function (ok) { if (ok) r.saved = r.tick.disabled = r.line.disabled = true; return ok; });
        });
        Promise.all(saving).then(function (answers) {
          var ok = answers.every(Boolean);
          status.textContent = ok ? t.lessonsSaved : t.saveFailed;
          if (!ok) save.disabled = false;
        });
      });
      panel.appendChild(list);
      panel.appendChild(save);
      panel.appendChild(status);
      return panel;
    }, drop);
  }

  function signInAddress(t) {
    var here = (window.location && window.location.pathname) || "/";
    return t.signInPath + "?next=" + encodeURIComponent(here);
  }

  function signedOutCard(panel, t) {
    panel.appendChild(el("p", { className: "ov-mem-text" }, t.signedOutText));
    var actions = el("div", { className: "ov-mem-actions" });
    actions.appendChild(el("a", { className: "ov-mem-btn", href: signInAddress(t), "data-ov-mem-create": "" }, t.createAccount));
    actions.appendChild(el("a", { className: "ov-mem-link", href: signInAddress(t), "data-ov-mem-signin": "" }, t.haveAccount));
    panel.appendChild(actions);
  }

  function showStatus(status, message, links) {
    status.textContent = message;
    (links || []).forEach(function (link, i) {
      if (i > 0) status.appendChild(document.createTextNode(" · "));
      status.appendChild(el("a", { href: link[0] }, link[1]));
    });
  }

  function ensureCommitmentPanel(anchor, input) {
    if (!once(commitmentAnchors, anchor)) return null;
    input = input || {};
    var t = texts();
    var panel = el("section", { className: "ov-mem-commitment" });
    panel.appendChild(el("h3", { className: "ov-mem-title" }, t.commitmentHeading));
    if (!signedIn()) {
      panel.setAttribute("data-ov-mem-signed-out", "");
      signedOutCard(panel, t);
      placeAfter(anchor, panel);
      return panel;
    }
    var label = el("label", { className: "ov-mem-field" }, t.commitmentLabel);
    var what = el("input", { type: "text", maxlength: String(LESSON_CHARS), "data-ov-mem-what": "" });
    what.value = cut(input.title || input.commitment, LESSON_CHARS);
    label.appendChild(what);
    var dueLabel = el("label", { className: "ov-mem-field" }, t.dueLabel);
    var due = el("input", { type: "date", "data-ov-mem-due": "" });
    if (validDate(input.due_date)) due.value = text(input.due_date);
    dueLabel.appendChild(due);
    var trackLabel = el("label", { className: "ov-mem-check" });
    var track = el("input", { type: "checkbox", "data-ov-mem-track": "" });
    track.checked = true;
    trackLabel.appendChild(track);
    trackLabel.appendChild(document.createTextNode(" " + t.track));
    var save = el("button", { type: "button", className: "ov-mem-save", "data-ov-mem-save": "" }, t.saveCommitment);
    var calendar = el("button", { type: "button", className: "ov-mem-cal", "data-ov-mem-cal": "" }, t.addToCalendar);
    var status = el("p", { className: "ov-mem-status", role: "status" });
    var saved = null;

    var entry = function () {
      var title = cut(what.value, LESSON_CHARS);
      return {
        item_id: saved && saved.item_id,
        title: title,
        summary: cut(input.summary, 700) || title,
        description: cut(input.description || input.content, 500) || title,
        due_date: text(due.value)
      };
    };

    save.addEventListener("click", function () {
      var e = entry();
      if (!e.title) {
        showStatus(status, t.emptyCommitment);
        return;
      }
      save.disabled = true;
      saveCommitment({
        tool: input.tool, title: e.title, summary: e.summary, content: input.content || e.title,
        due_date: e.due_date, tracked: track.checked, locale: input.locale
      }).then(function (answer) {
        if (!answer.ok) {
          save.disabled = false;
          showStatus(status, answer.skipped === "no_token" ? t.signInAgain : t.saveFailed);
          return;
        }
        // Saved: the button stays off, so a second press does not make a second commitment.
        saved = answer.item || null;
        showStatus(status, t.commitmentSaved, [[t.accountPath, t.accountLink]]);
      }, function (err) {
        save.disabled = false;
        if (err && err.message === "commitment_limit") {
          showStatus(status, t.limit, [[t.accountPath, t.limitAccount], [t.offerPath, t.limitOffer]]);
        } else {
          showStatus(status, t.saveFailed);
        }
      });
    });

    calendar.addEventListener("click", function () {
      var e = entry();
      if (!validDate(e.due_date)) {
        closeCalendarMenu();
        showStatus(status, t.pickDate);
        return;
      }
      openCalendarMenu(calendar, e);
    });

    var actions = el("div", { className: "ov-mem-actions" });
    actions.appendChild(save);
    actions.appendChild(calendar);
    [label, dueLabel, trackLabel, actions, status].forEach(function (n) { panel.appendChild(n); });
    placeAfter(anchor, panel);
    return panel;
  }

  window.OrvelaMemory = {
    saveItem: saveItem,
    suggestLessons: suggestLessons,
    loadLessons: loadLessons,
    loadProfile: loadProfile,
    loadProfileContext: loadProfileContext,
    saveContextFile: saveContextFile,
    listContextFiles: listContextFiles,
    loadContextFiles: loadContextFiles,
    saveProfile: saveProfile,
    saveCommitment: saveCommitment,
    listCommitments: listCommitments,
    completeCommitment: completeCommitment,
    updateCommitment: updateCommitment,
    currentLocale: currentLocale,
    downloadIcs: downloadIcs,
    buildCalendarLinks: buildCalendarLinks,
    openCalendarMenu: openCalendarMenu,
    ensureLessonPanel: ensureLessonPanel,
    ensureCommitmentPanel: ensureCommitmentPanel,
    firstUsefulLine: firstUsefulLine
  };
})();
