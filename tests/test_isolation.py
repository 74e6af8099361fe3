"""One shared object, several module objects and interpreters: each module
object's functions and classes read the namespace they were made in, each run
of the body binds into its own namespace, a sub-interpreter's import leaves
nothing of its own behind, the restoration of `__file__` belongs to one module
object, and the start-up makes no import calls but those of the body.

Every case runs in a fresh interpreter. A second module object of the same
loaded shared object comes from a symbolic link to it inside a package (a
copied file would be loaded as a library of its own, with state of its own)."""
import os
from pathlib import Path

import pytest

from subproc import SO_NAME, module_file_name, run_result, so_path

SUPPORT = Path(__file__).resolve().parent / "support"
BODY_ENTRY = "<module firefox>"
LATE_NAMES = ["BeautifulSoup", "get_auth_token", "Firefox", "LocalFirefox", "GcrFirefox"]
BODY_IMPORTS = ["time", "base64", "shutil", "platform", "google.auth", "google.oauth2.id_token",
                "google.auth.transport.requests", "selenium", "selenium.webdriver.firefox.options",
                "selenium.webdriver", "selenium.webdriver.common.by", "selenium.webdriver.remote",
                "selenium.webdriver.common.keys", "bs4"]


def link_module(root, package="pkg"):
    """`package.firefox` as a symbolic link to the built shared object under
    root (package directories get an empty __init__.py); returns root."""
    target = Path(root)
    for part in package.split("."):
        target = target / part
        target.mkdir(exist_ok=True)
        (target / "__init__.py").touch()
    (target / SO_NAME).symlink_to(so_path())
    return root


def write_package(root, name, init):
    """A package `name` under root whose __init__.py is `init`; returns root."""
    (Path(root) / name).mkdir(parents=True)
    (Path(root) / name / "__init__.py").write_text(init)
    return root


# Snippet: the real dependencies that would start a browser or ask for
# credentials raise instead, so a body that reads the wrong namespace fails
# here rather than reaching them; `calls_work(m)` runs each entry point of m
# with stand-ins put into m's own namespace, each answering with m's name.
CALLS = r'''
from stubs import Stubs
from qa_fakes import FakeGoogle, block_real_dependencies
block_real_dependencies()

def calls_work(m):
    missing = [n for n in ("get_auth_token", "Firefox", "LocalFirefox", "GcrFirefox") if n not in vars(m)]
    if missing:
        return {"missing": missing}
    out = {}
    real_token = m.get_auth_token
    g = FakeGoogle()
    g.token = "token-of-" + m.__name__
    with Stubs(m) as s:
        s.token_for = lambda audience: "Bearer %s for %s" % (m.__name__, audience)
        s.set("google", g.package)
        def attempt(key, call):
            s.reset()
            try:
                value = call()
            except Exception as e:
                out[key] = "%s: %s" % (type(e).__name__, e)
            else:
                out[key] = [value, s.ops()]
        made = []
        def headers():
            made.append(s.gcr()[1])
            s.reset()
            return made[0].get_remote_connection_headers("http://127.0.0.1:4444/wd/hub")
        attempt("token", lambda: real_token("aud"))
        attempt("local", lambda: m.LocalFirefox("/profiles/p", 800, 600, True).get_screen_shot("x.png"))
        attempt("headers", headers)
    classes = [m.Firefox, m.LocalFirefox] + made
    functions = [m.get_auth_token, m.Firefox.__init__, m.Firefox.get_screen_shot, m.LocalFirefox.__init__,
                 m.GcrFirefox.__init__] + [c.get_remote_connection_headers.__func__ for c in made]
    out["globals"] = [f.__globals__ is vars(m) for f in functions]
    out["module"] = [f.__module__ for f in functions] + [c.__module__ for c in classes]
    return out
'''


def calls_expected(name):
    return {
        "token": ["Bearer token-of-" + name, []],
        "local": [None, ["FirefoxProfile", "set_preference", "FirefoxOptions", "add_argument", "webdriver.Firefox",
                         "set_window_size", "save_screenshot"]],
        "headers": [{"Accept": "application/json", "Authorization": "Bearer %s for http://127.0.0.1:4444" % name},
                    ["get_remote_connection_headers", "get_auth_token"]],
        "globals": [True] * 6,
        "module": [name] * 9,
    }


# -- one process-wide namespace --------------------------------------------

def test_failed_import_under_a_second_name_leaves_the_first_module_working(tmp_path):
    """The second run of the body fails at line 15; the first module's functions
    and the connection class it made before still read the first namespace."""
    code = CALLS + r'''
import firefox, bs4
with Stubs(firefox) as s:
    session, made_before = s.gcr()
    sys.modules["bs4"] = None
    try:
        import pkg.firefox
    except ImportError as e:
        failure = {"type": type(e).__name__, "entries": [x for x in tb_entries(e) if x[2] == "<module firefox>"],
                   "registered": "pkg.firefox" in sys.modules}
        del e
    sys.modules["bs4"] = bs4
    try:
        earlier = made_before.get_remote_connection_headers("http://127.0.0.1:4444/wd/hub")
    except Exception as e:
        earlier = "%s: %s" % (type(e).__name__, e)
        del e
after_failure = calls_work(firefox)
import pkg.firefox
emit({"failure": failure, "earlier": earlier, "after_failure": after_failure,
      "second": calls_work(pkg.firefox), "first": calls_work(firefox)})
'''
    r = run_result(code, paths=[link_module(tmp_path), SUPPORT])
    modfile = module_file_name(so_path())
    assert r["failure"] == {"type": "ModuleNotFoundError", "entries": [[modfile, 15, BODY_ENTRY]],
                            "registered": False}
    assert r["earlier"] == {"Accept": "application/json",
                            "Authorization": "Bearer token-for-http://127.0.0.1:4444"}
    assert r["after_failure"] == calls_expected("firefox")
    assert r["second"] == calls_expected("pkg.firefox")
    assert r["first"] == calls_expected("firefox")


def test_module_objects_of_one_shared_object_read_their_own_namespaces(tmp_path):
    """After a successful import under a second name, rebinding names of the first
    module (as the stand-ins do) still takes effect for the first module's bodies."""
    code = CALLS + r'''
import firefox
import pkg.firefox
emit({"first": calls_work(firefox), "second": calls_work(pkg.firefox), "first_again": calls_work(firefox),
      "distinct": firefox.get_auth_token is not pkg.firefox.get_auth_token})
'''
    r = run_result(code, paths=[link_module(tmp_path), SUPPORT])
    assert r["first"] == r["first_again"] == calls_expected("firefox")
    assert r["second"] == calls_expected("pkg.firefox")
    assert r["distinct"]


def test_import_under_another_name_while_the_body_runs(tmp_path):
    """A dependency imports the module anew (as pkg.firefox) in the middle of the
    body: the outer body still binds into its own namespace, and the copy that the
    interpreter keeps for a later import is complete."""
    write_package(tmp_path / "fakes", "bs4", "class BeautifulSoup:\n    pass\n\n\nimport pkg.firefox\n")
    code = CALLS + r'''
import firefox
inner = sys.modules["pkg.firefox"]
outer_missing = [n for n in LATE if n not in vars(firefox)]
inner_missing = [n for n in LATE if n not in vars(inner)]
registered = sys.modules.get("firefox") is firefox
outer, nested = calls_work(firefox), calls_work(inner)
del sys.modules["firefox"]
import firefox as again
emit({"outer_missing": outer_missing, "inner_missing": inner_missing, "registered": registered,
      "outer": outer, "inner": nested,
      "soup": getattr(firefox, "BeautifulSoup", None) is sys.modules["bs4"].BeautifulSoup,
      "kept_missing": [n for n in LATE if n not in vars(again)],
      "kept_functions": vars(again).get("get_auth_token", 1) is vars(firefox).get("get_auth_token", 2)})
'''
    r = run_result("LATE = %r\n" % LATE_NAMES + code, paths=[tmp_path / "fakes", link_module(tmp_path), SUPPORT])
    assert r["outer_missing"] == [] and r["inner_missing"] == []
    assert r["registered"] and r["soup"]
    assert r["outer"] == calls_expected("firefox")
    assert r["inner"] == calls_expected("pkg.firefox")
    assert r["kept_missing"] == [] and r["kept_functions"]


# -- sub-interpreters --------------------------------------------------------

# The sub-interpreter imports the module with stand-ins for google's packages
# first on its path: the real ones load an extension that only one interpreter
# of a process may load, and the main interpreter needs it afterwards.
SUB_FIRST = r'''
import _testcapi
SUB = "import sys\nsys.path[0:0] = %r\nimport warnings\nwarnings.simplefilter('ignore')\nimport firefox\n" % SUB_PATH
rc = _testcapi.run_in_subinterp(SUB)
'''

MAIN_AFTER = r'''
import importlib.machinery, os
attempts = []
for _ in range(2):
    try:
        import firefox
        break
    except Exception as e:
        attempts.append("%s: %s" % (type(e).__name__, e))
        del e
else:
    emit({"rc": rc, "attempts": attempts})
    raise SystemExit
emit({"rc": rc, "attempts": attempts, "calls": calls_work(firefox), "os": firefox.os is os,
      "builtins": vars(firefox)["__builtins__"] is builtins.__dict__,
      "loader": type(vars(firefox)["__loader__"]) is importlib.machinery.ExtensionFileLoader})
'''


@pytest.mark.parametrize("order", ["sub-first", "main-first"])
def test_import_and_calls_in_the_main_interpreter_after_a_sub_interpreter(tmp_path, order):
    """A sub-interpreter imports the module and ends; the main interpreter's
    import and calls then use its own builtins, import machinery and os."""
    for package in ("google", "google/auth", "google/auth/transport", "google/oauth2"):
        (tmp_path / package).mkdir()
        (tmp_path / package / "__init__.py").touch()
    (tmp_path / "google/auth/transport/requests.py").touch()
    (tmp_path / "google/oauth2/id_token.py").touch()
    if order == "sub-first":
        code = SUB_FIRST + CALLS + MAIN_AFTER
    else:
        code = "import firefox\n" + CALLS + SUB_FIRST + MAIN_AFTER
    r = run_result("SUB_PATH = %r\n" % [str(tmp_path), os.path.dirname(so_path())] + code, paths=[SUPPORT])
    assert r["rc"] == 0, "the import in the sub-interpreter failed"
    assert r["attempts"] == []
    assert r["calls"] == calls_expected("firefox")
    assert r["os"] and r["builtins"] and r["loader"]


# -- __file__ restoration per module object ---------------------------------

def test_module_class_assigned_during_the_import_is_kept(tmp_path):
    write_package(tmp_path, "bs4", (
        "import sys, types\n\n\nclass MyModuleType(types.ModuleType):\n    pass\n\n\n"
        "sys.modules['firefox'].__class__ = MyModuleType\n\n\nclass BeautifulSoup:\n    pass\n"))
    code = CALLS + r'''
import firefox, bs4
kept = type(firefox) is bs4.MyModuleType
file_name = firefox.__file__
firefox.extra = 1
emit({"kept": kept, "file": file_name, "kept_after": type(firefox) is bs4.MyModuleType,
      "file_after": firefox.__file__, "calls": calls_work(firefox)})
'''
    r = run_result(code, paths=[tmp_path, SUPPORT])
    modfile = module_file_name(so_path())
    assert r["kept"] and r["kept_after"], "the module's class was replaced"
    assert (r["file"], r["file_after"]) == (modfile, modfile)
    assert r["calls"] == calls_expected("firefox")


TWO_OBJECTS = r'''
import importlib.machinery, importlib.util
def create(name):
    loader = importlib.machinery.ExtensionFileLoader(name, SO)
    return loader.create_module(importlib.util.spec_from_file_location(name, SO, loader=loader))
modules = {"a": create("firefox"), "b": create("alt.firefox")}
records = {k: vars(m)["__spec__"] for k, m in modules.items()}
marker, later = object(), object()
def state(key):
    m = modules[key]
    record = vars(m).get("__spec__")
    return {"file": vars(m).get("__file__"), "extra": vars(m).get("extra") is marker,
            "record": "start" if record is records[key] else "marker" if record is marker else repr(record)}
out = []
for key, op in STEPS:
    exec(op, {"m": modules[key], "marker": marker})
    out.append({k: state(k) for k in modules})
for key, m in modules.items():
    m.__spec__ = later
    m.extra = later
out.append({k: [vars(m)["__spec__"] is later, vars(m)["extra"] is later] for k, m in modules.items()})
emit(out)
'''


@pytest.mark.parametrize("first", ["a", "b"])
@pytest.mark.parametrize("op", ["m.extra = marker", "m.__spec__ = marker"], ids=["set", "set-__spec__"])
def test_restoration_belongs_to_each_module_object(first, op):
    """Two module objects made by the extension loader, both armed: the first
    assignment on one restores that object's __file__ (an assignment of __spec__
    is not made, as for a single object) and leaves the other one armed."""
    so = so_path()
    modfile = module_file_name(so)
    second = "b" if first == "a" else "a"
    r = run_result("SO = %r\nSTEPS = %r\n" % (so, [(first, op), (second, op)]) + TWO_OBJECTS)
    done = {"file": modfile, "extra": op == "m.extra = marker", "record": "start"}
    armed = {"file": so, "extra": False, "record": "start"}
    assert r[0] == {first: done, second: armed}
    assert r[1] == {first: done, second: done}
    # then both take every assignment as usual
    assert r[2] == {"a": [True, True], "b": [True, True]}


def test_object_setattr_on_the_module():
    """object.__setattr__ works on the module once the restoration is used up;
    while it is armed it works or raises the interpreter's own TypeError."""
    code = "SO = %r\n" % so_path() + r'''
import importlib.machinery, importlib.util
loader = importlib.machinery.ExtensionFileLoader("firefox", SO)
m = loader.create_module(importlib.util.spec_from_file_location("firefox", SO, loader=loader))
def try_set(name):
    try:
        object.__setattr__(m, name, 1)
    except TypeError as e:
        return str(e)
    return vars(m).get(name)
armed = try_set("x")
m.extra = 2
emit({"armed": armed, "after": try_set("y"), "file": m.__file__, "type": type(m) is types.ModuleType})
'''
    r = run_result(code)
    assert r["armed"] in (1, "can't apply this __setattr__ to module object")
    assert r["after"] == 1
    assert r["file"] == module_file_name(so_path())
    assert r["type"]


# -- import calls of the start-up ---------------------------------------------

def test_start_up_makes_only_the_body_import_calls():
    """A recording __import__ in place before the first import sees the body's
    import calls (os at most once: step 1 takes it through the interpreter's
    import by name), and none for builtins or the import machinery."""
    code = "import " + ", ".join(BODY_IMPORTS) + "\n" + r'''
import importlib
calls, depth = [], [0]
real_import = builtins.__import__
def recording(name, globals=None, locals=None, fromlist=(), level=0):
    if depth[0] == 0:
        calls.append([name, None if fromlist is None else list(fromlist), level])
    depth[0] += 1
    try:
        return real_import(name, globals, locals, fromlist, level)
    finally:
        depth[0] -= 1
builtins.__import__ = recording
importlib.import_module("firefox")
builtins.__import__ = real_import
emit(calls)
'''
    calls = run_result(code)
    names = [c[0] for c in calls]
    assert [n for n in names if n != "os"] == BODY_IMPORTS, names
    assert names.count("os") <= 1
    assert all(level == 0 for _, _, level in calls)


def test_import_without_builtins_import_fails_at_line_1():
    code = r'''
import importlib, time
real_import = builtins.__import__
del builtins.__import__
try:
    importlib.import_module("firefox")
except BaseException as e:
    builtins.__import__ = real_import
    emit({"type": type(e).__name__, "msg": str(e), "entries": [x for x in tb_entries(e) if x[2] == "<module firefox>"],
          "registered": "firefox" in sys.modules})
else:
    builtins.__import__ = real_import
    emit("imported")
'''
    r = run_result(code)
    assert r["type"] == "ImportError" and r["msg"] == "__import__ not found", r
    assert r["entries"] == [[module_file_name(so_path()), 1, BODY_ENTRY]]
    assert not r["registered"]
