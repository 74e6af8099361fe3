"""Entry and start-up: the module's name, its import attributes, its frame, the
`__file__` it hands back to the import system, and what a failed import leaves.

Every case runs in a fresh interpreter, since an import can only be watched once
per process."""
import os

import pytest

from subproc import fake, install_copy, module_file_name, run_result, so_path

STARTUP = ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__builtins__", "__file__", "__cached__"]
BOUND = ["time", "os", "b64encode", "copytree", "rmtree", "platform", "google", "webdriver", "FirefoxOptions",
         "FirefoxProfile", "By", "remote_connection", "Keys", "BeautifulSoup", "get_auth_token", "Firefox",
         "LocalFirefox", "GcrFirefox"]
BODY_ENTRY = "<module firefox>"

# Reads the module's import attributes after `import NAME`, and its `__file__`
# right after the entry returned (before the import system touched the module).
ATTRIBUTES = r'''
import importlib, importlib.machinery
Ext = importlib.machinery.ExtensionFileLoader
at_create = []
real_create = Ext.create_module
def create_module(self, mspec):
    module = real_create(self, mspec)
    if mspec.name == NAME:
        at_create.append(vars(module).get("__file__"))
    return module
Ext.create_module = create_module
m = importlib.import_module(NAME)
Ext.create_module = real_create
ns = vars(m)
mspec = ns["__spec__"]
emit({
    "keys": list(ns),
    "name": ns["__name__"], "package": ns["__package__"], "file": ns["__file__"],
    "doc_none": ns["__doc__"] is None, "cached_none": ns["__cached__"] is None,
    "builtins_is_dict": ns["__builtins__"] is builtins.__dict__,
    "loader_set": ns["__loader__"] is not None,
    "record_loader_is_loader": mspec.loader is ns["__loader__"],
    "record_loader_is_ext": type(mspec.loader) is Ext,
    "record_name": mspec.name, "origin": mspec.origin, "has_location": mspec.has_location,
    "initializing": getattr(mspec, "_initializing", "<absent>"),
    "registered": sys.modules.get(NAME) is m,
    "at_create": at_create,
    "code_file": m.get_auth_token.__code__.co_filename,
})
'''


def test_top_level_import_attributes():
    so = so_path()
    r = run_result("NAME = 'firefox'\n" + ATTRIBUTES)
    assert r["keys"] == STARTUP + BOUND
    assert (r["name"], r["package"], r["file"]) == ("firefox", "", module_file_name(so))
    assert r["doc_none"] and r["cached_none"] and r["builtins_is_dict"] and r["loader_set"] and r["registered"]
    # the import system's own ModuleSpec for the shared object replaced the start-up one
    assert r["record_name"] == "firefox" and r["origin"] == so and r["has_location"] is True
    assert r["initializing"] is False
    assert r["record_loader_is_ext"] and not r["record_loader_is_loader"]
    # right after the entry the interpreter's path of the shared object is there
    assert r["at_create"] == [so]
    assert r["code_file"] == module_file_name(so)


@pytest.mark.parametrize("package", ["pkg", "a.b"])
def test_import_as_submodule_keeps_start_up_module_record(tmp_path, package):
    so = install_copy(tmp_path, package)
    name = package + ".firefox"
    r = run_result("NAME = %r\n" % name + ATTRIBUTES, paths=[tmp_path])
    modfile = module_file_name(so)
    assert r["keys"] == STARTUP + BOUND
    assert (r["name"], r["package"], r["file"]) == (name, package, modfile)
    assert r["registered"] and r["doc_none"] and r["cached_none"] and r["builtins_is_dict"]
    # the import system's ModuleSpec was not stored: the start-up one stays, still initialising
    assert (r["record_name"], r["origin"], r["has_location"], r["initializing"]) == (name, modfile, True, True)
    assert r["record_loader_is_loader"]
    assert r["at_create"] == [so]
    assert r["code_file"] == modfile


ENTRY_DIRECT = r'''
import ctypes, importlib
first = None
if PACKAGE:
    first = importlib.import_module(PACKAGE + ".firefox")
entry = ctypes.PyDLL(SO).PyInit_firefox
entry.restype = ctypes.py_object
out = []
for _ in range(2):
    m = entry()
    out.append({"name": m.__name__, "package": m.__package__, "file": m.__file__,
                "registered": sys.modules.get(m.__name__) is m, "is_first": m is first})
    m.extra = 1  # uses up the restoration: leaving it armed is a case of its own
emit(out)
'''


@pytest.mark.parametrize("package", [None, "pkg"])
def test_entry_without_package_context_uses_remembered_name(tmp_path, package):
    """Called outside the import system the entry names the module "firefox",
    or the name of the last call that had a package context."""
    so = install_copy(tmp_path, package)
    code = "SO = %r\nPACKAGE = %r\n" % (so, package) + ENTRY_DIRECT
    runs = run_result(code, paths=[tmp_path])
    name = package + ".firefox" if package else "firefox"
    for r in runs:
        assert r == {"name": name, "package": package, "file": module_file_name(so),
                     "registered": True, "is_first": False}


def test_module_loaded_by_bare_file_name(tmp_path):
    install_copy(tmp_path)
    code = r'''
import importlib.machinery, importlib.util
so = "firefox.cpython-39-x86_64-linux-gnu.so"
loader = importlib.machinery.ExtensionFileLoader("firefox", so)
m = loader.create_module(importlib.util.spec_from_file_location("firefox", so, loader=loader))
m.extra = 1
emit([m.__file__, m.__spec__.origin, m.get_auth_token.__code__.co_filename, m.Firefox.__init__.__code__.co_filename])
'''
    assert run_result(code, cwd=tmp_path) == ["./firefox.py"] * 4


# The module made by the extension loader itself, outside the import system.
LOADED = r'''
import importlib.machinery, importlib.util
loader = importlib.machinery.ExtensionFileLoader("firefox", SO)
m = loader.create_module(importlib.util.spec_from_file_location("firefox", SO, loader=loader))
'''

RESTORE = LOADED + r'''
class S(str):
    pass
marker, later = object(), object()
start_spec = vars(m)["__spec__"]
before = vars(m)["__file__"]
other = types.ModuleType("other")
other.__spec__ = "s"
other.__file__ = "f"
del other.__file__
other.__file__ = "g"
other_ok = (vars(other)["__spec__"], vars(other)["__file__"]) == ("s", "g")
between = vars(m)["__file__"]
exec(OP)
def record_state():
    if "__spec__" not in vars(m):
        return "absent"
    s = vars(m)["__spec__"]
    return "start" if s is start_spec else "marker" if s is marker else "later" if s is later else repr(s)
first = {"file": vars(m).get("__file__", "<absent>"), "record": record_state(), "effect": eval(CHECK)}
# the restoration acted once: later changes are made as usual
m.__spec__ = later
m.__file__ = "mine"
second = {"file": vars(m)["__file__"], "record": record_state()}
emit({"before": before, "between": between, "other_ok": other_ok, "first": first, "second": second})
'''


@pytest.mark.parametrize("op, check, file_after, record_after", [
    ("m.extra = marker", "vars(m).get('extra') is marker", "MODFILE", "start"),
    ("del m.time", "'time' not in vars(m)", "MODFILE", "start"),
    ("m.__file__ = 'own'", "True", "own", "start"),
    ("del m.__file__", "True", "<absent>", "start"),
    ("m.__spec__ = marker", "True", "MODFILE", "start"),
    ("del m.__spec__", "True", "MODFILE", "start"),
    ("setattr(m, S('__spec__'), marker)", "True", "MODFILE", "start"),
    ("delattr(m, S('__spec__'))", "True", "MODFILE", "start"),
], ids=["set", "delete", "set-file", "delete-file", "set-__spec__", "delete-__spec__", "str-subclass-set-__spec__",
        "str-subclass-delete-__spec__"])
def test_first_attribute_change_restores_file(op, check, file_after, record_after):
    so = so_path()
    modfile = module_file_name(so)
    r = run_result("SO = %r\nOP = %r\nCHECK = %r\n" % (so, op, check) + RESTORE)
    assert r["before"] == so and r["between"] == so, "changes on another module must not trigger the restoration"
    assert r["other_ok"]
    assert r["first"] == {"file": modfile if file_after == "MODFILE" else file_after, "record": record_after,
                          "effect": True}
    assert r["second"] == {"file": "mine", "record": "later"}


@pytest.mark.parametrize("release", ["at-exit", "collected"])
def test_module_released_while_restoration_is_armed(release):
    """No attribute change ever reaches the module: dropping it must be harmless."""
    code = "SO = %r\n" % so_path() + LOADED
    if release == "collected":
        code += "del sys.modules['firefox'], m\ngc.collect()\n"
    code += "emit('done')\n"
    assert run_result(code) == "done"


def test_reimport_after_removal_uses_kept_copy():
    so = so_path()
    code = r'''
import firefox as first
own_calls = []
real_import = builtins.__import__
def recording(name, globals=None, *args, **kwargs):
    if isinstance(globals, dict) and globals.get("__name__") == "firefox":
        own_calls.append(name)
    return real_import(name, globals, *args, **kwargs)
builtins.__import__ = recording
del sys.modules["firefox"]
import firefox as second
builtins.__import__ = real_import

class Profile:
    def __init__(self, path):
        self.path = path
    def set_preference(self, key, value):
        pass
class OtherProfile(Profile):
    pass
first.FirefoxProfile = Profile
second.FirefoxProfile = OtherProfile
session = second.Firefox("somewhere", 1, 2, False)
second.extra = 1
emit({"calls": own_calls, "new_object": second is not first, "file": second.__file__,
      "registered": sys.modules["firefox"] is second, "keys": list(vars(second))[:8],
      "same_function": second.get_auth_token is first.get_auth_token,
      "profile": type(session.profile).__name__})
'''
    r = run_result(code)
    assert r["calls"] == [], "the entry ran again"
    assert r["new_object"] and r["registered"]
    # the copy predates the restoration, and nothing arms it again
    assert r["file"] == so
    assert r["keys"] == STARTUP
    assert r["same_function"]
    # the functions read module-level names from the namespace the body ran in
    assert r["profile"] == "Profile"


RETRY = r'''
block("bs4")
try:
    import firefox
except ModuleNotFoundError as e:
    err = e
else:
    raise SystemExit("import did not fail")
frame = module_frame(err)
failed_ns = frame.f_globals
first_code = frame.f_code
out = {"msg": str(err), "registered": "firefox" in sys.modules,
       "body_entries": [e for e in tb_entries(err) if e[2] == "<module firefox>"],
       "failed_names": list(failed_ns)}
del err, frame
unblock()
import firefox
import bs4
seen = bs4.SEEN
out.update({
    "registered_after": sys.modules.get("firefox") is firefox,
    "fresh_namespace": vars(firefox) is not failed_ns,
    "failed_names_after": list(failed_ns),
    "same_code": seen["code"] is first_code,
    "frame_line": seen["lineno"], "globals_is_ns": seen["globals_is_ns"], "locals_is_ns": seen["locals_is_ns"],
    "code_file": first_code.co_filename,
})
emit(out)
'''


def test_failed_import_is_undone_and_next_import_runs_again():
    modfile = module_file_name(so_path())
    r = run_result(RETRY, paths=[fake("bs4_spy")])
    assert r["msg"] == "No module named 'bs4'"
    assert not r["registered"]
    assert r["body_entries"] == [[modfile, 15, BODY_ENTRY]]
    assert r["failed_names"] == STARTUP + BOUND[:13]
    # second import: new module object, every step again, the same code objects
    assert r["registered_after"] and r["fresh_namespace"]
    assert r["failed_names_after"] == STARTUP + BOUND[:13]
    assert r["same_code"]
    assert r["code_file"] == modfile
    assert (r["frame_line"], r["globals_is_ns"], r["locals_is_ns"]) == (15, True, True)


def test_body_removing_its_own_entry_still_reports_the_statement_error():
    code = r'''
real_import = builtins.__import__
def meddling(name, globals=None, *args, **kwargs):
    if isinstance(globals, dict) and globals.get("__name__") == "firefox":
        if name == "platform":
            del sys.modules["firefox"]
        elif name == "bs4":
            raise LookupError("bs4 lookup")
    return real_import(name, globals, *args, **kwargs)
builtins.__import__ = meddling
try:
    import firefox
except BaseException as e:
    emit({"type": type(e).__name__, "msg": str(e), "context": repr(e.__context__),
          "registered": "firefox" in sys.modules,
          "body_entries": [x[1] for x in tb_entries(e) if x[2] == "<module firefox>"]})
'''
    r = run_result(code)
    assert r == {"type": "LookupError", "msg": "bs4 lookup", "context": "None", "registered": False,
                 "body_entries": [15]}


SPEC_HOOK = r'''
import importlib._bootstrap as bootstrap
real_spec_from_module = bootstrap._spec_from_module

class Refusing:
    """A ModuleSpec stand-in that refuses one attribute."""
    def __init__(self, refused):
        object.__setattr__(self, "refused", refused)
    def __setattr__(self, key, value):
        if key == self.refused:
            raise RuntimeError("refused " + key)
        object.__setattr__(self, key, value)

def hook(*args, **kwargs):
    if MODE == "raise":
        raise RuntimeError("no record")
    return Refusing(MODE)

bootstrap._spec_from_module = hook
outcomes = []
for _ in range(2):
    try:
        import firefox
    except RuntimeError as e:
        outcomes.append({"msg": str(e), "registered": "firefox" in sys.modules,
                         "body_entries": [x for x in tb_entries(e) if x[2] == "<module firefox>"]})
bootstrap._spec_from_module = real_spec_from_module
import firefox
emit({"outcomes": outcomes, "finally": sys.modules.get("firefox") is firefox})
'''


@pytest.mark.parametrize("mode, msg, line", [
    ("raise", "no record", None),
    ("origin", "refused origin", 1),
    ("has_location", "refused has_location", 1),
])
def test_failures_while_describing_the_module(mode, msg, line):
    modfile = module_file_name(so_path())
    r = run_result("MODE = %r\n" % mode + SPEC_HOOK)
    entries = [] if line is None else [[modfile, line, BODY_ENTRY]]
    assert r["outcomes"] == [{"msg": msg, "registered": False, "body_entries": entries}] * 2
    # the hook is looked up afresh on every run
    assert r["finally"]


def test_import_record_is_made_from_the_new_module():
    so = so_path()
    code = "SO = %r\n" % so + r'''
import importlib._bootstrap as bootstrap
real_spec_from_module = bootstrap._spec_from_module
calls = []
def hook(*args, **kwargs):
    module = args[0]
    calls.append({"nargs": len(args), "kwargs": sorted(kwargs), "name": module.__name__,
                  "registered": sys.modules.get("firefox") is module,
                  "keys": list(vars(module)), "record_none": vars(module)["__spec__"] is None,
                  "loader_set": vars(module)["__loader__"] is not None})
    return types.SimpleNamespace(name="firefox")
bootstrap._spec_from_module = hook
''' + LOADED + r'''
mspec = vars(m)["__spec__"]
emit({"calls": calls, "record": vars(mspec), "file": vars(m)["__file__"]})
m.extra = 1  # uses up the restoration: leaving it armed is a case of its own
'''
    r = run_result(code)
    assert r["calls"] == [{"nargs": 1, "kwargs": [], "name": "firefox", "registered": True,
                           "keys": ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__builtins__"],
                           "record_none": True, "loader_set": True}]
    assert r["record"] == {"name": "firefox", "_initializing": True, "origin": module_file_name(so),
                         "has_location": True}
    assert r["file"] == so


LEAK = r'''
import importlib._bootstrap as bootstrap
def hook(module):
    if MODE == "record-raises":
        raise RuntimeError("no record")
    mspec = types.SimpleNamespace()
    if MODE == "origin-refused":
        class Refusing(types.SimpleNamespace):
            def __setattr__(self, key, value):
                if key == "origin":
                    raise RuntimeError("refused")
                super().__setattr__(key, value)
        mspec = Refusing()
    return mspec
if MODE == "statement":
    block("bs4")
else:
    bootstrap._spec_from_module = hook
''' + LOADED.replace("m = loader", "def attempt():\n    m = loader") + r'''
def once():
    try:
        attempt()
    except (ImportError, RuntimeError):
        return
    raise SystemExit("import did not fail")
for _ in range(30):
    once()
gc.collect()
start = sys.getallocatedblocks()
for _ in range(300):
    once()
gc.collect()
emit({"growth": sys.getallocatedblocks() - start, "registered": "firefox" in sys.modules})
'''


@pytest.mark.parametrize("mode", ["statement", "record-raises", "origin-refused"])
def test_repeated_failed_imports_do_not_leak(mode):
    r = run_result("MODE = %r\nSO = %r\n" % (mode, so_path()) + LEAK)
    assert not r["registered"]
    assert r["growth"] < 100, "allocated blocks grew by %d over 300 failed imports" % r["growth"]
