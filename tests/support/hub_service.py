"""A local stand-in for a Selenium hub behind Cloud Run's identity check.

`HubService` listens on 127.0.0.1; its root address is the service's URL, and
every request must carry ``Authorization: Bearer <ID token>`` where the token
passes google-auth's own ``google.oauth2.id_token.verify_token`` for the root
address as audience, against the token service's /certs.  Otherwise:

* 401 when the header is missing or is not a bearer token;
* 403 when the token does not verify (signature, audience, expiry, issuer).

Nothing is forwarded then.  A request that passes and whose path is under
/wd/hub goes to the upstream WebDriver server with /wd/hub stripped (method,
body, Content-Type and Accept; not the Authorization header), and the
upstream's status, Content-Type and body come back.  Other paths get a W3C
"unknown command" 404.

Every request is recorded in `requests` (`HubRequest`), raw token included:
in memory only, never written anywhere.

`JsonUpstream` is a small WebDriver-ish upstream for tests that don't need a
real driver: it answers from a table and records what it received.
`DriverProcess` runs the geckodriver stand-in (tests/support/bin) on a free
port; `HubStack` puts the token service, the hub and that driver together and
checks that every request the hub saw carried a token fetched for it alone.
"""

import http.client
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
from dataclasses import dataclass, field
from typing import Callable, Optional, Union

import requests as requests_lib
from google.auth import exceptions as google_exceptions
from google.auth.transport.requests import Request
from google.oauth2 import id_token as google_id_token

from token_service import LocalServer, QuietHandler, SERVER_LIFETIME

PREFIX = "/wd/hub"
GOOGLE_ISSUERS = ("accounts.google.com", "https://accounts.google.com")
FORWARD_TIMEOUT = 600  # seconds for one upstream answer (a new session starts a browser)
HOP_HEADERS = ("Content-Type", "Accept")


@dataclass
class HubRequest:
    method: str
    path: str
    status: int = 0
    reason: str = ""                   # why it was refused, or "forwarded"
    forwarded: bool = False
    upstream_path: Optional[str] = None
    token: Optional[str] = field(default=None, repr=False)  # raw bearer token, memory only
    jti: Optional[str] = None
    aud: Optional[str] = None
    email: Optional[str] = None
    iat: Optional[int] = None
    exp: Optional[int] = None
    client_port: int = 0               # same port on consecutive requests = kept alive
    connection_header: Optional[str] = None
    time: float = 0.0


class HubHandler(QuietHandler):
    server_version = "Google Frontend"

    def do_GET(self):
        self.server.app._handle(self)

    do_POST = do_DELETE = do_PUT = do_PATCH = do_HEAD = do_GET


def _cloud_run_page(status, title, text):
    return ("<html><head><title>%d %s</title></head><body><h1>Error: %s</h1>"
            "<h2>%s</h2></body></html>" % (status, title, title, text))


class HubService(LocalServer):
    """The Cloud Run hub: identity check in front, a WebDriver server behind.

    upstream: the WebDriver server's base URL, or a callable returning it, called
    on the first request that is forwarded (so a driver can be started lazily).
    """

    handler = HubHandler
    max_body = 64 << 20  # file uploads and profiles travel as base64 in JSON

    def __init__(self, upstream: Union[str, Callable[[], str], None], certs_url: str,
                 audience: Optional[str] = None, lifetime=SERVER_LIFETIME,
                 forward_timeout=FORWARD_TIMEOUT):
        super().__init__(lifetime)
        self._upstream = upstream
        self._upstream_lock = threading.Lock()
        self.certs_url = certs_url
        self._audience = audience
        self.forward_timeout = forward_timeout
        self._lock = threading.Lock()
        self._requests = []

    @property
    def root(self):
        """The service URL, which is also the audience a token must be fetched for."""
        return self.url

    @property
    def audience(self):
        return self._audience or self.root

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def clear(self):
        with self._lock:
            self._requests.clear()

    def upstream_url(self):
        with self._upstream_lock:
            if callable(self._upstream):
                self._upstream = self._upstream()
            if not self._upstream:
                raise RuntimeError("the hub has no upstream WebDriver server")
            return self._upstream.rstrip("/")

    # one request

    def _handle(self, h):
        record = HubRequest(method=h.command, path=h.path, client_port=h.client_address[1],
                            connection_header=h.headers.get("Connection"), time=time.time())
        try:
            body = h.read_body()
        except ValueError as exc:
            h.close_connection = True
            self._refuse(h, record, 413, "Request Entity Too Large", str(exc))
            return
        token = self._bearer_token(h.headers.get("Authorization"))
        if token is None:
            self._refuse(h, record, 401, "Unauthorized",
                         "missing or malformed Authorization header",
                         headers=(("WWW-Authenticate", 'Bearer realm="local-hub"'),))
            return
        record.token = token
        claims, problem = self._verify(token)
        if claims is not None:
            record.jti, record.aud = claims.get("jti"), claims.get("aud")
            record.email, record.iat, record.exp = (claims.get("email"), claims.get("iat"),
                                                    claims.get("exp"))
        if problem:
            self._refuse(h, record, 403, "Forbidden", problem)
            return
        path = urllib.parse.urlsplit(h.path).path
        if not (path == PREFIX or path.startswith(PREFIX + "/")):
            self._answer(h, record, 404, "not under " + PREFIX,
                         {"value": {"error": "unknown command",
                                    "message": "%s %s" % (h.command, path), "stacktrace": ""}},
                         "application/json; charset=utf-8")
            return
        self._forward(h, record, body)

    def _answer(self, h, record, status, reason, body, content_type, headers=()):
        """Record the request, then reply: a client that has its answer sees the record."""
        record.status, record.reason = status, reason
        with self._lock:
            self._requests.append(record)
        h.reply(status, body, content_type=content_type, headers=headers)

    @staticmethod
    def _bearer_token(header):
        if not header:
            return None
        scheme, _, token = header.strip().partition(" ")
        token = token.strip()
        if scheme.lower() != "bearer" or not token or token.count(".") != 2 or " " in token:
            return None
        return token

    def _verify(self, token):
        """(claims or None, None if accepted else why not), by google-auth's own check."""
        with requests_lib.Session() as session:
            session.trust_env = False  # the certs are on 127.0.0.1: never via a proxy
            try:
                claims = google_id_token.verify_token(token, Request(session),
                                                      audience=self.audience,
                                                      certs_url=self.certs_url)
            except google_exceptions.TransportError as exc:
                return None, "could not fetch the certificates: %s" % exc
            except (google_exceptions.GoogleAuthError, ValueError) as exc:
                return None, "invalid token: %s" % exc
        if claims.get("iss") not in GOOGLE_ISSUERS:
            return claims, "invalid token: issuer %r" % claims.get("iss")
        return claims, None

    def _refuse(self, h, record, status, title, why, headers=()):
        page = _cloud_run_page(status, title, "Your client does not have permission to get URL "
                               "<code>%s</code> from this server."
                               % urllib.parse.urlsplit(h.path).path)
        self._answer(h, record, status, why, page, "text/html; charset=UTF-8", headers)

    def _forward(self, h, record, body):
        split = urllib.parse.urlsplit(h.path)
        upstream_path = split.path[len(PREFIX):] or "/"
        if split.query:
            upstream_path += "?" + split.query
        record.upstream_path = upstream_path
        try:
            base = urllib.parse.urlsplit(self.upstream_url())
            conn = http.client.HTTPConnection(base.hostname, base.port or 80,
                                              timeout=self.forward_timeout)
            try:
                headers = {name: h.headers[name] for name in HOP_HEADERS if h.headers.get(name)}
                if body or h.command in ("POST", "PUT", "PATCH"):
                    headers["Content-Length"] = str(len(body))
                conn.request(h.command, base.path.rstrip("/") + upstream_path,
                             body=body or None, headers=headers)
                answer = conn.getresponse()
                data = answer.read()
                content_type = answer.getheader("Content-Type") or "application/json"
                status = answer.status
            finally:
                conn.close()
        except Exception as exc:  # upstream down or not started: Cloud Run answers 502/503
            self._answer(h, record, 502, "upstream: %r" % (exc,),
                         {"value": {"error": "unknown error",
                                    "message": "upstream unavailable: %r" % (exc,),
                                    "stacktrace": ""}}, "application/json; charset=utf-8")
            return
        record.forwarded = True
        self._answer(h, record, status, "forwarded", data, content_type)


# --- a fake upstream for tests without a driver ------------------------------

@dataclass
class UpstreamRequest:
    method: str
    path: str
    body: bytes
    headers: dict = field(default_factory=dict)


class UpstreamHandler(QuietHandler):
    def do_GET(self):
        app = self.server.app
        body = self.read_body()
        app._record(UpstreamRequest(self.command, self.path, body, dict(self.headers.items())))
        status, payload = app.answer(self.command, self.path.split("?", 1)[0])
        self.reply(status, payload, content_type="application/json; charset=utf-8")

    do_POST = do_DELETE = do_PUT = do_GET


class JsonUpstream(LocalServer):
    """Answers WebDriver-style JSON from `routes`: {(method, path): (status, payload)}.

    Unknown routes get 404 "unknown command".  `requests` lists what arrived.
    """

    handler = UpstreamHandler

    def __init__(self, routes=None, lifetime=SERVER_LIFETIME):
        super().__init__(lifetime)
        self.routes = dict(routes or {})
        self._lock = threading.Lock()
        self._requests = []

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def _record(self, request):
        with self._lock:
            self._requests.append(request)

    def answer(self, method, path):
        if (method, path) in self.routes:
            return self.routes[(method, path)]
        return 404, {"value": {"error": "unknown command", "message": "%s %s" % (method, path),
                               "stacktrace": ""}}


# --- the driver stand-in as a subprocess, and the whole stack ---------------

STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin", "geckodriver")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DriverProcess:
    """`geckodriver --port N` (the stand-in by default) on 127.0.0.1, started on demand."""

    def __init__(self, executable=STANDIN, log_path=None, startup_timeout=30.0):
        self.executable = executable
        self.log_path = log_path
        self.startup_timeout = startup_timeout
        self.proc = None
        self.port = None
        self._log = None

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self):
        if self.proc is not None:
            return self.url
        if not os.path.isfile(self.executable):
            raise RuntimeError("no WebDriver server at %s" % self.executable)
        self._log = open(self.log_path, "ab") if self.log_path else subprocess.DEVNULL
        for attempt in range(3):  # the free port may be taken before the child binds it
            self.port = free_port()
            self.proc = subprocess.Popen(
                [sys.executable, self.executable, "--port", str(self.port)],
                stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log)
            if self._wait_until_listening():
                return self.url
            self._reap()
        raise RuntimeError("%s did not start listening (see %s)"
                           % (self.executable, self.log_path or "its stderr"))

    def _wait_until_listening(self):
        deadline = time.monotonic() + self.startup_timeout
        for _ in range(int(self.startup_timeout / 0.05) + 1):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def _reap(self):
        proc, self.proc = self.proc, None
        if proc is None:
            return
        for action, seconds in ((None, 0), (proc.terminate, 10), (proc.kill, 5)):
            if proc.poll() is not None:
                break
            if action:
                action()
            try:
                proc.wait(timeout=seconds)
            except subprocess.TimeoutExpired:
                pass

    def stop(self):
        """GET /shutdown, then SIGTERM, then SIGKILL: only this child, by its pid."""
        proc = self.proc
        if proc is not None and proc.poll() is None:
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            try:
                opener.open(self.url + "/shutdown", timeout=5).read()
            except OSError:
                pass
            try:
                proc.wait(timeout=20)  # the browser, if any, gets its clean quit
            except subprocess.TimeoutExpired:
                pass
        self._reap()
        if self._log not in (None, subprocess.DEVNULL):
            self._log.close()
        self._log = None


class HubStack:
    """Token service (shared) + driver stand-in (started on first use) + hub in front.

    upstream: a WebDriver server URL to put behind the hub instead of the stand-in.

    root: the hub's service URL and token audience; command_executor: root + /wd/hub.
    """

    def __init__(self, token_service, driver_executable=STANDIN, log_path=None, upstream=None):
        self.token_service = token_service
        self.driver = DriverProcess(driver_executable, log_path)
        self.hub = HubService(upstream or self.driver.start, token_service.certs_url)

    @property
    def root(self):
        return self.hub.root

    @property
    def command_executor(self):
        return self.hub.root + PREFIX

    @property
    def requests(self):
        return self.hub.requests

    def clear(self):
        self.hub.clear()

    def start(self):
        self.hub.start()
        return self

    def stop(self):
        try:
            self.hub.stop()
        finally:
            self.driver.stop()

    __enter__ = start

    def __exit__(self, *exc):
        self.stop()

    def fresh_token_problems(self):
        """What is wrong with the tokens the hub saw: each request must carry an ID
        token the token service issued for this root, and no token may be used twice.
        The messages name requests and token ids, never the tokens themselves."""
        issued = self.token_service.issued_id_tokens()
        seen, problems = {}, []
        for i, r in enumerate(self.requests):
            what = "request %d (%s %s)" % (i, r.method, r.path)
            if r.jti is None or r.jti not in issued:
                problems.append("%s: no token issued by the token service" % what)
            elif issued[r.jti] != self.root:
                problems.append("%s: token fetched for %r, not %r" % (what, issued[r.jti],
                                                                       self.root))
            elif r.jti in seen:
                problems.append("%s: reuses the token of request %d (jti %s)"
                                % (what, seen[r.jti], r.jti))
            seen.setdefault(r.jti, i)
        return problems

    def assert_fresh_tokens(self):
        problems = self.fresh_token_problems()
        assert not problems, "\n".join(problems)
