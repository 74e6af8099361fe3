"""Out of memory at every allocation point: a MemoryError (or another ordinary
exception), a clean failure and a working module afterwards, never a crash.

A child interpreter imports every dependency of the body, then forks one
process per attempt: each attempt makes the interpreter's allocators fail
from the start-th allocation on (`_testcapi.set_nomemory(start, 0)`) or at
the start-th only (`set_nomemory(start, start + 1)`), runs one import or one
call, lifts the failure and checks what happened; then a clean import or call
must work. Forking gives every attempt at a first import a process in which
the module was never loaded, and every attempt at a first call one in which
nothing of the call's one-time work is done yet. The "repeated call" sweep
runs the attempts one after another in one process, each after a clean call,
and ends that process normally, so that whatever the failures left behind is
released at exit too. Right after the call, still under the failure, each
attempt allocates once more: when that succeeds, the call made fewer
allocations than the start index, and the sweep of "from" attempts ends
there (after CONFIRM such attempts in a row); that end is reported per entry
point as the number of allocation points found.

An attempt at a first import calls what the extension loader calls
(`_imp.create_dynamic(spec)`, inside ExtensionFileLoader.create_module) with
none of the import system's Python frames around it: CPython 3.9 itself
aborts ("Cannot recover from MemoryErrors while normalizing exceptions") when
an exception unwinds some sixteen frames while every allocation fails, and
the import system's locks do not survive a failed allocation. The clean
import after each attempt is an ordinary import, and the import system's
first assignments on a new module object (which restore its `__file__`) are
a sweep of their own.

`set_nomemory` counts the allocations made through the interpreter's
allocators (PyMem and PyObject, and the raw domain), not plain malloc."""
import json
import os
from pathlib import Path

import pytest

from subproc import SO_NAME, run_result, so_path

SUPPORT = Path(__file__).resolve().parent / "support"
# The sanitizer run: plain malloc and an instrumented module make every attempt slower.
SANITIZED = os.environ.get("PYTHONMALLOC") == "malloc" or "asan" in os.environ.get("LD_PRELOAD", "")
PARALLEL = max(2, min(os.cpu_count() or 2, 16))

SWEEP = r'''
import os, time, faulthandler, importlib, importlib.util, _imp, _testcapi
import base64, shutil, platform, google.auth, google.oauth2.id_token, google.auth.transport.requests
import selenium, selenium.webdriver.firefox.options, selenium.webdriver, selenium.webdriver.common.by
import selenium.webdriver.remote, selenium.webdriver.common.keys, bs4

from stubs import Stubs, Boom
from qa_fakes import FakeGoogle, block_real_dependencies
block_real_dependencies()

BOUND = ["time", "os", "b64encode", "copytree", "rmtree", "platform", "google", "webdriver", "FirefoxOptions",
         "FirefoxProfile", "By", "remote_connection", "Keys", "BeautifulSoup", "get_auth_token", "Firefox",
         "LocalFirefox", "GcrFirefox"]
CONFIRM = 3           # attempts in a row whose call ended before the failing allocation
MAX_START = 40000
CHILD_LIMIT = 120.0   # seconds for one forked process
MAX_RESTARTS = 12     # restarts of a repeated-call sweep after a crash
REPORTED = 40

# -- the entry points ------------------------------------------------------
# Each entry makes (call, expected) in a module m whose namespace has stand-ins;
# expected is ("value", v) or ("raises", exception type).

class Env:
    def __init__(self, m):
        self.m = m
        self.token = m.get_auth_token
        self.google = FakeGoogle()
        self.stubs = Stubs(m).install()
        self.stubs.set("google", self.google.package)

    def close(self):
        self.stubs.restore()

def fail_fetch(op, frame):
    if op == "fetch_id_token":
        raise Boom("no token")

class Plain:
    pass

def read_attributes(functions, obj):
    for f in functions:
        for name in ("__name__", "__qualname__", "__module__", "__globals__", "__closure__", "__code__",
                     "__defaults__", "__kwdefaults__", "__annotations__", "__doc__", "__dict__"):
            getattr(f, name)
        repr(f)
        f.__reduce__()
        f.__get__(obj, Plain)
        f.__module__ = "elsewhere"
        del f.__module__
    return None

def entry(name, e):
    m, s, g = e.m, e.stubs, e.google
    if name == "get_auth_token":
        return lambda: e.token("aud"), ("value", "Bearer tok:aud")
    if name == "get_auth_token-fails":
        g.on_call = fail_fetch
        return lambda: e.token("aud"), ("raises", Boom)
    if name == "Firefox":
        return lambda: m.Firefox("/p", 800, 600, True).options.arguments, ("value", ["-headless"])
    if name == "Firefox-kwargs":
        return (lambda: m.Firefox("/p", 800, 600, False, extra=1, more=2).profile.preferences,
                ("value", {"intl.accept_languages": "en-US"}))
    if name == "Firefox-fails":
        s.fail("set_preference", Boom("no preference"))
        return lambda: m.Firefox("/p", 800, 600, True), ("raises", Boom)
    if name == "LocalFirefox":
        return lambda: m.LocalFirefox("/p", 800, 600, True).driver.window_sizes, ("value", [(800, 600)])
    if name == "GcrFirefox":
        return (lambda: m.GcrFirefox("/p", 800, 600, True, "http://127.0.0.1:9").driver.args[0].url,
                ("value", "http://127.0.0.1:9/wd/hub"))
    if name == "get_screen_shot":
        session = m.LocalFirefox("/p", 800, 600, True)
        return lambda: session.get_screen_shot("x.png"), ("value", None)
    if name == "get_screen_shot-fails":
        session = m.Firefox("/p", 800, 600, True)
        return lambda: session.get_screen_shot("x.png"), ("raises", AttributeError)
    if name == "headers":
        session, cls = s.gcr()
        return (lambda: cls.get_remote_connection_headers("http://127.0.0.1:4444/wd/hub"),
                ("value", {"Accept": "application/json", "Authorization": "Bearer token-for-http://127.0.0.1:4444"}))
    if name == "headers-fails":
        session, cls = s.gcr()
        s.fail("get_auth_token", Boom("no token"))
        return lambda: cls.get_remote_connection_headers("http://127.0.0.1:4444/wd/hub", True), ("raises", Boom)
    if name == "bind-missing":
        return lambda: m.Firefox.__init__(Plain(), "/p"), ("raises", TypeError)
    if name == "bind-too-many":
        return lambda: e.token("a", "b"), ("raises", TypeError)
    if name == "bind-unexpected":
        return lambda: e.token(audience="a"), ("raises", TypeError)
    if name == "bind-multiple":
        return lambda: m.Firefox.__init__(Plain(), "/p", 1, 2, False, profile_path="q"), ("raises", TypeError)
    if name == "attributes":
        session, cls = s.gcr()
        functions = [e.token, m.Firefox.__init__, m.Firefox.get_screen_shot, m.LocalFirefox.__init__,
                     m.GcrFirefox.__init__, cls.get_remote_connection_headers.__func__]
        return lambda: read_attributes(functions, session), ("value", None)
    raise ValueError(name)

ENTRIES = ["get_auth_token", "get_auth_token-fails", "Firefox", "Firefox-kwargs", "Firefox-fails", "LocalFirefox",
           "GcrFirefox", "get_screen_shot", "get_screen_shot-fails", "headers", "headers-fails", "bind-missing",
           "bind-too-many", "bind-unexpected", "bind-multiple", "attributes"]

# -- one attempt -------------------------------------------------------------

def attempt(call, start, stop):
    """(exception or None, value, frame stack intact, the failure was reached)"""
    here = sys._getframe()
    gc.collect()  # the same collector state before every attempt
    _testcapi.set_nomemory(start, stop)
    try:
        value = call()
    except BaseException as e:
        err, value = e, None
    else:
        err = None
    try:
        object()  # one more allocation: fails when the failure started before it ("from")
    except MemoryError:
        reached = True
    else:
        reached = False
    _testcapi.remove_mem_hooks()
    return err, value, sys._getframe() is here, reached

def judge(err, value, intact, expected, problems, what):
    if not intact:
        problems.append(what + ": the frame stack changed")
    if err is None:
        if expected[0] == "value" and value != expected[1]:
            problems.append("%s: returned %r" % (what, value))
    elif not isinstance(err, Exception):
        problems.append("%s: %s is not an ordinary exception" % (what, type(err).__name__))
    elif isinstance(err, SystemError):
        problems.append("%s: SystemError: %s" % (what, err))

def clean_call(call, expected, problems, what):
    try:
        value = call()
    except Exception as e:
        if expected[0] != "raises" or type(e) is not expected[1]:
            problems.append("%s: then the clean call raised %s: %s" % (what, type(e).__name__, e))
    else:
        if expected != ("value", value):
            problems.append("%s: then the clean call returned %r" % (what, value))

def smoke(m, problems, what):
    """The module is complete and its entry points work."""
    missing = [n for n in BOUND if n not in vars(m)]
    if missing:
        problems.append("%s: %s lacks %s" % (what, m.__name__, missing))
        return
    for name in ("get_auth_token", "GcrFirefox", "headers", "get_screen_shot"):
        e = Env(m)
        try:
            call, expected = entry(name, e)
            clean_call(call, expected, problems, "%s: %s of %s" % (what, name, m.__name__))
        except Exception as exc:
            problems.append("%s: %s of %s: %s: %s" % (what, name, m.__name__, type(exc).__name__, exc))
        finally:
            e.close()

def report(obj):
    sys.stdout.write("RESULT:" + json.dumps(obj) + "\n")
    sys.stdout.flush()

def mark(text):
    os.write(1, (text + "\n").encode())

# -- the jobs run in the forked processes ------------------------------------

def import_job(kind, start, stop):
    name = "firefox" if kind == "first-import" else "pkg.firefox"
    problems = []
    err, module, intact, reached = attempt(lambda: _imp.create_dynamic(SPECS[name]), start, stop)
    judge(err, None, intact, ("value", None), problems, "attempt")
    if err is None:
        if sys.modules.get(name) is not module:
            problems.append("the module made is not in sys.modules")
    else:
        # a failure after the entry returned (in the interpreter's own part of
        # the loading) leaves a complete module in sys.modules
        left = sys.modules.pop(name, None)
        if left is not None and [n for n in BOUND if n not in vars(left)]:
            problems.append("the failed import left an incomplete %s in sys.modules" % name)
        err = left = None
    module = None
    importlib.import_module(name)
    smoke(sys.modules[name], problems, "after")
    if kind == "second-import":
        smoke(sys.modules["firefox"], problems, "after")
    gc.collect()
    report({"clean": not reached, "problems": problems})

def restoration_job(start, stop):
    """The import system's first assignments on the new module object."""
    problems = []
    spec = SPECS["firefox"]
    module = _imp.create_dynamic(spec)
    err, value, intact, reached = attempt(lambda: importlib._bootstrap._init_module_attrs(spec, module), start, stop)
    judge(err, value, intact, ("value", module), problems, "attempt")
    err = value = None
    module.extra = 1
    if vars(module).get("__file__") != MODFILE:
        problems.append("after: __file__ is %r" % vars(module).get("__file__"))
    smoke(module, problems, "after")
    gc.collect()
    report({"clean": not reached, "problems": problems})

def first_call_job(name, start, stop):
    problems = []
    e = Env(sys.modules["firefox"])
    call, expected = entry(name, e)
    err, value, intact, reached = attempt(call, start, stop)
    judge(err, value, intact, expected, problems, "attempt")
    err = value = None
    clean_call(call, expected, problems, "after")
    gc.collect()
    report({"clean": not reached, "problems": problems})

def repeated_call_job(name, mode, start, end):
    """Attempts one after another in this process, each after a clean call;
    "from" attempts until CONFIRM in a row end before the failure, then "only"
    attempts up to that end. Marks each attempt, so that a crash names it."""
    problems = []
    e = Env(sys.modules["firefox"])
    call, expected = entry(name, e)
    clean_call(call, expected, problems, "warm-up")
    in_a_row = 0
    while True:
        if mode == "from" and (in_a_row == CONFIRM or start >= MAX_START):
            end = start - in_a_row
            mark("END %d" % end)
            mode, start, in_a_row = "only", 0, 0
        if mode == "only" and start >= end:
            break
        mark("AT %s %d" % (mode, start))
        err, value, intact, reached = attempt(call, start, start + 1 if mode == "only" else 0)
        what = "attempt %s %d" % (mode, start)
        judge(err, value, intact, expected, problems, what)
        err = value = None
        clean_call(call, expected, problems, what)
        in_a_row = 0 if reached else in_a_row + 1
        start += 1
    e.close()
    gc.collect()
    report({"end": end, "problems": problems})
    return True   # end this process normally: what the attempts left behind is released at exit

# -- forking and collecting ------------------------------------------------

import ctypes
LIBC = ctypes.CDLL(None)
running = {}     # pid -> (key, log path, started)
finished = []    # (key, status, output)
forked = [0]

def spawn(key, job, *args):
    log = os.path.join(TMP, "%d.log" % forked[0])
    forked[0] += 1
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        LIBC.prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL: no attempt outlives this process
        fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        os.close(fd)
        status, normal_exit = 0, False
        try:
            normal_exit = job(*args)
        except BaseException:
            traceback.print_exc()
            status = 70
        sys.stdout.flush()
        sys.stderr.flush()
        if normal_exit and status == 0:
            raise SystemExit(0)
        os._exit(status)
    running[pid] = (key, log, time.monotonic())

def reap_one():
    while True:
        pid, status = os.waitpid(-1, os.WNOHANG)
        if pid:
            break
        now = time.monotonic()
        for p, (key, log, started) in running.items():
            if now - started > CHILD_LIMIT:
                os.kill(p, 9)
        time.sleep(0.0005)
    key, log, _ = running.pop(pid)
    with open(log) as f:
        output = f.read()
    os.unlink(log)
    finished.append((key, status, output))

def describe(status):
    if os.WIFSIGNALED(status):
        return "killed by signal %d" % os.WTERMSIG(status)
    return "exit status %d" % os.WEXITSTATUS(status)

def result_of(status, output):
    lines = [l for l in output.splitlines() if l.startswith("RESULT:")]
    if status != 0 or not lines:
        return None
    return json.loads(lines[-1][len("RESULT:"):])

crashes, problems = [], []

def record_crash(key, status, output):
    crashes.append({"at": key, "how": describe(status), "log": output[-3000:]})

class Series:
    """Forked attempts at start indices 0, 1, ...: "from" until CONFIRM in a row
    end before the failure, then "only" over the same range."""
    def __init__(self, key, job, *args):
        self.key, self.job, self.args = key, job, args
        self.next_from, self.next_only = 0, 0
        self.clean = {}
        self.end = None

    def find_end(self):
        if self.end is None:
            start, in_a_row = 0, 0
            while start in self.clean:
                in_a_row = in_a_row + 1 if self.clean[start] else 0
                start += 1
                if in_a_row == CONFIRM:
                    self.end = start - CONFIRM
                    break
        return self.end

    def next_task(self):
        if self.find_end() is None:
            if self.next_from >= MAX_START:
                return None
            start = self.next_from
            self.next_from += STRIDE
            return ("from", start, start, 0)
        if self.next_only < self.end:
            start = self.next_only
            self.next_only += STRIDE
            return ("only", start, start, start + 1)
        return None

    def done(self, mode, start, status, output):
        result = result_of(status, output)
        if result is None:
            record_crash([self.key, mode, start], status, output)
            clean = False
        else:
            problems.extend("%s %s %d: %s" % (self.key, mode, start, p) for p in result["problems"])
            clean = result["clean"]
        if mode == "from":
            for s in range(start, start + STRIDE):
                self.clean[s] = clean

def run_series(series):
    while True:
        launched = True
        while launched and len(running) < PARALLEL:
            launched = False
            for one in series:
                task = one.next_task()
                if task is not None:
                    mode, start, a, b = task
                    spawn((one, mode, start), one.job, *(one.args + (a, b)))
                    launched = True
                    if len(running) >= PARALLEL:
                        break
        if not running:
            return
        reap_one()
        while finished:
            (one, mode, start), status, output = finished.pop()
            one.done(mode, start, status, output)

def run_repeated(names):
    restarts = {}
    ends = {}
    for name in names:
        spawn((name, "from", 0, None), repeated_call_job, name, "from", 0, None)
    while running:
        reap_one()
        while finished:
            (name, mode, start, end), status, output = finished.pop()
            result = result_of(status, output)
            if result is not None:
                ends[name] = result["end"]
                problems.extend("%s: %s" % (name, p) for p in result["problems"])
                continue
            at = [l.split() for l in output.splitlines() if l.startswith(("AT ", "END "))]
            for words in at:
                if words[0] == "END":
                    end = int(words[1])
            last = next((w for w in reversed(at) if w[0] == "AT"), None)
            record_crash([name] + (last[1:] if last else ["before the first attempt"]), status, output)
            restarts[name] = restarts.get(name, 0) + 1
            if last is not None and restarts[name] <= MAX_RESTARTS:
                mode, start = last[1], int(last[2]) + 1
                spawn((name, mode, start, end), repeated_call_job, name, mode, start, end)
    return ends

faulthandler.enable()
began = time.monotonic()
if PHASE != "first-import":
    import firefox, pkg
SPECS = {"firefox": importlib.util.find_spec("firefox"), "pkg.firefox": importlib.util.find_spec("pkg.firefox")}
MODFILE = os.path.dirname(SPECS["firefox"].origin) + "/firefox.py"
gc.freeze()  # what exists now is never collected: cheap collections in the forked processes
if PHASE in ("first-import", "second-import"):
    series = [Series(PHASE, import_job, PHASE)]
    if PHASE == "first-import":
        series.append(Series("first assignment", restoration_job))
    run_series(series)
    ends = {one.key: one.end for one in series}
elif PHASE == "first-call":
    series = [Series(name, first_call_job, name) for name in ENTRIES]
    run_series(series)
    ends = {one.key: one.end for one in series}
else:
    ends = run_repeated(ENTRIES)
emit({"ends": ends, "crashes": crashes, "problems": problems[:REPORTED], "problem_count": len(problems),
      "forked": forked[0], "seconds": round(time.monotonic() - began, 1)})
'''


def link_package(root, package="pkg"):
    """`package.firefox` as a symbolic link to the built shared object (one
    loaded library, so the import runs the body a second time)."""
    target = Path(root) / package
    target.mkdir()
    (target / "__init__.py").touch()
    (target / SO_NAME).symlink_to(so_path())
    return root


@pytest.mark.parametrize("phase", ["first-import", "second-import", "first-call", "repeated-call"])
def test_allocation_failures_at_every_point(tmp_path, phase):
    logs = tmp_path / "logs"
    logs.mkdir()
    # the sanitizer run on a small machine tries every other start index of the forked sweeps
    stride = 2 if SANITIZED and PARALLEL < 8 and phase != "repeated-call" else 1
    code = "PHASE = %r\nTMP = %r\nPARALLEL = %d\nSTRIDE = %d\n" % (phase, str(logs), PARALLEL, stride) + SWEEP
    r = run_result(code, paths=[link_package(tmp_path), SUPPORT], timeout=600)
    print("%s: %s" % (phase, json.dumps({k: r[k] for k in ("ends", "forked", "seconds", "problem_count")})))
    assert r["crashes"] == [], "\n\n".join("%(at)s: %(how)s\n%(log)s" % c for c in r["crashes"][:5])
    assert r["problems"] == [], "%d problems:\n%s" % (r["problem_count"], "\n".join(r["problems"]))
    assert all(end is not None for end in r["ends"].values()), r["ends"]
