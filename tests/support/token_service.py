"""A local stand-in for Google's OAuth 2.0 token endpoint.

`TokenService` owns three RSA keys:

* the service account's key: its private half goes into the service-account
  JSON file that google-auth loads, and the server checks every grant
  assertion against the public half;
* the signing key: every ID token the server issues is an RS256 JWT signed
  with it, and its X.509 certificate is published at /certs in the
  ``{key id: PEM certificate}`` form that
  ``google.oauth2.id_token.verify_token(..., certs_url=...)`` reads;
* a foreign key, never published, for forging tokens in negative tests.

It answers the two JWT-bearer grants google-auth sends to ``token_uri``:
``service_account.Credentials.refresh`` (the assertion asks for ``scope``,
the answer is an access token) and ``service_account.IDTokenCredentials
.refresh`` (the assertion carries ``target_audience``, the answer is an ID
token for that audience).  A bad assertion gets HTTP 400 ``invalid_grant``
like the real endpoint.  Every request is recorded in `requests`.

Note: google-auth 2.48 always puts ``https://oauth2.googleapis.com/token`` in
the assertion's ``aud``, whatever ``token_uri`` the file names, so that value
is accepted along with our own token URI; anything else is refused.

Standard library plus `cryptography`, which google-auth 2.48 itself requires.
"""

import base64
import datetime
import hashlib
import json
import os
import threading
import time
import urllib.parse
import uuid
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Optional

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID

HOST = "127.0.0.1"
JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"
GOOGLE_TOKEN_ENDPOINT = "https://oauth2.googleapis.com/token"
GOOGLE_ISSUER = "https://accounts.google.com"
MAX_ASSERTION_LIFETIME = 3600   # seconds, as Google enforces
CLOCK_SKEW = 60                 # seconds of leeway on the assertion's iat/exp
SERVER_LIFETIME = 3 * 3600      # a forgotten server stops itself after this
MAX_BODY = 1 << 20              # the grant form is a few KiB at most


# --- small JWT helpers -----------------------------------------------------

def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text):
    if isinstance(text, str):
        text = text.encode("ascii")
    return base64.urlsafe_b64decode(text + b"=" * (-len(text) % 4))


def fingerprint(token):
    """A short digest that identifies a token in records and messages without revealing it."""
    if isinstance(token, str):
        token = token.encode("utf-8")
    return hashlib.sha256(token).hexdigest()[:24]


def new_rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def sign_jwt(private_key, claims, kid=None):
    """An RS256 JWT of `claims`, with `kid` in its header when given."""
    header = {"alg": "RS256", "typ": "JWT"}
    if kid:
        header["kid"] = kid
    signed = (b64url(json.dumps(header, separators=(",", ":")).encode())
              + "." + b64url(json.dumps(claims, separators=(",", ":")).encode()))
    signature = private_key.sign(signed.encode("ascii"), padding.PKCS1v15(), hashes.SHA256())
    return signed + "." + b64url(signature)


def unverified_parts(token):
    """(header, claims, signed section, signature) of a JWT; ValueError if it isn't one."""
    if isinstance(token, bytes):
        token = token.decode("ascii")
    parts = token.split(".")
    if len(parts) != 3:
        raise ValueError("not a JWT: %d segments" % len(parts))
    try:
        header = json.loads(b64url_decode(parts[0]))
        claims = json.loads(b64url_decode(parts[1]))
        signature = b64url_decode(parts[2])
    except (ValueError, TypeError) as exc:
        raise ValueError("not a JWT: %s" % exc)
    if not isinstance(header, dict) or not isinstance(claims, dict):
        raise ValueError("not a JWT: header or claims are not objects")
    return header, claims, (parts[0] + "." + parts[1]).encode("ascii"), signature


def self_signed_certificate(private_key, common_name):
    now = datetime.datetime.now(datetime.timezone.utc)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    return (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(private_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .sign(private_key, hashes.SHA256()))


def pem_private(private_key):
    return private_key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()).decode("ascii")


# --- a threaded HTTP server on 127.0.0.1 in a daemon thread ----------------

class QuietHandler(BaseHTTPRequestHandler):
    """HTTP/1.1 with keep-alive; every reply carries Content-Length."""
    protocol_version = "HTTP/1.1"
    timeout = 60  # an idle keep-alive connection is dropped after this

    def log_message(self, fmt, *args):
        pass  # request lines and headers stay out of the test output

    def read_body(self):
        """The request body, by Content-Length or chunked; never more than MAX_BODY."""
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks, total = [], 0
            for _ in range(100000):
                size = int(self.rfile.readline(1024).split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    for _ in range(100):  # trailer lines up to the blank one
                        if self.rfile.readline(8192) in (b"\r\n", b"\n", b""):
                            break
                    break
                total += size
                if total > self.server.max_body:
                    raise ValueError("request body too large")
                chunks.append(self.rfile.read(size))
                self.rfile.readline(8)
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        if length > self.server.max_body:
            raise ValueError("request body too large")
        return self.rfile.read(length) if length > 0 else b""

    def reply(self, status, body=b"", content_type="application/json", headers=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode("utf-8")
        elif isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        if body or status not in (204, 304):
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


class LocalServer:
    """Runs a ThreadingHTTPServer for `handler` on 127.0.0.1 (a free port) in a daemon thread.

    Use as a context manager, or start()/stop().  The server stops by itself after
    `lifetime` seconds if nobody stops it.
    """

    handler = QuietHandler
    max_body = MAX_BODY

    def __init__(self, lifetime=SERVER_LIFETIME):
        self._lifetime = lifetime
        self._httpd = None
        self._thread = None
        self._timer = None

    @property
    def port(self):
        return self._httpd.server_address[1]

    @property
    def url(self):
        return "http://%s:%d" % (HOST, self.port)

    def start(self):
        if self._httpd is not None:
            return self
        httpd = ThreadingHTTPServer((HOST, 0), self.handler)
        httpd.daemon_threads = True
        httpd.app = self
        httpd.max_body = self.max_body
        self._httpd = httpd
        self._thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.1},
                                        name=type(self).__name__, daemon=True)
        self._thread.start()
        self._timer = threading.Timer(self._lifetime, httpd.shutdown)
        self._timer.daemon = True
        self._timer.start()
        return self

    def stop(self):
        httpd, self._httpd = self._httpd, None
        if httpd is None:
            return
        self._timer.cancel()
        httpd.shutdown()
        httpd.server_close()
        self._thread.join(timeout=10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# --- the token service -----------------------------------------------------

@dataclass
class Grant:
    """One request the token service received.

    kind: "access_token" or "id_token" when a token was issued, "rejected" when the
    answer was an error, "certs" for a fetch of /certs, "other" for anything else.
    """
    kind: str
    status: int
    path: str
    grant_type: Optional[str] = None
    claims: dict = field(default_factory=dict)      # the assertion's claims, unverified
    scope: Optional[str] = None
    target_audience: Optional[str] = None
    error: Optional[str] = None
    error_description: Optional[str] = None
    token_id: Optional[str] = None                  # jti of the ID token / fingerprint() of the access token
    aud: Optional[str] = None                       # aud of the issued ID token
    time: float = 0.0


class GrantRefused(Exception):
    def __init__(self, error, description):
        super().__init__(description)
        self.error, self.description = error, description


class TokenHandler(QuietHandler):
    server_version = "LocalTokenService/1.0"

    def do_GET(self):
        service = self.server.app
        path = self.path.split("?", 1)[0]
        try:
            self.read_body()
        except ValueError:
            self.close_connection = True
        if path == "/certs":
            service._record(Grant(kind="certs", status=200, path=path))
            self.reply(200, service.certs())
        else:
            service._record(Grant(kind="other", status=404, path=path))
            self.reply(404, {"error": "not_found", "error_description": path})

    def do_POST(self):
        service = self.server.app
        path = self.path.split("?", 1)[0]
        try:
            body = self.read_body()
        except ValueError as exc:
            self.close_connection = True
            service._record(Grant(kind="rejected", status=413, path=path, error="invalid_request",
                                  error_description=str(exc)))
            self.reply(413, {"error": "invalid_request", "error_description": str(exc)})
            return
        if path != "/token":
            service._record(Grant(kind="other", status=404, path=path))
            self.reply(404, {"error": "not_found", "error_description": path})
            return
        status, answer, record = service._grant(self.headers.get("Content-Type") or "", body)
        record.path = path
        service._record(record)
        self.reply(status, answer)


class TokenService(LocalServer):
    """Google's token endpoint and certificate list, on 127.0.0.1."""

    handler = TokenHandler

    def __init__(self, project_id="local-test-project",
                 client_email="hub-caller@local-test-project.iam.gserviceaccount.com",
                 lifetime=SERVER_LIFETIME):
        super().__init__(lifetime)
        self.project_id = project_id
        self.client_email = client_email
        self.client_id = str(100000000000000000000 + uuid.uuid4().int % 10 ** 20)
        self.private_key_id = uuid.uuid4().hex
        self._account_key = new_rsa_key()
        self._signing_key = new_rsa_key()
        self.signing_kid = uuid.uuid4().hex
        # Google publishes the previous key too while it rotates; ours is never used to sign.
        self._old_key = new_rsa_key()
        self._old_kid = uuid.uuid4().hex
        self._foreign_key = new_rsa_key()
        self._certs = {
            kid: self_signed_certificate(key, "local-token-service").public_bytes(
                serialization.Encoding.PEM).decode("ascii")
            for kid, key in ((self.signing_kid, self._signing_key), (self._old_kid, self._old_key))
        }
        self._lock = threading.Lock()
        self._requests = []
        self._failures = []
        self.id_token_lifetime = 3600
        self.access_token_lifetime = 3600

    # addresses

    @property
    def token_uri(self):
        return self.url + "/token"

    @property
    def certs_url(self):
        return self.url + "/certs"

    # what was asked

    @property
    def requests(self):
        """A copy of every request received so far, oldest first."""
        with self._lock:
            return list(self._requests)

    def grants(self, kind=None):
        """The recorded token grants (not /certs fetches), of `kind` if given."""
        return [g for g in self.requests
                if g.kind not in ("certs", "other") and (kind is None or g.kind == kind)]

    def issued_id_tokens(self):
        """{jti: aud} of every ID token this server issued since the last clear()."""
        return {g.token_id: g.aud for g in self.requests if g.kind == "id_token"}

    def clear(self):
        """Forget the recorded requests and queued failures; restore the token lifetimes."""
        with self._lock:
            self._requests.clear()
            self._failures.clear()
        self.id_token_lifetime = 3600
        self.access_token_lifetime = 3600

    def fail_next(self, count=1, status=400, error="invalid_grant",
                  description="refused by the test"):
        """Answer the next `count` grants with `status` and this OAuth error.

        google-auth retries 5xx and some errors (with back-off of about a second),
        so a 400 with invalid_grant is the quick way to make a refresh fail.
        """
        with self._lock:
            self._failures.extend([(status, error, description)] * count)

    def _record(self, grant):
        grant.time = time.time()
        with self._lock:
            self._requests.append(grant)

    # the service-account file

    def service_account_info(self, foreign_key=False, client_email=None):
        """The service-account JSON this server trusts.

        foreign_key=True puts a key the server does not know into it (its
        assertions fail the signature check); client_email names an account the
        server does not know.
        """
        key = self._foreign_key if foreign_key else self._account_key
        email = client_email or self.client_email
        return {
            "type": "service_account",
            "project_id": self.project_id,
            "private_key_id": self.private_key_id,
            "private_key": pem_private(key),
            "client_email": email,
            "client_id": self.client_id,
            "auth_uri": self.url + "/auth",
            "token_uri": self.token_uri,
            "auth_provider_x509_cert_url": self.certs_url,
            "client_x509_cert_url": self.certs_url,
            "universe_domain": "googleapis.com",
        }

    def write_service_account(self, path, **kwargs):
        """Write service_account_info(**kwargs) to `path` (mode 0600); return the path."""
        fd = os.open(str(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(self.service_account_info(**kwargs), f, indent=2)
        return str(path)

    # /certs

    def certs(self):
        return dict(self._certs)

    # tokens

    def _id_token_claims(self, audience, email, issued_at, lifetime, issuer):
        return {
            "iss": issuer,
            "aud": audience,
            "azp": self.client_id,
            "sub": self.client_id,
            "email": email,
            "email_verified": True,
            "iat": issued_at,
            "exp": issued_at + lifetime,
            "jti": uuid.uuid4().hex,
        }

    def mint_id_token(self, audience, signer="own", lifetime=3600, issued_at=None,
                      issuer=GOOGLE_ISSUER, email=None, kid=None):
        """An ID token made outside the grant flow (not recorded as issued).

        signer="foreign" signs it with a key /certs does not list, under the
        published key id unless `kid` says otherwise: a forgery.  issued_at (epoch
        seconds) in the past with a short lifetime gives an expired token.
        """
        key = {"own": self._signing_key, "foreign": self._foreign_key}[signer]
        issued_at = int(time.time()) if issued_at is None else int(issued_at)
        claims = self._id_token_claims(audience, email or self.client_email, issued_at,
                                       lifetime, issuer)
        return sign_jwt(key, claims, kid or self.signing_kid)

    def foreign_token(self, audience):
        """A well-formed ID token for `audience` signed by a key nobody trusts."""
        return self.mint_id_token(audience, signer="foreign")

    def expired_token(self, audience):
        """An ID token for `audience` that expired ten minutes ago."""
        return self.mint_id_token(audience, issued_at=time.time() - 1200, lifetime=600)

    # the grant itself

    def _grant(self, content_type, body):
        """(status, JSON answer, Grant record) for one POST to /token."""
        record = Grant(kind="rejected", status=400, path="/token")
        try:
            if not content_type.lower().startswith("application/x-www-form-urlencoded"):
                raise GrantRefused("invalid_request", "expected a form, got %r" % content_type)
            form = urllib.parse.parse_qs(body.decode("utf-8"), keep_blank_values=True)
            record.grant_type = (form.get("grant_type") or [None])[0]
            if record.grant_type != JWT_BEARER:
                raise GrantRefused("unsupported_grant_type",
                                   "Invalid grant_type: %s" % (record.grant_type or ""))
            assertion = (form.get("assertion") or [""])[0]
            claims = self._check_assertion(assertion, record)
            with self._lock:
                failure = self._failures.pop(0) if self._failures else None
            if failure:
                record.status = failure[0]
                raise GrantRefused(failure[1], failure[2])
            target_audience = claims.get("target_audience")
            scope = claims.get("scope")
            if target_audience:
                record.kind, record.target_audience = "id_token", target_audience
                issued_at = int(time.time())
                id_claims = self._id_token_claims(target_audience, claims["iss"], issued_at,
                                                  self.id_token_lifetime, GOOGLE_ISSUER)
                record.token_id, record.aud = id_claims["jti"], target_audience
                record.status = 200
                return 200, {"id_token": sign_jwt(self._signing_key, id_claims,
                                                  self.signing_kid)}, record
            if scope:
                access_token = "ya29.local-" + uuid.uuid4().hex + uuid.uuid4().hex
                record.kind, record.scope = "access_token", scope
                record.token_id = fingerprint(access_token)
                record.status = 200
                return 200, {"access_token": access_token,
                             "expires_in": self.access_token_lifetime,
                             "token_type": "Bearer"}, record
            raise GrantRefused("invalid_scope",
                               "Invalid OAuth scope or ID token audience provided.")
        except GrantRefused as refused:
            record.kind = "rejected"
            record.status = record.status if record.status >= 400 else 400
            record.error, record.error_description = refused.error, refused.description
            return record.status, {"error": refused.error,
                                   "error_description": refused.description}, record
        except (ValueError, UnicodeDecodeError) as exc:
            record.kind, record.status = "rejected", 400
            record.error, record.error_description = "invalid_request", str(exc)
            return 400, {"error": "invalid_request", "error_description": str(exc)}, record

    def _check_assertion(self, assertion, record):
        """The verified claims of a grant assertion, or GrantRefused."""
        try:
            header, claims, signed, signature = unverified_parts(assertion)
        except ValueError as exc:
            raise GrantRefused("invalid_grant", "Invalid JWT: %s" % exc)
        record.claims = claims
        if header.get("alg") != "RS256":
            raise GrantRefused("invalid_grant", "Invalid JWT: alg %r" % header.get("alg"))
        if claims.get("iss") != self.client_email:
            raise GrantRefused("invalid_grant", "Invalid JWT: unknown issuer %r"
                               % claims.get("iss"))
        if header.get("kid") not in (None, self.private_key_id):
            raise GrantRefused("invalid_grant", "Invalid JWT Signature: unknown key id")
        try:
            self._account_key.public_key().verify(signature, signed, padding.PKCS1v15(),
                                                  hashes.SHA256())
        except InvalidSignature:
            raise GrantRefused("invalid_grant", "Invalid JWT Signature.")
        if claims.get("aud") not in (GOOGLE_TOKEN_ENDPOINT, self.token_uri):
            raise GrantRefused("invalid_grant", "Invalid JWT: Token must be a short-lived token "
                               "(60 minutes) and in a reasonable timeframe; wrong aud %r"
                               % claims.get("aud"))
        now = time.time()
        iat, exp = claims.get("iat"), claims.get("exp")
        if not isinstance(iat, (int, float)) or not isinstance(exp, (int, float)):
            raise GrantRefused("invalid_grant", "Invalid JWT: iat and exp are required")
        if iat > now + CLOCK_SKEW or exp < now - CLOCK_SKEW or exp <= iat \
                or exp - iat > MAX_ASSERTION_LIFETIME:
            raise GrantRefused("invalid_grant", "Invalid JWT: Token must be a short-lived token "
                               "(60 minutes) and in a reasonable timeframe. Check your iat "
                               "and exp values in the JWT claim.")
        return claims
