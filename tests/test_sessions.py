"""Firefox and LocalFirefox against stand-ins for Selenium: what the
constructors call, in which order, and how their failures surface."""
import builtins
import copy
import types
import weakref

import pytest

import firefox
from stubs import Boom, StubDriver, attempt, block_growth, entry_lines, module_entries

PREFS = {"intl.accept_languages": "en-US"}
BASE_LOCALS = ["self", "profile_path", "screen_width", "screen_height", "headless", "kwargs"]
LOCAL_LOCALS = ["self", "profile_path", "screen_width", "screen_height", "headless", "__class__"]


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, BaseException):
            raise copy.copy(self.value)
        return self.value


class Sized:
    def __init__(self, n):
        self.n = n

    def __len__(self):
        if isinstance(self.n, BaseException):
            raise copy.copy(self.n)
        return self.n


def half_built(cls=firefox.Firefox):
    return cls.__new__(cls)


# --- the base constructor ---------------------------------------------------

@pytest.mark.parametrize("headless, adds", [
    (True, True), (False, False), (None, False), (0, False), ("", False), ([], False),
    ("no", True), ("False", True), (1, True), ([0], True), (object(), True),
    (Truth(False), False), (Truth(True), True), (Sized(0), False), (Sized(3), True),
])
def test_headless_truth(stubs, headless, adds):
    session = firefox.Firefox("/profiles/p", "any", None, headless, extra=1)
    assert list(vars(session)) == ["driver", "profile", "options"]
    assert session.driver is None
    assert session.profile.path == "/profiles/p" and session.profile.preferences == PREFS
    assert session.options.arguments == (["-headless"] if adds else [])
    assert stubs.ops() == ["FirefoxProfile", "set_preference", "FirefoxOptions"] + (["add_argument"] if adds else [])
    assert [c.args for c in stubs.events[:3]] == [("/profiles/p",), ("intl.accept_languages", "en-US"), ()]


@pytest.mark.parametrize("headless, exc_type, message", [
    (Truth(Boom("bool")), Boom, "bool"),
    (Sized(Boom("len")), Boom, "len"),
    (Truth(1), TypeError, "__bool__ should return bool, returned int"),
    (Sized(-1), ValueError, "__len__() should return >= 0"),
])
def test_truth_test_failure_leaves_half_built_object(stubs, headless, exc_type, message):
    session, extra = half_built(), {"extra": 1}
    with pytest.raises(exc_type, match="^%s$" % message.replace("(", r"\(").replace(")", r"\)")) as info:
        firefox.Firefox.__init__(session, "/p", 1, 2, headless, **extra)
    assert entry_lines(info.value) == [("__init__", 35)]
    frame_locals = module_entries(info.value)[0][3].f_locals
    assert list(frame_locals) == BASE_LOCALS
    assert frame_locals["headless"] is headless
    assert frame_locals["kwargs"] == extra and frame_locals["kwargs"] is not extra
    assert session.driver is None and session.profile.preferences == PREFS and session.options.arguments == []


def test_kwargs_is_a_fresh_empty_dict(stubs):
    with pytest.raises(Boom) as info:
        firefox.Firefox("/p", 1, 2, Truth(Boom()))
    assert module_entries(info.value)[0][3].f_locals["kwargs"] == {}


@pytest.mark.parametrize("headless", [True, False])
def test_attribute_access_order(stubs, headless):
    base_events = ["set driver", "FirefoxProfile", "set profile", "get profile", "set_preference",
                   "FirefoxOptions", "set options"] + (["get options", "add_argument"] if headless else [])
    stubs.watching(firefox.Firefox)("/p", 1, 2, headless)
    assert stubs.ops() == base_events
    assert stubs.events[0].args == (None,)

    stubs.reset()
    stubs.watch_webdriver()
    session = stubs.watching(firefox.LocalFirefox)("/p", 1, 2, headless)
    assert stubs.ops() == base_events + [
        "lookup webdriver.Firefox", "get profile", "get options", "webdriver.Firefox", "set driver",
        "get driver", "set_window_size"]
    (call,) = stubs.calls("webdriver.Firefox")
    assert call.args == () and list(call.kwargs) == ["firefox_profile", "options"]
    assert call.kwargs["firefox_profile"] is session.profile and call.kwargs["options"] is session.options


def test_lines_shown_while_callees_run(stubs):
    firefox.LocalFirefox("/p", 1, 2, True)
    where = {c.op: c.where for c in stubs.events}
    assert where == {
        "FirefoxProfile": (("__init__", 32), ("__init__", 44)),
        "set_preference": (("__init__", 33), ("__init__", 44)),
        "FirefoxOptions": (("__init__", 34), ("__init__", 44)),
        "add_argument": (("__init__", 36), ("__init__", 44)),
        "webdriver.Firefox": (("__init__", 45),),
        "set_window_size": (("__init__", 48),),
    }


# --- get_screen_shot ------------------------------------------------------------

def test_get_screen_shot_without_driver(stubs):
    session = firefox.Firefox("/p", 1, 2, False)
    with pytest.raises(AttributeError) as info:
        session.get_screen_shot("shot.png")
    assert str(info.value) == "'NoneType' object has no attribute 'save_screenshot'"
    assert entry_lines(info.value) == [("get_screen_shot", 39)]
    assert list(module_entries(info.value)[0][3].f_locals) == ["self", "filename"]


def test_get_screen_shot_uses_assigned_driver(stubs):
    session = firefox.Firefox("/p", 1, 2, False)
    session.driver = StubDriver(stubs, (), {})
    stubs.screenshot_result = "ignored"
    name = object()
    assert session.get_screen_shot(name) is None
    assert session.driver.screenshots == [name]
    assert stubs.calls("save_screenshot")[0].where == (("get_screen_shot", 39),)


# --- the local session ----------------------------------------------------------

def test_local_session(stubs):
    width, height = object(), "tall"
    session = firefox.LocalFirefox("/profiles/p", width, height, False)
    assert list(vars(session)) == ["driver", "profile", "options"]
    assert stubs.ops() == ["FirefoxProfile", "set_preference", "FirefoxOptions", "webdriver.Firefox", "set_window_size"]
    assert session.driver.window_sizes == [(width, height)]
    assert session.driver.window_sizes[0][0] is width
    assert session.options.arguments == []


@pytest.mark.parametrize("foreign", [lambda: half_built(firefox.Firefox), object, lambda: half_built(firefox.GcrFirefox)])
def test_local_init_on_foreign_object(stubs, foreign):
    obj = foreign()
    with pytest.raises(TypeError) as info:
        firefox.LocalFirefox.__init__(obj, "/p", 1, 2, False)
    assert str(info.value) == "super(type, obj): obj must be an instance or subtype of type"
    assert entry_lines(info.value) == [("__init__", 44)]
    assert list(module_entries(info.value)[0][3].f_locals) == LOCAL_LOCALS
    assert getattr(obj, "__dict__", {}) == {} and stubs.events == []


def test_super_follows_mro_of_the_instance(stubs):
    received = []

    class Mixin(firefox.Firefox):
        def __init__(self, *args, **kwargs):
            received.append((args, kwargs))
            super().__init__(*args, **kwargs)

    local = firefox.LocalFirefox

    class Session(local, Mixin):
        def __init__(self, *args):
            local.__init__(self, *args)

    stubs.set("LocalFirefox", None)  # the class cell is used, not the module-level name
    Session("/p", 1, 2, True)
    assert received == [(("/p", 1, 2, True), {})]
    assert stubs.ops().count("FirefoxProfile") == 1 and stubs.ops().count("webdriver.Firefox") == 1


def test_webdriver_failure_keeps_driver_none(stubs):
    stubs.fail("webdriver.Firefox", Boom("no browser"))
    session = half_built(firefox.LocalFirefox)
    with pytest.raises(Boom):
        firefox.LocalFirefox.__init__(session, "/p", 1, 2, False)
    assert session.driver is None and "set_window_size" not in stubs.ops()


def test_init_again(stubs):
    session = firefox.LocalFirefox("/a", 1, 2, False)
    old_driver, old_profile = weakref.ref(session.driver), session.profile
    stubs.reset()
    session.__init__("/b", 3, 4, True)
    assert old_driver() is None  # released, never quit
    assert session.profile is not old_profile and session.profile.path == "/b"
    assert session.options.arguments == ["-headless"] and session.driver.window_sizes == [(3, 4)]

    profile = session.profile
    stubs.fail("FirefoxProfile", Boom())
    with pytest.raises(Boom):
        session.__init__("/c", 5, 6, False)
    assert session.driver is None and session.profile is profile


@pytest.mark.parametrize("name", ["FirefoxProfile", "FirefoxOptions", "webdriver"])
def test_module_names_read_at_each_construction(stubs, name):
    firefox.LocalFirefox("/p", 1, 2, False)
    used = []

    def spy(func):
        return lambda *args, **kwargs: used.append(args) or func(*args, **kwargs)

    original = getattr(firefox, name)
    replacement = types.SimpleNamespace(Firefox=spy(original.Firefox)) if name == "webdriver" else spy(original)
    stubs.set(name, replacement)
    firefox.LocalFirefox("/q", 1, 2, False)
    assert len(used) == 1
    stubs.delete(name)
    stubs.set(builtins, name, replacement)  # the builtins are the fallback
    firefox.LocalFirefox("/r", 1, 2, False)
    assert len(used) == 2 and len(stubs.calls("webdriver.Firefox")) == 3


def test_profile_property(stubs):
    made, shadow = [], StubProfileLike()

    class Session(firefox.Firefox):
        @property
        def profile(self):
            return shadow

        @profile.setter
        def profile(self, value):
            made.append(value)

    session = Session("/p", 1, 2, False)
    (profile,) = made
    assert profile.path == "/p" and profile.preferences == {}
    assert shadow.calls == [("intl.accept_languages", "en-US")]
    assert "profile" not in vars(session)


class StubProfileLike:
    def __init__(self):
        self.calls = []

    def set_preference(self, *args):
        self.calls.append(args)


# --- failure lines ---------------------------------------------------------------

def fail_op(op):
    return lambda s: s.fail(op, Boom(op))


def returns(name, value):
    return lambda s: s.set(name, lambda *a, **k: value)


F, L = firefox.Firefox, firefox.LocalFirefox
NAME = "name '%s' is not defined"


@pytest.mark.parametrize("cls, fail, setup, headless, exc_type, message, entries", [
    (F, ("set", "driver", 1), None, False, Boom, "set driver", [(30, 31)]),
    (F, None, lambda s: s.delete("FirefoxProfile"), False, NameError, NAME % "FirefoxProfile", [(30, 32)]),
    (F, None, fail_op("FirefoxProfile"), False, Boom, "FirefoxProfile", [(30, 32)]),
    (F, ("set", "profile", 1), None, False, Boom, "set profile", [(30, 32)]),
    (F, ("get", "profile", 1), None, False, Boom, "get profile", [(30, 33)]),
    (F, None, returns("FirefoxProfile", object()), False, AttributeError,
     "'object' object has no attribute 'set_preference'", [(30, 33)]),
    (F, None, fail_op("set_preference"), False, Boom, "set_preference", [(30, 33)]),
    (F, None, lambda s: s.delete("FirefoxOptions"), False, NameError, NAME % "FirefoxOptions", [(30, 34)]),
    (F, None, fail_op("FirefoxOptions"), False, Boom, "FirefoxOptions", [(30, 34)]),
    (F, ("set", "options", 1), None, False, Boom, "set options", [(30, 34)]),
    (F, None, None, Truth(Boom("truth")), Boom, "truth", [(30, 35)]),
    (F, ("get", "options", 1), None, True, Boom, "get options", [(30, 36)]),
    (F, None, returns("FirefoxOptions", object()), True, AttributeError,
     "'object' object has no attribute 'add_argument'", [(30, 36)]),
    (F, None, fail_op("add_argument"), True, Boom, "add_argument", [(30, 36)]),
    (L, None, fail_op("FirefoxProfile"), False, Boom, "FirefoxProfile", [(43, 44), (30, 32)]),
    (L, None, fail_op("add_argument"), True, Boom, "add_argument", [(43, 44), (30, 36)]),
    (L, None, lambda s: s.delete("webdriver"), False, NameError, NAME % "webdriver", [(43, 45)]),
    (L, None, lambda s: s.set("webdriver", types.SimpleNamespace()), False, AttributeError,
     "'types.SimpleNamespace' object has no attribute 'Firefox'", [(43, 45)]),
    (L, None, fail_op("webdriver.Firefox"), False, Boom, "webdriver.Firefox", [(43, 45)]),
    (L, ("set", "driver", 2), None, False, Boom, "set driver", [(43, 45)]),
    (L, ("get", "profile", 2), None, False, Boom, "get profile", [(43, 46)]),
    (L, ("get", "options", 1), None, False, Boom, "get options", [(43, 47)]),
    (L, ("get", "driver", 1), None, False, Boom, "get driver", [(43, 48)]),
    (L, None, lambda s: s.set("webdriver", types.SimpleNamespace(Firefox=lambda **kw: object())), False, AttributeError,
     "'object' object has no attribute 'set_window_size'", [(43, 48)]),
    (L, None, fail_op("set_window_size"), False, Boom, "set_window_size", [(43, 48)]),
])
def test_failure_lines(stubs, cls, fail, setup, headless, exc_type, message, entries):
    if setup:
        setup(stubs)
    with pytest.raises(exc_type) as info:
        stubs.watching(cls, fail)("/p", 1, 2, headless)
    assert str(info.value) == message
    found = module_entries(info.value)
    assert [(first, line) for _, first, line, _ in found] == entries
    assert all(name == "__init__" for name, _, _, _ in found)
    assert list(found[0][3].f_locals) == (BASE_LOCALS if cls is F else LOCAL_LOCALS)
    if cls is L:
        assert found[0][3].f_locals["__class__"] is L


def test_get_screen_shot_failure(stubs):
    session = firefox.LocalFirefox("/p", 1, 2, False)
    stubs.fail("save_screenshot", Boom("disk full"))
    with pytest.raises(Boom) as info:
        session.get_screen_shot("x.png")
    assert entry_lines(info.value) == [("get_screen_shot", 39)]
    assert module_entries(info.value)[0][3].f_locals == {"self": session, "filename": "x.png"}


@pytest.mark.parametrize("case", ["local", "no-profile-name", "truth", "webdriver-fails", "window-fails",
                                  "foreign-self", "screen-shot", "screen-shot-fails"])
def test_blocks_steady(stubs, case):
    session = firefox.LocalFirefox("/p", 1, 2, True)
    foreign = half_built(firefox.Firefox)
    headless = Truth(Boom()) if case == "truth" else True
    if case == "no-profile-name":
        stubs.delete("FirefoxProfile")
    elif case == "webdriver-fails":
        stubs.fail("webdriver.Firefox", Boom())
    elif case == "window-fails":
        stubs.fail("set_window_size", Boom())
    elif case == "screen-shot-fails":
        stubs.fail("save_screenshot", Boom())

    def run():
        if case.startswith("screen-shot"):
            attempt(session.get_screen_shot, "x.png")
        elif case == "foreign-self":
            attempt(firefox.LocalFirefox.__init__, foreign, "/p", 1, 2, True)
        else:
            attempt(firefox.LocalFirefox, "/p", 1, 2, headless, **({"extra": 1} if case == "local" else {}))
            attempt(firefox.Firefox, "/p", 1, 2, headless, extra=1)
        stubs.reset()

    assert block_growth(run) < 100
