"""The module's function objects, code objects and frames, as Python code sees them."""
import ast
import builtins
import copy
import functools
import inspect
import pickle
import signal
import subprocess
import sys
import textwrap
import threading
import warnings

import pytest

import firefox
from stubs import assert_blocks_steady

ROOT = "http://127.0.0.1:9/hub"


# --- stand-ins --------------------------------------------------------------------------------------------

class Probe:
    """Collects what a stand-in saw of its caller's frame at the moment it was called."""

    def __init__(self):
        self.seen = []
        self.hooks = {}

    def __call__(self, name, depth=2):
        frame = sys._getframe(depth)
        self.seen.append((name, frame, frame.f_code, frame.f_lineno, dict(frame.f_locals), frame.f_lasti))
        hook = self.hooks.get(name)
        if hook is not None:
            hook()

    def names(self):
        return [s[0] for s in self.seen]

    def get(self, name):
        (hit,) = [s for s in self.seen if s[0] == name]
        return hit


class Namespace:
    def __init__(self, **kw):
        self.__dict__.update(kw)


@pytest.fixture
def probe():
    return Probe()


@pytest.fixture
def google(monkeypatch, probe):
    """`firefox.google` replaced by a stand-in whose four calls report to `probe`."""
    class Credentials:
        def refresh(self, req):
            probe("refresh")

    creds = Credentials()

    def default(scopes):
        probe("default")
        return creds, "project"

    def Request():
        probe("Request")
        return Namespace()

    def fetch_id_token(req, audience):
        probe("fetch_id_token")
        return "tok"

    stub = Namespace(auth=Namespace(default=default, transport=Namespace(requests=Namespace(Request=Request))),
                     oauth2=Namespace(id_token=Namespace(fetch_id_token=fetch_id_token)))
    monkeypatch.setattr(firefox, "google", stub)
    return stub


@pytest.fixture
def session(monkeypatch, probe):
    """Selenium replaced by stand-ins; returns the namespace of stand-in classes."""
    class Profile:
        def __init__(self, path):
            probe("FirefoxProfile")
            self.path = path

        def set_preference(self, key, value):
            probe("set_preference")

    class Options:
        def __init__(self):
            probe("FirefoxOptions")
            self.arguments = []

        def add_argument(self, arg):
            probe("add_argument")
            self.arguments.append(arg)

    class Driver:
        def __init__(self, *args, **kwargs):
            probe(self.kind)
            self.args = args
            self.conn = args[0] if args else None

        def set_window_size(self, width, height):
            probe("set_window_size")

        def save_screenshot(self, filename):
            probe("save_screenshot")
            return True

    class Remote(Driver):
        kind = "Remote"

    class Local(Driver):
        kind = "webdriver.Firefox"

    class RemoteConnection:
        def __init__(self, url, keep_alive=False):
            probe("RemoteConnection")
            self.url = url
            self.keep_alive = keep_alive

        @classmethod
        def get_remote_connection_headers(cls, parsed_url, keep_alive=False):
            probe("base headers")
            return {"Accept": "application/json"}

    monkeypatch.setattr(firefox, "FirefoxProfile", Profile)
    monkeypatch.setattr(firefox, "FirefoxOptions", Options)
    monkeypatch.setattr(firefox, "webdriver", Namespace(Remote=Remote, Firefox=Local))
    monkeypatch.setattr(firefox, "remote_connection", Namespace(RemoteConnection=RemoteConnection))
    return Namespace(RemoteConnection=RemoteConnection, Remote=Remote)


def lookup(path):
    """The object at a dotted path below the module, e.g. "Firefox.__init__"."""
    obj = firefox
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


def make_gcr(root=ROOT):
    return firefox.GcrFirefox("/profile", 800, 600, False, root)


def hook_of(obj):
    """The function object inside the hub connection class's header hook."""
    return type(obj.driver.conn).__dict__["get_remote_connection_headers"].__func__


@pytest.fixture
def hook(session):
    return hook_of(make_gcr())


def module_entries(exc):
    tb, out = exc.__traceback__, []
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == firefox.__file__:
            out.append(tb)
        tb = tb.tb_next
    return out


def run_child(source):
    """Runs `source` in a fresh interpreter; a crash is reported by its signal."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                          timeout=120)
    if proc.returncode < 0:
        pytest.fail(f"child died of {signal.Signals(-proc.returncode).name}\n{proc.stderr}")
    assert proc.returncode == 0, proc.stderr
    return ast.literal_eval(proc.stdout.strip().splitlines()[-1])


# --- code objects -----------------------------------------------------------------------------------------

CODE_ATTRS = ("co_name", "co_firstlineno", "co_flags", "co_argcount", "co_posonlyargcount",
              "co_kwonlyargcount", "co_varnames", "co_freevars", "co_cellvars", "co_code", "co_lnotab",
              "co_consts", "co_names", "co_nlocals", "co_stacksize")

INIT_ARGS = ("self", "profile_path", "screen_width", "screen_height", "headless")

# (co_name, first line, flags, argument count, variable names, free variables)
CODE_TABLE = {
    "module": ("<module firefox>", 1, 0x40, 0, (), ()),
    "Firefox body": ("Firefox", 29, 0x40, 0, ("__class__",), ()),
    "LocalFirefox body": ("LocalFirefox", 42, 0x40, 0, ("__class__",), ()),
    "GcrFirefox body": ("GcrFirefox", 51, 0x40, 0, ("__class__",), ()),
    "RemoteConnectionV2 body": ("RemoteConnectionV2", 55, 0x41, 0, ("__class__",), ()),
    "get_auth_token": ("get_auth_token", 18, 0x43, 1,
                       ("target_audience", "credentials", "project_id", "auth_req", "access_token"), ()),
    "Firefox.__init__": ("__init__", 30, 0x4B, 5, INIT_ARGS + ("kwargs",), ()),
    "Firefox.get_screen_shot": ("get_screen_shot", 38, 0x43, 2, ("self", "filename"), ()),
    "LocalFirefox.__init__": ("__init__", 43, 0x03, 5, INIT_ARGS + ("__class__",), ("__class__",)),
    "GcrFirefox.__init__": ("__init__", 52, 0x03, 6,
                            INIT_ARGS + ("gcr_root", "RemoteConnectionV2", "selenium_connection", "__class__"),
                            ("__class__",)),
    "get_remote_connection_headers": ("get_remote_connection_headers", 57, 0x03, 3,
                                      ("cls", "parsed_url", "keep_alive", "headers", "gcr_root", "__class__"),
                                      ("__class__", "gcr_root")),
}


def code_facts(code):
    facts = {a: getattr(code, a) for a in CODE_ATTRS}
    facts["file is __file__"] = code.co_filename is firefox.__file__
    return facts


# The module frame and the first three class bodies run only during the import, where no Python code is
# called; a gc callback (every allocation collects) sees them on the frame stack of the importing thread.
IMPORT_WATCH = """
    import gc, sys
    CODE_ATTRS = %r
    seen = {}
    keep = []

    class Dummy:
        pass

    def watch(phase, info):
        if phase == "stop":
            # live allocations raise the count, so that the next allocation collects again
            # even after some objects have been freed
            keep.extend([Dummy() for _ in range(20)])
        f = sys._getframe(1)
        while f is not None:
            if f.f_code.co_filename.endswith("/firefox.py") and f.f_code.co_name not in seen:
                seen[f.f_code.co_name] = (f.f_code, f.f_lineno, f.f_locals is f.f_globals)
            f = f.f_back

    import time, os, base64, shutil, platform, bs4, selenium.webdriver
    import google.auth, google.oauth2.id_token, google.auth.transport.requests
    import selenium.webdriver.firefox.options, selenium.webdriver.common.by, selenium.webdriver.common.keys
    import selenium.webdriver.remote.remote_connection
    gc.callbacks.append(watch)
    gc.set_threshold(1)
    import firefox
    gc.set_threshold(700)
    gc.callbacks.remove(watch)
    out = {}
    for name, (code, line, locals_are_globals) in seen.items():
        facts = {a: getattr(code, a) for a in CODE_ATTRS}
        facts["file is __file__"] = code.co_filename is firefox.__file__
        out[name] = (facts, line, locals_are_globals)
    print(repr(out))
""" % (CODE_ATTRS,)


@pytest.fixture(scope="module")
def import_frames():
    return run_child(IMPORT_WATCH)


def class_body_frame(session):
    """The frame of the hub connection class body, seen by a decorator that its namespace provides."""
    seen = []

    def decorate(fn):
        frame = sys._getframe(1)
        seen.append((frame, frame.f_lineno))
        return classmethod(fn)

    class Meta(type):
        @classmethod
        def __prepare__(mcls, name, bases, **kw):
            return {"classmethod": decorate}

    class Base(session.RemoteConnection, metaclass=Meta):
        pass

    firefox.remote_connection.RemoteConnection = Base
    make_gcr()
    (hit,) = seen
    return hit


@pytest.mark.parametrize("which", list(CODE_TABLE))
def test_code_object(which, request):
    name, first, flags, argc, varnames, freevars = CODE_TABLE[which]
    if which in ("module", "Firefox body", "LocalFirefox body", "GcrFirefox body"):
        found = request.getfixturevalue("import_frames")
        if name not in found:
            pytest.skip(f"{name} frame not observable during import")
        facts, line, locals_are_globals = found[name]
        assert locals_are_globals == (which == "module")
        if which != "module":
            assert line == first  # a class body shows its class statement's line throughout
    else:
        session = request.getfixturevalue("session")
        if which == "RemoteConnectionV2 body":
            frame, line = class_body_frame(session)
            assert line == 56
            code = frame.f_code
        elif which == "get_remote_connection_headers":
            code = hook_of(make_gcr()).__code__
        else:
            code = lookup(which).__code__
        facts = code_facts(code)
    assert facts == {
        "co_name": name, "co_firstlineno": first, "co_flags": flags, "co_argcount": argc,
        "co_posonlyargcount": 0, "co_kwonlyargcount": 0, "co_varnames": varnames, "co_freevars": freevars,
        "co_cellvars": (), "co_code": b"", "co_lnotab": b"", "co_consts": (), "co_names": (),
        # one local slot per variable name, so any frame made from the code has room for them
        "co_nlocals": len(varnames), "co_stacksize": 0, "file is __file__": True,
    }
    assert firefox.__file__.endswith("/firefox.py")


def test_code_objects_are_shared(session):
    first, second = hook_of(make_gcr()), hook_of(make_gcr())
    assert first is not second
    assert first.__code__ is second.__code__


# --- argument binding -------------------------------------------------------------------------------------

def gcr_class(session):
    return type(make_gcr().driver.conn)


FOUR_MISSING = ("__init__() missing 4 required positional arguments: "
                "'profile_path', 'screen_width', 'screen_height', and 'headless'")
HOOK_QUALNAME = "GcrFirefox.__init__.<locals>.RemoteConnectionV2.get_remote_connection_headers"

# id: (callable, positional arguments, keyword arguments, message)
BINDING = {
    "missing-4": (lambda: firefox.Firefox, (), {}, FOUR_MISSING),
    "missing-4-local": (lambda: firefox.LocalFirefox, (), {}, FOUR_MISSING),
    "missing-3": (lambda: firefox.GcrFirefox, ("/p", 1), {},
                  "__init__() missing 3 required positional arguments: 'screen_height', 'headless', and 'gcr_root'"),
    "missing-2": (lambda: firefox.Firefox, ("/p", 1), {},
                  "__init__() missing 2 required positional arguments: 'screen_height' and 'headless'"),
    "missing-1": (lambda: firefox.Firefox, ("/p", 1, 2), {},
                  "__init__() missing 1 required positional argument: 'headless'"),
    "missing-by-keyword": (lambda: firefox.GcrFirefox, (), {"gcr_root": ROOT, "screen_width": 1},
                           "__init__() missing 3 required positional arguments: "
                           "'profile_path', 'screen_height', and 'headless'"),
    "missing-audience": (lambda: firefox.get_auth_token, (), {},
                         "get_auth_token() missing 1 required positional argument: 'target_audience'"),
    "missing-hook": ("hook-class", (), {},
                     "get_remote_connection_headers() missing 1 required positional argument: 'parsed_url'"),
    "too-many": (lambda: firefox.get_auth_token, ("a", "b"), {},
                 "get_auth_token() takes 1 positional argument but 2 were given"),
    "too-many-method": (lambda: firefox.Firefox.get_screen_shot, (1, 2, 3), {},
                        "get_screen_shot() takes 2 positional arguments but 3 were given"),
    "too-many-init": (lambda: firefox.LocalFirefox, (1, 2, 3, 4, 5), {},
                      "__init__() takes 5 positional arguments but 6 were given"),
    "too-many-with-default": ("hook-class", (1, 2, 3), {},
                              "get_remote_connection_headers() takes from 2 to 3 positional arguments "
                              "but 4 were given"),
    "unexpected": (lambda: firefox.LocalFirefox, (1, 2, 3, 4), {"gcr_root": ROOT},
                   "__init__() got an unexpected keyword argument 'gcr_root'"),
    "unexpected-audience": (lambda: firefox.get_auth_token, (), {"audience": "a"},
                            "get_auth_token() got an unexpected keyword argument 'audience'"),
    "multiple": (lambda: firefox.LocalFirefox, (1, 2, 3, 4), {"headless": True},
                 "LocalFirefox.__init__() got multiple values for argument 'headless'"),
    "multiple-audience": (lambda: firefox.get_auth_token, ("a",), {"target_audience": "b"},
                          "get_auth_token() got multiple values for argument 'target_audience'"),
    "multiple-hook": ("hook-class", ("u",), {"parsed_url": "v"},
                      f"{HOOK_QUALNAME}() got multiple values for argument 'parsed_url'"),
    "non-str-keyword": (lambda: firefox.get_auth_token, (), {1: 2}, "keywords must be strings"),
    "non-str-keyword-first": (lambda: firefox.get_auth_token, ("a", "b"), {1: 2}, "keywords must be strings"),
    "non-str-keyword-kwargs": (lambda: firefox.Firefox, (1, 2, 3, 4), {1: 2}, "keywords must be strings"),
}


def binding_target(which, session):
    if which == "hook-class":
        return gcr_class(session).get_remote_connection_headers
    return which()


@pytest.mark.parametrize("case", list(BINDING))
def test_binding_errors(case, session, google, probe):
    target = binding_target(BINDING[case][0], session)
    _, args, kwargs, message = BINDING[case]
    probe.seen.clear()
    with pytest.raises(TypeError) as info:
        target(*args, **kwargs)
    assert str(info.value) == message
    assert module_entries(info.value) == []
    assert probe.seen == []  # no step of the body ran


@pytest.mark.parametrize("call", [
    pytest.param(lambda f, kw: functools.partial(f, **kw)(), id="partial"),
    pytest.param(lambda f, kw: f.__get__(None, object)(**kw), id="get"),
])
def test_non_str_keyword_through_other_call_paths(call):
    with pytest.raises(TypeError, match="^keywords must be strings$"):
        call(firefox.get_auth_token, {1: 2})


def test_kwargs_is_a_new_dict(session, monkeypatch):
    class Stop(Exception):
        pass

    def profile(path):
        raise Stop

    monkeypatch.setattr(firefox, "FirefoxProfile", profile)
    extra = {"gcr_root": ROOT}
    with pytest.raises(Stop) as info:
        firefox.Firefox("/p", 1, 2, False, **extra)
    (entry,) = [e for e in module_entries(info.value) if e.tb_frame.f_code is firefox.Firefox.__init__.__code__]
    kwargs = entry.tb_frame.f_locals["kwargs"]
    assert kwargs == extra and kwargs is not extra
    with pytest.raises(Stop) as info:
        firefox.Firefox("/p", 1, 2, False)
    assert module_entries(info.value)[0].tb_frame.f_locals["kwargs"] == {}


@pytest.mark.parametrize("case", ["missing-4", "too-many", "unexpected", "multiple", "non-str-keyword",
                                  "too-many-with-default"])
def test_binding_errors_leave_nothing_behind(case, session, google, probe):
    target = binding_target(BINDING[case][0], session)
    _, args, kwargs, _ = BINDING[case]

    def call():
        try:
            target(*args, **kwargs)
        except TypeError:
            pass

    assert_blocks_steady(call)


# --- attributes -------------------------------------------------------------------------------------------

DOC = " Get Auth Token for requested cloud run instance\n\n    "


def test_get_auth_token_attributes():
    f = firefox.get_auth_token
    assert (f.__name__, f.__qualname__, f.__doc__) == ("get_auth_token", "get_auth_token", DOC)
    assert len(f.__doc__) == 54
    assert list(f.__annotations__.items()) == [("target_audience", str), ("return", str)]
    assert (f.__defaults__, f.__kwdefaults__, f.__closure__) == (None, None, None)
    assert f.__globals__ is vars(firefox)
    assert f.__module__ == "firefox"
    assert f.__dict__ == {}


@pytest.mark.parametrize("path, name, qualname", [
    ("Firefox.__init__", "__init__", "Firefox.__init__"),
    ("Firefox.get_screen_shot", "get_screen_shot", "Firefox.get_screen_shot"),
    ("LocalFirefox.__init__", "__init__", "LocalFirefox.__init__"),
    ("GcrFirefox.__init__", "__init__", "GcrFirefox.__init__"),
])
def test_method_attributes(path, name, qualname):
    cls_name, attr = path.split(".")
    cls = getattr(firefox, cls_name)
    f = cls.__dict__[attr]
    assert (f.__name__, f.__qualname__, f.__doc__, f.__defaults__, f.__kwdefaults__) == (
        name, qualname, None, None, None)
    assert f.__globals__ is vars(firefox)
    if cls is firefox.Firefox:
        assert f.__closure__ is None
    else:
        (cell,) = f.__closure__
        assert cell.cell_contents is cls


def test_hook_attributes(session):
    obj = make_gcr(ROOT)
    f, cls = hook_of(obj), type(obj.driver.conn)
    assert (f.__name__, f.__qualname__, f.__doc__, f.__kwdefaults__) == (
        "get_remote_connection_headers", HOOK_QUALNAME, None, None)
    assert f.__defaults__ == (False,) and f.__defaults__[0] is False
    annotations = f.__annotations__
    assert annotations == {} and f.__annotations__ is annotations
    class_cell, root_cell = f.__closure__
    assert class_cell.cell_contents is cls and root_cell.cell_contents is ROOT
    assert f.__globals__ is vars(firefox)
    assert f.__closure__ is not f.__closure__  # a new tuple at each reading


def test_module_follows_the_namespace_until_assigned(monkeypatch, hook):
    monkeypatch.setitem(vars(firefox), "__name__", "renamed")
    assert firefox.get_auth_token.__module__ == "renamed"
    hook.__module__ = "mine"
    assert hook.__module__ == "mine" and hook.__dict__["__module__"] == "mine"


def test_assignable_attributes(hook):
    hook.__name__ = "n"
    hook.__qualname__ = "q.n"
    hook.__doc__ = 42
    hook.__annotations__ = {"x": int}
    hook.__kwdefaults__ = {"k": 1}
    hook.extra = "value"
    assert (hook.__name__, hook.__qualname__, hook.__doc__) == ("n", "q.n", 42)
    assert hook.__annotations__ == {"x": int} and hook.__kwdefaults__ == {"k": 1}
    assert hook.__dict__ == {"extra": "value"}
    hook.__kwdefaults__ = None
    assert hook.__kwdefaults__ is None
    del hook.extra
    assert not hasattr(hook, "extra")
    with pytest.raises(AttributeError):
        del hook.extra
    d = {"a": 1}
    hook.__dict__ = d
    assert hook.a == 1 and hook.__dict__ is d


@pytest.mark.parametrize("attr, value, etype, message", [
    ("__name__", 1, TypeError, "__name__ must be set to a string object"),
    ("__qualname__", None, TypeError, "__qualname__ must be set to a string object"),
    ("__dict__", [], TypeError, "setting function's dictionary to a non-dict"),
    ("__annotations__", [], TypeError, "__annotations__ must be set to a dict object"),
    ("__kwdefaults__", (), TypeError, "__kwdefaults__ must be set to a dict object"),
    ("__globals__", {}, AttributeError, "readonly attribute"),
    ("__closure__", None, AttributeError, "readonly attribute"),
])
def test_rejected_assignments(hook, attr, value, etype, message):
    before = getattr(hook, attr)
    with pytest.raises(etype) as info:
        setattr(hook, attr, value)
    assert str(info.value) == message
    assert getattr(hook, attr) == before


@pytest.mark.parametrize("attr, etype, message", [
    ("__dict__", TypeError, "function's dictionary may not be deleted"),
    ("__globals__", AttributeError, None),
    ("__closure__", AttributeError, None),
])
def test_rejected_deletions(hook, attr, etype, message):
    with pytest.raises(etype) as info:
        delattr(hook, attr)
    if message:
        assert str(info.value) == message


def test_rejected_attribute_changes_leave_nothing_behind(hook):
    def call():
        for attr, value in (("__name__", 1), ("__dict__", []), ("__annotations__", 0), ("__globals__", {})):
            try:
                setattr(hook, attr, value)
            except (TypeError, AttributeError):
                pass
        try:
            del hook.__dict__
        except TypeError:
            pass

    assert_blocks_steady(call)


# --- method binding ---------------------------------------------------------------------------------------

def test_get_through_class_is_the_function():
    f = firefox.Firefox.__dict__["__init__"]
    assert f.__get__(None, firefox.Firefox) is f
    assert firefox.Firefox.__init__ is f


def test_bound_method(google, probe):
    f = firefox.get_auth_token
    target = object()
    bound = f.__get__(target, object)
    assert bound.__func__ is f and bound.__self__ is target
    assert bound.__doc__ == DOC
    assert (bound.__name__, bound.__code__, bound.__annotations__) == (f.__name__, f.__code__, f.__annotations__)
    seen = []
    firefox.google.oauth2.id_token.fetch_id_token = lambda req, aud: seen.append(aud) or "t"
    assert bound() == "Bearer t"
    assert seen == [target]


def test_bound_methods_equal_for_same_function_and_object():
    class Obj:
        def __eq__(self, other):
            return True

        __hash__ = object.__hash__

    a, b = Obj(), Obj()
    f, g = firefox.Firefox.__init__, firefox.Firefox.get_screen_shot
    assert f.__get__(a) == f.__get__(a)
    assert f.__get__(a) != f.__get__(b)
    assert f.__get__(a) != g.__get__(a)


def test_instance_methods_bind(session):
    obj = make_gcr()
    assert obj.get_screen_shot.__func__ is firefox.Firefox.get_screen_shot
    assert obj.get_screen_shot.__self__ is obj
    assert obj.get_screen_shot("/tmp/x.png") is None


def test_class_method_binds_to_the_class(session):
    obj = make_gcr()
    conn = obj.driver.conn
    cls = type(conn)
    for bound in (cls.get_remote_connection_headers, conn.get_remote_connection_headers):
        assert bound.__self__ is cls and bound.__func__ is hook_of(obj)


# --- introspection ----------------------------------------------------------------------------------------

INIT4 = "profile_path: str, screen_width: int, screen_height: int, headless: bool"


SIGNATURES = {
    "get_auth_token": "(target_audience: str) -> str",
    "Firefox.__init__": f"(self, {INIT4}, **kwargs)",
    "Firefox.get_screen_shot": "(self, filename: str)",
    "LocalFirefox.__init__": f"(self, {INIT4})",
    "GcrFirefox.__init__": f"(self, {INIT4}, gcr_root: str)",
    "hook": "(cls, parsed_url, keep_alive=False)",
    "bound hook": "(parsed_url, keep_alive=False)",
    "Firefox": f"({INIT4}, **kwargs)",
    "LocalFirefox": f"({INIT4})",
    "GcrFirefox": f"({INIT4}, gcr_root: str)",
}


@pytest.mark.parametrize("which", list(SIGNATURES))
def test_signature(which, request):
    if which in ("hook", "bound hook"):
        request.getfixturevalue("session")
        obj = make_gcr()
        obj = hook_of(obj) if which == "hook" else type(obj.driver.conn).get_remote_connection_headers
    else:
        obj = lookup(which)
    sig = inspect.signature(obj)
    assert str(sig) == SIGNATURES[which]  # annotations shown bare: the built-in types, not strings
    kinds = {p.kind for p in sig.parameters.values()} - {inspect.Parameter.VAR_KEYWORD}
    assert kinds == {inspect.Parameter.POSITIONAL_OR_KEYWORD}


# --- pickling and copying ---------------------------------------------------------------------------------

@pytest.mark.parametrize("path", ["get_auth_token", "Firefox.__init__", "Firefox.get_screen_shot",
                                  "LocalFirefox.__init__", "GcrFirefox.__init__"])
def test_pickled_by_reference(path):
    f = lookup(path)
    assert f.__reduce__() == path
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(f, protocol)
        assert b"firefox" in data
        assert pickle.loads(data) is f
    assert copy.copy(f) is f and copy.deepcopy(f) is f


def test_hook_cannot_be_pickled_but_copies_as_itself(hook):
    assert hook.__reduce__() == HOOK_QUALNAME
    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickle.dumps(hook)
    assert copy.copy(hook) is hook and copy.deepcopy(hook) is hook


# --- frames as callees see them ---------------------------------------------------------------------------

def code(path):
    return lookup(path).__code__


def run_token(session):
    firefox.get_auth_token(ROOT)


def run_firefox(session):
    firefox.Firefox("/p", 1, 2, True)


def run_local(session):
    firefox.LocalFirefox("/p", 1, 2, False)


def run_gcr(session):
    make_gcr()


def run_screen_shot(session):
    make_gcr().get_screen_shot("/tmp/x.png")


def run_headers(session):
    type(make_gcr().driver.conn).get_remote_connection_headers("u")


# (what to run, stand-in that looks at its caller, the caller, the caller's line at that moment)
CALLER_LINES = [
    (run_token, "default", "get_auth_token", 22),
    (run_token, "Request", "get_auth_token", 23),
    (run_token, "refresh", "get_auth_token", 24),
    (run_token, "fetch_id_token", "get_auth_token", 25),
    (run_firefox, "FirefoxProfile", "Firefox.__init__", 32),
    (run_firefox, "set_preference", "Firefox.__init__", 33),
    (run_firefox, "FirefoxOptions", "Firefox.__init__", 34),
    (run_firefox, "add_argument", "Firefox.__init__", 36),
    (run_local, "webdriver.Firefox", "LocalFirefox.__init__", 45),
    (run_local, "set_window_size", "LocalFirefox.__init__", 48),
    (run_gcr, "RemoteConnection", "GcrFirefox.__init__", 62),
    (run_gcr, "Remote", "GcrFirefox.__init__", 63),
    (run_screen_shot, "save_screenshot", "Firefox.get_screen_shot", 39),
    (run_headers, "base headers", "hook", 58),
    (run_headers, "default", "get_auth_token", 22),
]


@pytest.mark.parametrize("run, stand_in, caller, line", CALLER_LINES,
                         ids=[f"{c}-{s}" for _, s, c, _ in CALLER_LINES])
def test_callee_sees_its_callers_frame(run, stand_in, caller, line, session, google, probe):
    run(session)
    _, frame, f_code, f_lineno, f_locals, f_lasti = probe.get(stand_in)
    if caller == "hook":
        assert f_code.co_name == "get_remote_connection_headers"
    else:
        assert f_code is code(caller)
    assert f_lineno == line
    assert f_locals == {}
    assert f_lasti == -1
    assert frame.f_globals is vars(firefox)
    assert frame.f_builtins is vars(builtins)
    assert frame.f_back is None  # the call has returned


@pytest.mark.parametrize("run, stand_in, chain", [
    (run_local, "FirefoxProfile", [("Firefox.__init__", 32), ("LocalFirefox.__init__", 44)]),
    (run_gcr, "FirefoxProfile", [("Firefox.__init__", 32), ("GcrFirefox.__init__", 53)]),
    (run_headers, "fetch_id_token", [("get_auth_token", 25), ("hook", 59)]),
], ids=["local-super", "gcr-super", "hook-token"])
def test_callers_chain(run, stand_in, chain, session, google, probe):
    seen = []

    def capture():
        out, f = [], sys._getframe(3)
        for _ in chain:
            out.append((f.f_code, f.f_lineno))
            f = f.f_back
        out.append(f.f_code)
        seen.append(out)

    probe.hooks[stand_in] = capture
    run(session)
    (got,) = seen
    *frames, outermost = got
    for (want_code, want_line), (f_code, f_lineno) in zip(chain, frames):
        assert f_lineno == want_line
        if want_code == "hook":
            assert f_code.co_name == "get_remote_connection_headers"
        else:
            assert f_code is code(want_code)
    assert outermost.co_filename != firefox.__file__  # the test's own frame


def test_f_back_is_the_caller_while_running(google, probe):
    here = sys._getframe()
    probe.hooks["default"] = lambda: probe.seen.append(("back", probe.seen[-1][1].f_back))
    firefox.get_auth_token("a")
    assert probe.get("back")[1] is here


@pytest.fixture
def no_registry(monkeypatch):
    # a warning with this location would leave __warningregistry__ in the module namespace
    monkeypatch.setitem(vars(firefox), "__warningregistry__", {})


@pytest.mark.parametrize("run, stand_in, line", [
    (run_token, "default", 22), (run_token, "fetch_id_token", 25), (run_firefox, "FirefoxOptions", 34),
    (run_gcr, "Remote", 63),
], ids=["token-22", "token-25", "options-34", "remote-63"])
def test_warning_location_is_the_statement(run, stand_in, line, session, google, probe, no_registry):
    probe.hooks[stand_in] = lambda: warnings.warn("from a callee", UserWarning, stacklevel=4)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run(session)
    (w,) = [w for w in caught if str(w.message) == "from a callee"]
    assert (w.filename, w.lineno) == (firefox.__file__, line)


# --- frames kept by failures, overlapping runs, tracing ------------------------------------------------

def test_kept_traceback_survives_a_second_call(google, probe):
    creds_first = object()
    firefox.google.auth.default = lambda scopes: (creds_first, "p1")
    with pytest.raises(AttributeError) as info:
        firefox.get_auth_token("first")
    (entry,) = module_entries(info.value)
    frame = entry.tb_frame

    google_default = []

    def default(scopes):
        google_default.append(sys._getframe(1))
        return Namespace(refresh=lambda req: None), "p2"

    firefox.google.auth.default = default
    assert firefox.get_auth_token("second") == "Bearer tok"
    assert google_default[0] is not frame
    assert (entry.tb_lineno, entry.tb_lasti, frame.f_lineno) == (24, 0, 24)
    f_locals = frame.f_locals
    assert f_locals["target_audience"] == "first" and f_locals["credentials"] is creds_first
    assert f_locals["project_id"] == "p1" and set(f_locals) == {"target_audience", "credentials",
                                                                "project_id", "auth_req"}
    assert frame.f_back is None and frame.f_code is firefox.get_auth_token.__code__


def test_recursive_call_gets_its_own_frame(google, probe):
    depth = []
    original = firefox.google.auth.default

    def default(scopes):
        depth.append(sys._getframe(1))
        if len(depth) == 1:
            assert firefox.get_auth_token("inner") == "Bearer tok"
            assert sys._getframe(1).f_lineno == 22
        return original(scopes)

    firefox.google.auth.default = default
    assert firefox.get_auth_token("outer") == "Bearer tok"
    outer, inner = depth
    assert outer is not inner
    assert inner.f_code is outer.f_code is firefox.get_auth_token.__code__


def test_threads_get_their_own_frames(google):
    barrier = threading.Barrier(2, timeout=30)
    seen = {}
    original = firefox.google.auth.default

    def default(scopes):
        frame = sys._getframe(1)
        seen[threading.current_thread().name] = (frame, frame.f_back)
        barrier.wait()  # both calls are inside the function now
        return original(scopes)

    firefox.google.auth.default = default
    results, callers = {}, {}

    def work():
        callers[threading.current_thread().name] = sys._getframe()
        results[threading.current_thread().name] = firefox.get_auth_token("a")

    threads = [threading.Thread(target=work, name=f"t{i}") for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == {"t0": "Bearer tok", "t1": "Bearer tok"}
    (f0, back0), (f1, back1) = seen["t0"], seen["t1"]
    assert f0 is not f1
    assert back0 is callers["t0"] and back1 is callers["t1"]


@pytest.mark.parametrize("install", [sys.setprofile, sys.settrace], ids=["profile", "trace"])
def test_no_trace_or_profile_events_for_module_functions(install, session, google, probe):
    events = []

    def tracer(frame, event, arg):
        events.append((event, frame.f_code, arg))
        return tracer

    module_functions = [firefox.get_auth_token, firefox.Firefox.__init__, firefox.GcrFirefox.__init__]
    install(tracer)
    try:
        type(make_gcr().driver.conn).get_remote_connection_headers("u")
    finally:
        install(None)
    assert [e for e in events if e[1].co_filename == firefox.__file__] == []
    assert [e for e in events if any(e[2] is f for f in module_functions)] == []
    called = {c.co_name for e, c, _ in events if e == "call"}
    assert {"default", "fetch_id_token", "get_remote_connection_headers", "__init__"} <= called


def test_repeated_calls_leave_nothing_behind(google, probe):
    firefox.google.auth.default = lambda scopes: (Namespace(refresh=lambda req: None), "p")
    firefox.google.auth.transport.requests.Request = Namespace
    firefox.google.oauth2.id_token.fetch_id_token = lambda req, aud: "tok"
    assert_blocks_steady(lambda: firefox.get_auth_token("a"), rounds=10000)
