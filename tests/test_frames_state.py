"""Frame state that tools change or read, and the reference counts of what the
module binds, returns and releases.

- A frame whose trace function a debugger dropped still shows the line of each
  later statement; clearing a failed call's frame releases its variables; after
  a failure `f_locals` is read afresh from the frame, as for a `def` frame.
- A frame that a callee holds through `sys._getframe` is never the frame of a
  later call.
- Values that the bodies bind, return or release (arguments, results, None,
  the module's `__name__`, a from-import value found through the submodule
  fallback) keep their reference counts across repeated calls and imports.
"""
import functools
import gc
import sys
import traceback
import types
import weakref
from pathlib import Path

import pytest

import firefox
from qa_fakes import FakeCredentials, FakeGoogle
from stubs import Boom, Stubs, attempt, entry_lines, module_entries
from subproc import fake, run_result

SUPPORT = Path(__file__).resolve().parent / "support"
GET_AUTH_TOKEN = firefox.get_auth_token
ROOT = "http://127.0.0.1:9"
PROFILE = "/profiles/p"


class WStr(str):
    """A str that can be watched with a weak reference."""


@pytest.fixture
def google(stubs):
    """The module's own get_auth_token, on a FakeGoogle; stubs for everything else."""
    g = FakeGoogle()
    stubs.set("get_auth_token", GET_AUTH_TOKEN)
    stubs.set("google", g.package)
    return g


def hub_class(stubs):
    return type(firefox.GcrFirefox(PROFILE, 800, 600, True, ROOT).driver.args[0])


# --- the line of a frame whose trace function was dropped -----------------------------------------------

def drop_trace_functions(frame, bottom):
    """What pdb's "continue" does (bdb.set_continue): every frame below `bottom` loses f_trace."""
    while frame is not None and frame is not bottom:
        del frame.f_trace
        frame = frame.f_back


def test_line_after_trace_dropped_in_get_auth_token(google):
    bottom = sys._getframe()
    lines = {}

    def on_call(op, frame):
        lines[op] = (frame.f_lineno, traceback.extract_stack(frame, limit=1)[0].lineno)
        if op == "default":
            drop_trace_functions(frame, bottom)

    google.on_call = on_call
    assert firefox.get_auth_token(ROOT) == "Bearer tok:" + ROOT
    assert lines == {"default": (22, 22), "Request": (23, 23), "refresh": (24, 24), "fetch_id_token": (25, 25)}


def test_line_after_trace_dropped_in_construction(stubs):
    bottom = sys._getframe()
    profile = stubs.FirefoxProfile

    def dropping(path):
        drop_trace_functions(sys._getframe(1), bottom)
        return profile(path)

    stubs.set("FirefoxProfile", dropping)
    firefox.GcrFirefox(PROFILE, 800, 600, True, ROOT)
    where = {c.op: c.where for c in stubs.events if c.op != "FirefoxProfile"}
    # The outer frame is still in its statement of line 53 until Firefox.__init__
    # returns; from its next statement on it shows its lines again.
    assert {op: w[0] for op, w in where.items()} == {
        "set_preference": ("__init__", 33), "FirefoxOptions": ("__init__", 34), "add_argument": ("__init__", 36),
        "RemoteConnection": ("__init__", 62), "webdriver.Remote": ("__init__", 63),
        "set_window_size": ("__init__", 68),
    }


MODULE_LINES = r'''
real_import = builtins.__import__
lines = {}
def recording(name, globals=None, *args, **kwargs):
    if isinstance(globals, dict) and globals.get("__name__") == "firefox":
        frame = sys._getframe(1)
        lines[name] = frame.f_lineno
        if name == "google.auth":
            while frame is not None:
                del frame.f_trace
                frame = frame.f_back
    return real_import(name, globals, *args, **kwargs)
builtins.__import__ = recording
import firefox
builtins.__import__ = real_import
lines.pop("os", None)
emit(lines)
'''


def test_line_after_trace_dropped_in_module_body():
    lines = run_result(MODULE_LINES, timeout=120)
    assert lines == {
        "time": 1, "base64": 3, "shutil": 4, "platform": 5, "google.auth": 6, "google.oauth2.id_token": 7,
        "google.auth.transport.requests": 8, "selenium": 9, "selenium.webdriver.firefox.options": 10,
        "selenium.webdriver": 11, "selenium.webdriver.common.by": 12, "selenium.webdriver.remote": 13,
        "selenium.webdriver.common.keys": 14, "bs4": 15,
    }


# --- the variables of a failed call's frame ------------------------------------------------------------------

def failing_call(case, stubs, google, watched):
    """A call that fails with `watched` among the variables of the module's frame (a partial:
    no frame of its own in the traceback)."""
    if case == "get_auth_token":
        google.default_result = (watched, "project")
        google.fail["fetch_id_token"] = RuntimeError("no token")
        return functools.partial(firefox.get_auth_token, ROOT)
    stubs.fail("FirefoxProfile", Boom("no profile"))
    if case == "Firefox.__init__":
        return functools.partial(firefox.Firefox.__init__, watched, PROFILE, 800, 600, True)
    return functools.partial(firefox.GcrFirefox, PROFILE, 800, 600, True, watched)


def watched_value(case, google):
    if case == "get_auth_token":
        return FakeCredentials(google)          # credentials
    if case == "Firefox.__init__":
        return firefox.Firefox.__new__(firefox.Firefox)   # self
    return WStr(ROOT)                           # gcr_root, held in a cell


def raised_by(call):
    try:
        call()
    except Exception as exc:  # noqa: B902 - returned to the test
        call = None  # the traceback keeps this frame: let it hold nothing
        return exc
    raise AssertionError("no exception")


@pytest.mark.parametrize("clear", ["frame.clear", "traceback.clear_frames"])
@pytest.mark.parametrize("case", ["get_auth_token", "Firefox.__init__", "GcrFirefox.__init__"])
def test_clearing_frames_releases_their_variables(stubs, google, case, clear):
    watched = watched_value(case, google)
    ref = weakref.ref(watched)
    exc = raised_by(failing_call(case, stubs, google, watched))
    del watched
    google.default_result = None
    stubs.reset()
    gc.collect()
    held = ref() is not None  # the failed call's frame holds it (no name of the test holds it)
    assert held
    if clear == "frame.clear":
        for *_, frame in module_entries(exc):
            frame.clear()
        del frame
    else:
        traceback.clear_frames(exc.__traceback__)
    gc.collect()
    assert ref() is None, gc.get_referrers(ref())
    assert module_entries(exc)  # the traceback itself is still there


@pytest.mark.parametrize("case, name", [("get_auth_token", "credentials"), ("Firefox.__init__", "self"),
                                        ("GcrFirefox.__init__", "gcr_root")])
def test_f_locals_read_afresh_after_failure(stubs, google, case, name):
    watched = watched_value(case, google)
    exc = raised_by(failing_call(case, stubs, google, watched))
    frame = module_entries(exc)[0][3]
    assert frame.f_locals[name] is watched
    del frame.f_locals[name]
    assert frame.f_locals[name] is watched
    frame.f_locals[name] = "changed"
    assert frame.f_locals[name] is watched


# --- frames held by callees -----------------------------------------------------------------------------------

BODIES = ["get_auth_token", "Firefox.__init__", "get_screen_shot", "LocalFirefox.__init__",
          "GcrFirefox.__init__", "hook"]


def call_reporting_frame(body, stubs, google, callee):
    """A call of `body` whose callee passes the body's running frame to `callee`."""
    def reporting(original):
        def stand_in(*args, **kwargs):
            callee(sys._getframe(1))
            return original(*args, **kwargs)
        return stand_in

    if body == "get_auth_token":
        google.on_call = lambda op, frame: callee(frame) if op == "default" else None
        return lambda: firefox.get_auth_token(ROOT)
    if body == "Firefox.__init__":
        stubs.set("FirefoxProfile", reporting(stubs.FirefoxProfile))
        return lambda: firefox.Firefox(PROFILE, 800, 600, True)
    if body == "get_screen_shot":
        session = firefox.Firefox(PROFILE, 800, 600, True)
        session.driver = types.SimpleNamespace(save_screenshot=reporting(lambda filename: True))
        return lambda: session.get_screen_shot("shot.png")
    if body == "LocalFirefox.__init__":
        stubs.set(stubs.webdriver, "Firefox", reporting(stubs.webdriver.Firefox))
        return lambda: firefox.LocalFirefox(PROFILE, 800, 600, True)
    if body == "GcrFirefox.__init__":
        stubs.set(stubs.webdriver, "Remote", reporting(stubs.webdriver.Remote))
        return lambda: firefox.GcrFirefox(PROFILE, 800, 600, True, ROOT)

    class Base(stubs.RemoteConnection):
        @classmethod
        def get_remote_connection_headers(cls, parsed_url, keep_alive=False):
            callee(sys._getframe(1))
            return {}

    stubs.set(stubs.remote_connection, "RemoteConnection", Base)
    hub = hub_class(stubs)
    return lambda: hub.get_remote_connection_headers("u")


@pytest.mark.parametrize("body", BODIES)
def test_frame_held_by_callee_is_not_reused(stubs, google, body):
    held, during = [], []

    def callee(frame):
        if held:
            first = held[0]
            during.append((frame is first, first.f_lineno, first.f_back, dict(frame.f_locals)))
        else:
            held.append(frame)

    call = call_reporting_frame(body, stubs, google, callee)
    call()
    (first,) = held
    assert first.f_back is None  # the call has returned
    after = (first.f_lineno, first.f_back)
    for _ in range(3):
        call()
        stubs.reset()
    assert [d[0] for d in during] == [False] * 3
    assert [d[1:3] for d in during] == [after] * 3
    assert (first.f_lineno, first.f_back) == after
    assert [d[3] for d in during] == [{}] * 3  # a running frame shows no variables


# --- reference counts -------------------------------------------------------------------------------------------
# An over-release shows as a falling count or a crash, so each case runs in a
# child interpreter: the functions below run there (through `isolated`).

def isolated(name, *args):
    """`name(*args)` of this file, run in a child interpreter; returns its result."""
    code = "import test_frames_state\nemit(test_frames_state.%s(*%r))\n" % (name, args)
    return run_result(code, paths=[SUPPORT, Path(__file__).resolve().parent], timeout=120)


def steady(run, values, rounds=200, warmup=20):
    """Reference counts of `values` before and after `rounds` calls of `run`."""
    for _ in range(warmup):
        run()
    gc.collect()
    before = [sys.getrefcount(v) for v in values]
    for _ in range(rounds):
        run()
    gc.collect()
    return before, [sys.getrefcount(v) for v in values]


class Request:
    pass


TOKEN_LINES = {"returns": None, "fetch fails": 25, "join fails": 26}


def token_counts(outcome):
    """get_auth_token's variables, argument and result over repeated calls."""
    with Stubs() as s:
        google = FakeGoogle()
        s.set("get_auth_token", GET_AUTH_TOKEN)
        s.set("google", google.package)
        credentials, project, request = FakeCredentials(google), WStr("project"), Request()
        audience, token = WStr(ROOT), (b"not text" if outcome == "join fails" else WStr("tok"))
        google.default_result = (credentials, project)
        google.token = token
        google.auth.transport.requests.Request = lambda: request
        if outcome == "fetch fails":
            def fetch(req, aud):
                raise RuntimeError("no token")
            google.oauth2.id_token.fetch_id_token = fetch
        results = set()

        def run():
            try:
                result = firefox.get_auth_token(audience)
            except (RuntimeError, TypeError) as exc:
                assert entry_lines(exc) == [("get_auth_token", TOKEN_LINES[outcome])]
                results.add(None)
            else:
                refs = sys.getrefcount(result)
                results.add((result, refs))

        before, after = steady(run, (credentials, project, request, audience, token))
        return {"before": before, "after": after, "results": sorted(results, key=str)}


@pytest.mark.parametrize("outcome", list(TOKEN_LINES))
def test_get_auth_token_values_keep_their_counts(outcome):
    r = isolated("token_counts", outcome)
    assert r["after"] == r["before"]
    # the result is a new string, held by its caller alone
    assert r["results"] == ([["Bearer tok", 2]] if outcome == "returns" else [None])


def hook_counts(outcome):
    """The header hook's arguments, gcr_root, the base headers it returns and the token it stores."""
    with Stubs() as s:
        headers, token = {"Accept": "application/json"}, WStr("Bearer t")
        url, keep_alive, root = WStr(ROOT + "/wd/hub"), Request(), WStr(ROOT)
        s.base_headers = lambda parsed_url, keep_alive: headers
        s.token_for = lambda audience: token
        if outcome == "token fails":
            s.fail("get_auth_token", Boom("no token"))
        hub = type(firefox.GcrFirefox(PROFILE, 800, 600, True, root).driver.args[0])
        s.reset()
        returned = set()

        def run():
            try:
                returned.add(hub.get_remote_connection_headers(url, keep_alive) is headers)
            except Boom as exc:
                assert entry_lines(exc) == [("get_remote_connection_headers", 59)]
                returned.add(None)
            s.reset()

        before, after = steady(run, (headers, token, url, keep_alive, root))
        return {"before": before, "after": after, "returned": sorted(returned, key=str),
                "authorization": headers.get("Authorization") is token}


@pytest.mark.parametrize("outcome", ["returns", "token fails"])
def test_header_hook_values_keep_their_counts(outcome):
    r = isolated("hook_counts", outcome)
    assert r["after"] == r["before"]
    assert (r["returned"], r["authorization"]) == (([True], True) if outcome == "returns" else ([None], False))


def none_and_name_counts():
    """None and the module's __name__ over every entry point, repeated."""
    with Stubs() as s:
        google = FakeGoogle()
        s.set("get_auth_token", GET_AUTH_TOKEN)
        s.set("google", google.package)
        name = vars(firefox)["__name__"]
        session = firefox.LocalFirefox(PROFILE, 800, 600, True)
        session.driver = types.SimpleNamespace(save_screenshot=lambda filename: True)
        hub = hub_class(s)
        functions = (GET_AUTH_TOKEN, firefox.Firefox.__init__, firefox.Firefox.get_screen_shot,
                     firefox.LocalFirefox.__init__, firefox.GcrFirefox.__init__,
                     hub.__dict__["get_remote_connection_headers"].__func__)

        def attributes():
            for fn in functions:
                for attr in ("__module__", "__defaults__", "__kwdefaults__", "__doc__", "__closure__"):
                    getattr(fn, attr)
            firefox.Firefox.__dict__["get_screen_shot"].__get__(None, firefox.Firefox)

        calls = [
            lambda: firefox.get_auth_token(ROOT),
            lambda: firefox.Firefox(PROFILE, 800, 600, False),
            lambda: firefox.LocalFirefox(PROFILE, 800, 600, True),
            lambda: firefox.GcrFirefox(PROFILE, 800, 600, True, ROOT),
            lambda: session.get_screen_shot("shot.png"),
            lambda: hub.get_remote_connection_headers("u"),
            attributes,
            lambda: attempt(firefox.Firefox.__init__, object(), PROFILE, 800, 600, True),  # fails at line 31
            lambda: attempt(firefox.get_auth_token),  # binding fails
        ]

        def run():
            for call in calls:
                call()
            s.reset()

        rounds = 300
        before, after = steady(run, (None, name), rounds)
        return {"none": [before[0], after[0]], "name": [before[1], after[1]], "bound": rounds * len(calls)}


def test_none_and_module_name_keep_their_counts():
    r = isolated("none_and_name_counts")
    assert r["name"][1] == r["name"][0]
    # one reference per call would be r["bound"]; caches come and go by a few
    assert abs(r["none"][1] - r["none"][0]) < 100, r


# References to obj held by dicts (as key or value): among its referrers, and in
# `extra` dicts (the collector does not see a dict that holds only untracked
# objects). When every holder is a dict, their sum is its reference count.
HOLDERS = r'''
def dict_holders(obj, *extra):
    me = sys._getframe()
    dicts, others = {id(d): d for d in extra}, []
    for r in gc.get_referrers(obj):
        if r is me:
            continue
        if type(r) is dict:
            dicts[id(r)] = r
        else:
            others.append(type(r).__name__)
    found = 0
    for d in dicts.values():   # plain loops: a generator expression would add a cell holding obj
        for k, v in d.items():
            found += (k is obj) + (v is obj)
    return found, others
'''

FAILED_IMPORTS = HOLDERS + r'''
import bs4
real = {"time": sys.modules["time"], "bs4": bs4}
warnings.simplefilter("ignore", ImportWarning)

def attempt(name):
    sys.modules[name] = None
    try:
        import firefox
    except ImportError as e:
        frame = module_frame(e)
        return frame.f_globals, [entry[1] for entry in tb_entries(e) if entry[2] == "<module firefox>"]
    finally:
        sys.modules[name] = real[name]
    raise SystemExit("imported")

out = {}
kept = []
for name in ("time", "bs4"):
    for _ in range(20):
        attempt(name)
    gc.collect()
    none_before = sys.getrefcount(None)
    for _ in range(200):
        attempt(name)
    gc.collect()
    out[name] = {"none": [none_before, sys.getrefcount(None)], "lines": attempt(name)[1]}
    kept += [attempt(name)[0] for _ in range(3)]
import firefox
gc.collect()
out["names"] = []
for ns in kept:
    obj = ns["__name__"]
    refs = sys.getrefcount(obj) - 1   # less the call's own argument
    found, others = dict_holders(obj, vars(ns["__spec__"]), vars(ns["__loader__"]))
    out["names"].append([obj == "firefox", refs, found, others])
del obj
emit(out)
'''


def test_failed_imports_keep_none_and_module_name():
    r = run_result(FAILED_IMPORTS, timeout=120)
    assert r["time"]["lines"] == [1] and r["bs4"]["lines"] == [15]
    for name in ("time", "bs4"):
        before, after = r[name]["none"]
        assert abs(after - before) < 20, (name, before, after)
    # each failed run's __name__ is held by its namespace, start-up record and loader: exactly those
    assert len(r["names"]) == 6
    for intact, refs, found, others in r["names"]:
        assert intact and (refs, others) == (found, []), r["names"]


SUBMODULE_VALUE = HOLDERS + r'''
import importlib.machinery, importlib.util
import bs4.BeautifulSoup
class Value:
    pass
value = Value()
sys.modules["bs4.BeautifulSoup"] = value   # only reachable through the submodule fallback
import firefox
out = {"bound": firefox.BeautifulSoup is value, "first": [sys.getrefcount(value) - 1, *dict_holders(value)]}
so = firefox.__spec__.origin
for i in range(20):
    name = "copy%d.firefox" % i
    loader = importlib.machinery.ExtensionFileLoader(name, so)
    m = loader.create_module(importlib.util.spec_from_file_location(name, so, loader=loader))
    out["bound"] = out["bound"] and m.BeautifulSoup is value
    del sys.modules[name], m
gc.collect()
out["after"] = [sys.getrefcount(value) - 1, *dict_holders(value)]
emit(out)
'''


def test_value_bound_through_submodule_fallback_counted():
    r = run_result(SUBMODULE_VALUE, paths=[fake("bs4_submodule")], timeout=120)
    assert r["bound"]
    for refs, found, others in (r["first"], r["after"]):
        assert (refs, others) == (found, []), r
