"""Every way into and out of the module, repeated: no memory or references stay behind.

Each case of CASES is one call (wrong arguments, a failing statement of a body
with a stubbed dependency, a failing class creation, or a normal run); it is
repeated N times and the interpreter's allocated blocks (or, when the
allocator is plain malloc, the bytes traced by tracemalloc) and the reference
counts of the argument objects must come back to their level.
"""
import gc
import subprocess
import sys
import textwrap
import tracemalloc
import types
import weakref

import pytest

import firefox
from qa_fakes import FakeGoogle
from stubs import Stubs, entry_lines

REAL_GET_AUTH_TOKEN = firefox.get_auth_token
PLAIN_MALLOC = sys.getallocatedblocks() == 0
N = 500 if PLAIN_MALLOC else 2000


class WStr(str):
    """A str that can be watched with a weak reference."""


class Truthy:
    def __bool__(self):
        return True


class BadBool:
    def __bool__(self):
        raise ValueError("no truth")


# Argument objects whose reference counts are watched.
P = WStr("/profiles/sweep")
W = 10 ** 20 + 1
H = Truthy()
R = WStr("http://127.0.0.1:9")
F = WStr("/tmp/sweep.png")
A = WStr("http://127.0.0.1:8")
PROBES = (P, W, H, R, F, A)


# -- subclasses whose attributes misbehave --------------------------------
def _flaky(name, ok_reads):
    """A property that stores on set and fails from read number ok_reads + 1 on."""
    def get(self):
        n = self.__dict__.get("_reads_" + name, 0) + 1
        self.__dict__["_reads_" + name] = n
        if n > ok_reads:
            raise AttributeError("unreadable " + name)
        return self.__dict__["_" + name]

    def put(self, value):
        self.__dict__["_" + name] = value

    return property(get, put)


class LocalProfileGone(firefox.LocalFirefox):
    profile = _flaky("profile", 1)      # line 33 reads it, line 46 fails


class LocalOptionsGone(firefox.LocalFirefox):
    options = _flaky("options", 0)      # headless false: first read at line 47


class GcrOptionsGone(firefox.GcrFirefox):
    options = _flaky("options", 0)      # line 65


class GcrProfileGone(firefox.GcrFirefox):
    profile = _flaky("profile", 1)      # line 66


# -- bases for the hub connection class --------------------------------------
def namespace_meta(mode):
    class Namespace(dict):
        def __getitem__(self, key):
            if key == "classmethod" and mode == "lookup":
                raise LookupError("lookup of classmethod")
            return dict.__getitem__(self, key)

        def __setitem__(self, key, value):
            if (mode, key) in (("store", "get_remote_connection_headers"), ("module", "__module__")):
                raise RuntimeError("store of " + key)
            dict.__setitem__(self, key, value)

    class Meta(type):
        @classmethod
        def __prepare__(mcs, name, bases, **kw):
            ns = Namespace()
            if mode == "decorator":
                dict.__setitem__(ns, "classmethod", _raising_decorator)
            return ns

        def __new__(mcs, name, bases, ns, **kw):
            if mode == "new" and name == "RemoteConnectionV2":
                raise RuntimeError("metaclass refuses")
            return super().__new__(mcs, name, bases, dict(ns), **kw)

    return Meta


def _raising_decorator(function):
    raise RuntimeError("decorator refuses")


def base_with(s, mode):
    """A replacement for remote_connection.RemoteConnection that fails class creation."""
    if mode == "prepare_raises":
        class M(type):
            @classmethod
            def __prepare__(mcs, name, bases, **kw):
                raise LookupError("prepare")
        return M("B", (s.RemoteConnection,), {})
    if mode == "prepare_int":
        class M(type):
            @classmethod
            def __prepare__(mcs, name, bases, **kw):
                return 5
        return M("B", (s.RemoteConnection,), {})
    if mode in ("lookup", "decorator", "store", "module", "new"):
        return namespace_meta(mode)("B", (s.RemoteConnection,), {})
    if mode == "mro_raises":
        class X:
            def __mro_entries__(self, bases):
                raise RuntimeError("mro entries")
        return X()
    if mode == "conflict":
        class M1(type):
            pass

        class M2(type):
            pass
        pair = [M1("A1", (), {}), M2("A2", (), {})]

        class X:
            def __mro_entries__(self, bases):
                return pair
        return X()
    if mode == "eq_raises":
        target = s.RemoteConnection

        class X:
            def __mro_entries__(self, bases):
                return [target]

            def __eq__(self, other):
                raise RuntimeError("no comparison")
            __hash__ = object.__hash__
        return X()
    if mode == "orig_bases":
        target = s.RemoteConnection

        class X:
            def __mro_entries__(self, bases):
                return [target]
        return X()
    if mode == "init_subclass_raises":
        class B(s.RemoteConnection):
            def __init_subclass__(cls, **kw):
                raise RuntimeError("init subclass")
        return B
    if mode == "init_subclass_calls_hook":
        class B(s.RemoteConnection):
            def __init_subclass__(cls, **kw):
                cls.get_remote_connection_headers("u")
        return B
    raise AssertionError(mode)


# -- the sweep table --------------------------------------------------------
# Each builder takes (s, g, conn_class) and returns a call; each row gives the
# exception the call raises (None: it succeeds) and the line of the module's
# outermost traceback entry (None: no entry of the module).
def _gcr(s, cls=None, root=R, headless=False):
    cls = cls or firefox.GcrFirefox
    return lambda: cls(P, W, W, headless, root)


def _local(cls=None, headless=False):
    cls = cls or firefox.LocalFirefox
    return lambda: cls(P, W, W, headless)


def _set(s, *spec):
    s.set(*spec)


def _fail(s, op, exc):
    s.fail(op, exc)


def _seq(*steps):
    """Runs setup steps, returns the last value."""
    return steps[-1]


def _hook(conn_class):
    return conn_class.get_remote_connection_headers


GAT = lambda: firefox.get_auth_token  # noqa: E731  (looked up at call time)

CASES = [
    # argument binding
    ("gat()", lambda s, g, c: lambda: GAT()(), TypeError, None),
    ("gat(a, a)", lambda s, g, c: lambda: GAT()(A, A), TypeError, None),
    ("gat(a, target_audience=a)", lambda s, g, c: lambda: GAT()(A, target_audience=A), TypeError, None),
    ("gat(a, x=)", lambda s, g, c: lambda: GAT()(A, x=A), TypeError, None),
    ("gat(**{1: a})", lambda s, g, c: lambda: GAT()(**{1: A}), TypeError, None),
    ("Firefox()", lambda s, g, c: lambda: firefox.Firefox(), TypeError, None),
    ("Firefox(p, w)", lambda s, g, c: lambda: firefox.Firefox(P, W), TypeError, None),
    ("Firefox(6 args)", lambda s, g, c: lambda: firefox.Firefox(P, W, W, H, H), TypeError, None),
    ("Firefox(dup headless)", lambda s, g, c: lambda: firefox.Firefox(P, W, W, H, headless=H), TypeError, None),
    ("Firefox.__init__()", lambda s, g, c: lambda: firefox.Firefox.__init__(), TypeError, None),
    ("LocalFirefox(gcr_root=)", lambda s, g, c: lambda: firefox.LocalFirefox(P, W, W, H, gcr_root=R), TypeError, None),
    ("LocalFirefox(5 args)", lambda s, g, c: lambda: firefox.LocalFirefox(P, W, W, H, R), TypeError, None),
    ("LocalFirefox(dup)", lambda s, g, c: lambda: firefox.LocalFirefox(P, W, W, H, headless=H), TypeError, None),
    ("GcrFirefox(4 args)", lambda s, g, c: lambda: firefox.GcrFirefox(P, W, W, H), TypeError, None),
    ("GcrFirefox(dup)", lambda s, g, c: lambda: firefox.GcrFirefox(P, W, W, H, R, gcr_root=R), TypeError, None),
    ("GcrFirefox(7 args)", lambda s, g, c: lambda: firefox.GcrFirefox(P, W, W, H, R, R), TypeError, None),
    ("shot()", lambda s, g, c: firefox.Firefox(P, W, W, H).get_screen_shot, TypeError, None),
    ("shot(f, f)", lambda s, g, c: (lambda o: lambda: o.get_screen_shot(F, F))(firefox.Firefox(P, W, W, H)), TypeError, None),
    ("shot(x=)", lambda s, g, c: (lambda o: lambda: o.get_screen_shot(F, x=F))(firefox.Firefox(P, W, W, H)), TypeError, None),
    ("hook()", lambda s, g, c: _hook(c), TypeError, None),
    ("hook(1, 2, 3)", lambda s, g, c: lambda: _hook(c)(1, 2, 3), TypeError, None),
    ("hook(x=)", lambda s, g, c: lambda: _hook(c)(1, x=2), TypeError, None),
    ("hook(1, parsed_url=)", lambda s, g, c: lambda: _hook(c)(1, parsed_url=2), TypeError, None),
    # get_auth_token, each failing line
    ("gat: no google", lambda s, g, c: _seq(s.delete("google"), lambda: GAT()(A)), NameError, 22),
    ("gat: google.auth missing", lambda s, g, c: _seq(s.set("google", types.SimpleNamespace()), lambda: GAT()(A)), AttributeError, 22),
    ("gat: default raises", lambda s, g, c: _seq(g.fail.update(default=RuntimeError("d")), lambda: GAT()(A)), RuntimeError, 22),
    ("gat: default 3 items", lambda s, g, c: _seq(setattr(g, "default_result", (1, 2, 3)), lambda: GAT()(A)), ValueError, 22),
    ("gat: default 1 item", lambda s, g, c: _seq(setattr(g, "default_result", (1,)), lambda: GAT()(A)), ValueError, 22),
    ("gat: default ()", lambda s, g, c: _seq(setattr(g, "default_result", ()), lambda: GAT()(A)), ValueError, 22),
    ("gat: default None", lambda s, g, c: _seq(setattr(g, "default_result", 0), lambda: GAT()(A)), TypeError, 22),
    ("gat: default bad iter", lambda s, g, c: _seq(setattr(g, "default_result", BadIter()), lambda: GAT()(A)), TypeError, 22),
    ("gat: default iter raises", lambda s, g, c: _seq(setattr(g, "default_result", RaisingIter()), lambda: GAT()(A)), RuntimeError, 22),
    ("gat: Request raises", lambda s, g, c: _seq(g.fail.update(Request=RuntimeError("r")), lambda: GAT()(A)), RuntimeError, 23),
    ("gat: no refresh", lambda s, g, c: _seq(setattr(g, "default_result", (None, "p")), lambda: GAT()(A)), AttributeError, 24),
    ("gat: refresh raises", lambda s, g, c: _seq(g.fail.update(refresh=RuntimeError("f")), lambda: GAT()(A)), RuntimeError, 24),
    ("gat: fetch raises", lambda s, g, c: _seq(g.fail.update(fetch_id_token=RuntimeError("t")), lambda: GAT()(A)), RuntimeError, 25),
    ("gat: token bytes", lambda s, g, c: _seq(setattr(g, "token", b"x"), lambda: GAT()(A)), TypeError, 26),
    # Firefox.__init__ and get_screen_shot
    ("Firefox: self refuses driver", lambda s, g, c: lambda: firefox.Firefox.__init__(object(), P, W, W, H), AttributeError, 31),
    ("Firefox: no FirefoxProfile", lambda s, g, c: _seq(s.delete("FirefoxProfile"), lambda: firefox.Firefox(P, W, W, H)), NameError, 32),
    ("Firefox: FirefoxProfile raises", lambda s, g, c: _seq(s.fail("FirefoxProfile", RuntimeError("p")), lambda: firefox.Firefox(P, W, W, H)), RuntimeError, 32),
    ("Firefox: no set_preference", lambda s, g, c: _seq(s.set("FirefoxProfile", lambda p: object()), lambda: firefox.Firefox(P, W, W, H)), AttributeError, 33),
    ("Firefox: set_preference raises", lambda s, g, c: _seq(s.fail("set_preference", RuntimeError("s")), lambda: firefox.Firefox(P, W, W, H)), RuntimeError, 33),
    ("Firefox: no FirefoxOptions", lambda s, g, c: _seq(s.delete("FirefoxOptions"), lambda: firefox.Firefox(P, W, W, H)), NameError, 34),
    ("Firefox: FirefoxOptions raises", lambda s, g, c: _seq(s.fail("FirefoxOptions", RuntimeError("o")), lambda: firefox.Firefox(P, W, W, H)), RuntimeError, 34),
    ("Firefox: headless truth raises", lambda s, g, c: lambda: firefox.Firefox(P, W, W, BadBool()), ValueError, 35),
    ("Firefox: add_argument raises", lambda s, g, c: _seq(s.fail("add_argument", RuntimeError("a")), lambda: firefox.Firefox(P, W, W, H)), RuntimeError, 36),
    ("shot: driver None", lambda s, g, c: (lambda o: lambda: o.get_screen_shot(F))(firefox.Firefox(P, W, W, H)), AttributeError, 39),
    ("shot: save raises", lambda s, g, c: _seq(s.fail("save_screenshot", RuntimeError("x")), (lambda o: lambda: o.get_screen_shot(F))(firefox.LocalFirefox(P, W, W, H))), RuntimeError, 39),
    # LocalFirefox.__init__
    ("Local: foreign self", lambda s, g, c: lambda: firefox.LocalFirefox.__init__(firefox.Firefox(P, W, W, H), P, W, W, H), TypeError, 44),
    ("Local: base fails", lambda s, g, c: _seq(s.fail("FirefoxOptions", RuntimeError("o")), _local()), RuntimeError, 44),
    ("Local: no webdriver", lambda s, g, c: _seq(s.delete("webdriver"), _local()), NameError, 45),
    ("Local: webdriver.Firefox missing", lambda s, g, c: _seq(s.set("webdriver", types.SimpleNamespace()), _local()), AttributeError, 45),
    ("Local: driver raises", lambda s, g, c: _seq(s.fail("webdriver.Firefox", RuntimeError("w")), _local()), RuntimeError, 45),
    ("Local: profile unreadable", lambda s, g, c: _local(LocalProfileGone), AttributeError, 46),
    ("Local: options unreadable", lambda s, g, c: _local(LocalOptionsGone), AttributeError, 47),
    ("Local: no set_window_size", lambda s, g, c: _seq(s.set(s.webdriver, "Firefox", lambda **kw: object()), _local()), AttributeError, 48),
    ("Local: set_window_size raises", lambda s, g, c: _seq(s.fail("set_window_size", RuntimeError("z")), _local()), RuntimeError, 48),
    # GcrFirefox.__init__
    ("Gcr: foreign self", lambda s, g, c: lambda: firefox.GcrFirefox.__init__(firefox.Firefox(P, W, W, H), P, W, W, H, R), TypeError, 53),
    ("Gcr: base fails", lambda s, g, c: _seq(s.fail("FirefoxProfile", RuntimeError("p")), _gcr(s)), RuntimeError, 53),
    ("Gcr: no remote_connection", lambda s, g, c: _seq(s.delete("remote_connection"), _gcr(s)), NameError, 55),
    ("Gcr: no RemoteConnection", lambda s, g, c: _seq(s.set("remote_connection", types.SimpleNamespace()), _gcr(s)), AttributeError, 55),
    ] + [
    ("Gcr: class creation " + mode,
     (lambda mode: lambda s, g, c: _seq(s.set(s.remote_connection, "RemoteConnection", base_with(s, mode)), _gcr(s)))(mode),
     exc, 55)
    for mode, exc in [
        ("prepare_raises", LookupError), ("prepare_int", TypeError), ("lookup", LookupError),
        ("decorator", RuntimeError), ("store", RuntimeError), ("module", RuntimeError), ("new", RuntimeError),
        ("mro_raises", RuntimeError), ("conflict", TypeError), ("eq_raises", RuntimeError),
        ("init_subclass_raises", RuntimeError), ("init_subclass_calls_hook", NameError),
    ]
] + [
    ("Gcr: gcr_root None", lambda s, g, c: _gcr(s, root=None), TypeError, 62),
    ("Gcr: connection raises", lambda s, g, c: _seq(s.fail("RemoteConnection", RuntimeError("c")), _gcr(s)), RuntimeError, 62),
    ("Gcr: no webdriver", lambda s, g, c: _seq(s.delete("webdriver"), _gcr(s)), NameError, 63),
    ("Gcr: Remote raises", lambda s, g, c: _seq(s.fail("webdriver.Remote", RuntimeError("r")), _gcr(s)), RuntimeError, 63),
    ("Gcr: options unreadable", lambda s, g, c: _gcr(s, GcrOptionsGone), AttributeError, 65),
    ("Gcr: profile unreadable", lambda s, g, c: _gcr(s, GcrProfileGone), AttributeError, 66),
    ("Gcr: set_window_size raises", lambda s, g, c: _seq(s.fail("set_window_size", RuntimeError("z")), _gcr(s)), RuntimeError, 68),
    # the header hook
    ("hook: base raises", lambda s, g, c: _seq(setattr(s, "base_headers", _raise_runtime), lambda: _hook(c)("u")), RuntimeError, 58),
    ("hook: foreign cls", lambda s, g, c: lambda: c.__dict__["get_remote_connection_headers"].__func__(int, "u"), TypeError, 58),
    ("hook: no get_auth_token", lambda s, g, c: _seq(s.delete("get_auth_token"), lambda: _hook(c)("u")), NameError, 59),
    ("hook: token fails", lambda s, g, c: _seq(g.fail.update(fetch_id_token=RuntimeError("t")), lambda: _hook(c)("u")), RuntimeError, 59),
    ("hook: headers None", lambda s, g, c: _seq(setattr(s, "base_headers", lambda u, k: None), lambda: _hook(c)("u")), TypeError, 59),
    ("hook: headers list", lambda s, g, c: _seq(setattr(s, "base_headers", lambda u, k: [1]), lambda: _hook(c)("u")), TypeError, 59),
    ("hook: headers refuse", lambda s, g, c: _seq(setattr(s, "base_headers", lambda u, k: RefusingDict()), lambda: _hook(c)("u")), RuntimeError, 59),
    # main paths
    ("ok: get_auth_token", lambda s, g, c: lambda: GAT()(A), None, None),
    ("ok: get_auth_token by keyword", lambda s, g, c: lambda: GAT()(target_audience=A), None, None),
    ("ok: Firefox", lambda s, g, c: lambda: firefox.Firefox(P, W, W, H, extra=A), None, None),
    ("ok: Firefox not headless", lambda s, g, c: lambda: firefox.Firefox(P, W, W, False), None, None),
    ("ok: LocalFirefox", lambda s, g, c: _local(headless=True), None, None),
    ("ok: GcrFirefox", lambda s, g, c: _gcr(s, headless=True), None, None),
    ("ok: GcrFirefox orig bases", lambda s, g, c: _seq(s.set(s.remote_connection, "RemoteConnection", base_with(s, "orig_bases")), _gcr(s)), None, None),
    ("ok: shot", lambda s, g, c: (lambda o: lambda: o.get_screen_shot(F))(quiet_driver(firefox.LocalFirefox(P, W, W, H))), None, None),
    ("ok: hook", lambda s, g, c: lambda: _hook(c)("u"), None, None),
    ("ok: hook keep_alive", lambda s, g, c: lambda: _hook(c)(parsed_url="u", keep_alive=True), None, None),
    ("ok: hook via instance", lambda s, g, c: (lambda i: lambda: i.get_remote_connection_headers("u"))(c("http://127.0.0.1:7/wd/hub")), None, None),
    ("ok: hook via subclass", lambda s, g, c: (lambda k: lambda: k.get_remote_connection_headers("u"))(type("Sub", (c,), {})), None, None),
    ("ok: __get__", lambda s, g, c: lambda: firefox.Firefox.__dict__["get_screen_shot"].__get__(H, type(H)), None, None),
]


class BadIter:
    def __iter__(self):
        return 5


class RaisingIter:
    def __iter__(self):
        return self

    def __next__(self):
        raise RuntimeError("next")


class RefusingDict(dict):
    def __setitem__(self, key, value):
        raise RuntimeError("refuse " + key)


def quiet_driver(session):
    """Gives the session a driver that keeps nothing of its calls."""
    session.driver = types.SimpleNamespace(save_screenshot=lambda filename: True)
    return session


def _raise_runtime(*args):
    raise RuntimeError("base headers")


@pytest.fixture
def env():
    with Stubs() as s:
        g = FakeGoogle()
        s.set("get_auth_token", REAL_GET_AUTH_TOKEN)
        s.set("google", g.package)
        session = firefox.GcrFirefox(P, W, W, False, R)
        conn_class = type(session.driver.args[0])
        del session
        s.reset()
        yield s, g, conn_class


def _run(call, expected, line):
    """One call; checks what it raised. Returns nothing that refers to the call."""
    try:
        call()
    except BaseException as exc:  # noqa: B902 - any escape is checked below
        if expected is None or not isinstance(exc, expected):
            raise
        # The stubs raise one exception object again and again: start it afresh.
        tb, exc.__traceback__, exc.__context__ = exc.__traceback__, None, None
        if line is not None:
            entries = entry_lines(exc.with_traceback(tb))
            exc.__traceback__ = None
            assert entries and entries[0][1] == line, entries
        elif expected is TypeError:
            assert entry_lines(exc) == [], entry_lines(exc)
    else:
        assert expected is None, "no %s raised" % expected.__name__


def _level():
    gc.collect()
    return tracemalloc.get_traced_memory()[0] if PLAIN_MALLOC else sys.getallocatedblocks()


@pytest.mark.parametrize("name,build,expected,line", CASES, ids=[c[0] for c in CASES])
def test_sweep(env, name, build, expected, line):
    s, g, conn_class = env
    call = build(s, g, conn_class)
    for _ in range(50):   # warm-up: caches, kept frames, interned names
        _run(call, expected, line)
        s.reset()
    if PLAIN_MALLOC:
        tracemalloc.start()
    growth = []
    try:
        for _ in range(2):   # the smaller growth of two rounds: dict resizes and the like come and go
            before = _level()
            refs = [sys.getrefcount(p) for p in PROBES]
            for _ in range(N):
                _run(call, expected, line)
                s.reset()
            after = _level()
            refs_after = [sys.getrefcount(p) for p in PROBES]
            growth.append((after - before, before, after))
            assert refs_after == refs, "%s: argument reference counts %s -> %s" % (name, refs, refs_after)
    finally:
        if PLAIN_MALLOC:
            tracemalloc.stop()
    # One object kept per call would be N blocks (pymalloc) or >= 32 * N bytes (plain malloc).
    bound = N * 24 if PLAIN_MALLOC else N // 10
    least = min(growth)
    assert least[0] < bound, "%s: %d -> %d over %d calls" % (name, least[1], least[2], N)


# -- what an unreferenced construction leaves: nothing ------------------------
@pytest.mark.parametrize("failure", [None, "webdriver.Remote", "set_window_size", "store"])
def test_connection_class_collected(env, failure):
    s, g, _ = env
    if failure == "store":
        s.set(s.remote_connection, "RemoteConnection", base_with(s, "store"))
    elif failure:
        s.fail(failure, RuntimeError(failure))
    root = WStr("http://127.0.0.1:5")
    watch = [weakref.ref(root)]
    try:
        session = firefox.GcrFirefox(P, W, W, False, root)
    except RuntimeError as exc:
        assert failure
        del exc
    else:
        assert failure is None
        conn = session.driver.args[0]
        cls = type(conn)
        fn = cls.__dict__["get_remote_connection_headers"].__func__
        cells = fn.__closure__
        assert cells[0].cell_contents is cls and cells[1].cell_contents is root
        for _ in range(3):
            cls.get_remote_connection_headers("u")
        watch += [weakref.ref(cls), weakref.ref(conn), weakref.ref(fn)]
        del session, conn, cls, fn, cells
    if failure in ("webdriver.Remote", "set_window_size"):
        watch.append(weakref.ref(s.connection()))
    s.reset()
    del root
    gc.collect()
    assert [w() for w in watch] == [None] * len(watch)


def _capture_into(box):
    def capture(*args, **kwargs):
        frame = sys._getframe(1)
        box.append((frame, frame.f_lineno))
        return kwargs.get("_result")
    return capture


@pytest.mark.parametrize("body", ["get_auth_token", "Firefox.__init__", "get_screen_shot",
                                  "LocalFirefox.__init__", "GcrFirefox.__init__", "hook"])
def test_kept_frames_hold_nothing(env, body):
    s, g, conn_class = env
    box = []
    g.on_call = lambda op, frame: box.append((frame, frame.f_lineno)) \
        if op == "fetch_id_token" and body == "get_auth_token" else None
    inner = {"Firefox.__init__": ("FirefoxProfile", "__init__", 32),
             "LocalFirefox.__init__": ("webdriver.Firefox", "__init__", 45),
             "GcrFirefox.__init__": ("webdriver.Remote", "__init__", 63)}
    arg = WStr("http://127.0.0.1:3")
    watch = weakref.ref(arg)
    if body in inner:
        op = inner[body][0]
        original = {"FirefoxProfile": s.FirefoxProfile, "webdriver.Firefox": s.webdriver.Firefox,
                    "webdriver.Remote": s.webdriver.Remote}[op]

        def wrapped(*a, **k):
            frame = sys._getframe(1)
            box.append((frame, frame.f_lineno))
            return original(*a, **k)
        if op == "FirefoxProfile":
            s.set("FirefoxProfile", wrapped)
        else:
            s.set(s.webdriver, op.split(".")[1], wrapped)
        cls = {"Firefox.__init__": firefox.Firefox, "LocalFirefox.__init__": firefox.LocalFirefox}.get(body)
        call = (lambda: cls(arg, W, W, H)) if cls else (lambda: firefox.GcrFirefox(arg, W, W, H, arg))
        name, line = inner[body][1:]
    elif body == "get_auth_token":
        call, name, line = (lambda: firefox.get_auth_token(arg)), "get_auth_token", 25
    elif body == "get_screen_shot":
        obj = firefox.Firefox(P, W, W, H)
        obj.driver = types.SimpleNamespace(save_screenshot=_capture_into(box))
        call, name, line = (lambda: obj.get_screen_shot(arg)), "get_screen_shot", 39
    else:
        class Base(s.RemoteConnection):
            @classmethod
            def get_remote_connection_headers(cls, parsed_url, keep_alive=False):
                frame = sys._getframe(1)
                box.append((frame, frame.f_lineno))
                return {}
        s.set(s.remote_connection, "RemoteConnection", Base)
        hook_class = type(firefox.GcrFirefox(P, W, W, H, R).driver.args[0])
        call, name, line = (lambda: hook_class.get_remote_connection_headers(arg, arg)), \
            "get_remote_connection_headers", 58
    for _ in range(3):
        call()
    assert len(box) == 3
    for frame, line_seen in box:
        assert frame.f_code.co_name == name and frame.f_code.co_filename == firefox.__file__
        assert line_seen == line
        assert frame.f_locals == {}
        assert frame.f_back is None
    s.reset()
    box.clear()
    call = None
    del arg
    gc.collect()
    assert watch() is None, "an argument outlived its calls: %r" % (gc.get_referrers(watch()),)


# -- failed imports, through the extension loader itself ----------------------
IMPORT_SWEEP = textwrap.dedent(r"""
    import gc, importlib.machinery, importlib.util, sys, types, tracemalloc, warnings
    warnings.simplefilter("ignore")
    import selenium.webdriver, selenium.webdriver.firefox.options, selenium.webdriver.common.by
    import selenium.webdriver.remote.remote_connection, selenium.webdriver.common.keys
    import google.auth, google.oauth2.id_token, google.auth.transport.requests, bs4
    origin = importlib.util.find_spec("firefox").origin
    print("origin", origin)
    loader = importlib.machinery.ExtensionFileLoader("firefox", origin)
    spec = importlib.util.spec_from_file_location("firefox", origin, loader=loader)
    n, line, name, stand_in = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    plain = sys.getallocatedblocks() == 0
    saved = sys.modules.get(name)

    def level():
        gc.collect()
        return tracemalloc.get_traced_memory()[0] if plain else sys.getallocatedblocks()

    def attempt():
        sys.modules[name] = None if stand_in == "none" else types.ModuleType(name)
        try:
            loader.create_module(spec)
        except ImportError as exc:
            tb = exc.__traceback__
            while tb.tb_next is not None and tb.tb_frame.f_code.co_name != "<module firefox>":
                tb = tb.tb_next
            assert tb.tb_frame.f_code.co_name == "<module firefox>", tb.tb_frame.f_code
            assert tb.tb_lineno == line, tb.tb_lineno
        else:
            raise AssertionError("import succeeded")
        finally:
            sys.modules[name] = saved
        assert "firefox" not in sys.modules

    for _ in range(50):
        attempt()
    if plain:
        tracemalloc.start()
    before = level()
    for _ in range(n):
        attempt()
    after = level()
    module = loader.create_module(spec)
    assert module.Firefox.__name__ == "Firefox" and sys.modules["firefox"] is module
    module.__package__ = ""   # as the import system does first (see test_loader_made_module_survives_gc)
    print("levels", before, after, "plain" if plain else "blocks")
""")


@pytest.mark.parametrize("name,stand_in,line", [
    ("time", "none", 1), ("base64", "empty", 3), ("google.auth", "none", 6),
    ("selenium.webdriver.common.keys", "none", 14), ("bs4", "empty", 15),
])
def test_failed_imports_leave_nothing(name, stand_in, line):
    n = 300 if PLAIN_MALLOC else 1000
    proc = subprocess.run([sys.executable, "-c", IMPORT_SWEEP, str(n), str(line), name, stand_in],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, "child exited with %d (signal %s)\n%s\n%s" % (
        proc.returncode, -proc.returncode if proc.returncode < 0 else None, proc.stdout, proc.stderr[-4000:])
    origin = proc.stdout.split("origin ", 1)[1].split("\n", 1)[0]
    assert origin == firefox.__spec__.origin
    before, after, unit = proc.stdout.split("levels ", 1)[1].split()
    bound = n * 8 if unit == "plain" else n // 10
    assert int(after) - int(before) < bound, (before, after, unit)


def test_loader_made_module_survives_gc():
    """A module made by the extension loader, before any attribute is assigned, through a full collection."""
    code = ("import gc, importlib.machinery as m, importlib.util as u, warnings\n"
            "warnings.simplefilter('ignore')\n"
            "o = u.find_spec('firefox').origin\n"
            "l = m.ExtensionFileLoader('firefox', o)\n"
            "mod = l.create_module(u.spec_from_file_location('firefox', o, loader=l))\n"
            "gc.collect()\n"
            "mod.__package__ = ''\n"
            "assert mod.__file__.endswith('/firefox.py')\n")
    proc = subprocess.run([sys.executable, "-X", "faulthandler", "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, "child exited with %d (signal %s)\n%s" % (
        proc.returncode, -proc.returncode if proc.returncode < 0 else None, proc.stderr[-3000:])
