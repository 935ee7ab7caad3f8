/* orvela sign-in: DorEvarizozevAuth.
 *
 * Signs the user in with a 6-digit code sent by e-mail (the identity provider's
 * custom challenge), keeps the provider's tokens in local storage, refreshes them
 * and tells the pages who is signed in. Every area with a backend takes its
 * bearer token from getFreshIdToken().
 */
(function () {
  "use strict";

  var DEPLOYMENT = /*@deployment*/{};

  var KEYS = {
    id: "dorevarizozev_id_token",
    access: "dorevarizozev_access_token",
    refresh: "dorevarizozev_refresh_token",
    email: "dorevarizozev_user_email"
  };
  var IDENTITY_ORIGIN = "https://" + DEPLOYMENT.identity_host;
  var IDENTITY_ENDPOINT = DEPLOYMENT.identity_endpoint;
  var CLIENT_ID = DEPLOYMENT.identity_client_id;
  var SCOPE = "openid email profile";
  var TARGET_PREFIX = "AWSCognitoIdentityProviderService.";
  var REFRESH_AHEAD_MS = 5 * 60 * 1000;
  var FALLBACK_EMAIL = "konto orvela";

  var PASSWORD_LENGTH = 32;
  var PASSWORD_SETS = [
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "abcdefghijklmnopqrstuvwxyz",
    "0123456789",
    "!@#$%^&*()-_=+[]{}.,?~"
  ];

  // ------------------------------------------------------------------ storage

  function read(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }

  function write(key, value) {
    window.localStorage.setItem(key, value);
  }

  function redirectUri() {
    return location.origin + "/auth/callback";
  }

  // ------------------------------------------------------------------- tokens

  function decodeClaims(token) {
    try {
      var segment = String(token).split(".")[1];
      var b64 = segment.replace(/-/g, "+").replace(/_/g, "/");
      var binary = atob(b64);
      var bytes = new Uint8Array(binary.length);
      for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
      var claims = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
      return claims && typeof claims === "object" && !Array.isArray(claims) ? claims : {};
    } catch (e) {
      return {};
    }
  }

  function expiresAtMs(claims) {
    return typeof claims.exp === "number" && isFinite(claims.exp) ? claims.exp * 1000 : null;
  }

  function tokenSet(result) {
    result = result || {};
    return {
      id_token: result.IdToken,
      access_token: result.AccessToken,
      refresh_token: result.RefreshToken
    };
  }

  function storeTokens(tokens) {
    if (!tokens || !tokens.id_token) throw new Error("Brak id_token.");
    write(KEYS.id, tokens.id_token);
    if (tokens.access_token) write(KEYS.access, tokens.access_token);
    if (tokens.refresh_token) write(KEYS.refresh, tokens.refresh_token);
    var claims = decodeClaims(tokens.id_token);
    if (claims.email) write(KEYS.email, claims.email);
    return claims;
  }

  function clearTokens() {
    [KEYS.id, KEYS.access, KEYS.refresh, KEYS.email].forEach(function (key) {
      try { window.localStorage.removeItem(key); } catch (e) { /* nothing stored */ }
    });
  }

  function getUser() {
    var token = read(KEYS.id);
    if (!token) return null;
    var claims = decodeClaims(token);
    var exp = expiresAtMs(claims);
    if (exp !== null && exp < Date.now()) return null;
    return { email: claims.email || read(KEYS.email) || FALLBACK_EMAIL, claims: claims };
  }

  // ------------------------------------------------------- provider interface

  function providerError(data) {
    var err = new Error((data && data.message) || "Logowanie nie powiodło się.");
    var type = data && typeof data.__type === "string" ? data.__type : "";
    err.type = type.slice(type.lastIndexOf("#") + 1);
    return err;
  }

  function callProvider(action, body) {
    return fetch(IDENTITY_ENDPOINT, {
      method: "POST",
      headers: {
        "Content-Type": "application/x-amz-json-1.1",
        "X-Amz-Target": TARGET_PREFIX + action
      },
      body: JSON.stringify(body)
    }).then(function (res) {
      return res.text().then(function (text) {
        var data;
        try { data = JSON.parse(text); } catch (e) { data = {}; }
        if (!res.ok) throw providerError(data);
        return data || {};
      });
    });
  }

  // Draws index values below n without modulo bias.
  function randomIndexes(count, n) {
    var out = [];
    var limit = 256 - (256 % n);
    while (out.length < count) {
      var bytes = crypto.getRandomValues(new Uint8Array(count * 2));
      for (var i = 0; i < bytes.length && out.length < count; i++) {
        if (bytes[i] < limit) out.push(bytes[i] % n);
      }
    }
    return out;
  }

  // A throw-away password for a new account: the user never sees it (sign-in is
  // always by code), but it is a real credential, so it comes from the system's
  // random source and meets the provider's password policy.
  function throwAwayPassword() {
    var all = PASSWORD_SETS.join("");
    var chars = PASSWORD_SETS.map(function (set) {
      return set.charAt(randomIndexes(1, set.length)[0]);
    });
    randomIndexes(PASSWORD_LENGTH - chars.length, all.length).forEach(function (i) {
      chars.push(all.charAt(i));
    });
    for (var i = chars.length - 1; i > 0; i--) {
      var j = randomIndexes(1, i + 1)[0];
      var tmp = chars[i];
      chars[i] = chars[j];
      chars[j] = tmp;
    }
    return chars.join("");
  }

  // ------------------------------------------------------------------ members

  function hostedUrl(path) {
    var query = new URLSearchParams({
      client_id: CLIENT_ID,
      response_type: "code",
      scope: SCOPE,
      redirect_uri: redirectUri()
    });
    return IDENTITY_ORIGIN + path + "?" + query.toString();
  }

  function signInUrl() {
    return hostedUrl("/login");
  }

  function signUpUrl() {
    return hostedUrl("/signup");
  }

  function exchangeCode(code) {
    var form = new URLSearchParams({
      grant_type: "authorization_code",
      client_id: CLIENT_ID,
      code: code,
      redirect_uri: redirectUri()
    });
    return fetch(IDENTITY_ORIGIN + "/oauth2/token", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: form.toString()
    }).then(function (res) {
      if (!res.ok) throw new Error("Nie udało się wymienić kodu logowania.");
      return res.json();
    }).then(function (tokens) {
      return storeTokens(tokens);
    });
  }

  function exchangeMagicLink() {
    return Promise.reject(new Error("Linki logowania zostały wycofane. Zaloguj się kodem na /zaloguj/."));
  }

  function refreshTokens() {
    var refresh = read(KEYS.refresh);
    if (!refresh) return Promise.resolve(false);
    return callProvider("InitiateAuth", {
      AuthFlow: "REFRESH_TOKEN_AUTH",
      ClientId: CLIENT_ID,
      AuthParameters: { REFRESH_TOKEN: refresh }
    }).then(function (data) {
      var result = data.AuthenticationResult;
      if (!result || !result.IdToken) return false;
      storeTokens({ id_token: result.IdToken, access_token: result.AccessToken });
      return true;
    }, function (err) {
      if (err && err.type === "NotAuthorizedException") clearTokens();
      return false;
    }).catch(function () {
      return false;
    });
  }

  function getFreshIdToken() {
    var token = read(KEYS.id);
    if (token) {
      var exp = expiresAtMs(decodeClaims(token));
      if (exp === null || exp - Date.now() >= REFRESH_AHEAD_MS) return Promise.resolve(token);
    }
    return refreshTokens().then(function (ok) {
      return ok ? read(KEYS.id) : null;
    });
  }

  function renderAuthBadge(selector) {
    var list = document.querySelector(selector);
    if (!list) return;
    var old = list.querySelector("[data-auth-badge]");
    if (old) old.remove();
    var english = location.pathname.indexOf("/en/") === 0;
    var user = getUser();
    var item = document.createElement("li");
    item.setAttribute("data-auth-badge", "true");
    var link = document.createElement("a");
    link.className = "nav-pill";
    link.textContent = english ? "Account" : "Konto";
    if (user) {
      link.href = english ? "/en/account/" : "/konto/";
      link.title = user.email;
    } else {
      link.href = english ? "/en/sign-in/" : "/zaloguj/";
    }
    item.appendChild(link);
    list.appendChild(item);
  }

  function sendLoginCode(email, options) {
    options = options || {};
    var signUp = Promise.resolve();
    if (options.register) {
      signUp = callProvider("SignUp", {
        ClientId: CLIENT_ID,
        Username: email,
        Password: throwAwayPassword(),
        UserAttributes: [{ Name: "email", Value: email }],
        ClientMetadata: { terms: options.terms ? "1" : "0", news: options.news ? "1" : "0" }
      }).catch(function (err) {
        if (!err || err.type !== "UsernameExistsException") throw err;
      });
    }
    return signUp.then(function () {
      return callProvider("InitiateAuth", {
        AuthFlow: "CUSTOM_AUTH",
        ClientId: CLIENT_ID,
        AuthParameters: { USERNAME: email }
      }).catch(function (err) {
        if (err && err.type === "UserNotFoundException") {
          var missing = new Error("Nie znaleźliśmy konta na ten email.");
          missing.type = err.type;
          missing.noAccount = true;
          throw missing;
        }
        throw err;
      });
    }).then(function (data) {
      if (!data.Session) throw new Error("Nie udało się wysłać kodu.");
      return data.Session;
    });
  }

  function verifyLoginCode(email, session, code) {
    return callProvider("RespondToAuthChallenge", {
      ChallengeName: "CUSTOM_CHALLENGE",
      ClientId: CLIENT_ID,
      Session: session,
      ChallengeResponses: { USERNAME: email, ANSWER: code }
    }).then(function (data) {
      if (data.AuthenticationResult && data.AuthenticationResult.IdToken) {
        storeTokens(tokenSet(data.AuthenticationResult));
        return { ok: true };
      }
      if (data.ChallengeName === "CUSTOM_CHALLENGE" && data.Session) {
        return { ok: false, session: data.Session };
      }
      throw new Error("Logowanie nie powiodło się.");
    });
  }

  function signInWithPassword(email, password) {
    return callProvider("InitiateAuth", {
      AuthFlow: "USER_PASSWORD_AUTH",
      ClientId: CLIENT_ID,
      AuthParameters: { USERNAME: email, PASSWORD: password }
    }).then(function (data) {
      if (!data.AuthenticationResult || !data.AuthenticationResult.IdToken) {
        throw new Error("Logowanie nie powiodło się.");
      }
      return storeTokens(tokenSet(data.AuthenticationResult));
    });
  }

  window.DorEvarizozevAuth = {
    signInUrl: signInUrl,
    signUpUrl: signUpUrl,
    exchangeCode: exchangeCode,
    exchangeMagicLink: exchangeMagicLink,
    storeTokens: storeTokens,
    clearTokens: clearTokens,
    getUser: getUser,
    refreshTokens: refreshTokens,
    getFreshIdToken: getFreshIdToken,
    renderAuthBadge: renderAuthBadge,
    sendLoginCode: sendLoginCode,
    verifyLoginCode: verifyLoginCode,
    signInWithPassword: signInWithPassword
  };
})();
