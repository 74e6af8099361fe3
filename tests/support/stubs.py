"""Stand-ins for the Selenium and google-auth objects that `firefox` calls.

One `Stubs` object puts small recording fakes into the module namespace of
`firefox` and takes them out again:

    s = Stubs().install()          # or the `stubs` fixture of fixtures_stubs
    firefox.GcrFirefox("/p", 800, 600, True, "http://127.0.0.1:9")
    s.calls("webdriver.Remote")    # -> [Call(op, args, kwargs, target, where)]
    s.restore()

Installed names (all restored by `restore()`):

- `FirefoxProfile(path)` -> `StubProfile` (`.path`, `.preferences` dict)
- `FirefoxOptions()` -> `StubOptions` (`.arguments` list)
- `webdriver.Firefox(**kw)` and `webdriver.Remote(*a, **kw)` -> `StubDriver`
  (`.args`, `.kwargs`, `.window_sizes`, `.screenshots`); `save_screenshot`
  returns `s.screenshot_result`
- `remote_connection.RemoteConnection`: a fresh class per `Stubs`, available as
  `s.RemoteConnection`; `__init__(self, url, keep_alive=False)` stores `.url`
  and `.keep_alive`; the class method `get_remote_connection_headers(cls,
  parsed_url, keep_alive=False)` returns `s.base_headers(parsed_url,
  keep_alive)`, by default a fresh dict `{"Accept": "application/json"}`
- `get_auth_token(audience)` -> `s.token_for(audience)`, by default
  "Bearer token-for-<audience>"

Every call is appended to `s.events` as a `Call`; op names are the items of
`OPS` (plus those that `s.note`, `s.watch_webdriver()` and `s.watching(cls)`
add).  `s.fail(op, exc)` makes every later call of `op` raise a copy of `exc`
(after being recorded); `s.fail(op)` clears it.  `s.set(name, value)` and
`s.delete(name)` rebind or remove any module-level name of `firefox` (and
`s.set(obj, name, value)` any attribute of another object), undone by
`restore()`.  `s.reset()` forgets the recorded events (for loops).

Conveniences: `s.gcr(root, headless, width, height, path)` makes a GcrFirefox
and returns (session, its hub connection class); `s.connection()` is the last
hub connection object made; `s.watching(cls, fail)` is a subclass of a session
class whose instances note (and can fail) each driver/profile/options access;
`s.watch_webdriver()` notes lookups on `webdriver`.  `Boom` is the exception
that the watching subclasses raise.

Helpers: `module_entries(exc)` gives (code name, first line, line, frame) of
each traceback entry that the module added, outermost first; `entry_lines(exc)`
just (code name, line).  `block_growth(run)` measures `sys.getallocatedblocks()`
over many calls of `run` (reference leaks on a path show as growth);
`attempt(f, ...)` calls f and swallows its exception.  `run_isolated(func)` runs
a module-level function of a test file in a child interpreter and returns what
it returned, so that a crash shows as a failure.
"""
import collections
import copy
import json
import os
import subprocess
import sys
import types

Call = collections.namedtuple("Call", "op args kwargs target where")
Call.__doc__ = """One recorded call: op name, positional args, keyword args, the stub object
(self, or cls for the class method) and `where`: ((code name, current line), ...)
of the module's frames on the stack at that moment, innermost first."""

OPS = (
    "FirefoxProfile", "set_preference", "FirefoxOptions", "add_argument",
    "webdriver.Firefox", "webdriver.Remote", "set_window_size", "save_screenshot",
    "RemoteConnection", "get_remote_connection_headers", "get_auth_token",
)

_MISSING = object()


class Boom(Exception):
    """The exception that stubs and `Stubs.watching` raise when told to fail."""


class StubProfile:
    def __init__(self, stubs, path):
        self._stubs = stubs
        self.path = path
        self.preferences = {}

    def set_preference(self, key, value):
        self._stubs._hit("set_preference", (key, value), {}, self)
        self.preferences[key] = value


class StubOptions:
    def __init__(self, stubs):
        self._stubs = stubs
        self.arguments = []

    def add_argument(self, argument):
        self._stubs._hit("add_argument", (argument,), {}, self)
        self.arguments.append(argument)


class StubDriver:
    def __init__(self, stubs, args, kwargs):
        self._stubs = stubs
        self.args = args
        self.kwargs = kwargs
        self.window_sizes = []
        self.screenshots = []

    def set_window_size(self, width, height):
        self._stubs._hit("set_window_size", (width, height), {}, self)
        self.window_sizes.append((width, height))

    def save_screenshot(self, filename):
        self._stubs._hit("save_screenshot", (filename,), {}, self)
        self.screenshots.append(filename)
        return self._stubs.screenshot_result


def _make_remote_connection(stubs):
    class RemoteConnection:
        """Base of the hub connection class: records construction and header builds."""

        def __init__(self, *args, **kwargs):
            stubs._hit("RemoteConnection", args, kwargs, self)
            self.url, self.keep_alive = _connection_args(*args, **kwargs)

        @classmethod
        def get_remote_connection_headers(cls, *args, **kwargs):
            stubs._hit("get_remote_connection_headers", args, kwargs, cls)
            return stubs.base_headers(*_header_args(*args, **kwargs))

    return RemoteConnection


def _connection_args(url, keep_alive=False):
    return url, keep_alive


def _header_args(parsed_url, keep_alive=False):
    return parsed_url, keep_alive


class Stubs:
    def __init__(self, module=None):
        if module is None:
            import firefox as module
        self.module = module
        self.events = []
        self.errors = {}
        self.screenshot_result = True
        self.base_headers = lambda parsed_url, keep_alive: {"Accept": "application/json"}
        self.token_for = lambda audience: "Bearer token-for-%s" % (audience,)
        self.RemoteConnection = _make_remote_connection(self)
        self.webdriver = types.SimpleNamespace(Firefox=self._firefox_driver, Remote=self._remote_driver)
        self.remote_connection = types.SimpleNamespace(RemoteConnection=self.RemoteConnection)
        self._saved = []

    # -- recording -------------------------------------------------------
    def _hit(self, op, args, kwargs, target=None):
        self.note(op, args, kwargs, target)
        error = self.errors.get(op)
        if error is not None:
            raise copy.copy(error)  # a fresh exception each time: no traceback piles up

    def note(self, op, args=(), kwargs=None, target=None):
        """Append an event (also usable by tests for their own observations)."""
        self.events.append(Call(op, args, {} if kwargs is None else kwargs, target, _module_frames(self.module)))

    def watch_webdriver(self):
        """Record attribute lookups on the module's `webdriver` as "lookup webdriver.<name>"."""
        stubs, real = self, self.module.webdriver

        class Watched:
            def __getattr__(self, name):
                stubs.note("lookup webdriver." + name)
                return getattr(real, name)

        self.set("webdriver", Watched())

    def watching(self, base, fail=None):
        """Subclass of `base` noting each access of driver/profile/options on its
        instances as a "get <name>" or "set <name>" event (a set records the value).

        `fail` = (kind, name, n): the n-th access of that kind and name raises Boom."""
        stubs, counts = self, {}

        def seen(kind, name, value=None):
            if name in ("driver", "profile", "options"):
                stubs.note("%s %s" % (kind, name), (value,) if kind == "set" else ())
                counts[kind, name] = counts.get((kind, name), 0) + 1
                if fail == (kind, name, counts[kind, name]):
                    raise Boom("%s %s" % (kind, name))

        class Watching(base):
            def __setattr__(self, name, value):
                seen("set", name, value)
                super().__setattr__(name, value)

            def __getattribute__(self, name):
                seen("get", name)
                return super().__getattribute__(name)

        return Watching

    def calls(self, op):
        """The recorded calls of one op, oldest first."""
        return [c for c in self.events if c.op == op]

    def ops(self):
        """The op names of all recorded calls, in call order."""
        return [c.op for c in self.events]

    def fail(self, op, exc=None):
        if op not in OPS:
            raise ValueError("unknown op %r" % (op,))
        if exc is None:
            self.errors.pop(op, None)
        else:
            self.errors[op] = exc

    def reset(self):
        self.events.clear()

    # -- the fakes -------------------------------------------------------
    def FirefoxProfile(self, *args, **kwargs):
        self._hit("FirefoxProfile", args, kwargs)
        return StubProfile(self, *args, **kwargs)

    def FirefoxOptions(self, *args, **kwargs):
        self._hit("FirefoxOptions", args, kwargs)
        return StubOptions(self, *args, **kwargs)

    def _firefox_driver(self, *args, **kwargs):
        self._hit("webdriver.Firefox", args, kwargs)
        return StubDriver(self, args, kwargs)

    def _remote_driver(self, *args, **kwargs):
        self._hit("webdriver.Remote", args, kwargs)
        return StubDriver(self, args, kwargs)

    def get_auth_token(self, *args, **kwargs):
        self._hit("get_auth_token", args, kwargs)
        return self.token_for(*args, **kwargs)

    # -- patching ----------------------------------------------------------
    def set(self, *where):
        """set(name, value) on the module, or set(obj, name, value)."""
        obj, name, value = (self.module,) + where if len(where) == 2 else where
        self._save(obj, name)
        setattr(obj, name, value)

    def delete(self, name, obj=None):
        obj = self.module if obj is None else obj
        self._save(obj, name)
        if hasattr(obj, name):
            delattr(obj, name)

    def _save(self, obj, name):
        namespace = getattr(obj, "__dict__", None)
        order = list(namespace) if type(namespace) is dict else None
        self._saved.append((obj, name, namespace.get(name, _MISSING) if order is not None
                            else getattr(obj, name, _MISSING), order))

    def install(self):
        self.set("FirefoxProfile", self.FirefoxProfile)
        self.set("FirefoxOptions", self.FirefoxOptions)
        self.set("webdriver", self.webdriver)
        self.set("remote_connection", self.remote_connection)
        self.set("get_auth_token", self.get_auth_token)
        return self

    def restore(self):
        while self._saved:
            obj, name, old, order = self._saved.pop()
            if old is _MISSING:
                if name in getattr(obj, "__dict__", ()) or (order is None and hasattr(obj, name)):
                    delattr(obj, name)
            else:
                setattr(obj, name, old)
            if order is not None and list(vars(obj)) != order and set(vars(obj)) == set(order):
                # a deleted and restored name goes back to its place (namespace order is observable)
                namespace = vars(obj)
                items = [(key, namespace[key]) for key in order]
                namespace.clear()
                namespace.update(items)

    def __enter__(self):
        return self.install()

    def __exit__(self, *exc):
        self.restore()

    # -- conveniences ------------------------------------------------------
    def connection(self, index=-1):
        """The hub connection object made by a GcrFirefox construction."""
        return self.calls("RemoteConnection")[index].target

    def gcr(self, root="http://127.0.0.1:4444", headless=False, width=800, height=600, path="/profiles/p"):
        """A GcrFirefox session and its hub connection class."""
        session = self.module.GcrFirefox(path, width, height, headless, root)
        return session, type(self.connection())


def _module_frames(module):
    out = []
    frame = sys._getframe(1)
    while frame is not None:
        if frame.f_code.co_filename == module.__file__:
            out.append((frame.f_code.co_name, frame.f_lineno))
        frame = frame.f_back
    return tuple(out)


def module_entries(exc):
    """(code name, first line, line, frame) of each traceback entry of the module, outermost first."""
    import firefox
    out = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == firefox.__file__:
            out.append((code.co_name, code.co_firstlineno, tb.tb_lineno, tb.tb_frame))
        tb = tb.tb_next
    return out


def entry_lines(exc):
    """[(code name, line)] of the module's traceback entries, outermost first."""
    return [(name, line) for name, _, line, _ in module_entries(exc)]


def block_growth(run, rounds=2000, warmup=200):
    """Allocated blocks gained over `rounds` calls of `run`, after `warmup` calls and gc."""
    import gc
    for _ in range(warmup):
        run()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(rounds):
        run()
    gc.collect()
    return sys.getallocatedblocks() - before


def assert_blocks_steady(run, rounds=3000, bound=40):
    """Fails when `rounds` calls of `run` leave `bound` or more allocated blocks behind."""
    grown = block_growth(run, rounds)
    assert grown < bound, f"{grown} blocks left behind by {rounds} calls"


def attempt(func, *args, **kwargs):
    """Call func, swallowing any Exception (for loops over failure paths)."""
    try:
        func(*args, **kwargs)
    except Exception:
        pass


def run_isolated(func, timeout=120):
    """Run the module-level function `func` of a test file in a child interpreter.

    The function takes no arguments and returns something JSON can encode;
    the child's exit status must be 0, so a crash fails the caller."""
    path = sys.modules[func.__module__].__file__
    code = (
        "import json, runpy, sys\n"
        "sys.path.insert(0, %r)\n"
        "result = runpy.run_path(%r, run_name='isolated_case')[%r]()\n"
        "sys.stdout.write('\\n@@RESULT@@' + json.dumps(result))\n"
    ) % (os.path.dirname(__file__), path, func.__name__)
    proc = subprocess.run([sys.executable, "-X", "faulthandler", "-c", code],
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, "child exited with %d\n%s\n%s" % (proc.returncode, proc.stdout, proc.stderr)
    return json.loads(proc.stdout.rsplit("@@RESULT@@", 1)[1])
