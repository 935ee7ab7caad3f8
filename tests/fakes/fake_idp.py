"""A fake of the backend services the sign-in talks to, for tests on 127.0.0.1.

It answers, by host:
  - the identity provider's JSON interface (the regional endpoint of
    deployment.json's `identity_endpoint`): POST / with content type
    "application/x-amz-json-1.1" and X-Amz-Target
    "AWSCognitoIdentityProviderService.<Action>" for SignUp, InitiateAuth
    (CUSTOM_AUTH, REFRESH_TOKEN_AUTH, USER_PASSWORD_AUTH) and RespondToAuthChallenge;
  - the hosted sign-in's token exchange: POST https://<identity_host>/oauth2/token;
  - the memory service's access record: GET <memory_endpoint>?view=entitlement with
    "Authorization: Bearer <id token>";
  - the checkout's e-mail check: POST <checkout_endpoint> {"action":"email_check","email":...}.
Every request is logged (host, method, path, headers, body) in `log`; every code
"mailed" goes to `outbox` as {"email", "code"}.

The logic is transport-free: `handle(FakeRequest)` answers a FakeResponse. The
HTTPS side is the gateway's loopback fixture (tests/py/https_fixture.py); see
`serve()` at the end and the command line for node tests.
"""
from __future__ import annotations

import base64
import json
import secrets
import time
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

TARGET_PREFIX = "AWSCognitoIdentityProviderService."
ERROR_PREFIX = "com.amazonaws.cognito.identity.idp.model#"
MAX_WRONG_CODES = 3


@dataclass
class FakeRequest:
    host: str
    method: str
    path: str  # path and query
    headers: list[tuple[str, str]]
    body: bytes = b""

    def header(self, name: str) -> str | None:
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return None


@dataclass
class FakeResponse:
    status: int
    body: bytes = b""
    headers: list[tuple[str, str]] = field(default_factory=list)


def json_response(status: int, value, content_type="application/json") -> FakeResponse:
    return FakeResponse(status, json.dumps(value, ensure_ascii=False).encode(), [("content-type", content_type)])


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
        self.outbox: list[dict] = []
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

    def handle(self, req: FakeRequest) -> FakeResponse:
        self.log.append({
            "host": req.host,
            "method": req.method,
            "path": req.path,
            "headers": [list(h) for h in req.headers],
            "body": req.body.decode("utf-8", "replace"),
        })
        handler = self.hosts.get(req.host.split(":")[0].lower())
        if handler is None:
            return json_response(404, {"error": "unknown_host"})
        return handler(req)

    # ------------------------------------------------------ the JSON interface

    def error(self, kind: str, message: str, status: int = 400) -> FakeResponse:
        return json_response(status, {"__type": ERROR_PREFIX + kind, "message": message},
                             "application/x-amz-json-1.1")

    def identity_api(self, req: FakeRequest) -> FakeResponse:
        if req.method != "POST" or urlsplit(req.path).path != "/":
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

    def ok(self, value: dict) -> FakeResponse:
        return json_response(200, value, "application/x-amz-json-1.1")

    def sign_up(self, body: dict) -> FakeResponse:
        email = str(body.get("Username", ""))
        if email in self.users:
            return self.error("UsernameExistsException", "An account with the given email already exists.")
        if not password_meets_policy(str(body.get("Password", ""))):
            return self.error("InvalidPasswordException", "Password did not conform with policy")
        if email not in self.invited:
            return self.error("UserLambdaValidationException", "PreSignUp failed with error REJESTRACJA_ZAMKNIETA.")
        self.add_user(email)
        return self.ok({"UserConfirmed": True, "UserSub": self.users[email]})

    def new_challenge(self, email: str) -> FakeResponse:
        session = "session-" + secrets.token_hex(12)
        code = f"{secrets.randbelow(10**6):06d}"
        self.sessions[session] = {"email": email, "code": code, "wrong": 0}
        if email in self.users:
            self.outbox.append({"email": email, "code": code})
        return self.ok({"ChallengeName": "CUSTOM_CHALLENGE", "Session": session,
                        "ChallengeParameters": {"email": email}})

    def initiate_auth(self, body: dict) -> FakeResponse:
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

    def respond_to_challenge(self, body: dict) -> FakeResponse:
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

    def hosted_sign_in(self, req: FakeRequest) -> FakeResponse:
        if req.method != "POST" or urlsplit(req.path).path != "/oauth2/token":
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

    def bearer_email(self, req: FakeRequest) -> str | None:
        auth = req.header("authorization") or ""
        if not auth.startswith("Bearer "):
            return None
        claims = token_claims(auth[len("Bearer "):])
        if not isinstance(claims.get("exp"), int) or claims["exp"] <= time.time():
            return None
        return claims.get("email")

    def memory_service(self, req: FakeRequest) -> FakeResponse:
        email = self.bearer_email(req)
        if email is None:
            return json_response(401, {"error": "unauthorized", "message": "Brak ważnego tokenu."})
        query = parse_qs(urlsplit(req.path).query)
        if req.method == "GET" and query.get("view") == ["entitlement"]:
            record = {"level": "access", "had_access": True, "has_data": False, "has_purchases": False}
            return json_response(200, self.entitlements.get(email, record))
        return json_response(200, {"items": []})

    def checkout_service(self, req: FakeRequest) -> FakeResponse:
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


def password_meets_policy(password: str) -> bool:
    return (len(password) >= 8 and any(c.isupper() for c in password) and any(c.islower() for c in password)
            and any(c.isdigit() for c in password) and any(not c.isalnum() for c in password))


def load_deployment(source_dir: Path) -> dict:
    return json.loads((source_dir / "context" / "deployment.json").read_text(encoding="utf-8"))
