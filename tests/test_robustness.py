"""Unusual but legal use that must end in a Python exception or a normal result,
never in a crash: recursion through the module's own functions, from-imports
from module objects without a namespace, a kept frame released while a run
enters it, frames made from the module's code objects by other code, a
zero-argument super() called by a native callee, and a module name whose
repr fails.

Every case runs in a child interpreter, so that a crash fails one test."""
from pathlib import Path

import pytest

from subproc import run_result

SUPPORT = Path(__file__).resolve().parent / "support"


def child(code, **values):
    """run_result of `code` after assignments of `values`, with tests/support on sys.path."""
    head = "".join("%s = %r\n" % item for item in values.items())
    return run_result(head + code, paths=[SUPPORT], timeout=120)


# --- recursion through the module's functions ------------------------------------------------------------

RECURSION = r'''
import functools
import firefox
from stubs import Stubs, entry_lines

def python_depth():
    """How deep plain Python recursion gets from here."""
    depth = [0]
    def down():
        depth[0] += 1
        down()
    try:
        down()
    except RecursionError:
        pass
    return depth[0]

before = python_depth()
if CASE == "screen_shot":
    class Session(firefox.Firefox):
        save_screenshot = firefox.Firefox.get_screen_shot
    session = Session.__new__(Session)
    session.driver = session
    call = lambda: session.get_screen_shot("x")
elif CASE == "headers":
    class Base:
        def __init__(self, url, keep_alive=False):
            pass
        @classmethod
        def get_remote_connection_headers(cls, parsed_url, keep_alive=False):
            return {}
    s = Stubs().install()
    s.set(s.remote_connection, "RemoteConnection", Base)
    hub_class = type(firefox.GcrFirefox("/profiles/p", 800, 600, True, "http://127.0.0.1:9").driver.args[0])
    s.set("get_auth_token", hub_class.get_remote_connection_headers)
    call = lambda: hub_class.get_remote_connection_headers("u")
else:
    import google.auth, google.auth.transport.requests
    google.auth.default = lambda scopes=None: (types.SimpleNamespace(refresh=lambda request: None), "p")
    google.auth.transport.requests.Request = functools.partial(firefox.get_auth_token, "x")
    call = lambda: firefox.get_auth_token("aud")
try:
    call()
except RecursionError as e:
    out = {"msg": str(e), "entries": entry_lines(e)}
    del e
else:
    out = {"msg": None, "entries": []}
out["depth"] = [before, python_depth()]
emit(out)
'''


@pytest.mark.parametrize("case, outermost, lines", [
    ("screen_shot", ["get_screen_shot", 39], {39}),
    ("headers", ["get_remote_connection_headers", 59], {58, 59}),
    ("token", ["get_auth_token", 23], {22, 23}),
])
def test_recursion_raises_recursion_error(case, outermost, lines):
    r = child(RECURSION, CASE=case)
    assert r["msg"] is not None and r["msg"].startswith("maximum recursion depth exceeded"), r["msg"]
    entries = r["entries"]
    assert len(entries) > 100  # one entry per level, as for a def
    assert entries[0] == outermost
    assert {name for name, _ in entries} == {outermost[0]}
    assert {line for _, line in entries} <= lines
    # every level gave back its depth
    assert r["depth"][0] == r["depth"][1]


# --- from-imports from unusual module objects --------------------------------------------------------------

FROM_IMPORT = r'''
import importlib
class ReprFailure(Exception):
    pass
class BadRepr:
    def __repr__(self):
        raise ReprFailure("no repr")
class Lazy(types.ModuleType):
    def __init__(self, name):
        pass  # the namespace is made on first use
warnings.simplefilter("ignore", ImportWarning)
real = importlib.import_module(NAME)
if KIND == "bare":
    stand_in = types.ModuleType.__new__(types.ModuleType)
elif KIND == "lazy":
    stand_in = Lazy(NAME)
else:  # a namespace without the name whose __name__ cannot be shown
    stand_in = types.ModuleType(NAME)
    stand_in.__package__ = ""
    stand_in.__name__ = BadRepr()
sys.modules[NAME] = stand_in
try:
    import firefox
except Exception as e:
    out = {"type": type(e).__name__, "msg": str(e), "args": [repr(a) for a in e.args],
           "body": [entry[1] for entry in tb_entries(e) if entry[2] == "<module firefox>"],
           "registered": "firefox" in sys.modules}
    del e
else:
    out = {"type": None}
sys.modules[NAME] = real
import firefox
out["later"] = getattr(firefox, ATTR) is getattr(real, ATTR)
emit(out)
'''

NO_NAMESPACE = [("bs4", "BeautifulSoup", 15), ("selenium.webdriver.common.keys", "Keys", 14)]


@pytest.mark.parametrize("kind", ["bare", "lazy"])
@pytest.mark.parametrize("name, attr, line", NO_NAMESPACE, ids=[n for n, _, _ in NO_NAMESPACE])
def test_from_import_from_module_without_namespace(kind, name, attr, line):
    r = child(FROM_IMPORT, KIND=kind, NAME=name, ATTR=attr)
    # a Python exception from the statement's line, as for a namespace with no entries
    assert r["type"] is not None, "the import succeeded"
    assert r["body"] == [line], r
    assert not r["registered"]
    assert r["later"]


def test_unshowable_module_name_keeps_its_exception():
    r = child(FROM_IMPORT, KIND="bad name", NAME="bs4", ATTR="BeautifulSoup")
    assert (r["type"], r["args"]) == ("ReprFailure", ["'no repr'"]), r
    assert r["body"] == [15]
    assert not r["registered"]
    assert r["later"]


# --- a kept frame released while a run enters it -----------------------------------------------------------

# The first call leaves a finaliser in its kept frame (as a tool may, through
# f_trace). The body then runs again, under another name or failing; the next
# call (through the second module's function when there is one) replaces the
# kept frame, and the finaliser calls the same function while that call enters.
REENTRY = r'''
import importlib.machinery, importlib.util
import firefox
so = firefox.__spec__.origin
seen = []

class Finaliser:
    def __del__(self):
        seen.append(["finaliser", session.get_screen_shot("inner")])

class Driver:
    def save_screenshot(self, filename):
        caller = sys._getframe(1)
        seen.append([filename, caller.f_code.co_name, caller.f_lineno])
        if filename == "first":
            caller.f_trace = Finaliser()
        return True

session = firefox.Firefox.__new__(firefox.Firefox)
session.driver = Driver()
session.get_screen_shot("first")

name = "again.firefox"
loader = importlib.machinery.ExtensionFileLoader(name, so)
real_bs4 = sys.modules["bs4"]
if SECOND == "fails":
    sys.modules["bs4"] = None
try:
    second = loader.create_module(importlib.util.spec_from_file_location(name, so, loader=loader))
    outcome = "imported"
except ImportError as e:
    second = firefox
    outcome = [entry[1] for entry in tb_entries(e) if entry[2] == "<module firefox>"]
    del e
sys.modules["bs4"] = real_bs4
shots = [second.Firefox.get_screen_shot, firefox.Firefox.get_screen_shot]
results = [shots[0](session, "outer")]
gc.collect()
for i in range(4):
    results.append(shots[i % 2](session, "again%d" % i))
    gc.collect()
emit({"second": outcome, "seen": seen, "results": results, "top": sys._getframe().f_code.co_name})
'''


@pytest.mark.parametrize("second, outcome", [("imports", "imported"), ("fails", [15])])
def test_finaliser_in_kept_frame_calls_the_same_body(second, outcome):
    r = child(REENTRY, SECOND=second)
    assert r["second"] == outcome
    shot = "get_screen_shot"
    expected = [["first", shot, 39], ["outer", shot, 39], ["inner", shot, 39], ["finaliser", None]] + [
        ["again%d" % i, shot, 39] for i in range(4)]
    assert sorted(r["seen"], key=str) == sorted(expected, key=str)
    assert r["results"] == [None] * 5
    assert r["top"] == "<module>"


# --- frames made from the module's code objects ---------------------------------------------------------------

# Every free frame is taken first, so that the clone's frame is a new
# allocation of exactly the size its code object asks for; the debug
# allocator finds a write past its end when the frame is freed.
CLONE = r'''
import firefox
from stubs import Stubs
s = Stubs().install()
_, hub_class = s.gcr()
functions = {
    "Firefox.__init__": firefox.Firefox.__init__, "get_auth_token": firefox.get_auth_token,
    "get_screen_shot": firefox.Firefox.get_screen_shot, "LocalFirefox.__init__": firefox.LocalFirefox.__init__,
    "GcrFirefox.__init__": firefox.GcrFirefox.__init__,
    "hook": hub_class.__dict__["get_remote_connection_headers"].__func__,
}
code = functions[NAME].__code__
closure = tuple(types.CellType() for _ in code.co_freevars) or None
clone = types.FunctionType(code, {}, None, None, closure)
def generator():
    yield
held = [generator() for _ in range(400)]
raised = []
for _ in range(50):
    try:
        clone(*ARGS, **KWARGS)
    except Exception as e:
        raised.append(e)
    else:
        raised.append(None)
names = sorted({type(e).__name__ for e in raised})
del held, raised
gc.collect()
emit(names)
'''

CLONES = [
    ("Firefox.__init__", (1, 2, 3, 4, 5), {"a": 6}),
    ("get_auth_token", ("aud",), {}),
    ("get_screen_shot", (1, 2), {}),
    ("LocalFirefox.__init__", (1, 2, 3, 4, 5), {}),
    ("GcrFirefox.__init__", (1, 2, 3, 4, 5, 6), {}),
    ("hook", (1, 2, 3), {}),
]


@pytest.mark.parametrize("name, args, kwargs", CLONES, ids=[c[0] for c in CLONES])
def test_function_made_from_code_object(name, args, kwargs, monkeypatch):
    monkeypatch.setenv("PYTHONMALLOC", "debug")
    names = child(CLONE, NAME=name, ARGS=args, KWARGS=kwargs)
    # the interpreter's own exception for a code object without bytecode
    assert names and "NoneType" not in names, names
    assert all(n.endswith("Error") for n in names), names


SUPER = r'''
import firefox
from stubs import Stubs, entry_lines
from qa_fakes import FakeGoogle
get_auth_token = firefox.get_auth_token
s = Stubs().install()
g = FakeGoogle()
g.auth.transport.requests.Request = super
s.set("google", g.package)
s.set("FirefoxOptions", super)
out = {}
for name, call in [("construction", lambda: firefox.Firefox("/profiles/p", 800, 600, True)),
                   ("token", lambda: get_auth_token("aud"))]:
    for _ in range(20):
        try:
            call()
        except RuntimeError as e:
            out[name] = ["RuntimeError", entry_lines(e)]
        except Exception as e:
            out[name] = [type(e).__name__, str(e)]
        else:
            out[name] = "no error"
emit(out)
'''


def test_zero_argument_super_from_native_callee():
    r = child(SUPER)
    assert r["construction"] == ["RuntimeError", [["__init__", 34]]]
    assert r["token"] == ["RuntimeError", [["get_auth_token", 23]]]
