"""Many threads in the module at once.

Every stubbed callee lets the other threads run (`time.sleep(0)`) while it
holds its caller's frame, and checks through a `FrameGuard` that no other
call is using that frame at the same time.
"""
import sys
import threading
import time

import pytest

import firefox
from qa_fakes import FakeGoogle, FrameGuard
from stubs import Stubs

THREADS = 16
ROUNDS = 40
REAL_GET_AUTH_TOKEN = firefox.get_auth_token


@pytest.fixture
def world():
    local = threading.local()
    guard = FrameGuard()

    def marker():
        return getattr(local, "marker", None)

    def guarded(inner):
        def callee(*args, **kwargs):
            frame = sys._getframe(1)
            guard.enter(marker(), frame)
            try:
                time.sleep(0)
                return inner(*args, **kwargs)
            finally:
                guard.leave(frame)
                del frame
        return callee

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    with Stubs() as s:
        g = FakeGoogle(yield_gil=True)
        g.guard, g.marker = guard, marker
        s.set("google", g.package)
        s.set("get_auth_token", REAL_GET_AUTH_TOKEN)
        s.set("FirefoxProfile", guarded(s.FirefoxProfile))
        s.set("FirefoxOptions", guarded(s.FirefoxOptions))
        s.set(s.webdriver, "Firefox", guarded(s.webdriver.Firefox))
        s.set(s.webdriver, "Remote", guarded(s.webdriver.Remote))

        class Base(s.RemoteConnection):
            def __init__(self, url, keep_alive=False):
                frame = sys._getframe(1)
                guard.enter(marker(), frame)
                try:
                    time.sleep(0)
                    self.url, self.keep_alive = url, keep_alive
                finally:
                    guard.leave(frame)

            @classmethod
            def get_remote_connection_headers(cls, parsed_url, keep_alive=False):
                frame = sys._getframe(1)
                guard.enter(marker(), frame)
                try:
                    time.sleep(0)
                    return {"Accept": "application/json", "url": parsed_url}
                finally:
                    guard.leave(frame)

        s.set(s.remote_connection, "RemoteConnection", Base)
        try:
            yield s, guard, local
        finally:
            sys.setswitchinterval(old_interval)


def _run_threads(target):
    errors = []
    start = threading.Barrier(THREADS)

    def body(k):
        try:
            start.wait()
            target(k)
        except BaseException as exc:  # noqa: B902 - reported below
            errors.append((k, repr(exc)))

    threads = [threading.Thread(target=body, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "threads hang"
    return errors


def test_constructions_and_tokens_in_parallel(world):
    s, guard, local = world
    me = sys._getframe(0)

    def work(k):
        frame, back = sys._getframe(0), sys._getframe(0).f_back
        mine = []
        for i in range(ROUNDS):
            root = "http://127.0.0.1:%d/t%d/r%d" % (9000 + k, k, i)
            local.marker = (k, i, "Firefox")
            plain = firefox.Firefox("/p/%d" % k, k, i, i % 2 == 0)
            assert plain.driver is None and plain.profile.path == "/p/%d" % k
            assert plain.options.arguments == (["-headless"] if i % 2 == 0 else [])
            local.marker = (k, i, "LocalFirefox")
            loc = firefox.LocalFirefox("/p/%d" % k, k, i, False)
            assert loc.driver.window_sizes == [(k, i)]
            local.marker = (k, i, "GcrFirefox")
            session = firefox.GcrFirefox("/p/%d" % k, k, i, True, root)
            conn = session.driver.args[0]
            assert conn.url == root + "/wd/hub" and conn.keep_alive is True
            assert session.driver.kwargs["options"] is session.options
            mine.append((type(conn), root))
            local.marker = (k, i, "get_auth_token")
            assert firefox.get_auth_token(root) == "Bearer tok:" + root
            # every class made so far by this thread still adds its own root's token
            for j in (i, i // 2, 0):
                cls, own_root = mine[j]
                local.marker = (k, i, "hook", j)
                headers = cls.get_remote_connection_headers("u%d" % j, True)
                assert headers == {"Accept": "application/json", "url": "u%d" % j,
                                   "Authorization": "Bearer tok:" + own_root}
            assert sys._getframe(0) is frame and frame.f_back is back
            s.reset()
        assert len({cls for cls, _ in mine}) == ROUNDS

    errors = _run_threads(work)
    assert errors == []
    assert guard.conflicts == []
    assert guard.checks >= THREADS * ROUNDS * 10
    assert guard.busy() == 0
    assert sys._getframe(0) is me


def test_one_connection_class_shared_by_all_threads(world):
    s, guard, local = world
    root = "http://127.0.0.1:9100"
    cls = type(firefox.GcrFirefox("/p", 1, 2, False, root).driver.args[0])
    hook = cls.get_remote_connection_headers

    def work(k):
        frame, back = sys._getframe(0), sys._getframe(0).f_back
        for i in range(ROUNDS * 3):
            local.marker = (k, i)
            assert hook(k, i)["Authorization"] == "Bearer tok:" + root
            assert firefox.get_auth_token("a%d" % k) == "Bearer tok:a%d" % k
            assert sys._getframe(0) is frame and frame.f_back is back

    errors = _run_threads(work)
    assert errors == []
    assert guard.conflicts == []
    assert guard.busy() == 0
