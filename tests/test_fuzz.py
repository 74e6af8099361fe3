"""Random calls and attribute changes, in a child interpreter: every failure is a Python exception.

The child (this file run as a script) installs the stubs, then for a fixed
seed tries CASES random cases: calls of every function, constructor, bound
method, `__get__` and `__reduce__` with random positional and keyword
arguments of random types, random rebinding of the module-level names the
module reads, and assignment, deletion and reading of random attributes of
the function objects, cells and classes. It prints what it tried; a crash
shows as the child's exit status.
"""
import json
import os
import subprocess
import sys

SEED = 20240611
CASES = 2000
TIME_LIMIT = 20.0


def test_fuzz():
    proc = subprocess.run([sys.executable, "-X", "faulthandler", os.path.abspath(__file__), str(SEED), str(CASES)],
                          capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, "fuzz child exited with %d (signal %s)\nlast cases:\n%s\n%s" % (
        proc.returncode, -proc.returncode if proc.returncode < 0 else None,
        "\n".join(proc.stdout.splitlines()[-5:]), proc.stderr[-4000:])
    report = json.loads(proc.stdout.rsplit("@@FUZZ@@", 1)[1])
    print("fuzz: %(cases)d cases, %(raised)d raised, %(seconds).2fs" % report)
    assert report["cases"] >= min(CASES, 500)
    assert report["system_errors"] == [], report["system_errors"]
    assert report["stack_broken"] == 0


# ---------------------------------------------------------------------------
# the child
def _child(seed, count):
    import gc
    import inspect
    import pickle
    import random
    import time
    import types
    import warnings

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
    warnings.simplefilter("ignore")
    import firefox
    from qa_fakes import FakeGoogle
    from stubs import Stubs

    rng = random.Random(seed)
    real_gat = firefox.get_auth_token
    s = Stubs().install()
    g = FakeGoogle()
    s.set("get_auth_token", real_gat)
    s.set("google", g.package)
    namespace = vars(firefox)
    module_names = {k: namespace[k] for k in ("FirefoxProfile", "FirefoxOptions", "webdriver", "remote_connection",
                                              "google", "get_auth_token", "Firefox", "__name__")}

    class Boom(Exception):
        pass

    class Raiser:
        def _boom(self, *a, **k):
            raise Boom("raiser")
        __bool__ = __eq__ = __lt__ = __iter__ = __len__ = __add__ = __radd__ = __str__ = __index__ = _boom
        __getitem__ = __setitem__ = __call__ = __mro_entries__ = _boom
        __hash__ = object.__hash__

        def __repr__(self):
            return "<Raiser>"

    class WeirdStr(str):
        def __add__(self, other):
            return 42

        def __eq__(self, other):
            raise Boom("eq")
        __hash__ = str.__hash__

    class Meta(type):
        pass

    first = firefox.GcrFirefox("/p", 1, 2, True, "http://127.0.0.1:1")
    base_cls = type(first.driver.args[0])
    fn_hook = base_cls.__dict__["get_remote_connection_headers"].__func__
    cell = fn_hook.__closure__[1]

    def values():
        return [None, True, False, 0, -1, 2 ** 70, 1.5, float("nan"), "", "x", "http://127.0.0.1:2", WeirdStr("w"),
                b"b", bytearray(b"z"), [], [1, "a"], {}, {"a": 1}, (), (1, 2), object(), Raiser(), int, str, Meta,
                firefox.Firefox, firefox.get_auth_token, fn_hook, cell, firefox, lambda *a, **k: None, ..., "y" * 1000,
                first, base_cls, types.SimpleNamespace(), Boom("v")]

    def value():
        return rng.choice(values())

    names = ["profile_path", "screen_width", "screen_height", "headless", "gcr_root", "target_audience",
             "filename", "parsed_url", "keep_alive", "cls", "self", "kwargs", "x", "__class__", "credentials"]

    def arity(target):
        try:
            return len([p for p in inspect.signature(target).parameters.values()
                        if p.kind is p.POSITIONAL_OR_KEYWORD])
        except (TypeError, ValueError):
            return None

    def arguments(target=None):
        n = arity(target) if target is not None and rng.random() < 0.6 else None
        if n is None:
            n = rng.choice([0, 1, 2, 3, 4, 5, 5, 6, 7])
        args = [value() for _ in range(n)]
        kwargs = {}
        for _ in range(rng.choice([0, 0, 0, 1, 2, 3])):
            kwargs[rng.choice(names)] = value()
        if rng.random() < 0.03:
            kwargs[rng.choice([1, None, b"k"])] = value()
        return args, kwargs

    def fresh_session():
        return firefox.GcrFirefox("/p", 3, 4, rng.random() < 0.5, "http://127.0.0.1:%d" % rng.randrange(1, 9999))

    def callables():
        session = fresh_session()
        cls = type(session.driver.args[0])
        hook_fn = cls.__dict__["get_remote_connection_headers"].__func__
        funcs = [firefox.get_auth_token, firefox.Firefox.__dict__["__init__"], firefox.Firefox.__dict__["get_screen_shot"],
                 firefox.LocalFirefox.__dict__["__init__"], firefox.GcrFirefox.__dict__["__init__"], hook_fn]
        bound = [session.get_screen_shot, cls.get_remote_connection_headers, session.driver.args[0].get_remote_connection_headers,
                 firefox.Firefox.__init__.__get__(session), hook_fn.__get__(cls)]
        targets = funcs + bound + [firefox.Firefox, firefox.LocalFirefox, firefox.GcrFirefox, cls]
        targets += [f.__get__ for f in funcs] + [f.__reduce__ for f in funcs + bound] + [f.__reduce_ex__ for f in funcs]
        return session, cls, hook_fn, funcs, bound, targets

    attr_names = ["__name__", "__qualname__", "__doc__", "__module__", "__dict__", "__annotations__", "__defaults__",
                  "__kwdefaults__", "__code__", "__closure__", "__globals__", "__self__", "__func__", "__wrapped__",
                  "__class__", "cell_contents", "__init__", "get_screen_shot", "get_remote_connection_headers",
                  "__bases__", "__init_subclass__", "__call__", "__get__", "driver", "x", "_y"]
    saved_funcs = [(f, {a: getattr(f, a) for a in ("__name__", "__qualname__", "__doc__", "__module__",
                                                      "__annotations__", "__defaults__", "__kwdefaults__", "__dict__")})
                   for f in [firefox.get_auth_token, firefox.Firefox.__dict__["__init__"],
                             firefox.Firefox.__dict__["get_screen_shot"], firefox.LocalFirefox.__dict__["__init__"],
                             firefox.GcrFirefox.__dict__["__init__"]]]
    saved_classes = [(c, dict(vars(c))) for c in (firefox.Firefox, firefox.LocalFirefox, firefox.GcrFirefox)]

    def restore():
        for f, attrs in saved_funcs:
            for a, v in attrs.items():
                try:
                    setattr(f, a, v)
                except Exception:
                    pass
        for c, d in saved_classes:
            for a in ("__init__", "get_screen_shot", "__qualname__", "__doc__", "__module__", "__name__"):
                try:
                    if a in d:
                        setattr(c, a, d[a])
                    elif a in vars(c) and a not in ("__doc__", "__module__"):
                        delattr(c, a)
                except Exception:
                    pass
        for k, v in module_names.items():
            namespace[k] = v

    raised = {}
    system_errors = []
    stack_broken = 0
    here = sys._getframe(0)
    started = time.perf_counter()
    done = 0
    for case in range(count):
        if time.perf_counter() - started > TIME_LIMIT:
            break
        kind = rng.random()
        try:
            session, cls, hook_fn, funcs, bound, targets = callables()
            if kind < 0.55:
                target = rng.choice(targets)
                args, kwargs = arguments(target)
                label = "call %r" % (getattr(target, "__qualname__", target),)
                target(*args, **kwargs)
            elif kind < 0.65:
                name = rng.choice(sorted(module_names))
                namespace[name] = value()
                target = rng.choice(targets)
                args, kwargs = arguments(target)
                label = "rebind %s, call %r" % (name, getattr(target, "__qualname__", target))
                try:
                    target(*args, **kwargs)
                finally:
                    namespace[name] = module_names[name]
            elif kind < 0.95:
                subject = rng.choice(funcs + bound + [cls, type("Sub", (firefox.Firefox,), {}), hook_fn.__closure__[0],
                                                      hook_fn.__closure__[1], firefox.Firefox, firefox.GcrFirefox])
                attr = rng.choice(attr_names)
                op = rng.choice(["set", "set", "del", "get"])
                label = "%s %s of %r" % (op, attr, type(subject).__name__)
                if op == "set":
                    setattr(subject, attr, value())
                elif op == "del":
                    delattr(subject, attr)
                else:
                    getattr(subject, attr)
                # and use the subject afterwards
                if callable(subject):
                    args, kwargs = arguments()
                    subject(*args, **kwargs)
                else:
                    repr(subject)
            else:
                subject = rng.choice(funcs + bound + [hook_fn.__closure__[0]])
                label = "inspect %r" % (type(subject).__name__,)
                op = rng.choice(["repr", "hash", "signature", "pickle", "compare", "dir"])
                if op == "repr":
                    repr(subject)
                elif op == "hash":
                    hash(subject)
                elif op == "signature":
                    inspect.signature(subject)
                elif op == "pickle":
                    pickle.dumps(subject)
                elif op == "compare":
                    _ = subject == value(), subject < value()
                else:
                    dir(subject)
        except Exception as exc:  # noqa: B902 - a Python exception is the allowed outcome
            raised[type(exc).__name__] = raised.get(type(exc).__name__, 0) + 1
            if os.environ.get("FUZZ_VERBOSE"):
                print("EXC", label, type(exc).__name__, str(exc)[:80])
            if isinstance(exc, SystemError):
                system_errors.append("%d %s: %s" % (case, label, exc))
        finally:
            restore()
            s.reset()
        if sys._getframe(0) is not here or here.f_back is not None and sys._getframe(1) is not here.f_back:
            stack_broken += 1
        done += 1
        if case % 200 == 0:
            print("case", case, label, flush=True)
            gc.collect()
    gc.collect()
    return {"cases": done, "raised": sum(raised.values()), "by_type": raised, "system_errors": system_errors[:20],
            "stack_broken": stack_broken, "seconds": time.perf_counter() - started}


if __name__ == "__main__":
    result = _child(int(sys.argv[1]), int(sys.argv[2]))
    sys.stdout.write("\n@@FUZZ@@" + json.dumps(result) + "\n")
