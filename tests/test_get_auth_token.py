"""get_auth_token: the google-auth calls it makes, its result, and its failures."""
import decimal
import sys

import pytest

import firefox
from stubs import assert_blocks_steady

CLOUD_PLATFORM = "https://www.googleapis.com/auth/cloud-platform"
LOCALS = ("target_audience", "credentials", "project_id", "auth_req", "access_token")
_UNSET = object()


class StubGoogle:
    """Stands in for the `google` package; records each call with the line its caller showed."""

    def __init__(self, result=_UNSET, token="tok", refresh_error=None):
        self.calls = []
        self.credentials = Credentials(self, refresh_error)
        self.result = (self.credentials, "project") if result is _UNSET else result
        self.token = token
        self.requests = []
        self.auth = Namespace(default=self.default,
                              transport=Namespace(requests=Namespace(Request=self.Request)))
        self.oauth2 = Namespace(id_token=Namespace(fetch_id_token=self.fetch_id_token))

    def note(self, *call):
        self.calls.append(call + (sys._getframe(2).f_lineno,))

    def default(self, *args, **kwargs):
        self.note("default", args, kwargs)
        return self.result

    def Request(self, *args, **kwargs):
        self.note("Request", args, kwargs)
        req = Namespace()
        self.requests.append(req)
        return req

    def fetch_id_token(self, *args, **kwargs):
        self.note("fetch_id_token", args, kwargs)
        return self.token


class Namespace:
    def __init__(self, **kw):
        self.__dict__.update(kw)


class Credentials:
    def __init__(self, google, error):
        self.google = google
        self.error = error

    def refresh(self, *args, **kwargs):
        self.google.note("refresh", args, kwargs)
        if self.error is not None:
            raise self.error


@pytest.fixture
def namespace_kept():
    """Restores the module namespace exactly, in its order (a deleted name would come back last)."""
    namespace = vars(firefox)
    saved = list(namespace.items())
    yield
    namespace.clear()
    namespace.update(saved)


@pytest.fixture
def google(monkeypatch):
    stub = StubGoogle()
    monkeypatch.setattr(firefox, "google", stub)
    return stub


def entry_of(exc, name="get_auth_token"):
    """The traceback entry that the module added for its function `name`."""
    tb = exc.__traceback__
    found = []
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == firefox.__file__ and tb.tb_frame.f_code.co_name == name:
            found.append(tb)
        tb = tb.tb_next
    assert len(found) == 1, f"expected one entry for {name}, got {len(found)}"
    return found[0]


# --- the successful path -------------------------------------------------------------------------

def test_calls_in_order_with_their_arguments_and_lines(google):
    aud = "http://127.0.0.1:9/root"
    for _ in range(2):
        google.calls.clear()
        google.requests.clear()
        assert firefox.get_auth_token(aud) == "Bearer tok"
        (req,) = google.requests
        assert google.calls == [
            ("default", (), {"scopes": [CLOUD_PLATFORM]}, 22),
            ("Request", (), {}, 23),
            ("refresh", (req,), {}, 24),
            ("fetch_id_token", (req, aud), {}, 25),
        ]
        assert google.calls[3][1][1] is aud


def test_request_object_is_new_each_call(google):
    firefox.get_auth_token("a")
    firefox.get_auth_token("a")
    first, second = google.requests
    assert first is not second


def test_scope_list_is_fresh_each_call(google):
    seen = []

    def default(scopes):
        seen.append(list(scopes))
        scopes.append("extra")
        return google.result

    google.auth.default = default
    for _ in range(3):
        firefox.get_auth_token("a")
    assert seen == [[CLOUD_PLATFORM]] * 3


class Token(str):
    pass


@pytest.mark.parametrize("token, expected", [
    ("", "Bearer "),
    ("abc.def.ghi", "Bearer abc.def.ghi"),
    (" padded \n", "Bearer  padded \n"),
    (Token("sub"), "Bearer sub"),
])
def test_bearer_value(google, token, expected):
    google.token = token
    result = firefox.get_auth_token("a")
    assert type(result) is str and result == expected


@pytest.mark.parametrize("audience", [42, None, b"bytes", object()], ids=["int", "None", "bytes", "object"])
def test_audience_is_passed_through_unchanged(google, audience):
    assert firefox.get_auth_token(audience) == "Bearer tok"
    assert google.calls[3][1][1] is audience


def test_keyword_call_is_the_positional_call(google):
    aud = "http://127.0.0.1:9"
    assert firefox.get_auth_token(target_audience=aud) == "Bearer tok"
    keyword_calls = list(google.calls)
    google.calls.clear()
    firefox.get_auth_token(aud)
    assert [c[0] for c in keyword_calls] == [c[0] for c in google.calls]
    assert keyword_calls[3][1][1] is aud


@pytest.mark.parametrize("result", [
    pytest.param(lambda c: [c, "p"], id="list"),
    pytest.param(lambda c: iter((c, "p")), id="iterator"),
    pytest.param(lambda c: (x for x in (c, "p")), id="generator"),
    pytest.param(lambda c: {c: 1, "p": 2}, id="dict-keys"),
    pytest.param(lambda c: Indexed([c, "p"]), id="sequence-protocol"),
])
def test_two_item_iterables_unpack(google, result):
    google.result = result(google.credentials)
    assert firefox.get_auth_token("a") == "Bearer tok"
    assert [c[0] for c in google.calls] == ["default", "Request", "refresh", "fetch_id_token"]


def test_google_rebound_mid_call_is_seen_by_the_next_statement(google, monkeypatch):
    other = StubGoogle(token="other")
    original_default = google.default

    def default(**kwargs):
        monkeypatch.setattr(firefox, "google", other)
        return original_default(**kwargs)

    google.auth.default = default
    assert firefox.get_auth_token("a") == "Bearer other"
    assert [c[0] for c in google.calls] == ["default", "refresh"]
    assert [c[0] for c in other.calls] == ["Request", "fetch_id_token"]


# --- failures --------------------------------------------------------------------------------------

class Indexed:
    """Sequence protocol only (no __iter__)."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]


class Counting:
    """An iterator that could yield forever; counts how many items were taken."""

    def __init__(self):
        self.taken = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.taken += 1
        return self.taken


class BadIter:
    def __iter__(self):
        return 5


class StopSub(StopIteration):
    pass


class Stops:
    """Yields one item, then ends by raising a StopIteration subclass."""

    def __init__(self):
        self.n = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.n += 1
        if self.n > 1:
            raise StopSub
        return "only"


class Raises:
    """Yields one item, then fails."""

    def __init__(self, error):
        self.error = error
        self.n = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.n += 1
        if self.n > 1:
            raise self.error
        return "first"


RAISED = object()  # expected: the very exception that the callee raised (kept in `raised`)
raised = []


def fresh(etype, text):
    """Makes a new exception per call (a reused instance would grow its traceback)."""
    def make():
        exc = etype(text)
        raised.append(exc)
        return exc
    return make


class IterRaises:
    def __iter__(self):
        raise fresh(KeyError, "from __iter__")()


def set_result(value):
    def configure(g):
        g.result = value() if callable(value) else value
    return configure


def set_attr(path, value):
    """Replace the attribute at `path` below the stub (e.g. 'auth.default')."""
    def configure(g):
        *parents, last = path.split(".")
        obj = g
        for p in parents:
            obj = getattr(obj, p)
        if value is None:
            obj.__dict__.pop(last, None)
        else:
            setattr(obj, last, value)
    return configure


def raiser(etype, text):
    def call(*args, **kwargs):
        raise fresh(etype, text)()
    return call


def set_token(value):
    def configure(g):
        g.token = value
    return configure


class RefreshError(Exception):
    pass


def set_refresh_error(g):
    g.credentials.error = fresh(RefreshError, "refresh failed")()


L22 = {"target_audience"}
L23 = L22 | {"credentials", "project_id"}
L24 = L23 | {"auth_req"}
L26 = set(LOCALS)

# id: (configure the stub, exception type, message or the very exception object, line, locals, calls made)
ALL4 = ["default", "Request", "refresh", "fetch_id_token"]

# id: (configure the stub, exception type, message or RAISED, line, locals attached, calls made)
FAILURES = {
    "three-items": (set_result((1, 2, 3)), ValueError, "too many values to unpack (expected 2)",
                    22, L22, ALL4[:1]),
    "one-item": (set_result((1,)), ValueError, "not enough values to unpack (expected 2, got 1)",
                 22, L22, ALL4[:1]),
    "empty": (set_result(()), ValueError, "not enough values to unpack (expected 2, got 0)",
              22, L22, ALL4[:1]),
    "None": (set_result(None), TypeError, "cannot unpack non-iterable NoneType object",
             22, L22, ALL4[:1]),
    "dotted-type-name": (set_result(decimal.Decimal(1)), TypeError,
                         "cannot unpack non-iterable decimal.Decimal object", 22, L22, ALL4[:1]),
    "iter-returns-int": (set_result(BadIter), TypeError, "iter() returned non-iterator of type 'int'",
                         22, L22, ALL4[:1]),
    "iter-raises": (set_result(IterRaises), KeyError, RAISED, 22, L22, ALL4[:1]),
    "stop-subclass": (set_result(Stops), ValueError, "not enough values to unpack (expected 2, got 1)",
                      22, L22, ALL4[:1]),
    "next-raises": (set_result(lambda: Raises(fresh(RuntimeError, "in next")())), RuntimeError, RAISED,
                    22, L22, ALL4[:1]),
    "default-raises": (set_attr("auth.default", raiser(ValueError, "no credentials")), ValueError, RAISED,
                       22, L22, []),
    "no-auth": (set_attr("auth", None), AttributeError, "'StubGoogle' object has no attribute 'auth'",
                22, L22, []),
    "no-transport": (set_attr("auth.transport", None), AttributeError,
                     "'Namespace' object has no attribute 'transport'", 23, L23, ALL4[:1]),
    "request-raises": (set_attr("auth.transport.requests.Request", raiser(ConnectionError, "no transport")),
                       ConnectionError, RAISED, 23, L23, ALL4[:1]),
    "credentials-None": (set_result((None, "p")), AttributeError, "'NoneType' object has no attribute 'refresh'",
                         24, L24, ALL4[:2]),
    "refresh-raises": (set_refresh_error, RefreshError, RAISED, 24, L24, ALL4[:3]),
    "no-oauth2": (set_attr("oauth2", None), AttributeError, "'StubGoogle' object has no attribute 'oauth2'",
                  25, L24, ALL4[:3]),
    "fetch-raises": (set_attr("oauth2.id_token.fetch_id_token", raiser(PermissionError, "denied")),
                     PermissionError, RAISED, 25, L24, ALL4[:3]),
    "token-bytes": (set_token(b"tok"), TypeError, "sequence item 1: expected str instance, bytes found",
                    26, L26, ALL4),
    "token-None": (set_token(None), TypeError, "sequence item 1: expected str instance, NoneType found",
                   26, L26, ALL4),
}


def check_message(exc, expected):
    if expected is RAISED:
        assert exc is raised[-1]
    else:
        assert str(exc) == expected


@pytest.mark.parametrize("case", list(FAILURES))
def test_failure_line_locals_and_calls(google, case):
    configure, etype, message, line, names, calls = FAILURES[case]
    configure(google)
    aud = "http://127.0.0.1:9/aud"
    with pytest.raises(etype) as info:
        firefox.get_auth_token(aud)
    check_message(info.value, message)
    entry = entry_of(info.value)
    assert entry.tb_lineno == line
    assert entry.tb_frame.f_code is firefox.get_auth_token.__code__
    f_locals = entry.tb_frame.f_locals
    assert set(f_locals) == names
    assert f_locals["target_audience"] is aud
    if "auth_req" in names:
        assert f_locals["auth_req"] is google.requests[-1]
    if line == 26:
        assert f_locals["credentials"] is google.credentials
        assert f_locals["project_id"] == "project"
        assert f_locals["access_token"] is google.token
    assert [c[0] for c in google.calls] == calls


def test_failing_callee_entries_follow_the_function_entry(google):
    set_refresh_error(google)
    with pytest.raises(RefreshError) as info:
        firefox.get_auth_token("a")
    entry = entry_of(info.value)
    assert entry.tb_next.tb_frame.f_code.co_name == "refresh"


def test_unpack_takes_exactly_three_items(google):
    google.result = Counting()
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$") as info:
        firefox.get_auth_token("a")
    assert google.result.taken == 3
    assert entry_of(info.value).tb_lineno == 22


def test_result_is_released_once_its_iterator_exists(google):
    log = []

    class Result:
        def __iter__(self):
            def items():
                log.append("first")
                yield object()
                log.append("second")
                yield "project"
            return items()

        def __del__(self):
            log.append("released")

    google.auth.default = lambda scopes: Result()  # nothing else holds the result
    with pytest.raises(Exception):
        firefox.get_auth_token("a")
    assert log[:3] == ["released", "first", "second"]


def test_non_iterator_message_keeps_the_whole_type_name(google):
    long_type = type("N" * 150, (), {})

    class Result:
        def __iter__(self):
            return long_type()

    google.result = Result()
    with pytest.raises(TypeError) as info:
        firefox.get_auth_token("a")
    assert str(info.value) == "iter() returned non-iterator of type '%s'" % ("N" * 150)
    assert entry_of(info.value).tb_lineno == 22


def test_deleted_google_is_a_name_error_at_22(namespace_kept, google, monkeypatch):
    monkeypatch.delattr(firefox, "google")
    with pytest.raises(NameError, match=r"^name 'google' is not defined$") as info:
        firefox.get_auth_token("a")
    entry = entry_of(info.value)
    assert entry.tb_lineno == 22
    assert set(entry.tb_frame.f_locals) == {"target_audience"}


def test_google_found_among_builtins(namespace_kept, google, monkeypatch):
    import builtins
    monkeypatch.delattr(firefox, "google")
    monkeypatch.setattr(builtins, "google", google, raising=False)
    assert firefox.get_auth_token("a") == "Bearer tok"


def test_next_call_after_a_failure_starts_afresh(google):
    google.token = None
    with pytest.raises(TypeError):
        firefox.get_auth_token("a")
    google.token = "ok"
    google.calls.clear()
    assert firefox.get_auth_token("a") == "Bearer ok"
    assert len(google.calls) == 4


# --- reference counts ----------------------------------------------------------------------------------

def test_success_leaves_nothing_behind(google):
    aud = "http://127.0.0.1:9"

    def call():
        firefox.get_auth_token(aud)
        google.calls.clear()
        google.requests.clear()

    assert_blocks_steady(call, rounds=10000)


@pytest.mark.parametrize("case", list(FAILURES))
def test_failure_leaves_nothing_behind(google, case):
    configure, etype, *_ = FAILURES[case]

    def call():
        configure(google)
        try:
            firefox.get_auth_token("a")
        except etype:
            pass
        raised.clear()
        google.calls.clear()
        google.requests.clear()

    assert_blocks_steady(call)


def test_deleted_google_leaves_nothing_behind(namespace_kept, google, monkeypatch):
    monkeypatch.delattr(firefox, "google")

    def call():
        try:
            firefox.get_auth_token("a")
        except NameError:
            pass

    assert_blocks_steady(call)


# --- the real google-auth against the local token stand-in ---------------------------------------------------

@pytest.fixture
def token_service(request):
    pytest.importorskip("fixtures_google", reason="local token stand-in not available")
    try:
        return request.getfixturevalue("google_credentials")
    except pytest.FixtureLookupError:
        pytest.skip("the google fixtures are not loaded (run with -p fixtures_google)")


def test_real_google_auth_against_local_token_service(token_service):
    from google.auth.transport.requests import Request
    from google.oauth2 import id_token

    aud = "http://127.0.0.1:9/service"  # only the token's audience; nothing connects to it
    tokens = []
    for n in (1, 2):
        bearer = firefox.get_auth_token(aud)
        assert type(bearer) is str and bearer.startswith("Bearer ")
        token = bearer[len("Bearer "):]
        claims = id_token.verify_token(token, Request(), audience=aud, certs_url=token_service.certs_url)
        assert claims["aud"] == aud
        tokens.append(token)
        grants = token_service.grants()
        assert [g.kind for g in grants] == ["access_token", "id_token"] * n
        scope_grant, audience_grant = grants[-2:]
        assert scope_grant.scope == CLOUD_PLATFORM
        assert audience_grant.target_audience == aud and audience_grant.aud == aud
    assert tokens[0] != tokens[1]  # nothing is reused between calls
