"""Module body: the import calls, the names they bind and in which order, how a
from-import finds each name, where a failing statement is reported, and the
module-level lookup that the functions and classes use later."""
import base64
import shutil
import sys

import pytest

from subproc import fake, module_file_name, run_result, so_path

STARTUP = ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__builtins__", "__file__", "__cached__"]
BOUND = ["time", "os", "b64encode", "copytree", "rmtree", "platform", "google", "webdriver", "FirefoxOptions",
         "FirefoxProfile", "By", "remote_connection", "Keys", "BeautifulSoup", "get_auth_token", "Firefox",
         "LocalFirefox", "GcrFirefox"]
BODY_ENTRY = "<module firefox>"

# (module name, fromlist, line, how many of BOUND are bound before the statement)
IMPORTS = [
    ("time", None, 1, 0),
    ("base64", ("b64encode",), 3, 2),
    ("shutil", ("copytree", "rmtree"), 4, 3),
    ("platform", None, 5, 5),
    ("google.auth", None, 6, 6),
    ("google.oauth2.id_token", None, 7, 7),
    ("google.auth.transport.requests", None, 8, 7),
    ("selenium", ("webdriver",), 9, 7),
    ("selenium.webdriver.firefox.options", ("Options",), 10, 8),
    ("selenium.webdriver", ("FirefoxProfile",), 11, 9),
    ("selenium.webdriver.common.by", ("By",), 12, 10),
    ("selenium.webdriver.remote", ("remote_connection",), 13, 11),
    ("selenium.webdriver.common.keys", ("Keys",), 14, 12),
    ("bs4", ("BeautifulSoup",), 15, 13),
]


@pytest.fixture(scope="module")
def modfile():
    return module_file_name(so_path())


def test_namespace_after_import():
    import firefox
    import bs4
    import google.auth.transport.requests
    import google.oauth2.id_token
    import platform
    import time
    from selenium import webdriver
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.firefox.options import Options
    from selenium.webdriver.remote import remote_connection

    # Warnings issued while a body of the module runs register in its namespace.
    assert [n for n in vars(firefox) if n != "__warningregistry__"] == STARTUP + BOUND
    for absent in ("Options", "base64", "shutil", "selenium", "bs4", "__all__"):
        assert not hasattr(firefox, absent), absent
    expected = {
        "time": time, "os": sys.modules["os"], "b64encode": base64.b64encode, "copytree": shutil.copytree,
        "rmtree": shutil.rmtree, "platform": platform, "google": sys.modules["google"], "webdriver": webdriver,
        "FirefoxOptions": Options, "FirefoxProfile": webdriver.FirefoxProfile, "By": By,
        "remote_connection": remote_connection, "Keys": Keys, "BeautifulSoup": bs4.BeautifulSoup,
    }
    for name, value in expected.items():
        assert vars(firefox)[name] is value, name
    assert firefox.google.auth.transport.requests is google.auth.transport.requests
    assert firefox.google.oauth2.id_token is google.oauth2.id_token


# Records the module's own import calls; the first import fails at bs4, the
# second succeeds, with a different object in sys.modules["os"] each time.
IMPORT_CALLS = r'''
real_import = builtins.__import__
calls = []
def recording(*args):
    g = args[1] if len(args) > 1 else None
    if isinstance(g, dict) and g.get("__name__") == "firefox":
        calls.append(args)
    return real_import(*args)
builtins.__import__ = recording

def copy_of_os(label):
    copy = types.ModuleType("os")
    copy.__dict__.update(vars(sys.modules["os"]))
    copy.label = label
    sys.modules["os"] = copy
    return copy

def describe(run, ns):
    out = []
    for name, g, l, fromlist, level in run:
        out.append([name, g is ns, "ns" if l is ns else repr(l), repr(fromlist), repr(level)])
    return out

first_os = copy_of_os("first")
block("bs4")
try:
    import firefox
except ModuleNotFoundError as e:
    failed_ns = module_frame(e).f_globals
else:
    raise SystemExit("import did not fail")
run1, calls = calls, []
unblock()
copy_of_os("second")
import firefox
builtins.__import__ = real_import
emit({"run1": describe(run1, failed_ns), "run2": describe(calls, vars(firefox)),
      "os": getattr(firefox.os, "label", None), "failed_os": getattr(failed_ns["os"], "label", None)})
'''


def test_import_calls_and_their_arguments():
    r = run_result(IMPORT_CALLS)
    expected = [[name, True, "None", repr(fromlist), "0"] for name, fromlist, _, _ in IMPORTS]
    # the first run obtains `os` through the interpreter's import of a module by name
    # while the module frame is current
    os_call = ["os", True, "ns", "[]", "0"]
    assert r["run1"] == expected[:1] + [os_call] + expected[1:]
    # the run after the failure makes every import call again, but takes `os`
    # over from the first run
    assert r["run2"] == expected
    assert (r["failed_os"], r["os"]) == ("first", "first")


FAILING_STATEMENTS = r'''
real_import = builtins.__import__
raise_on = None
class Failure(Exception):
    pass
def failing(name, globals=None, *args, **kwargs):
    if name == raise_on and isinstance(globals, dict) and globals.get("__name__") == "firefox":
        raise Failure(name)
    return real_import(name, globals, *args, **kwargs)
builtins.__import__ = failing
out = {}
for kind, name in CASES:
    if kind == "missing":
        block(name)
    else:
        raise_on = name
    try:
        import firefox
    except Exception as e:
        frame = module_frame(e)
        out[kind + ":" + name] = {
            "type": type(e).__name__, "msg": str(e), "entries": tb_entries(e),
            "registered": "firefox" in sys.modules,
            "bound": None if frame is None else list(frame.f_globals)[8:],
        }
        del e, frame
    else:
        out[kind + ":" + name] = "imported"
        break
    unblock()
    raise_on = None
emit(out)
'''

# The "missing" cases have to come first: each needs its package not imported yet.
FAILING_CASES = ([("missing", "google"), ("missing", "selenium"), ("missing", "bs4")]
                 + [("raise", name) for name, _, _, _ in IMPORTS])


@pytest.fixture(scope="module")
def failing_statements():
    return run_result("CASES = %r\n" % (FAILING_CASES,) + FAILING_STATEMENTS)


@pytest.mark.parametrize("package, line, nbound", [("google", 6, 6), ("selenium", 9, 7), ("bs4", 15, 13)])
def test_missing_package_fails_the_import(failing_statements, modfile, package, line, nbound):
    r = failing_statements["missing:" + package]
    assert r != "imported"
    assert (r["type"], r["msg"]) == ("ModuleNotFoundError", "No module named %r" % package)
    assert [e for e in r["entries"] if e[2] == BODY_ENTRY] == [[modfile, line, BODY_ENTRY]]
    assert not r["registered"]
    assert r["bound"] == BOUND[:nbound]


@pytest.mark.parametrize("name, line, nbound", [(n, l, k) for n, _, l, k in IMPORTS], ids=[i[0] for i in IMPORTS])
def test_failing_import_call_reported_at_its_line(failing_statements, modfile, name, line, nbound):
    r = failing_statements["raise:" + name]
    assert r != "imported"
    assert (r["type"], r["msg"]) == ("Failure", name)
    body = [i for i, e in enumerate(r["entries"]) if e[2] == BODY_ENTRY]
    assert len(body) == 1 and r["entries"][body[0]] == [modfile, line, BODY_ENTRY]
    # the entry stands in front of the entries of the failing callee
    assert r["entries"][body[0] + 1:] and r["entries"][-1][2] == "failing"
    assert not r["registered"]
    assert r["bound"] == BOUND[:nbound]


def test_error_raised_inside_imported_package(modfile):
    code = r'''
try:
    import firefox
except RuntimeError as e:
    emit({"msg": str(e), "entries": tb_entries(e), "registered": "firefox" in sys.modules})
'''
    r = run_result(code, paths=[fake("bs4_raises")])
    bs4_init = str(fake("bs4_raises") / "bs4" / "__init__.py")
    assert r["msg"] == "bs4 is broken" and not r["registered"]
    tail = [e for e in r["entries"] if e[0] in (modfile, bs4_init)]
    assert tail == [[modfile, 15, BODY_ENTRY], [bs4_init, 5, "<module>"]]
    assert r["entries"][-1] == [bs4_init, 5, "<module>"]


NAME_NOT_FOUND = r'''
try:
    import firefox
except ImportError as e:
    frame = module_frame(e)
    emit({"type": type(e).__name__, "args": list(e.args), "name": e.name, "path": e.path,
          "body_lines": [x[1] for x in tb_entries(e) if x[2] == "<module firefox>"],
          "registered": "firefox" in sys.modules,
          "bound": list(frame.f_globals)[8:],
          "copytree_from_module": frame.f_globals.get("copytree") is getattr(sys.modules["shutil"], "copytree", 0),
          "source": sys.modules[MODULE].__file__})
'''


@pytest.mark.parametrize("case, module, name, line, nbound", [
    ("bs4_no_soup", "bs4", "BeautifulSoup", 15, 13),
    ("shutil_no_rmtree", "shutil", "rmtree", 4, 4),
])
def test_name_missing_from_imported_module(case, module, name, line, nbound):
    r = run_result("MODULE = %r\n" % module + NAME_NOT_FOUND, paths=[fake(case)])
    source = r["source"]
    assert source.startswith(str(fake(case)))
    assert r["type"] == "ImportError"
    assert r["args"] == ["cannot import name %r from %r (%s)" % (name, module, source)]
    assert (r["name"], r["path"]) == (None, None)
    assert r["body_lines"] == [line] and not r["registered"]
    # in the shutil case copytree had been bound, from the module in use, before rmtree was looked for
    assert r["bound"] == BOUND[:nbound]
    if module == "shutil":
        assert r["copytree_from_module"]


def test_from_import_falls_back_on_the_submodule():
    code = r'''
real_import = builtins.__import__
second_calls = []
def recording(name, globals=None, locals=None, fromlist=(), level=0):
    if name == "bs4.BeautifulSoup" and isinstance(globals, dict) and globals.get("__name__") == "firefox":
        second_calls.append([name, locals is globals, repr(fromlist), repr(level)])
    return real_import(name, globals, locals, fromlist, level)
builtins.__import__ = recording
import firefox
builtins.__import__ = real_import
emit({"calls": second_calls, "bound": firefox.BeautifulSoup is sys.modules["bs4.BeautifulSoup"],
      "bound_name": getattr(firefox.BeautifulSoup, "__name__", None),
      "in_package": "BeautifulSoup" in vars(sys.modules["bs4"])})
'''
    r = run_result(code, paths=[fake("bs4_submodule")])
    # the package has no such attribute: the value is the sys.modules entry of the submodule
    assert not r["in_package"]
    assert r["bound"] and r["bound_name"] == "Soup"
    assert r["calls"] == [["bs4.BeautifulSoup", True, "()", "0"]]


def test_circular_import_sees_the_names_bound_so_far():
    code = r'''
import firefox
import bs4
seen = bs4.SEEN
emit({"same": seen["module"] is firefox, "names": seen["names"], "initializing": seen["initializing"],
      "line": seen["lineno"], "globals": seen["globals_is_ns"], "locals": seen["locals_is_ns"],
      "code": [seen["code"].co_name, seen["code"].co_filename], "final": list(vars(firefox))})
'''
    r = run_result(code, paths=[fake("bs4_spy")])
    assert r["same"] and r["initializing"] is True
    assert r["names"] == STARTUP + BOUND[:13]
    assert (r["line"], r["globals"], r["locals"]) == (15, True, True)
    assert r["code"] == [BODY_ENTRY, module_file_name(so_path())]
    assert r["final"] == STARTUP + BOUND


# Each case puts its object in sys.modules["bs4"] and runs the entry once more
# (straight through its symbol, so that successes can be followed by more cases).
FROM_IMPORT = r'''
import ctypes
entry = ctypes.PyDLL(SO).PyInit_firefox
entry.restype = ctypes.py_object
marker = object()

def module(name="bs4", **attrs):
    m = types.ModuleType(name)
    for k, v in attrs.items():
        setattr(m, k, v)
    return m

def nameless():
    m = module(__package__=None)
    del m.__name__
    return m

class Raising(types.ModuleType):
    error = LookupError
    def __getattribute__(self, name):
        if name == "BeautifulSoup":
            raise type(self).error("looked up " + name)
        return super().__getattribute__(name)

class AttrSub(AttributeError):
    pass

def raising(error, **attrs):
    m = type("RaisingModule", (Raising,), {"error": error})("bs4")
    for k, v in attrs.items():
        setattr(m, k, v)
    return m

class SecondTime(types.ModuleType):
    def __getattribute__(self, name):
        if name == "BeautifulSoup":
            count = vars(self).setdefault("count", [0])
            count[0] += 1
            raise (AttributeError if count[0] == 1 else LookupError)("lookup %d" % count[0])
        return super().__getattribute__(name)

def second_time():
    m = SecondTime("bs4")
    m.__package__ = ""
    return m

def nsobj(**attrs):
    return types.SimpleNamespace(**attrs)

BUILD = {
    "module-lacks-name": lambda: module(__package__="", __file__="/nowhere/bs4.py"),
    "file-not-str": lambda: module(__package__="", __file__=5),
    "no-file": lambda: module(__package__=""),
    "non-module": lambda: nsobj(),
    "non-module-named": lambda: nsobj(__name__="soupish", __file__="/nowhere/soupish.py"),
    "non-module-has-name": lambda: nsobj(BeautifulSoup=marker),
    "package-not-str": lambda: module(__package__=5),
    "package-differs": lambda: module(__package__="nowhere", __spec__=nsobj(parent="elsewhere")),
    "package-differs-error": lambda: module(__package__="nowhere", __spec__=nsobj(parent="elsewhere")),
    "parent-not-str": lambda: module(__package__=None, __spec__=nsobj(parent=5)),
    "no-package-info": lambda: module(__package__=None),
    "no-package-info-error": lambda: module(__package__=None),
    "no-name": nameless,
    "name-not-str": lambda: module(__package__=None, __name__=5),
    "dotted-name": lambda: module("soupland.shim", __package__=None),
    "path": lambda: module("soupland", __package__=None, __path__=[]),
    "parent-attribute": lambda: module(__package__=None, __spec__=nsobj(parent="soupland")),
    "package": lambda: module(__package__="soupland"),
    "other-error": lambda: raising(LookupError, __package__=""),
    "attribute-error-subclass": lambda: raising(AttrSub, __package__="", __file__="/nowhere/bs4.py"),
    "other-error-second-time": second_time,
}
ERRORS = {"package-differs-error", "no-package-info-error"}

def describe(value):
    if value is marker:
        return "marker"
    if value is sys.modules.get("soupland.BeautifulSoup"):
        return "soupland.BeautifulSoup"
    return repr(value)

real_import = builtins.__import__
fallback_calls = []
def recording(name, globals=None, locals=None, fromlist=(), level=0):
    if name.endswith(".BeautifulSoup") and isinstance(globals, dict) and globals.get("__name__") == "firefox":
        fallback_calls.append([name, locals is globals, repr(fromlist), repr(level)])
    return real_import(name, globals, locals, fromlist, level)
builtins.__import__ = recording

out, kept = {}, []
for case, build in BUILD.items():
    sys.modules["bs4"] = build()
    fallback_calls.clear()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("error" if case in ERRORS else "always", ImportWarning)
        try:
            m = entry()
        except Exception as e:
            r = {"type": type(e).__name__, "args": [str(a) for a in e.args],
                 "body_lines": [x[1] for x in tb_entries(e) if x[2] == "<module firefox>"]}
            if isinstance(e, ImportError):
                r["name_path"] = [e.name, e.path]
        else:
            m.extra = 1
            kept.append(m)
            r = {"type": None, "bound": describe(vars(m)["BeautifulSoup"])}
    r["warnings"] = [[w.category.__name__, str(w.message), w.filename, w.lineno]
                     for w in caught if issubclass(w.category, ImportWarning)]
    r["fallback_calls"] = [list(c) for c in fallback_calls]
    out[case] = r
emit(out)
'''

NOT_FOUND = "cannot import name 'BeautifulSoup' from %r (%s)"
NO_RESOLVE = "can't resolve package from __spec__ or __package__, falling back on __name__ and __path__"
DIFFERS = "__package__ != __spec__.parent"


def _error(type_, msg):
    return {"type": type_, "args": [msg], "body_lines": [15]}


def _not_found(module, location):
    return dict(_error("ImportError", NOT_FOUND % (module, location)), name_path=[None, None])


def _found(what):
    return {"type": None, "bound": what}


FROM_IMPORT_CASES = {
    # case: (outcome, ImportWarnings issued, fallback import made)
    "module-lacks-name": (_not_found("bs4", "/nowhere/bs4.py"), [], None),
    "file-not-str": (_not_found("bs4", "unknown location"), [], None),
    "no-file": (_not_found("bs4", "unknown location"), [], None),
    "non-module": (_not_found("<unknown module name>", "unknown location"), [], None),
    "non-module-named": (_not_found("soupish", "unknown location"), [], None),
    "non-module-has-name": (_found("marker"), [], None),
    "package-not-str": (_error("TypeError", "package must be a string"), [], None),
    "package-differs": (_not_found("bs4", "unknown location"), [DIFFERS], "nowhere.BeautifulSoup"),
    "package-differs-error": (_error("ImportWarning", DIFFERS), [], None),
    "parent-not-str": (_error("TypeError", "__spec__.parent must be a string"), [], None),
    "no-package-info": (_not_found("bs4", "unknown location"), [NO_RESOLVE], None),
    "no-package-info-error": (_error("ImportWarning", NO_RESOLVE), [], None),
    "no-name": (_error("KeyError", "'__name__' not in globals"), [NO_RESOLVE], None),
    "name-not-str": (_error("TypeError", "__name__ must be a string"), [NO_RESOLVE], None),
    "dotted-name": (_found("soupland.BeautifulSoup"), [NO_RESOLVE], "soupland.BeautifulSoup"),
    "path": (_found("soupland.BeautifulSoup"), [NO_RESOLVE], "soupland.BeautifulSoup"),
    "parent-attribute": (_found("soupland.BeautifulSoup"), [], "soupland.BeautifulSoup"),
    "package": (_found("soupland.BeautifulSoup"), [], "soupland.BeautifulSoup"),
    "other-error": (_error("LookupError", "looked up BeautifulSoup"), [], None),
    "attribute-error-subclass": (_not_found("bs4", "/nowhere/bs4.py"), [], None),
    "other-error-second-time": (_error("LookupError", "lookup 2"), [], None),
}


@pytest.fixture(scope="module")
def from_import_outcomes():
    return run_result("SO = %r\n" % so_path() + FROM_IMPORT, paths=[fake("soupland")])


@pytest.mark.parametrize("case", list(FROM_IMPORT_CASES))
def test_from_import_of_an_odd_module(from_import_outcomes, modfile, case):
    outcome, warned, fallback = FROM_IMPORT_CASES[case]
    r = dict(from_import_outcomes[case])
    warnings = r.pop("warnings")
    calls = r.pop("fallback_calls")
    assert r == outcome
    # issued with stack level 1: attributed to the module frame at the statement's line
    assert warnings == [["ImportWarning", msg, modfile, 15] for msg in warned]
    assert calls == ([] if fallback is None else [[fallback, True, "()", "0"]])


LOOKUP = r'''
import firefox, urllib.parse
MODFILE = firefox.__file__
def where(e):
    return [x[1:] for x in tb_entries(e) if x[0] == MODFILE]

class Profile:
    def __init__(self, path):
        self.path = path
    def set_preference(self, key, value):
        pass
class Wrong(Profile):
    pass
out = {}

# a name missing from the namespace comes from the builtins module, whatever __builtins__ holds
del firefox.FirefoxProfile
firefox.__builtins__ = {"FirefoxProfile": Wrong}
builtins.FirefoxProfile = Profile
out["builtin"] = type(firefox.Firefox("p", 1, 2, False).profile).__name__
del builtins.FirefoxProfile
try:
    firefox.Firefox("p", 1, 2, False)
except NameError as e:
    out["missing"] = [str(e), where(e)]
firefox.FirefoxProfile = Profile

# rebinding webdriver changes what the next construction calls
driver_calls = []
class Driver:
    def set_window_size(self, width, height):
        driver_calls.append(["size", width, height])
def local_driver(*args, **kwargs):
    driver_calls.append(["Firefox", len(args), sorted(kwargs)])
    return Driver()
connections = []
def remote_driver(connection, **kwargs):
    connections.append(connection)
    return Driver()
firefox.webdriver = types.SimpleNamespace(Firefox=local_driver, Remote=remote_driver)
out["local_driver"] = isinstance(firefox.LocalFirefox("p", 3, 4, False).driver, Driver)
out["driver_calls"] = list(driver_calls)

# deleting get_auth_token: the next header build fails, unless builtins has one
firefox.GcrFirefox("p", 1, 2, False, "http://127.0.0.1:9")
hub = type(connections[-1])
url = urllib.parse.urlparse("http://127.0.0.1:9/wd/hub")
del firefox.get_auth_token
try:
    hub.get_remote_connection_headers(url, False)
except NameError as e:
    out["no_token_function"] = [str(e), where(e)]
builtins.get_auth_token = lambda audience: "Bearer stand-in " + audience
out["builtin_token"] = hub.get_remote_connection_headers(url, False).get("Authorization")
emit(out)
'''


def test_module_level_lookup_at_use():
    r = run_result(LOOKUP)
    assert r["builtin"] == "Profile"
    assert r["missing"] == ["name 'FirefoxProfile' is not defined", [[32, "__init__"]]]
    assert r["local_driver"]
    assert r["driver_calls"][0][:2] == ["Firefox", 0] and "firefox_profile" in r["driver_calls"][0][2]
    assert r["driver_calls"][1:] == [["size", 3, 4]]
    assert r["no_token_function"] == ["name 'get_auth_token' is not defined",
                                      [[59, "get_remote_connection_headers"]]]
    assert r["builtin_token"] == "Bearer stand-in http://127.0.0.1:9"


# Failed imports through the extension loader, repeated: nothing may stay behind.
LEAKS = r'''
import importlib.machinery, importlib.util
loader = importlib.machinery.ExtensionFileLoader("firefox", SO)
mspec = importlib.util.spec_from_file_location("firefox", SO, loader=loader)
warnings.simplefilter("ignore", ImportWarning)
real_shutil = sys.modules.get("shutil")

def plain(**attrs):
    m = types.ModuleType("bs4")
    vars(m).update(attrs)
    return m

def setup(case):
    if case == "missing":
        block("bs4")
    elif case == "lacks-name":
        sys.modules["bs4"] = plain(__package__="", __file__="/nowhere/bs4.py")
    elif case == "non-module":
        sys.modules["bs4"] = types.SimpleNamespace(__name__="soupish")
    elif case == "package-not-str":
        sys.modules["bs4"] = plain(__package__=5)
    elif case == "fallback-fails":
        sys.modules["bs4"] = plain(__package__="nowhere", __spec__=types.SimpleNamespace(parent="elsewhere"))
    elif case == "warning-error":
        warnings.simplefilter("error", ImportWarning)
        sys.modules["bs4"] = plain(__package__=None)
    elif case == "second-name":
        fake_shutil = types.ModuleType("shutil")
        fake_shutil.copytree = lambda *a: None
        sys.modules["shutil"] = fake_shutil

def teardown(case):
    unblock()
    sys.modules.pop("bs4", None)
    warnings.simplefilter("ignore", ImportWarning)
    if real_shutil is None:
        sys.modules.pop("shutil", None)
    else:
        sys.modules["shutil"] = real_shutil

def once():
    try:
        loader.create_module(mspec)
    except Exception:
        return True
    return False

out = {}
for case in CASES:
    setup(case)
    ok = all(once() for _ in range(30))
    gc.collect()
    start = sys.getallocatedblocks()
    ok = ok and all(once() for _ in range(300))
    gc.collect()
    out[case] = {"failed_every_time": ok, "growth": sys.getallocatedblocks() - start,
                 "registered": "firefox" in sys.modules}
    teardown(case)
    if not ok:
        break
emit(out)
'''

LEAK_CASES = ["missing", "lacks-name", "non-module", "package-not-str", "fallback-fails", "warning-error",
              "second-name"]


@pytest.fixture(scope="module")
def leak_growth():
    return run_result("SO = %r\nCASES = %r\n" % (so_path(), LEAK_CASES) + LEAKS)


@pytest.mark.parametrize("case", LEAK_CASES)
def test_repeated_failing_statement_does_not_leak(leak_growth, case):
    r = leak_growth[case]
    assert r["failed_every_time"] and not r["registered"]
    assert r["growth"] < 100, "allocated blocks grew by %d over 300 failed imports" % r["growth"]
