"""A fake of the backend services the sign-in talks to, for tests on 127.0.0.1.

It answers, by host:
  - the identity provider's JSON interface (the regional endpoint of
    deployment.json's `identity_endpoint`): POST / with content type
    "application/x-amz-json-1.1" and X-Amz-Target
    "AWSCognitoIdentityProviderService.<Action>" for SignUp, InitiateAuth
    (CUSTOM_AUTH, REFRESH_TOKEN_AUTH, USER_PASSWORD_AUTH) and RespondToAuthChallenge;
  - the hosted sign-in's token exchange: POST https://<identity_host>/oauth2/token;
  - the memory service (<memory_endpoint>, "Authorization: Bearer <id token>"):
    the access record (GET ?view=entitlement) and the item store (MemoryStore);
  - the checkout's e-mail check: POST <checkout_endpoint> {"action":"email_check","email":...}.
Every request is logged (host, method, target, headers, body) in `log`; every
code "mailed" goes to `outbox` as {"email", "code"}.

It runs on the gateway's loopback fixture (tests/py/https_fixture.py):

  from Python:   fake = install(fx)      # routes on an HttpsFixture; returns the fake
  from node:     /usr/bin/python3 tests/py/https_fixture.py --port-file F --info-file J \
                     --plugin tests/fakes/fake_idp.py
                 with ORVELA_FAKE_IDP_INFO=K in its environment: K receives
                 {"control_port"} of a plain-HTTP JSON control on 127.0.0.1:
    POST /user {"email"}                 an existing account
    POST /invite {"email"}               an address that may sign up
    POST /entitlement {"email", "record"}  the access record answered for it
    POST /config {"id_token_ttl"?, "reveal_missing"?}
    POST /tokens {"email", "ttl"?}       -> the provider's AuthenticationResult
    POST /auth_code {"email"}            -> {"code"} for the hosted sign-in exchange
    GET  /code?email=E                   -> {"code"} last mailed to E, or null
    GET  /log                            -> every request the fake answered
    POST /memory/config {"commitment_limit"?, "broken"?, "lessons"?}   see MemoryStore
    POST /memory/item {"email", "item"}  -> the item, stored as the newest of that user
    POST /memory/reset                   forgets the items, the switches and the log
    GET  /memory/items?email=E           -> E's items, newest first, with their content
    GET  /memory/log                     -> every request to the memory host
"""
import base64
import json
import os
import secrets
import sys
import threading
import time
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "py"))
from https_fixture import JsonControlHandler, serve_control  # noqa: E402

TARGET_PREFIX = "AWSCognitoIdentityProviderService."
ERROR_PREFIX = "com.amazonaws.cognito.identity.idp.model#"
MAX_WRONG_CODES = 3


# A request as the loopback fixture hands it over: method, host, target (path and
# query), headers as (name, value) pairs, body bytes, and header(name).
# An answer here is (status, headers, body bytes).


def json_response(status, value, content_type="application/json"):
    return status, [("Content-Type", content_type)], json.dumps(value, ensure_ascii=False).encode()


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_token(claims: dict) -> str:
    """A token of three base64url segments; the signature means nothing."""
    head = b64url(json.dumps({"alg": "RS256", "kid": "fake"}).encode())
    body = b64url(json.dumps(claims, ensure_ascii=False).encode())
    return f"{head}.{body}.{b64url(secrets.token_bytes(16))}"


def token_claims(token: str) -> dict:
    try:
        seg = token.split(".")[1]
        return json.loads(base64.urlsafe_b64decode(seg + "=" * (-len(seg) % 4)))
    except (IndexError, ValueError):
        return {}


class FakeIdentityProvider:
    """State of the fake: accounts, invitations, pending codes and issued tokens.

    users: e-mail -> sub of existing accounts
    invited: e-mails that may sign up (others are refused with the sign-up rule's
        REJESTRACJA_ZAMKNIETA, as the real pool's pre-sign-up check does)
    entitlements: e-mail -> the access record the memory service answers
        (default {"level": "access"})
    reveal_missing: when False, InitiateAuth for an unknown user answers a
        challenge like a pool that hides missing accounts; the checkout's
        email_check then tells the truth
    id_token_ttl: seconds until a new id token expires
    """

    def __init__(self, deployment: dict, *, id_token_ttl: int = 3600, reveal_missing: bool = True):
        self.deployment = deployment
        self.id_token_ttl = id_token_ttl
        self.reveal_missing = reveal_missing
        self.users: dict[str, str] = {}
        self.invited: set[str] = set()
        self.entitlements: dict[str, dict] = {}
        self.sessions: dict[str, dict] = {}
        self.refresh_tokens: dict[str, str] = {}
        self.auth_codes: dict[str, str] = {}
        self.log: list[dict] = []
        self.lock = threading.RLock()
        self.outbox: list[dict] = []
        self.memory = MemoryStore()
        self.hosts = {
            urlsplit(deployment["identity_endpoint"]).hostname: self.identity_api,
            deployment["identity_host"]: self.hosted_sign_in,
            urlsplit(deployment["memory_endpoint"]).hostname: self.memory_service,
            urlsplit(deployment["checkout_endpoint"]).hostname: self.checkout_service,
        }

    # ------------------------------------------------------------ test setup

    def add_user(self, email: str) -> None:
        self.users[email] = "sub-" + secrets.token_hex(8)

    def invite(self, email: str) -> None:
        self.invited.add(email)

    def issue_tokens(self, email: str, ttl: int | None = None) -> dict:
        now = int(time.time())
        claims = {
            "sub": self.users.get(email, "sub-unknown"),
            "email": email,
            "token_use": "id",
            "aud": self.deployment["identity_client_id"],
            "iat": now,
            "exp": now + (self.id_token_ttl if ttl is None else ttl),
        }
        refresh = "refresh-" + secrets.token_hex(16)
        self.refresh_tokens[refresh] = email
        return {
            "IdToken": make_token(claims),
            "AccessToken": make_token({**claims, "token_use": "access"}),
            "RefreshToken": refresh,
            "ExpiresIn": self.id_token_ttl,
            "TokenType": "Bearer",
        }

    def last_code(self, email: str) -> str | None:
        for mail in reversed(self.outbox):
            if mail["email"] == email:
                return mail["code"]
        return None

    # --------------------------------------------------------------- serving

    def handle(self, req):
        with self.lock:
            self.log.append({
                "host": req.host,
                "method": req.method,
                "target": req.target,
                "headers": [list(h) for h in req.headers],
                "body": req.body.decode("utf-8", "replace"),
            })
        handler = self.hosts.get(req.host.split(":")[0].lower())
        if handler is None:
            return json_response(404, {"error": "unknown_host"})
        with self.lock:
            return handler(req)

    # ------------------------------------------------------ the JSON interface

    def error(self, kind: str, message: str, status: int = 400):
        return json_response(status, {"__type": ERROR_PREFIX + kind, "message": message},
                             "application/x-amz-json-1.1")

    def identity_api(self, req):
        if req.method != "POST" or urlsplit(req.target).path != "/":
            return self.error("UnknownOperationException", "Unknown operation", 404)
        if (req.header("content-type") or "").split(";")[0].strip() != "application/x-amz-json-1.1":
            return self.error("SerializationException", "Unexpected content type")
        target = req.header("x-amz-target") or ""
        if not target.startswith(TARGET_PREFIX):
            return self.error("UnknownOperationException", "Missing X-Amz-Target")
        try:
            body = json.loads(req.body or b"{}")
        except ValueError:
            return self.error("SerializationException", "Body is not JSON")
        if body.get("ClientId") != self.deployment["identity_client_id"]:
            return self.error("ResourceNotFoundException", "User pool client does not exist.")
        action = {
            "SignUp": self.sign_up,
            "InitiateAuth": self.initiate_auth,
            "RespondToAuthChallenge": self.respond_to_challenge,
        }.get(target[len(TARGET_PREFIX):])
        if action is None:
            return self.error("InvalidParameterException", "Unsupported action " + target)
        return action(body)

    def ok(self, value: dict):
        return json_response(200, value, "application/x-amz-json-1.1")

    def sign_up(self, body: dict):
        email = str(body.get("Username", ""))
        if email in self.users:
            return self.error("UsernameExistsException", "An account with the given email already exists.")
        if not password_meets_policy(str(body.get("Password", ""))):
            return self.error("InvalidPasswordException", "Password did not conform with policy")
        if email not in self.invited:
            return self.error("UserLambdaValidationException", "PreSignUp failed with error REJESTRACJA_ZAMKNIETA.")
        self.add_user(email)
        return self.ok({"UserConfirmed": True, "UserSub": self.users[email]})

    def new_challenge(self, email: str):
        session = "session-" + secrets.token_hex(12)
        code = f"{secrets.randbelow(10**6):06d}"
        self.sessions[session] = {"email": email, "code": code, "wrong": 0}
        if email in self.users:
            self.outbox.append({"email": email, "code": code})
        return self.ok({"ChallengeName": "CUSTOM_CHALLENGE", "Session": session,
                        "ChallengeParameters": {"email": email}})

    def initiate_auth(self, body: dict):
        flow = body.get("AuthFlow")
        params = body.get("AuthParameters") or {}
        if flow == "CUSTOM_AUTH":
            email = str(params.get("USERNAME", ""))
            if email not in self.users and self.reveal_missing:
                return self.error("UserNotFoundException", "User does not exist.")
            return self.new_challenge(email)
        if flow == "REFRESH_TOKEN_AUTH":
            email = self.refresh_tokens.get(str(params.get("REFRESH_TOKEN", "")))
            if email is None:
                return self.error("NotAuthorizedException", "Invalid Refresh Token")
            tokens = self.issue_tokens(email)
            tokens.pop("RefreshToken")
            return self.ok({"AuthenticationResult": tokens, "ChallengeParameters": {}})
        if flow == "USER_PASSWORD_AUTH":
            return self.error("NotAuthorizedException", "Password sign-in is not enabled for this client.")
        return self.error("InvalidParameterException", "Unsupported AuthFlow")

    def respond_to_challenge(self, body: dict):
        if body.get("ChallengeName") != "CUSTOM_CHALLENGE":
            return self.error("InvalidParameterException", "Unsupported challenge")
        state = self.sessions.pop(str(body.get("Session", "")), None)
        answers = body.get("ChallengeResponses") or {}
        if state is None or answers.get("USERNAME") != state["email"]:
            return self.error("NotAuthorizedException", "Invalid session for the user.")
        if answers.get("ANSWER") == state["code"] and state["email"] in self.users:
            return self.ok({"AuthenticationResult": self.issue_tokens(state["email"]), "ChallengeParameters": {}})
        if state["wrong"] + 1 >= MAX_WRONG_CODES:
            return self.error("NotAuthorizedException", "Incorrect username or password.")
        session = "session-" + secrets.token_hex(12)
        self.sessions[session] = {**state, "wrong": state["wrong"] + 1}
        return self.ok({"ChallengeName": "CUSTOM_CHALLENGE", "Session": session, "ChallengeParameters": {}})

    # --------------------------------------------------------- other services

    def hosted_sign_in(self, req):
        if req.method != "POST" or urlsplit(req.target).path != "/oauth2/token":
            return json_response(404, {"error": "not_found"})
        form = {k: v[0] for k, v in parse_qs(req.body.decode()).items()}
        email = self.auth_codes.pop(form.get("code", ""), None)
        if (form.get("grant_type") != "authorization_code" or email is None
                or form.get("client_id") != self.deployment["identity_client_id"]):
            return json_response(400, {"error": "invalid_grant"})
        t = self.issue_tokens(email)
        return json_response(200, {"id_token": t["IdToken"], "access_token": t["AccessToken"],
                                   "refresh_token": t["RefreshToken"], "expires_in": t["ExpiresIn"],
                                   "token_type": "Bearer"})

    def bearer_email(self, req) -> str | None:
        auth = req.header("authorization") or ""
        if not auth.startswith("Bearer "):
            return None
        claims = token_claims(auth[len("Bearer "):])
        if not isinstance(claims.get("exp"), int) or claims["exp"] <= time.time():
            return None
        return claims.get("email")

    def memory_service(self, req):
        email = self.bearer_email(req)
        query = {k: v[0] for k, v in parse_qs(urlsplit(req.target).query).items()}
        body = None
        if req.method == "POST":
            try:
                body = json.loads(req.body or b"{}")
            except ValueError:
                body = None
        self.memory.log.append({"method": req.method, "query": query, "body": body, "email": email,
                                "authorization": req.header("authorization")})
        if email is None:
            return json_response(401, {"error": "unauthorized", "message": "Brak ważnego tokenu."})
        if req.method == "GET" and query.get("view") == "entitlement":
            record = {"level": "access", "had_access": True, "has_data": False, "has_purchases": False}
            return json_response(200, self.entitlements.get(email, record))
        if self.memory.broken:
            return 500, [("Content-Type", "text/html")], b"<html><body>502 Bad Gateway</body></html>"
        if req.method == "GET":
            return json_response(*self.memory.read(email, query))
        if req.method == "POST":
            if not isinstance(body, dict):
                return json_response(400, {"error": "bad_json"})
            return json_response(*self.memory.write(email, body))
        return json_response(405, {"error": "method_not_allowed"})

    def checkout_service(self, req):
        try:
            body = json.loads(req.body or b"{}")
        except ValueError:
            return json_response(400, {"error": "bad_json"})
        if body.get("action") == "email_check":
            email = str(body.get("email", "")).strip().lower()
            if not email:
                return json_response(400, {"error": "email_required"})
            return json_response(200, {"exists": email in self.users})
        return json_response(400, {"error": "unknown_action"})


MEMORY_KINDS = ("activity", "lesson", "commitment", "profile", "context_file")
ITEM_FIELDS = ("tool", "kind", "title", "summary", "status", "locale", "content", "due_date", "tracked")


class MemoryStore:
    """The memory service's items, per user (the bearer token's e-mail), newest first.

    A list (GET ?kind=K, or every kind without it) gives the items without their
    content; GET ?item_id=I gives {"item"} with it. POST stores an item or runs
    an action: suggest_lessons (answers `lessons`), complete_commitment,
    update_commitment. Switches: commitment_limit (N: a user keeps at most N
    active commitments; one more answers 429 {"error":"commitment_limit"}; None:
    no limit), broken (every item call answers 500 with an HTML body), lessons
    (what suggest_lessons answers; None: two made from the content).
    log: every request to the memory host: method, query, body (parsed JSON or
    None), the token's e-mail and the Authorization header.
    """

    def __init__(self):
        self.items: dict[str, list] = {}
        self.log: list[dict] = []
        self.commitment_limit = None
        self.broken = False
        self.lessons = None
        self.counter = 0

    def config(self, spec: dict) -> None:
        for key in ("commitment_limit", "broken", "lessons"):
            if key in spec:
                setattr(self, key, spec[key])

    def reset(self) -> None:
        self.__init__()

    def add(self, email: str, fields: dict) -> dict:
        self.counter += 1
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime()) + f".{self.counter:03d}Z"
        item = {"item_id": f"mem-{self.counter:04d}", "created_at": stamp, "updated_at": stamp,
                "tool": "mentor", "kind": "activity", "title": "", "summary": "", "status": "done",
                "locale": "pl", "content": ""}
        item.update({k: fields[k] for k in ITEM_FIELDS if k in fields})
        self.items.setdefault(email, []).insert(0, item)
        return item

    def find(self, email: str, item_id) -> dict | None:
        return next((i for i in self.items.get(email, []) if i["item_id"] == item_id), None)

    def read(self, email: str, query: dict):
        if "item_id" in query:
            item = self.find(email, query["item_id"])
            return (200, {"item": item}) if item else (404, {"error": "not_found"})
        kind = query.get("kind")
        if kind is not None and kind not in MEMORY_KINDS:
            return 400, {"error": "bad_kind"}
        listed = [{k: v for k, v in i.items() if k != "content"} for i in self.items.get(email, [])
                  if kind is None or i["kind"] == kind]
        return 200, {"items": listed}

    def write(self, email: str, body: dict):
        action = body.get("action")
        if action == "suggest_lessons":
            if not str(body.get("content") or "").strip():
                return 400, {"error": "content_required"}
            if self.lessons is not None:
                return 200, {"lessons": self.lessons}
            first = str(body["content"]).strip().splitlines()[0][:80]
            return 200, {"lessons": [f"Wracaj do tematu: {first}", {"summary": "Zapisuj jedną decyzję dziennie."}]}
        if action in ("complete_commitment", "update_commitment"):
            item = self.find(email, body.get("item_id"))
            if item is None or item["kind"] != "commitment":
                return 404, {"error": "not_found"}
            if action == "complete_commitment":
                item["status"] = "done"
            else:
                due = body.get("due_date")
                if due not in (None, "") and not valid_date(due):
                    return 400, {"error": "bad_due_date"}
                if due is not None:
                    item["due_date"] = due
                if "tracked" in body:
                    item["tracked"] = bool(body["tracked"])
            item["updated_at"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
            return 200, {"item": item}
        if action is not None:
            return 400, {"error": "unknown_action"}
        if body.get("kind", "activity") not in MEMORY_KINDS:
            return 400, {"error": "bad_kind"}
        if not str(body.get("content") or "").strip():
            return 400, {"error": "content_required"}
        if body.get("due_date") not in (None, "") and not valid_date(body["due_date"]):
            return 400, {"error": "bad_due_date"}
        if body.get("kind") == "commitment" and body.get("status", "active") == "active" and self.commitment_limit is not None:
            active = sum(1 for i in self.items.get(email, []) if i["kind"] == "commitment" and i["status"] == "active")
            if active >= self.commitment_limit:
                return 429, {"error": "commitment_limit", "message": "Darmowe konto pilnuje jednego zobowiązania."}
        return 200, {"item": self.add(email, body)}


def valid_date(value) -> bool:
    try:
        return isinstance(value, str) and len(value) == 10 and time.strptime(value, "%Y-%m-%d") is not None
    except ValueError:
        return False


def password_meets_policy(password: str) -> bool:
    return (len(password) >= 8 and any(c.isupper() for c in password) and any(c.islower() for c in password)
            and any(c.isdigit() for c in password) and any(not c.isalnum() for c in password))


def load_deployment(source_dir: Path) -> dict:
    return json.loads((source_dir / "context" / "deployment.json").read_text(encoding="utf-8"))


# -- on the loopback fixture ----------------------------------------------------


def install(fx, deployment=None):
    """Routes the fake's hosts on an HttpsFixture and returns the fake. When the
    environment names ORVELA_FAKE_IDP_INFO, also starts the control server and
    writes its port there."""
    deployment = deployment or load_deployment(Path(os.environ.get("ORVELA_SOURCE_DIR", Path(__file__).resolve().parents[2])))
    fake = FakeIdentityProvider(deployment)
    answer_type = sys.modules[type(fx).__module__].Answer

    def route(address):
        parts = urlsplit(address)

        def answer(request):
            status, headers, body = fake.handle(request)
            return answer_type(status, headers=headers, body=body)

        fx.route(parts.path or "/", answer, host=parts.hostname)

    route(deployment["identity_endpoint"])
    route("https://" + deployment["identity_host"] + "/oauth2/token")
    route(deployment["memory_endpoint"])
    route(deployment["checkout_endpoint"])

    info = os.environ.get("ORVELA_FAKE_IDP_INFO")
    if info:
        server = control_server(fake)
        Path(info).write_text(json.dumps({"control_port": server.server_address[1]}), encoding="utf-8")
    return fake


def control_server(fake):
    class Control(JsonControlHandler):

        def do_GET(self):
            parts = urlsplit(self.path)
            with fake.lock:
                if parts.path == "/code":
                    email = parse_qs(parts.query).get("email", [""])[0]
                    return self.reply({"code": fake.last_code(email)})
                if parts.path == "/log":
                    return self.reply(list(fake.log))
                if parts.path == "/memory/log":
                    return self.reply(list(fake.memory.log))
                if parts.path == "/memory/items":
                    email = parse_qs(parts.query).get("email", [""])[0]
                    return self.reply(list(fake.memory.items.get(email, [])))
            self.send_error(404)

        def do_POST(self):
            spec = self.read_json()
            with fake.lock:
                if self.path == "/user":
                    fake.add_user(spec["email"])
                elif self.path == "/invite":
                    fake.invite(spec["email"])
                elif self.path == "/entitlement":
                    fake.entitlements[spec["email"]] = spec["record"]
                elif self.path == "/config":
                    fake.id_token_ttl = spec.get("id_token_ttl", fake.id_token_ttl)
                    fake.reveal_missing = spec.get("reveal_missing", fake.reveal_missing)
                elif self.path == "/tokens":
                    return self.reply(fake.issue_tokens(spec["email"], spec.get("ttl")))
                elif self.path == "/memory/config":
                    fake.memory.config(spec)
                elif self.path == "/memory/item":
                    return self.reply(fake.memory.add(spec["email"], spec["item"]))
                elif self.path == "/memory/reset":
                    fake.memory.reset()
                elif self.path == "/auth_code":
                    code = "code-" + secrets.token_hex(8)
                    fake.auth_codes[code] = spec["email"]
                    return self.reply({"code": code})
                else:
                    return self.send_error(404)
            self.reply(True)

    return serve_control(Control)
