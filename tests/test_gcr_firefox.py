"""GcrFirefox and the hub connection class it makes for each construction,
against stand-ins for Selenium and the token function."""
import builtins
import collections
import gc
import types
import weakref

import pytest

import firefox
from stubs import Boom, attempt, block_growth, entry_lines, module_entries, run_isolated

ROOT = "http://127.0.0.1:4444"
BASE_OPS = ["FirefoxProfile", "set_preference", "FirefoxOptions"]
INIT_LOCALS = ["self", "profile_path", "screen_width", "screen_height", "headless", "gcr_root"]
HOOK_LOCALS = ["cls", "parsed_url", "keep_alive", "headers", "gcr_root", "__class__"]
NAME = "name '%s' is not defined"


def token(root):
    return "Bearer token-for-%s" % (root,)


def hook(cls):
    return vars(cls)["get_remote_connection_headers"].__func__


class Root:
    """A service root that is not a str: weakly referenceable, added to by `+`."""

    def __add__(self, other):
        return ROOT + other


# --- construction ------------------------------------------------------------------

@pytest.mark.parametrize("headless", [True, False])
def test_construction(stubs, headless):
    width, height = object(), object()
    session, cls = stubs.gcr(ROOT, headless, width, height)
    assert stubs.ops() == BASE_OPS + (["add_argument"] if headless else []) + [
        "RemoteConnection", "webdriver.Remote", "set_window_size"]
    connection = stubs.connection()
    (made,) = stubs.calls("RemoteConnection")
    assert made.args == (ROOT + "/wd/hub",) and made.kwargs == {"keep_alive": True}
    (remote,) = stubs.calls("webdriver.Remote")
    assert remote.args == (connection,) and list(remote.kwargs) == ["options", "browser_profile"]
    assert remote.kwargs["options"] is session.options and remote.kwargs["browser_profile"] is session.profile
    assert list(vars(session)) == ["driver", "profile", "options"]
    assert session.driver.args == (connection,)
    assert session.driver.window_sizes == [(width, height)] and session.driver.window_sizes[0][0] is width
    assert session.options.arguments == (["-headless"] if headless else [])
    assert (cls.__name__, cls.__qualname__) == ("RemoteConnectionV2", "GcrFirefox.__init__.<locals>.RemoteConnectionV2")
    assert cls.__bases__ == (stubs.RemoteConnection,) and list(vars(cls)) == [
        "__module__", "get_remote_connection_headers", "__doc__"]
    assert stubs.calls("get_auth_token") == []
    where = {c.op: c.where for c in stubs.events}
    assert where["FirefoxProfile"] == (("__init__", 32), ("__init__", 53))
    assert where["RemoteConnection"] == (("__init__", 62),)
    assert where["webdriver.Remote"] == (("__init__", 63),)
    assert where["set_window_size"] == (("__init__", 68),)


def test_construction_by_keywords(stubs):
    session = firefox.GcrFirefox(gcr_root=ROOT, headless=True, screen_height=2, screen_width=1, profile_path="/p")
    assert session.profile.path == "/p" and session.driver.window_sizes == [(1, 2)]
    assert stubs.connection().url == ROOT + "/wd/hub"


def test_attribute_access_order(stubs):
    stubs.watch_webdriver()
    stubs.watching(firefox.GcrFirefox)("/p", 1, 2, False, ROOT)
    assert stubs.ops() == [
        "set driver", "FirefoxProfile", "set profile", "get profile", "set_preference", "FirefoxOptions",
        "set options", "RemoteConnection", "lookup webdriver.Remote", "get options", "get profile",
        "webdriver.Remote", "set driver", "get driver", "set_window_size"]


@pytest.mark.parametrize("root, endpoint", [
    (ROOT + "/", ROOT + "//wd/hub"),
    ("", "/wd/hub"),
    (ROOT, ROOT + "/wd/hub"),
])
def test_endpoint_and_audience(stubs, root, endpoint):
    _, cls = stubs.gcr(root)
    assert stubs.connection().url == endpoint
    assert cls.get_remote_connection_headers("u")["Authorization"] == token(root)
    assert stubs.calls("get_auth_token")[0].args == (root,)


def test_str_subclass_with_own_addition(stubs):
    added = []

    class Address(str):
        def __add__(self, other):
            added.append(other)
            return "http://127.0.0.1:9/elsewhere"

    root = Address(ROOT)
    _, cls = stubs.gcr(root)
    assert added == ["/wd/hub"] and stubs.connection().url == "http://127.0.0.1:9/elsewhere"
    cls.get_remote_connection_headers("u")
    assert stubs.calls("get_auth_token")[0].args[0] is root


def test_none_root_fails_after_class_before_webdriver(stubs):
    stubs.watch_webdriver()
    with pytest.raises(TypeError) as info:
        firefox.GcrFirefox("/p", 1, 2, False, None)
    assert str(info.value) == "unsupported operand type(s) for +: 'NoneType' and 'str'"
    assert entry_lines(info.value) == [("__init__", 62)]
    frame_locals = module_entries(info.value)[0][3].f_locals
    assert list(frame_locals) == INIT_LOCALS + ["RemoteConnectionV2", "__class__"]
    assert frame_locals["RemoteConnectionV2"].__bases__ == (stubs.RemoteConnection,)
    assert stubs.ops() == BASE_OPS


def test_keep_alive_keyword_is_fresh_each_time(stubs):
    class Base(stubs.RemoteConnection):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            kwargs["keep_alive"] = False
            kwargs["extra"] = 1

    stubs.set(stubs.remote_connection, "RemoteConnection", Base)
    stubs.gcr()
    stubs.gcr()
    assert [c.kwargs for c in stubs.calls("RemoteConnection")] == [{"keep_alive": True}] * 2


def test_two_constructions_two_classes(stubs):
    other = "http://127.0.0.1:5555"
    _, first = stubs.gcr(ROOT)
    _, second = stubs.gcr(other)
    _, third = stubs.gcr(other)
    assert len({first, second, third}) == 3
    assert {c.__qualname__ for c in (first, second, third)} == {"GcrFirefox.__init__.<locals>.RemoteConnectionV2"}
    assert len({hook(c) for c in (first, second, third)}) == 3
    assert hook(first).__code__ is hook(second).__code__
    assert [c.get_remote_connection_headers("u")["Authorization"] for c in (second, first, third)] == [
        token(other), token(ROOT), token(other)]


def test_rebinding_remote_connection_and_webdriver(stubs):
    stubs.gcr()

    class OtherBase(stubs.RemoteConnection):
        pass

    stubs.set("remote_connection", types.SimpleNamespace(RemoteConnection=OtherBase))
    stubs.set("webdriver", types.SimpleNamespace(Remote=lambda conn, **kw: types.SimpleNamespace(
        set_window_size=lambda w, h: None, conn=conn)))
    session, cls = stubs.gcr()
    assert cls.__bases__ == (OtherBase,) and session.driver.conn is stubs.connection()
    assert stubs.ops().count("webdriver.Remote") == 1


def test_cells_of_the_hook(stubs):
    root = "".join(["http://127.0.0.1:", "4444"])  # a str made at run time: identity matters
    _, cls = stubs.gcr(root)
    func = hook(cls)
    assert [cell.cell_contents for cell in func.__closure__] == [cls, root]
    assert func.__closure__[0].cell_contents is cls and func.__closure__[1].cell_contents is root
    assert func.__defaults__ == (False,) and func.__code__.co_freevars == ("__class__", "gcr_root")
    assert func.__qualname__ == "GcrFirefox.__init__.<locals>.RemoteConnectionV2.get_remote_connection_headers"


# --- the header hook ----------------------------------------------------------------

class LoggingDict(dict):
    def __init__(self, log, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.log = log

    def __setitem__(self, key, value):
        self.log.append((key, value))
        super().__setitem__(key, value)


@pytest.mark.parametrize("existing", [{}, {"Authorization": "Bearer old"}])
def test_headers_changed_in_place(stubs, existing):
    _, cls = stubs.gcr()
    log = []
    headers = LoggingDict(log, {"Accept": "application/json", **existing, "User-Agent": "x"})
    stubs.base_headers = lambda parsed_url, keep_alive: headers
    result = cls.get_remote_connection_headers("parsed")
    assert result is headers and log == [("Authorization", token(ROOT))]
    assert dict(result) == {"Accept": "application/json", "Authorization": token(ROOT), "User-Agent": "x"}
    assert [c.op for c in stubs.events[-2:]] == ["get_remote_connection_headers", "get_auth_token"]


def test_token_used_unchanged(stubs):
    _, cls = stubs.gcr()
    value = object()
    stubs.token_for = lambda audience: value
    assert cls.get_remote_connection_headers("u")["Authorization"] is value


def test_arguments_reach_the_base(stubs):
    _, cls = stubs.gcr()
    parsed, flag = object(), object()
    cls.get_remote_connection_headers(parsed)
    cls.get_remote_connection_headers(parsed, flag)
    cls.get_remote_connection_headers(keep_alive=True, parsed_url=parsed)
    calls = stubs.calls("get_remote_connection_headers")
    assert [(c.args, c.kwargs) for c in calls] == [((parsed, False), {}), ((parsed, flag), {}), ((parsed, True), {})]
    assert calls[1].args[1] is flag
    assert calls[0].where == (("get_remote_connection_headers", 58),)
    assert stubs.calls("get_auth_token")[0].where == (("get_remote_connection_headers", 59),)


def test_cls_through_class_instance_and_subclass(stubs):
    _, cls = stubs.gcr()

    class Middle(stubs.RemoteConnection):
        @classmethod
        def get_remote_connection_headers(cls, parsed_url, keep_alive=False):
            stubs.note("Middle", (parsed_url, keep_alive), target=cls)
            return super().get_remote_connection_headers(parsed_url, keep_alive)

    Sub = type("Sub", (cls,), {})
    Diamond = type("Diamond", (cls, Middle), {})
    for reached_through, expected in [(cls, cls), (stubs.connection(), cls), (Sub, Sub), (Sub(ROOT), Sub),
                                      (Diamond, Diamond)]:
        stubs.reset()
        assert reached_through.get_remote_connection_headers("u")["Authorization"] == token(ROOT)
        assert [(c.op, c.target) for c in stubs.events if c.op != "get_auth_token"][-1] == (
            "get_remote_connection_headers", expected)
    assert [c.op for c in stubs.events] == ["Middle", "get_remote_connection_headers", "get_auth_token"]


def test_token_function_read_at_each_call(stubs):
    _, cls = stubs.gcr()
    seen = []
    stubs.set("get_auth_token", lambda *args, **kwargs: seen.append((args, kwargs)) or "Bearer new")
    assert cls.get_remote_connection_headers("u")["Authorization"] == "Bearer new"
    assert seen == [((ROOT,), {})]
    stubs.delete("get_auth_token")
    stubs.set(builtins, "get_auth_token", lambda audience: "Bearer builtin")
    assert cls.get_remote_connection_headers("u")["Authorization"] == "Bearer builtin"


class Tuple(tuple):
    pass


def call_hook(through=None):
    def call(stubs, cls):
        target = cls if through is None else through
        return hook(cls)(target, "u") if through is not None else cls.get_remote_connection_headers("u")
    return call


@pytest.mark.parametrize("setup, call, exc_type, message, line, tokens", [
    (lambda s: setattr(s, "base_headers", lambda p, k: None), call_hook(), TypeError,
     "'NoneType' object does not support item assignment", 59, 1),
    (lambda s: setattr(s, "base_headers", lambda p, k: collections.deque()), call_hook(), TypeError,
     "sequence index must be integer, not 'str'", 59, 1),
    (lambda s: setattr(s, "base_headers", lambda p, k: []), call_hook(), TypeError,
     "list indices must be integers or slices, not str", 59, 1),
    (lambda s: setattr(s, "base_headers", lambda p, k: Tuple()), call_hook(), TypeError,
     "'Tuple' object does not support item assignment", 59, 1),
    (lambda s: setattr(s, "base_headers", lambda p, k: types.MappingProxyType({})), call_hook(), TypeError,
     "'mappingproxy' object does not support item assignment", 59, 1),
    (lambda s: s.fail("get_auth_token", Boom("no credentials")), call_hook(), Boom, "no credentials", 59, 1),
    (lambda s: s.delete("get_auth_token"), call_hook(), NameError, NAME % "get_auth_token", 59, 0),
    (lambda s: s.fail("get_remote_connection_headers", Boom("base")), call_hook(), Boom, "base", 58, 0),
    (None, call_hook(through=int), TypeError, "super(type, obj): obj must be an instance or subtype of type", 58, 0),
])
def test_hook_failures(stubs, setup, call, exc_type, message, line, tokens):
    _, cls = stubs.gcr(ROOT)
    stubs.reset()
    if setup:
        setup(stubs)
    with pytest.raises(exc_type) as info:
        call(stubs, cls)
    assert str(info.value) == message
    assert entry_lines(info.value) == [("get_remote_connection_headers", line)]
    frame_locals = module_entries(info.value)[0][3].f_locals
    assert list(frame_locals) == [n for n in HOOK_LOCALS if line == 59 or n != "headers"]
    assert frame_locals["gcr_root"] is ROOT and frame_locals["__class__"] is cls
    assert len(stubs.calls("get_auth_token")) == tokens
    assert len(stubs.calls("get_remote_connection_headers")) == (line == 59 or exc_type is Boom)


# --- constructor failures --------------------------------------------------------

def half_built(cls=firefox.GcrFirefox):
    return cls.__new__(cls)


@pytest.mark.parametrize("foreign", [lambda: half_built(firefox.Firefox), object, lambda: half_built(firefox.LocalFirefox)])
def test_gcr_init_on_foreign_object(stubs, foreign):
    obj = foreign()
    with pytest.raises(TypeError) as info:
        firefox.GcrFirefox.__init__(obj, "/p", 1, 2, False, ROOT)
    assert str(info.value) == "super(type, obj): obj must be an instance or subtype of type"
    assert entry_lines(info.value) == [("__init__", 53)]
    assert getattr(obj, "__dict__", {}) == {} and stubs.events == []


def test_failing_base_constructor(stubs):
    stubs.fail("FirefoxProfile", Boom("profile"))
    stubs.delete("remote_connection")  # would turn the failure into a NameError if read
    with pytest.raises(Boom) as info:
        firefox.GcrFirefox("/p", 1, 2, False, ROOT)
    found = module_entries(info.value)
    assert [(name, first, line) for name, first, line, _ in found] == [("__init__", 52, 53), ("__init__", 30, 32)]
    assert list(found[0][3].f_locals) == INIT_LOCALS + ["__class__"]
    assert stubs.ops() == ["FirefoxProfile"]


def fail_op(op):
    return lambda s: s.fail(op, Boom(op))


WITH_CLASS = INIT_LOCALS + ["RemoteConnectionV2", "__class__"]
WITH_CONNECTION = INIT_LOCALS + ["RemoteConnectionV2", "selenium_connection", "__class__"]


@pytest.mark.parametrize("fail, setup, exc_type, message, line, local_names", [
    (None, lambda s: s.delete("remote_connection"), NameError, NAME % "remote_connection", 55,
     INIT_LOCALS + ["__class__"]),
    (None, lambda s: s.set("remote_connection", types.SimpleNamespace()), AttributeError,
     "'types.SimpleNamespace' object has no attribute 'RemoteConnection'", 55, INIT_LOCALS + ["__class__"]),
    (None, fail_op("RemoteConnection"), Boom, "RemoteConnection", 62, WITH_CLASS),
    (None, lambda s: s.delete("webdriver"), NameError, NAME % "webdriver", 63, WITH_CONNECTION),
    (None, lambda s: s.set("webdriver", types.SimpleNamespace()), AttributeError,
     "'types.SimpleNamespace' object has no attribute 'Remote'", 63, WITH_CONNECTION),
    (None, fail_op("webdriver.Remote"), Boom, "webdriver.Remote", 63, WITH_CONNECTION),
    (("set", "driver", 2), None, Boom, "set driver", 63, WITH_CONNECTION),
    (("get", "options", 1), None, Boom, "get options", 65, WITH_CONNECTION),
    (("get", "profile", 2), None, Boom, "get profile", 66, WITH_CONNECTION),
    (("get", "driver", 1), None, Boom, "get driver", 68, WITH_CONNECTION),
    (None, fail_op("set_window_size"), Boom, "set_window_size", 68, WITH_CONNECTION),
    (None, lambda s: s.set("webdriver", types.SimpleNamespace(Remote=lambda *a, **k: object())), AttributeError,
     "'object' object has no attribute 'set_window_size'", 68, WITH_CONNECTION),
])
def test_failure_lines(stubs, fail, setup, exc_type, message, line, local_names):
    if setup:
        setup(stubs)
    with pytest.raises(exc_type) as info:
        stubs.watching(firefox.GcrFirefox, fail)("/p", 1, 2, False, ROOT)
    assert str(info.value) == message
    assert entry_lines(info.value) == [("__init__", line)]
    frame_locals = module_entries(info.value)[0][3].f_locals
    assert list(frame_locals) == local_names
    assert frame_locals["gcr_root"] is ROOT and frame_locals["__class__"] is firefox.GcrFirefox
    if "selenium_connection" in local_names:
        assert frame_locals["selenium_connection"] is stubs.connection()
        assert type(stubs.connection()) is frame_locals["RemoteConnectionV2"]


def test_window_sizing_failure_keeps_driver(stubs):
    stubs.fail("set_window_size", Boom())
    session = half_built()
    with pytest.raises(Boom):
        firefox.GcrFirefox.__init__(session, "/p", 1, 2, False, ROOT)
    assert session.driver is stubs.calls("set_window_size")[0].target


def test_remote_failure_releases_class_and_connection(stubs):
    stubs.fail("webdriver.Remote", Boom("hub down"))
    session = half_built()
    try:
        firefox.GcrFirefox.__init__(session, "/p", 1, 2, False, ROOT)
    except Boom:
        pass
    assert session.driver is None
    connection = weakref.ref(stubs.connection())
    cls = weakref.ref(type(stubs.connection()))
    stubs.reset()
    gc.collect()
    assert connection() is None and cls() is None


# --- lifetime ---------------------------------------------------------------------

def test_dropped_sessions_leave_nothing_alive(stubs):
    refs = []
    for _ in range(20):
        root = Root()
        session = firefox.GcrFirefox("/p", 1, 2, False, root)
        connection = stubs.connection()
        refs += [weakref.ref(x) for x in (root, connection, type(connection), hook(type(connection)), session)]
        type(connection).get_remote_connection_headers("u")
        stubs.reset()
        del root, session, connection
    gc.collect()
    assert [r for r in refs if r() is not None] == []


@pytest.mark.parametrize("case", ["success", "base-fails", "class-fails", "none-root", "remote-fails",
                                  "hook", "hook-none-headers", "hook-base-fails"])
def test_blocks_steady(stubs, case):
    _, cls = stubs.gcr()
    construct = lambda root=ROOT: attempt(firefox.GcrFirefox, "/p", 1, 2, True, root)
    if case == "base-fails":
        stubs.fail("set_preference", Boom())
    elif case == "class-fails":
        stubs.set(stubs.remote_connection, "RemoteConnection", 5)  # not a class, no __mro_entries__
    elif case == "remote-fails":
        stubs.fail("webdriver.Remote", Boom())
    elif case == "hook-none-headers":
        stubs.base_headers = lambda p, k: None
    elif case == "hook-base-fails":
        stubs.fail("get_remote_connection_headers", Boom())

    def run():
        if case.startswith("hook"):
            attempt(cls.get_remote_connection_headers, "u")
        else:
            construct(None if case == "none-root" else ROOT)
        stubs.reset()

    assert block_growth(run) < 100


def case_cell_rewritten_while_the_token_call_runs():
    """The hook keeps gcr_root alive for its token call, even if the callee,
    before using its argument, runs code that empties the cell."""
    import sys
    import warnings

    warnings.simplefilter("ignore")
    from stubs import Stubs

    seen = []

    class Root(str):
        pass

    with Stubs() as s:
        session, hub_class = s.gcr(Root("https://hub.example"))
        cell = hub_class.__dict__["get_remote_connection_headers"].__func__.__closure__[1]
        del session
        s.reset()

        class Rewrites:
            def __getattr__(self, name):
                cell.cell_contents = None  # drops the cell's reference to the root
                return lambda text: seen.append(str(text))

        s.set("get_auth_token", print)  # a native callee that runs code before using its argument
        sys.stdout = Rewrites()
        try:
            headers = hub_class.get_remote_connection_headers("u")
        finally:
            sys.stdout = sys.__stdout__
    return [headers.get("Authorization"), seen[0] if seen else None]


def test_hook_keeps_gcr_root_alive_during_the_token_call():
    assert run_isolated(case_cell_rewritten_while_the_token_call_runs) == [None, "https://hub.example"]
