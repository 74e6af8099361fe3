"""Fakes for the sweep, concurrency and fuzz tests, next to `stubs.Stubs`.

- `FakeGoogle`: a stand-in for the `google` package that `get_auth_token`
  walks (`google.auth.default`, `google.auth.transport.requests.Request`,
  `google.oauth2.id_token.fetch_id_token`); `fail[op] = exc` makes an op raise,
  `default_result` / `token` change what comes back; `yield_gil` makes every
  call do `time.sleep(0)` first; `on_call(op, caller_frame)` is a hook.
- `FrameGuard`: callees call `guard.enter(marker)` / `guard.leave(...)`
  around their own run; it checks that the caller's frame is used by one
  call (marker) at a time, holding the frame while the callee runs, so that
  ids cannot be reused during the check.
- `block_real_dependencies()`: the real Google and Selenium calls that would
  ask for credentials or start a browser raise instead, so that a body that
  reads the wrong namespace fails rather than reaching them.
"""
import sys
import threading
import time
import types


def _real_dependency(*args, **kwargs):
    raise RuntimeError("a real dependency was reached")


def block_real_dependencies():
    import google.auth
    import google.oauth2.id_token
    import selenium.webdriver
    import selenium.webdriver.firefox.options

    google.auth.default = google.oauth2.id_token.fetch_id_token = _real_dependency
    selenium.webdriver.Firefox = selenium.webdriver.Remote = selenium.webdriver.FirefoxProfile = _real_dependency
    selenium.webdriver.firefox.options.Options = _real_dependency


class FakeCredentials:
    def __init__(self, owner):
        self._owner = owner

    def refresh(self, request):
        frame = self._owner._guarded(sys._getframe(1))
        try:
            self._owner._hit("refresh", 2)
            return "refreshed"
        finally:
            self._owner._release(frame)


class FakeGoogle:
    OPS = ("default", "Request", "refresh", "fetch_id_token")

    def __init__(self, yield_gil=False):
        self.yield_gil = yield_gil
        self.fail = {}
        self.default_result = None      # None: (FakeCredentials, "project")
        self.token = None               # None: "tok:" + audience
        self.on_call = None
        self.guard = None               # a FrameGuard, with marker() naming the current call
        self.marker = None
        self.scopes_seen = []
        self.record_scopes = False
        transport = types.SimpleNamespace(requests=types.SimpleNamespace(Request=self._request))
        self.auth = types.SimpleNamespace(default=self._default, transport=transport)
        self.oauth2 = types.SimpleNamespace(id_token=types.SimpleNamespace(fetch_id_token=self._fetch))
        self.package = types.SimpleNamespace(auth=self.auth, oauth2=self.oauth2)

    def _hit(self, op, depth):
        if self.on_call is not None:
            self.on_call(op, sys._getframe(depth))
        if self.yield_gil:
            time.sleep(0)
        exc = self.fail.get(op)
        if exc is not None:
            raise exc

    def _guarded(self, frame):
        if self.guard is not None:
            self.guard.enter(self.marker(), frame)
        return frame

    def _release(self, frame):
        if self.guard is not None:
            self.guard.leave(frame)

    def _default(self, scopes=None):
        frame = self._guarded(sys._getframe(1))
        try:
            return self._default_result(scopes)
        finally:
            self._release(frame)

    def _default_result(self, scopes):
        self._hit("default", 3)
        if self.record_scopes:
            self.scopes_seen.append(list(scopes))
        if self.default_result is None:
            return FakeCredentials(self), "project"
        return self.default_result

    def _request(self):
        frame = self._guarded(sys._getframe(1))
        try:
            self._hit("Request", 2)
            return object()
        finally:
            self._release(frame)

    def _fetch(self, request, audience):
        frame = self._guarded(sys._getframe(1))
        try:
            self._hit("fetch_id_token", 2)
            if self.token is None:
                return "tok:%s" % (audience,)
            return self.token
        finally:
            self._release(frame)


class FrameGuard:
    """Records which call uses which caller frame, while the callee runs."""

    def __init__(self):
        self._lock = threading.Lock()
        self._owner = {}    # id(frame) -> [frame, marker, depth]
        self.conflicts = []
        self.checks = 0

    def enter(self, marker, frame):
        with self._lock:
            self.checks += 1
            entry = self._owner.get(id(frame))
            if entry is None:
                self._owner[id(frame)] = [frame, marker, 1]
            elif entry[1] == marker:
                entry[2] += 1
            else:
                self.conflicts.append((frame.f_code.co_name, entry[1], marker))
                entry[2] += 1

    def leave(self, frame):
        with self._lock:
            entry = self._owner.get(id(frame))
            if entry is not None:
                entry[2] -= 1
                if entry[2] == 0:
                    del self._owner[id(frame)]

    def busy(self):
        with self._lock:
            return len(self._owner)
