"""How the module's classes are made: the three module classes and the hub
connection class that every GcrFirefox construction builds on whatever
`remote_connection.RemoteConnection` names at that moment."""
import builtins
import sys

import pytest

import firefox
from stubs import Stubs, attempt, block_growth, entry_lines, module_entries, run_isolated

CLASSMETHOD = classmethod
BASE_OPS = ["FirefoxProfile", "set_preference", "FirefoxOptions"]
INIT_LOCALS = ["self", "profile_path", "screen_width", "screen_height", "headless", "gcr_root"]
CONFLICT = ("metaclass conflict: the metaclass of a derived class must be a (non-strict) "
            "subclass of the metaclasses of all its bases")


def construct(stubs, root="http://127.0.0.1:4444"):
    return firefox.GcrFirefox("/profiles/p", 800, 600, False, root)


def hub_class(stubs):
    return type(stubs.connection())


def use_base(stubs, base):
    stubs.set(stubs.remote_connection, "RemoteConnection", base)


def assert_failed_at_class_statement(stubs, exc, entries=(("__init__", 55),)):
    assert entry_lines(exc) == list(entries)
    assert list(module_entries(exc)[0][3].f_locals) == INIT_LOCALS + ["__class__"]
    assert stubs.ops() == BASE_OPS
    assert firefox.remote_connection is stubs.remote_connection


# --- the module's own classes ---------------------------------------------

@pytest.mark.parametrize("cls, bases, keys", [
    (firefox.Firefox, (object,), ["__module__", "__init__", "get_screen_shot", "__dict__", "__weakref__", "__doc__"]),
    (firefox.LocalFirefox, (firefox.Firefox,), ["__module__", "__init__", "__doc__"]),
    (firefox.GcrFirefox, (firefox.Firefox,), ["__module__", "__init__", "__doc__"]),
])
def test_module_classes(cls, bases, keys):
    assert cls.__bases__ == bases and cls.__bases__[0] is bases[0]
    assert list(vars(cls)) == keys  # no __orig_bases__, no __classcell__
    assert type(cls) is type
    assert cls.__qualname__ == cls.__name__
    assert cls.__module__ == firefox.__name__ == "firefox"


def test_class_cells():
    assert firefox.Firefox.__init__.__closure__ is None
    assert firefox.Firefox.get_screen_shot.__closure__ is None
    for cls in (firefox.LocalFirefox, firefox.GcrFirefox):
        (cell,) = vars(cls)["__init__"].__closure__
        assert cell.cell_contents is cls


# --- the hub connection class: the steps of the class statement ----------

class LoggingNamespace(dict):
    def __init__(self, log, *args):
        super().__init__(*args)
        self.log = log

    def __setitem__(self, key, value):
        self.log.append(("set", key, value if key.startswith("__") else type(value).__name__))
        super().__setitem__(key, value)

    def __getitem__(self, key):
        self.log.append(("get", key))
        return super().__getitem__(key)


def test_class_statement_steps(stubs):
    log = []

    class Meta(type):
        @classmethod
        def __prepare__(mcs, name, bases, **kw):
            caller = sys._getframe(1)
            log.append(("prepare", name, bases, kw, caller.f_code.co_name, caller.f_lineno))
            # a __name__ entry in the namespace must not become __module__
            return LoggingNamespace(log, {"__name__": "from-namespace"})

        def __new__(mcs, name, bases, ns, **kw):
            caller = sys._getframe(1)
            log.append(("new", name, bases, list(ns), kw, caller.f_code.co_name, caller.f_lineno))
            return super().__new__(mcs, name, bases, ns, **kw)

    Base = type.__new__(Meta, "Base", (stubs.RemoteConnection,), {})
    use_base(stubs, Base)
    construct(stubs)
    cls = hub_class(stubs)
    qualname = "GcrFirefox.__init__.<locals>.RemoteConnectionV2"
    assert log == [
        ("prepare", "RemoteConnectionV2", (Base,), {}, "__init__", 55),
        ("set", "__module__", "firefox"),
        ("set", "__qualname__", qualname),
        ("get", "classmethod"),
        ("set", "get_remote_connection_headers", "classmethod"),
        ("new", "RemoteConnectionV2", (Base,),
         ["__name__", "__module__", "__qualname__", "get_remote_connection_headers"], {}, "__init__", 55),
    ]
    assert type(cls) is Meta and cls.__bases__ == (Base,)
    assert cls.__qualname__ == qualname and cls.__module__ == "firefox"
    assert "__classcell__" not in vars(cls) and "__orig_bases__" not in vars(cls)


def test_module_name_read_at_each_statement(stubs):
    construct(stubs)
    stubs.set("__name__", "renamed")
    construct(stubs)
    first, second = (type(c.target) for c in stubs.calls("RemoteConnection"))
    assert (first.__module__, second.__module__) == ("firefox", "renamed")


def test_decorator_from_prepared_namespace(stubs):
    seen = []

    def decorator(func):
        body = sys._getframe(1)
        seen.append((func, body.f_code.co_name, body.f_lineno, body.f_back.f_code.co_name, body.f_back.f_lineno))
        return classmethod(func)

    class Meta(type):
        @classmethod
        def __prepare__(mcs, name, bases, **kw):
            return {"classmethod": decorator}

    use_base(stubs, Meta("Base", (stubs.RemoteConnection,), {}))
    construct(stubs)
    cls = hub_class(stubs)
    ((func, *frames),) = seen
    assert frames == ["RemoteConnectionV2", 56, "__init__", 55]
    assert func.__name__ == "get_remote_connection_headers"
    assert vars(cls)["get_remote_connection_headers"].__func__ is func
    assert cls.get_remote_connection_headers("u")["Authorization"] == "Bearer token-for-http://127.0.0.1:4444"


def test_module_level_and_late_builtin_classmethod_ignored(stubs):
    construct(stubs)  # the built-in decorator has been taken by now
    decoy_calls = []

    def decoy(func):
        decoy_calls.append(func)
        return func

    stubs.set("classmethod", decoy)
    stubs.set(builtins, "classmethod", decoy)
    construct(stubs)
    assert decoy_calls == []
    for call in stubs.calls("RemoteConnection"):
        assert type(vars(type(call.target))["get_remote_connection_headers"]) is CLASSMETHOD


class MetaName(type):
    """Metaclass of metaclasses whose __name__ raises the exception given at class creation."""

    error = None

    @property
    def __name__(cls):
        raise cls.error


def non_mapping_metaclass(namespace, name_error=None):
    if name_error is None:
        class Meta(type):
            @classmethod
            def __prepare__(mcs, name, bases, **kw):
                return namespace if name == "RemoteConnectionV2" else {}
        return Meta
    meta = MetaName("Meta", (type,), {"__prepare__": classmethod(
        lambda mcs, name, bases, **kw: namespace if name == "RemoteConnectionV2" else {})})
    meta.error = name_error
    return meta


LONG = type("N" * 300, (), {})


@pytest.mark.parametrize("namespace, name_error, exc_type, message", [
    (5, None, TypeError, "Meta.__prepare__() must return a mapping, not int"),
    (LONG(), None, TypeError, "Meta.__prepare__() must return a mapping, not " + "N" * 300),
    (5, AttributeError("no name"), TypeError, "<metaclass>.__prepare__() must return a mapping, not int"),
    (5, ZeroDivisionError("name lookup"), ZeroDivisionError, "name lookup"),
])
def test_prepare_must_return_mapping(stubs, namespace, name_error, exc_type, message):
    meta = non_mapping_metaclass(namespace, name_error)
    use_base(stubs, type.__new__(meta, "Base", (stubs.RemoteConnection,), {}))
    with pytest.raises(exc_type) as info:
        construct(stubs)
    assert str(info.value) == message and info.value.args == (message,)
    assert_failed_at_class_statement(stubs, info.value)


class MyKeyError(KeyError):
    pass


class RaisingNamespace(dict):
    error = None

    def __getitem__(self, key):
        raise self.error(key)


@pytest.mark.parametrize("error", [KeyError, MyKeyError])
def test_key_error_from_namespace_means_builtin_classmethod(stubs, error):
    class Meta(type):
        @classmethod
        def __prepare__(mcs, name, bases, **kw):
            ns = RaisingNamespace(classmethod=lambda f: f)
            ns.error = error
            return ns

    use_base(stubs, type.__new__(Meta, "Base", (stubs.RemoteConnection,), {}))
    construct(stubs)
    assert type(vars(hub_class(stubs))["get_remote_connection_headers"]) is CLASSMETHOD


def test_lookup_error_from_namespace_fails_class_body(stubs):
    class Meta(type):
        @classmethod
        def __prepare__(mcs, name, bases, **kw):
            ns = RaisingNamespace()
            ns.error = LookupError
            return ns

    use_base(stubs, type.__new__(Meta, "Base", (stubs.RemoteConnection,), {}))
    with pytest.raises(LookupError) as info:
        construct(stubs)
    assert type(info.value) is LookupError and info.value.args == ("classmethod",)
    assert_failed_at_class_statement(stubs, info.value, [("__init__", 55), ("RemoteConnectionV2", 56)])
    body = module_entries(info.value)[1]
    assert body[1] == 55 and body[3].f_locals == {}


class Stand:
    """A base expression that is not a class; its __mro_entries__ gives `entries`."""

    def __init__(self, entries, equal):
        self.entries, self.equal, self.received = entries, equal, []

    def __mro_entries__(self, bases):
        self.received.append(bases)
        return self.entries(bases)

    def __eq__(self, other):
        return self.equal(other)

    __hash__ = object.__hash__


class Mixin:
    pass


@pytest.mark.parametrize("entries, equal, stored", [
    (lambda s, bases: [s.RemoteConnection], lambda o: NotImplemented, True),
    (lambda s, bases: (c for c in [s.RemoteConnection]), lambda o: NotImplemented, True),
    (lambda s, bases: [s.RemoteConnection], lambda o: True, False),
    (lambda s, bases: [s.RemoteConnection, Mixin], lambda o: True, True),
    (lambda s, bases: [s.RemoteConnection], lambda o: 0, True),
], ids=["list", "generator", "equal", "longer", "falsy-eq"])
def test_mro_entries(stubs, entries, equal, stored):
    stand = Stand(lambda bases: entries(stubs, bases), equal)
    use_base(stubs, stand)
    construct(stubs)
    cls = hub_class(stubs)
    (received,) = stand.received
    assert type(received) is tuple and received == (stand,) and received[0] is stand
    assert cls.__bases__ == tuple(entries(stubs, received))
    if stored:
        assert vars(cls)["__orig_bases__"] is received
    else:
        assert "__orig_bases__" not in vars(cls)


class M1(type):
    pass


class M2(type):
    pass


class MetaPrepare(type):
    """Metaclass of metaclasses: `__prepare__` is a property, first lookup `first`, later ones `later`."""

    @property
    def __prepare__(cls):
        cls.lookups += 1
        outcome = cls.first if cls.lookups == 1 else cls.later
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


def prepare_lookups(first, later):
    meta = MetaPrepare("Meta", (type,), {"lookups": 0, "first": first, "later": later})
    return lambda s: type.__new__(meta, "Base", (s.RemoteConnection,), {})


def raising(exc):
    def f(*args, **kwargs):
        raise exc
    return f


def meta_with(**attrs):
    return lambda s: type.__new__(type("Meta", (type,), attrs), "Base", (s.RemoteConnection,), {})


@pytest.mark.parametrize("make_base, exc_type, message", [
    (lambda s: Stand(lambda b: [type.__new__(M1, "A", (), {}), type.__new__(M2, "B", (), {})],
                     lambda o: NotImplemented), TypeError, CONFLICT),
    (lambda s: Stand(lambda b: [s.RemoteConnection], raising(ValueError("eq"))), ValueError, "eq"),
    (lambda s: Stand(raising(ValueError("entries")), lambda o: NotImplemented), ValueError, "entries"),
    (lambda s: Stand(lambda b: 7, lambda o: NotImplemented), TypeError, "'int' object is not iterable"),
    (meta_with(__prepare__=5), TypeError, "'int' object is not callable"),
    (meta_with(__prepare__=classmethod(raising(ValueError("prepare")))), ValueError, "prepare"),
    (meta_with(__new__=raising(ValueError("metaclass"))), ValueError, "metaclass"),
    (prepare_lookups(lambda *a, **k: {}, ValueError("second lookup")), ValueError, "second lookup"),
], ids=["conflict", "eq-raises", "entries-raise", "entries-not-iterable", "prepare-not-callable",
        "prepare-raises", "metaclass-raises", "prepare-second-lookup"])
def test_class_statement_failures(stubs, make_base, exc_type, message):
    use_base(stubs, make_base(stubs))
    with pytest.raises(exc_type) as info:
        construct(stubs)
    assert str(info.value) == message
    assert_failed_at_class_statement(stubs, info.value)


def test_prepare_lookup_errors_mean_no_prepare(stubs):
    # any exception of the presence test counts as "no __prepare__": a plain dict is the namespace
    use_base(stubs, prepare_lookups(ValueError("first lookup"), lambda *a, **k: 5)(stubs))
    construct(stubs)
    assert "get_remote_connection_headers" in vars(hub_class(stubs))


@pytest.mark.parametrize("make_base", [
    lambda s: type.__new__(non_mapping_metaclass(5), "Base", (s.RemoteConnection,), {}),
    lambda s: Stand(lambda b: [type.__new__(M1, "A", (), {}), type.__new__(M2, "B", (), {})], lambda o: NotImplemented),
    lambda s: Stand(lambda b: [s.RemoteConnection], lambda o: NotImplemented),
    lambda s: type.__new__(type("Meta", (type,), {"__prepare__": classmethod(
        lambda mcs, name, bases, **kw: {} if name == "Base" else RaisingNamespace())}), "Base", (s.RemoteConnection,), {}),
], ids=["not-mapping", "conflict", "orig-bases", "body-fails"])
def test_blocks_steady(stubs, make_base):
    RaisingNamespace.error = LookupError
    base = make_base(stubs)
    use_base(stubs, base)

    def run():
        attempt(construct, stubs)
        stubs.reset()
        getattr(base, "received", []).clear()

    assert block_growth(run) < 100


# --- the class cell while and after the metaclass runs (in a child: an empty
# or non-class cell must raise, not crash) --------------------------------

def case_init_subclass_sees_empty_cell():
    with Stubs() as s:
        seen = []

        class Base(s.RemoteConnection):
            def __init_subclass__(cls, **kw):
                func = vars(cls)["get_remote_connection_headers"].__func__
                try:
                    func.__closure__[0].cell_contents
                except ValueError as e:
                    seen.append(str(e))
                cls.get_remote_connection_headers("u")

        s.set(s.remote_connection, "RemoteConnection", Base)
        try:
            firefox.GcrFirefox("/p", 1, 2, False, "http://127.0.0.1:1")
        except Exception as e:
            exc = e
        names = [c.op for c in s.events]
        return {"type": type(exc).__name__, "message": str(exc), "entries": entry_lines(exc),
                "cell": seen[0], "ops": names}


def test_init_subclass_sees_empty_class_cell():
    got = run_isolated(case_init_subclass_sees_empty_cell)
    assert got == {
        "type": "NameError",
        "message": "free variable '__class__' referenced before assignment in enclosing scope",
        "entries": [["__init__", 55], ["get_remote_connection_headers", 58]],
        "cell": "Cell is empty",
        "ops": BASE_OPS,
    }


def case_metaclass_returns_non_class():
    with Stubs() as s:
        class Stand:
            def __init__(self, real):
                self.real = real

            def __call__(self, *args, **kwargs):
                return self.real(*args, **kwargs)

        class Meta(type):
            def __new__(mcs, name, bases, ns, **kw):
                real = super().__new__(mcs, name, bases, ns, **kw)
                return real if name == "Base" else Stand(real)

        Base = Meta("Base", (s.RemoteConnection,), {})
        s.set(s.remote_connection, "RemoteConnection", Base)
        firefox.GcrFirefox("/p", 1, 2, False, "http://127.0.0.1:1")
        real = type(s.connection())
        func = vars(real)["get_remote_connection_headers"].__func__
        cell_is_stand = type(func.__closure__[0].cell_contents).__name__
        try:
            real.get_remote_connection_headers("u")
        except Exception as e:
            exc = e
        return {"cell": cell_is_stand, "type": type(exc).__name__, "message": str(exc),
                "entries": entry_lines(exc), "token_calls": len(s.calls("get_auth_token")),
                "remote": len(s.calls("webdriver.Remote"))}


def test_metaclass_returning_non_class_fills_cell_with_it():
    got = run_isolated(case_metaclass_returns_non_class)
    assert got == {
        "cell": "Stand",
        "type": "RuntimeError",
        "message": "super(): __class__ is not a type (Stand)",
        "entries": [["get_remote_connection_headers", 58]],
        "token_calls": 0,
        "remote": 1,
    }
